#include "util/hip_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "usermode/hip_umh_main.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

constexpr const char* kSignalsLogUnit = "util/hip_util";

std::atomic<int> pipe_fds[2] = {-1, -1};
std::atomic<uint32_t> g_signals{0};
std::atomic<uint64_t> state_dump_requested{0};

namespace {
constexpr uint32_t kTermBits = (1u << SIGINT) | (1u << 11) | (1u << SIGTERM);
constexpr uint32_t kHupBit = 1u << SIGHUP;

int64_t monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}
}  // namespace

void sig_handler(int signal) {
  const int savedErrno = errno;
  // The bits before the pipe: the agent's thread, woken by the pipe, may
  // turn them into the run state at once.
  switch (signal) {
    case SIGHUP:
    case SIGINT:
    case SIGTERM:
      g_signals.fetch_or(1u << signal);
      break;
    case SIGUSR1:
      state_dump_requested.store(static_cast<uint64_t>(monotonicNow()));
      break;
    default:
      break;
  }
  const int32_t number = signal;
  if (pipe_fds[1] >= 0 && ::write(pipe_fds[1], &number, sizeof number) != sizeof number) {
    // perror's stdio lock may be held by the thread this handler interrupted.
    static const char kFull[] = "sig_handler write: Resource temporarily unavailable\n";
    static const char kOther[] = "sig_handler write: failed\n";
    if (errno == EAGAIN)
      (void)!::write(STDERR_FILENO, kFull, sizeof kFull - 1);
    else
      (void)!::write(STDERR_FILENO, kOther, sizeof kOther - 1);
  }
  errno = savedErrno;
}

void hip_install_signals() {
  // Start-up installs them before any thread runs; the protocol thread's
  // later call finds them in place and keeps the pipe the agent reads.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) ::_exit(255);
  pipe_fds[0] = fds[0];
  pipe_fds[1] = fds[1];

  struct sigaction sa {};
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls: a signal must not break another thread's read,
  // write or wait; the run state alone ends the daemon's loops.
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1}) ::sigaction(s, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kSignalsLogUnit, "Signal handlers installed");
}

void hip_process_signals() {
  // Claimed at once: start-up's thread and the agent's may both look, and
  // only one of them handles a signal. Only these bits: one that arrives
  // meanwhile stays for the next pass.
  const uint32_t seen = g_signals.fetch_and(~kTermBits);
  if (seen & kTermBits) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kSignalsLogUnit, "executing handler for SIGTERM, signals=%x", seen);
    if (!is_g_state_running()) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kSignalsLogUnit, "recursive hip_exit suppressed, g_state=%d",
               static_cast<int>(get_g_state()));
      return;
    }
    set_g_state(HIP_STATE_STOPPING);
  }
  const uint32_t now = g_signals.fetch_and(~kHupBit);
  if (now & kHupBit) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kSignalsLogUnit, "executing handler for SIGHUP, signals=%x", now);
    if (is_g_state_running()) set_g_state(HIP_STATE_HANGUP);
  }
}

namespace {
std::atomic<bool> beforeProtocolThread{false};
}  // namespace

void hip_signals_before_protocol_thread(bool waiting) {
  beforeProtocolThread.store(waiting);
}

void hip_process_signals_before_protocol_thread() {
  if (beforeProtocolThread.load()) hip_process_signals();
}

void hip_exit(int signal) {
  if (signal >= 0 && signal < 32) g_signals.fetch_or(1u << signal);
}

void hip_sleep(int seconds) {
  if (seconds > 0) hip_wait_fd(-1, static_cast<long>(seconds) * 1'000'000);
}

int hip_wait_fd(int fd, long usec) {
  if (usec < 0) usec = 0;
  const int64_t deadline = monotonicNow() + usec;
  for (;;) {
    int64_t left = deadline - monotonicNow();
    if (left < 0) left = 0;
    timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
    pollfd p{fd, POLLIN, 0};
    const int rc = ::ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, &ts, nullptr);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (left == 0) return 0;
  }
}
