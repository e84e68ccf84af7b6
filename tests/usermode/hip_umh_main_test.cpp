// The run state, the process flags and the socket and thread helpers.
#include "usermode/hip_umh_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Root.h"
#include "Subprocess.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using velomar::test::inChild;

TEST(RunState, RunningStatesAreTwoToFour) {
  EXPECT_EQ(inChild([] {
              int seen = 0;
              for (uint32_t s : {0u, 2u, 3u, 4u}) {
                set_g_state(s);
                // Each answer is shifted in as the lowest bit, so seen goes 0, 1, 3, 7 and a wrong
                // state shows up by its bit position in the result.
                seen = seen * 2 + is_g_state_running();
              }
              return seen;  // 0, 1, 1, 1
            }),
            0b0111);
}

class FinalState : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FinalState, CannotBeLeftAndLogsNothing) {
  const uint32_t final = GetParam();
  EXPECT_EQ(inChild([final] {
              set_g_state(4);
              set_g_state(final);
              // Capturing starts only after the final state is reached, so lines logged by the two
              // setup changes do not count.
              GlobalCapture capture;
              // Tries the other final state first (6 from 5, 5 from 6), then a running one; both
              // must leave the state as it was.
              set_g_state(final == 5 ? 6 : 5);
              set_g_state(4);
              // Failure codes start at 101 so that they cannot be mistaken for a state number,
              // which is the result on success.
              if (!capture.lines.empty()) return 101;
              if (is_g_state_running() || !is_g_state_exiting()) return 102;
              return static_cast<int>(get_g_state());
            }),
            static_cast<int>(final));
}

INSTANTIATE_TEST_SUITE_P(States, FinalState, ::testing::Values(5u, 6u));

TEST(RunState, StopWithoutThreadsStillStops) {
  EXPECT_EQ(inChild([] {
              set_g_state(4);
              dataplane_on();
              stop_hip_threads();
              std::string state;
              if (!globalstate_fetch(state, "hipd_state") || state != "stopping") return 101;
              if (is_dataplane_running()) return 102;
              return static_cast<int>(get_g_state());
            }),
            5);
}

TEST(UdpSocket, OtherFamiliesGiveAnEmptyRecord) {
  io_chan c = init_udp_bound_socket(AF_UNIX, 10500, "x");
  EXPECT_EQ(c.kind, IO_CHAN_NONE);
  EXPECT_EQ(c.name, nullptr);
}

// In a network namespace of the child's own, so no port of the host is taken.
TEST(UdpSocket, BindsBothFamiliesNonBlocking) {
  VELOMAR_REQUIRE_ROOT();
  EXPECT_EQ(inChild([] {
              // Unsharing the network namespace needs privilege, hence the root requirement, and
              // must come before the first socket is opened.
              if (unshare(CLONE_NEWNET) != 0) return 101;
              io_chan v4 = init_udp_bound_socket(AF_INET, 20000, "IPv4 UDP");
              io_chan v6 = init_udp_bound_socket(AF_INET6, 20000, "IPv6 UDP");
              if (v4.kind != IO_CHAN_UDP4 || v6.kind != IO_CHAN_UDP6) return 102;
              if (std::string(v4.name) != "IPv4 UDP") return 103;
              if (!(fcntl(v4.fd, F_GETFL) & O_NONBLOCK) || !(fcntl(v6.fd, F_GETFL) & O_NONBLOCK)) return 104;
              sockaddr_in6 bound{};
              socklen_t len = sizeof bound;
              if (getsockname(v6.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 105;
              if (ntohs(bound.sin6_port) != 20000) return 106;
              // A second daemon socket may share the port.
              io_chan again = init_udp_bound_socket(AF_INET, 20000, "IPv4 UDP");
              // v4 is still open on port 20000 here, so this bind succeeds only if both sockets
              // were set up to share the address.
              if (again.kind != IO_CHAN_UDP4) return 107;
              return 0;
            }),
            0);
}

struct CpuReport {
  std::atomic<bool> go{false};  // set once start_thread has pinned the thread
  // Not atomic: the thread writes it before ending and the test reads it after pthread_join. The
  // -1 fails both checks if nothing was written.
  int cpu = -1;
};

void* reportCpu(void* arg) {
  auto* r = static_cast<CpuReport*>(arg);
  while (!r->go) sched_yield();
  r->cpu = sched_getcpu();
  return nullptr;
}

TEST(StartThread, PinsToTheMaskOrNot) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The mask has 64 bits, so the search stops there. If CPUs 2 and 3 are allowed, cpu becomes 2
  // and the mask 0b100.
  int cpu = 0;
  while (cpu < 64 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, 64);

  CpuReport pinned;
  pthread_t* t = start_thread(uint64_t{1} << cpu, nullptr, reportCpu, &pinned);
  pinned.go = true;
  pthread_join(*t, nullptr);
  // The handle is heap memory that the caller owns, and it is read by the join, so it is freed
  // only afterwards.
  free(t);
  EXPECT_EQ(pinned.cpu, cpu);

  // The trailing underscore keeps the variable from hiding free(), which is called below.
  CpuReport free_;
  t = start_thread(0, nullptr, reportCpu, &free_);
  free_.go = true;
  pthread_join(*t, nullptr);
  free(t);
  // A zero mask asks for no pinning, so whichever CPU ran the thread will do; sched_getcpu gives
  // -1 on error.
  EXPECT_GE(free_.cpu, 0);
}

}  // namespace
