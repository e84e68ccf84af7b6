#include "PtyProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Subprocess.h"

extern char** environ;

namespace velomar::test {
namespace {

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::unique_ptr<PtyProcess> PtyProcess::start(const std::function<void()>& child, const PtyOptions& opts) {
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  winsize ws{};
  ws.ws_col = opts.columns;
  ws.ws_row = opts.rows;
  if (openpty(&p->master_, &p->slave_, nullptr, nullptr, &ws) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  fcntl(p->master_, F_SETFD, FD_CLOEXEC);
  fcntl(p->slave_, F_SETFD, FD_CLOEXEC);
  tcgetattr(p->slave_, &p->initial_);
  std::fflush(nullptr);
  pid_t pid = forkAlone();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    ioctl(p->slave_, TIOCSCTTY, 0);
    dup2(p->slave_, 0);
    dup2(p->slave_, 1);
    dup2(p->slave_, 2);
    setenv("TERM", opts.term.c_str(), 1);
    for (const auto& e : opts.env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // The test process may have ignored or caught these; the child starts clean.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGWINCH}) ::signal(sig, SIG_DFL);
    child();
    std::fflush(nullptr);
    _exit(127);
  }
  p->pid_ = pid;
  fcntl(p->master_, F_SETFL, O_NONBLOCK);
  return p;
}

std::unique_ptr<PtyProcess> PtyProcess::exec(const std::vector<std::string>& argv, const PtyOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("PtyProcess::exec: empty argv");
  return start(
      [&argv] {
        std::vector<std::string> store(argv);
        std::vector<char*> args;
        for (auto& a : store) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
      },
      opts);
}

std::unique_ptr<PtyProcess> PtyProcess::fork(const std::function<int()>& body, const PtyOptions& opts) {
  return start(
      [&body] {
        int code = body();
        std::fflush(nullptr);
        _exit(code & 0xFF);
      },
      opts);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyProcess::send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pump(10);
        continue;
      }
      throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

bool PtyProcess::pump(int waitMs) {
  pollfd pfd{master_, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0) return false;
  bool got = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
    got = true;
  }
  return got;
}

bool PtyProcess::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_.find(text, mark_) != std::string::npos) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

bool PtyProcess::expect(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t at = out_.find(text, cursor_);
    if (at != std::string::npos) {
      cursor_ = at + text.size();
      return true;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

void PtyProcess::mark() {
  pump(0);
  mark_ = out_.size();
  cursor_ = mark_;
}

std::string PtyProcess::sinceMark() const {
  return out_.substr(mark_);
}

void PtyProcess::resize(unsigned short columns, unsigned short rows) {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  ioctl(master_, TIOCSWINSZ, &ws);
}

termios PtyProcess::settings() const {
  termios t{};
  tcgetattr(slave_, &t);
  return t;
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int PtyProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = statusOf(raw);
      pump(0);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    pump(20);
  }
}

std::string stripEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1b') {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace velomar::test
