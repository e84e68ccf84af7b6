// The data plane started for real on UDP sockets inside a namespace of the
// test's own: the thread layout the settings and the worker count choose,
// the CPUs each thread may run on, the order of the handles that shutdown
// joins, and the layout log. Each start runs in a child with private mounts,
// so its threads, signal handlers and globals end with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/Netns.h"
#include "Background.h"
#include "CaseName.h"
#include "ManualClock.h"
#include "Paths.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "hip/hip_identity.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/io.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_signals.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"

namespace velomar::test {
namespace {

using namespace std::chrono_literals;

// Two CPUs this process may run on, lowest first; -1 when it has only one.
struct TwoCpus {
  int c0 = -1;
  int c1 = -1;
};

TwoCpus allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  TwoCpus cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (cpus.c0 < 0)
      cpus.c0 = cpu;
    else if (cpus.c1 < 0)
      cpus.c1 = cpu;
  }
  return cpus;
}

uint64_t processMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return mask;
}

uint64_t threadMask(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(thread, sizeof set, &set) != 0) return 0;
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return mask;
}

std::string threadName(pthread_t thread) {
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

std::string hex16(uint64_t mask) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(mask));
  return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One expected thread: its name, and the CPUs it may use as a spec: ""
// unpinned, "c0" or "c1" one CPU, "c0c1" both.
struct ThreadWant {
  std::string name;
  std::string cpus;
};

struct LayoutCase {
  std::string what;
  std::string conf;  // "dataplane.conf", "" for none; c0 and c1 stand for two allowed CPUs
  int nc;            // "-nc"
  bool needsTwoCpus;
  std::vector<ThreadWant> threads;  // in handle order; empty: one reader, a worker per CPU, one writer
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
  return os << c.what;
}

uint64_t maskOf(const std::string& spec, const TwoCpus& cpus) {
  if (spec.empty()) return 0;
  uint64_t m = 0;
  if (spec.find("c0") != std::string::npos) m |= uint64_t{1} << cpus.c0;
  if (spec.find("c1") != std::string::npos) m |= uint64_t{1} << cpus.c1;
  return m;
}

// The sockets start-up opens: an IPv4 and an IPv6 one per I/O queue.
std::vector<io_chan> openChannels(int queues) {
  std::vector<io_chan> chans;
  for (int q = 0; q < queues; ++q) {
    chans.push_back(init_udp_bound_socket(AF_INET, 10500, "IPv4 UDP"));
    chans.back().queue_index = q;
    chans.push_back(init_udp_bound_socket(AF_INET6, 10500, "IPv6 UDP"));
    chans.back().queue_index = q;
  }
  for (const io_chan& c : chans) EXPECT_NE(c.kind, IO_CHAN_NONE);
  return chans;
}

void closeChannels(std::vector<io_chan>& chans) {
  for (io_chan& c : chans) {
    ::close(c.fd);
    std::free(c.name);
  }
  chans.clear();
}

constexpr const char* kIdentityHit = "2001:10::a0b:c0d";
constexpr const char* kIdentityLsi = "1.11.12.13";

// A child's whole world: private mounts with a state folder, a namespace
// with loopback up, the daemon's tables, and the settings file.
class Started {
 public:
  explicit Started(const std::string& conf) : env_("QVL_CONFIG_DIR", dir_.path().c_str()) {
    DeviceUtils::resetPaths();
    if (!conf.empty()) dir_.write("dataplane.conf", conf);
    // Where the host has no "/var/state", the private "/var" lacks the link
    // to "/run" that names the namespaces.
    std::error_code ec;
    if (!std::filesystem::exists("/var/run", ec))
      std::filesystem::create_directory_symlink("/run", "/var/run", ec);
    ns_ = std::make_unique<TestNetns>("dps");
    ns_->ip({"link", "set", "lo", "up"});
    inside_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "io_start_test");
    if (reader_decl.ctx == nullptr) EXPECT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
    // The local identity start-up has loaded: the LSI globals come from it.
    identity_ = static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
    inet_pton(AF_INET6, kIdentityHit, &identity_->hit);
    inet_pton(AF_INET, kIdentityLsi, &identity_->lsi);
    my_hi_head = identity_;
  }
  ~Started() {
    my_hi_head = nullptr;
    std::free(identity_);
    inside_.reset();
    ns_.reset();
    DeviceUtils::resetPaths();
  }

 private:
  TempDir dir_{"dpstart"};
  ScopedEnv env_;
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> inside_;
  _hi_node* identity_ = nullptr;
};

class DataplaneStart : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DataplaneStart, ThreadsInHandleOrderOnTheirCpus) {
  VELOMAR_REQUIRE_ROOT();
  const LayoutCase c = GetParam();
  const TwoCpus cpus = allowedCpus();
  if (c.needsTwoCpus && cpus.c1 < 0) GTEST_SKIP() << "needs two CPUs";
  runInPrivateMounts([&] {
    const std::string conf =
        replaceAll(replaceAll(c.conf, "c0", std::to_string(cpus.c0)), "c1", std::to_string(cpus.c1));
    Started world(conf);
    GlobalCapture capture;

    std::vector<ThreadWant> want = c.threads;
    if (want.empty()) {
      const int n = __builtin_popcountll(processMask());
      if (n == 1) {
        want.push_back({"io_worker0", ""});
      } else {
        want.push_back({"reader0", ""});
        for (int i = 0; i < n; ++i) want.push_back({"worker" + std::to_string(i), ""});
        want.push_back({"writer0", ""});
      }
    }

    hip_thread_opts opts{c.nc, static_cast<uint32_t>(get_num_io_queues()), 0, 30000, 1};
    std::vector<io_chan> chans = openChannels(static_cast<int>(opts.num_io_queues));
    set_g_state(HIP_STATE_STARTED);
    start_hip_threads(&opts, chans.data(), static_cast<int>(chans.size()), daemon_protocol_thread_ops());

    ASSERT_NE(p_threads_info, nullptr);
    ASSERT_NE(p_threads_info->hipd_thread, nullptr);
    ASSERT_EQ(p_threads_info->num_dp_threads, static_cast<int>(want.size()));
    if (c.nc == -1) {
      EXPECT_EQ(opts.num_workers, __builtin_popcountll(processMask()));
    }
    EXPECT_TRUE(is_dataplane_running());
    // The data plane's own addresses are the local identity's.
    char hit[INET6_ADDRSTRLEN], lsi[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &g_lsi.hit, hit, sizeof hit), kIdentityHit);
    EXPECT_STREQ(inet_ntop(AF_INET, &g_lsi.lsi, lsi, sizeof lsi), kIdentityLsi);
    for (size_t i = 0; i < want.size(); ++i) {
      pthread_t t = *p_threads_info->dp_threads[i];
      // Each thread names itself as it enters its loop.
      EXPECT_TRUE(waitFor([&] { return threadName(t) == want[i].name; }, 20s))
          << "handle " << i << " is " << threadName(t) << ", wanted " << want[i].name;
      const uint64_t cpuMask = maskOf(want[i].cpus, cpus);
      EXPECT_EQ(threadMask(t), cpuMask == 0 ? processMask() : cpuMask) << want[i].name;
    }

    // The layout log: one line per thread, in the same order, with its mask.
    std::vector<std::string> layout;
    bool seenHead = false;
    for (const auto& l : capture.snapshot()) {
      if (l.content == "Threads/cores layout:") seenHead = true;
      if (seenHead && l.content.rfind("  ", 0) == 0) layout.push_back(l.content);
    }
    EXPECT_TRUE(seenHead);
    ASSERT_EQ(layout.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      std::string role = want[i].name;
      std::string index;
      while (!role.empty() && std::isdigit(static_cast<unsigned char>(role.back()))) {
        index.insert(index.begin(), role.back());
        role.pop_back();
      }
      EXPECT_EQ(layout[i], "  " + role + ": id=" + index + " cpu_mask=" + hex16(maskOf(want[i].cpus, cpus)));
    }

    set_g_state(HIP_STATE_STOPPING);
    stop_hip_threads();
    EXPECT_EQ(p_threads_info, nullptr);
    closeChannels(chans);
  });
}

// At shutdown the protocol thread's last pass (the CLOSE of each
// association) still finds the data plane running, and its packets reach
// the wire, in both thread layouts.
struct StopCase {
  std::string what;
  int workers;
};

class DataplaneStop : public ::testing::TestWithParam<StopCase> {};

std::atomic<int> g_flushSawDataplane{-1};

// A HIP packet as the protocol thread hands one on: the zero marker, then a
// version 1 header between two HITs; to 127.0.0.1:10600.
pkt_buf* lastWord() {
  pkt_buf* p = pkt_alloc();
  uint8_t* d = pkt_data(p, 0);
  std::memset(d, 0, 4 + 40);
  d[4 + 3] = 0x11;
  inet_pton(AF_INET6, kIdentityHit, d + 4 + 8);
  inet_pton(AF_INET6, "2001:10::1", d + 4 + 24);
  p->len = 4 + 40;
  auto* to = reinterpret_cast<sockaddr_in*>(&p->dst_addr);
  to->sin_family = AF_INET;
  to->sin_port = htons(10600);
  inet_pton(AF_INET, "127.0.0.1", &to->sin_addr);
  return p;
}

TEST_P(DataplaneStop, TheProtocolThreadsLastPacketsLeaveBeforeTheDataplaneStops) {
  VELOMAR_REQUIRE_ROOT();
  const StopCase c = GetParam();
  runInPrivateMounts([&] {
    Started world("");
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(10600);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

    protocol_thread_ops ops = daemon_protocol_thread_ops();
    ops.flush_hip_associations = [](hip_proto_threadinfo* pt) {
      g_flushSawDataplane = is_dataplane_running() ? 1 : 0;
      protocol_thread_send_pkt(pt, lastWord());
    };
    hip_thread_opts opts{c.workers, static_cast<uint32_t>(get_num_io_queues()), 0, 30000, 1};
    std::vector<io_chan> chans = openChannels(static_cast<int>(opts.num_io_queues));
    set_g_state(HIP_STATE_STARTED);
    start_hip_threads(&opts, chans.data(), static_cast<int>(chans.size()), ops);
    stop_hip_threads();

    EXPECT_EQ(g_flushSawDataplane.load(), 1);
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the last packet never left";
    uint8_t got[64];
    EXPECT_EQ(::recv(receiver, got, sizeof got, 0), 4 + 40);
    ::close(receiver);
    closeChannels(chans);
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataplaneStop,
                         ::testing::Values(StopCase{"io worker", 1}, StopCase{"readers and writers", 4}),
                         caseName<StopCase>);

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataplaneStart,
    ::testing::Values(
        LayoutCase{"no file one worker one queue", "", 1, false, {{"io_worker0", ""}}},
        LayoutCase{"no file four workers",
                   "",
                   4,
                   false,
                   {{"reader0", ""},
                    {"worker0", ""},
                    {"worker1", ""},
                    {"worker2", ""},
                    {"worker3", ""},
                    {"writer0", ""}}},
        LayoutCase{"a worker per processor", "", -1, false, {}},
        LayoutCase{
            "readers pinned in order",
            R"({"reader":{"count":2,"cpu_cores":[c0,c1],"pin_threads":true},"writer":{"count":2},"worker":{}})",
            1,
            true,
            {{"reader0", "c0"}, {"reader1", "c1"}, {"worker0", ""}, {"writer0", ""}, {"writer1", ""}}},
        LayoutCase{
            "workers pinned by ascending cpu",
            R"({"reader":{},"writer":{"count":1},"worker":{"cpu_cores":[c1,c0],"count":2,"pin_threads":true}})",
            1,
            true,
            {{"reader0", ""}, {"worker0", "c0"}, {"worker1", "c1"}, {"writer0", ""}}},
        LayoutCase{"workers share their cores unpinned",
                   R"({"reader":{},"writer":{"count":1},"worker":{"cpu_cores":[c0,c1],"count":2}})",
                   1,
                   true,
                   {{"reader0", ""}, {"worker0", "c0c1"}, {"worker1", "c0c1"}, {"writer0", ""}}},
        LayoutCase{"two io workers",
                   R"({"io_worker":{"count":2}})",
                   1,
                   false,
                   {{"io_worker0", ""}, {"io_worker1", ""}}}),
    caseName<LayoutCase>);

std::string stateFile(int id) {
  return "/var/state/io_worker." + std::to_string(id) + ".state";
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// SIGUSR1 asks for a state dump: each I/O worker writes its file once per
// request, and only I/O worker 0 carries the protocol thread's packets. On
// the test's clock (so without the watchdog, which naps on it): every
// advance past the threads' deadlines makes each of them run one pass.
TEST(DataplaneStateDump, EachIoWorkerWritesItsFileOncePerSignal) {
  VELOMAR_REQUIRE_ROOT();
  PrivateMountOptions mounts;
  mounts.extraTmpfs = {"/var/state"};
  runInPrivateMounts(
      [] {
        Started world(R"({"io_worker":{"count":2}})");
        ManualClock clock;
        ScopedClock installed(clock);
        hip_thread_opts opts{1, static_cast<uint32_t>(get_num_io_queues()), 0, 30000, 1};
        ASSERT_EQ(opts.num_io_queues, 2u);
        std::vector<io_chan> chans = openChannels(2);
        set_g_state(HIP_STATE_STARTED);
        p_threads_info = static_cast<hip_threads_info*>(std::calloc(1, sizeof(hip_threads_info)));
        p_threads_info->monitor = threadmon_create();
        start_dataplane_threads(&opts, p_threads_info, chans.data(), static_cast<int>(chans.size()),
                                daemon_protocol_thread_ops());
        ASSERT_EQ(p_threads_info->num_dp_threads, 2);
        // The protocol thread installs the daemon's signal handlers.
        ASSERT_TRUE(waitFor([] { return pipe_fds[1].load() >= 0; }, 20s));
        // The protocol thread and both I/O workers wait on the clock.
        auto allPassed = [&clock](int64_t before, int rounds) {
          return waitFor([&] { return clock.waits() >= before + 3 * rounds; }, 20s);
        };
        int64_t waits = clock.waits();
        clock.advance(1'000'000);
        ASSERT_TRUE(allPassed(waits, 1));
        EXPECT_FALSE(exists(stateFile(0)));

        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        clock.advance(1'000'000);
        // Whole files: each appears when its worker starts writing it.
        auto written = [](int id) {
          return exists(stateFile(id)) &&
                 readFile(stateFile(id)).find("  io_channel #1 ") != std::string::npos;
        };
        ASSERT_TRUE(waitFor([&] { return written(0) && written(1); }, 20s));
        const std::string first = readFile(stateFile(0));
        const std::string second = readFile(stateFile(1));
        EXPECT_EQ(first.rfind("io_worker 0x", 0), 0u) << first;
        EXPECT_NE(first.find("  hipd thread queue enabled\n"), std::string::npos) << first;
        EXPECT_NE(second.find("  hipd thread queue disabled\n"), std::string::npos) << second;
        for (const std::string& text : {first, second}) {
          EXPECT_NE(
              text.find("End Packet path\n  wsclient rx queue disabled\n  wsclient tx queue disabled\n"),
              std::string::npos)
              << text;
          EXPECT_NE(
              text.find("  io_channels 2 \n  io_channel #0 IPv4 UDP 0/64\n  io_channel #1 IPv6 UDP 0/64\n"),
              std::string::npos)
              << text;
        }

        // Removed, they stay away while no new request comes.
        ::unlink(stateFile(0).c_str());
        ::unlink(stateFile(1).c_str());
        for (int round = 0; round < 2; ++round) {
          waits = clock.waits();
          clock.advance(1'000'000);
          ASSERT_TRUE(allPassed(waits, 1));
        }
        EXPECT_FALSE(exists(stateFile(0)));
        EXPECT_FALSE(exists(stateFile(1)));

        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        clock.advance(1'000'000);
        EXPECT_TRUE(waitFor([] { return exists(stateFile(0)) && exists(stateFile(1)); }, 20s));

        // Time goes on while shutdown joins the threads.
        std::atomic<bool> stopped{false};
        std::thread ticker([&] {
          while (!stopped) {
            clock.advance(100'000);
            std::this_thread::sleep_for(5ms);
          }
        });
        stop_hip_threads();
        stopped = true;
        ticker.join();
        closeChannels(chans);
      },
      mounts);
}

}  // namespace
}  // namespace velomar::test
