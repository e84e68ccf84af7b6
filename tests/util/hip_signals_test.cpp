// Signals only record; the protocol thread's pass turns them into run-state
// changes. The run state is final once stopping, so each case runs in a
// child process of its own.
#include "util/hip_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Subprocess.h"
#include "usermode/hip_umh_main.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::inChild;

bool loggedHipSignals(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

struct PassCase {
  const char* name;
  uint32_t before;
  std::vector<int> recorded;
  uint32_t after;
  const char* line;
};

class SignalPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(SignalPass, ChangesTheRunState) {
  const PassCase c = GetParam();
  EXPECT_EQ(inChild([&c] {
              GlobalCapture capture;
              set_g_state(c.before);
              for (int s : c.recorded) hip_exit(s);
              hip_process_signals();
              if (g_signals.load() != 0) return 101;
              if (c.line && !loggedHipSignals(capture.lines, c.line)) return 102;
              return static_cast<int>(get_g_state());
            }),
            static_cast<int>(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalPass,
    ::testing::Values(
        PassCase{"hangup", 4, {SIGHUP}, 6, "executing handler for SIGHUP, signals=2"},
        PassCase{"term", 4, {SIGTERM}, 5, "executing handler for SIGTERM, signals=8000"},
        PassCase{"interrupt_while_enrolling", 3, {SIGINT}, 5, nullptr},
        PassCase{"hangup_and_term_in_one_pass",
                 4,
                 {SIGHUP, SIGTERM},
                 5,
                 "executing handler for SIGTERM, signals=8002"},
        PassCase{"term_while_stopping", 5, {SIGTERM}, 5, "recursive hip_exit suppressed, g_state=5"},
        PassCase{"term_after_hangup", 6, {SIGTERM}, 6, "recursive hip_exit suppressed, g_state=6"},
        PassCase{"hangup_while_stopping", 5, {SIGHUP}, 5, nullptr},
        PassCase{"nothing_recorded", 4, {}, 4, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler as the kernel calls it: SIGUSR1 only stamps the dump request;
// every signal's number goes into the pipe; errno is left as it was. The
// handlers and their pipe are installed once per process, and a child
// inherits them: after the protocol thread's tests installed them, the pipe
// already holds the numbers of earlier children's SIGCHLDs, so this case
// runs in a process that installed nothing yet.
TEST(SignalHandler, Sigusr1OnlyStampsTheDumpRequest) {
  if (velomar::test::rerunAlone()) return;
  EXPECT_EQ(inChild([] {
              set_g_state(4);
              hip_install_signals();
              if (state_dump_requested.load() != 0) return 101;
              errno = 1234;
              raise(SIGUSR1);
              raise(SIGCHLD);
              if (errno != 1234) return 102;
              if (state_dump_requested.load() == 0) return 103;
              if (g_signals.load() != 0) return 104;
              hip_process_signals();
              int32_t numbers[2] = {0, 0};
              if (read(pipe_fds[0], numbers, sizeof numbers) != sizeof numbers) return 105;
              if (numbers[0] != SIGUSR1 || numbers[1] != SIGCHLD) return 106;
              raise(SIGHUP);
              if (g_signals.load() != (1u << SIGHUP)) return 107;
              return static_cast<int>(get_g_state());
            }),
            4);
}

// A signal that interrupts a wait does not end it: the waiter goes on until
// its descriptor is ready, as the protocol thread's loop needs.
TEST(WaitHelper, GoesOnAfterAnInterruption) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  std::atomic<int> result{-2};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    result = hip_wait_fd(fds[0], 60'000'000);
  });
  while (!waiting) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    usleep(2000);
  }
  EXPECT_EQ(result.load(), -2);  // still waiting
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  // Without a descriptor it is a plain wait that ends in a time-out.
  std::atomic<int> plain{-2};
  std::thread sleeper([&] { plain = hip_wait_fd(-1, 200'000); });
  pthread_kill(sleeper.native_handle(), SIGUSR2);
  sleeper.join();
  EXPECT_EQ(plain.load(), 0);

  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
