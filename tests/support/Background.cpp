#include "Background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

extern char** environ;

namespace velomar::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outPath,
                                     const std::string& errPath)
    : outPath_(outPath), errPath_(errPath) {
  if (argv.empty()) throw std::invalid_argument("BackgroundProcess: empty argv");
  std::vector<std::string> argStore(argv);
  std::vector<char*> args;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
  const int failed = spawnInOwnGroup(args.data(), environ, in, out, err, pid_);
  if (failed != 0) {
    // As a child that could not exec would have ended.
    ::dprintf(err, "exec %s: %s\n", args[0], std::strerror(failed));
    pid_ = -1;
    ended_ = true;
    result_.exitCode = 127;
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool BackgroundProcess::signal(int sig) const {
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void BackgroundProcess::reap(int status) {
  ended_ = true;
  if (WIFEXITED(status))
    result_.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result_.signal = WTERMSIG(status);
}

bool BackgroundProcess::running() {
  if (ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
  return !ended_;
}

RunResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  // Woken by the end itself: a daemon's stop may take seconds, which a poll
  // of waitpid would fill with looks.
  const int fd = running() ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  if (fd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd ended{fd, POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ended, 1, static_cast<int>(left.count())) != -1 || errno != EINTR)
        break;
    }
    ::close(fd);
    running();
  } else {
    waitFor([this] { return !running(); }, timeout);
  }
  RunResult r = result_;
  r.timedOut = !ended_;
  r.out = readFile(outPath_);
  r.err = readFile(errPath_);
  return r;
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::chrono::milliseconds pollPause(std::chrono::milliseconds waited) {
  // A tenth of the time waited so far: what is quick is seen quickly, and a
  // long wait (a daemon's start, under load) looks a few hundred times
  // instead of every few milliseconds, each look copying the manager's
  // records or reading a growing log in a sanitizer-built process.
  return std::clamp(waited / 10, kFirstPollPause, kLongestPollPause);
}

bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  for (;;) {
    if (check()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pollPause(waited), deadline - now));
  }
}

}  // namespace velomar::test
