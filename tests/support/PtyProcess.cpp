/*
 * Runs a child on a pseudo-terminal and lets a test type to it and search what it draws. Both
 * exec, which spawns a program, and fork, which runs a function in a copied process through start,
 * first get the terminal pair from openTerminal; the parent keeps both ends. The child's output
 * reaches out_ only through pump, which send, the waiting methods, mark and wait call. mark_ and
 * cursor_ are offsets into out_, which only grows. Once reaped_ is set, the pid is no longer
 * signalled or waited for.
 */
#include "PtyProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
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

// Folds a waitpid status into one number: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::unique_ptr<PtyProcess> PtyProcess::start(const std::function<void()>& child, const PtyOptions& opts) {
  std::unique_ptr<PtyProcess> p = openTerminal(opts);
  // Text still buffered at the fork would be copied into the child and printed a second time,
  // there onto the terminal.
  std::fflush(nullptr);
  pid_t pid = forkAlone();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // If the thread that forks ends without running the destructor, the kernel kills the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only a session leader without a terminal can take a controlling one, so setsid has to come
    // before TIOCSCTTY.
    setsid();
    ioctl(p->slave_, TIOCSCTTY, 0);
    dup2(p->slave_, 0);
    dup2(p->slave_, 1);
    dup2(p->slave_, 2);
    setenv("TERM", opts.term.c_str(), 1);
    for (const auto& e : opts.env) {
      // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without one is skipped.
      size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // The test process may have ignored or caught these; the child starts clean.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGWINCH}) ::signal(sig, SIG_DFL);
    child();
    std::fflush(nullptr);
    // Reached only when child returns. _exit skips the exit handlers and static destructors copied
    // from the test process.
    _exit(127);
  }
  p->pid_ = pid;
  // pump reads until read fails, so on a blocking master it would hang once the output is drained.
  fcntl(p->master_, F_SETFL, O_NONBLOCK);
  return p;
}

std::unique_ptr<PtyProcess> PtyProcess::openTerminal(const PtyOptions& opts) {
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  winsize ws{};
  ws.ws_col = opts.columns;
  ws.ws_row = opts.rows;
  if (openpty(&p->master_, &p->slave_, nullptr, nullptr, &ws) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  // Keeps both ends out of programs started later; the copies dup2 makes on 0, 1 and 2 do not
  // carry the flag. The parent's open slave serves settings(), and while it is open the master
  // reports no hang-up.
  fcntl(p->master_, F_SETFD, FD_CLOEXEC);
  fcntl(p->slave_, F_SETFD, FD_CLOEXEC);
  tcgetattr(p->slave_, &p->initial_);
  return p;
}

// Spawned, not forked, so a test may start a program beside its threads:
// a session of its own, whose first terminal opened (the pseudo-terminal,
// opened by name after the new session) becomes its controlling one.
std::unique_ptr<PtyProcess> PtyProcess::exec(const std::vector<std::string>& argv, const PtyOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("PtyProcess::exec: empty argv");
  std::unique_ptr<PtyProcess> p = openTerminal(opts);
  char tty[64];
  if (ttyname_r(p->slave_, tty, sizeof tty) != 0)
    throw std::runtime_error(std::string("ttyname: ") + std::strerror(errno));
  std::vector<std::string> envStore;
  // An inherited entry is dropped when a new one has its name, since getenv commonly returns the
  // first match. Names are compared with their '=', so a new "PATHX=1" does not replace the
  // inherited "PATH=".
  const auto replaced = [&opts](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (name == "TERM=") return true;
    for (const auto& e : opts.env)
      if (e.compare(0, name.size(), name) == 0) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) envStore.emplace_back(*e);
  envStore.push_back("TERM=" + opts.term);
  for (const auto& e : opts.env) envStore.push_back(e);
  // These pointers lead into envStore and, below, argStore, which must stay unchanged until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(argv);
  std::vector<char*> args;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, tty, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test process may have ignored or caught these; the child starts clean.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGWINCH}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Returns the error number instead of setting errno. args[0] is taken as a path, without a
  // search through PATH.
  const int failed = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    // As a child that could not exec would have ended.
    p->out_ = "exec " + argv[0] + ": " + std::strerror(failed) + "\r\n";
    // With reaped_ set, wait returns 127 at once, and signal and the destructor send nothing.
    p->status_ = 127;
    p->reaped_ = true;
    return p;
  }
  p->pid_ = pid;
  fcntl(p->master_, F_SETFL, O_NONBLOCK);
  return p;
}

std::unique_ptr<PtyProcess> PtyProcess::fork(const std::function<int()>& body, const PtyOptions& opts) {
  return start(
      [&body] {
        int code = body();
        std::fflush(nullptr);
        // Keeps the low eight bits: 256 becomes 0 and -1 becomes 255.
        _exit(code & 0xFF);
      },
      opts);
}

PtyProcess::~PtyProcess() {
  // A reaped pid may already belong to another process. Waiting after the kill leaves no zombie
  // behind.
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
        // The terminal takes no more input for now. Reading meanwhile frees a child that is
        // blocked on its own output, so it can get to the keys.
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
    // Searches again from mark_ each round, so text split over two reads is still found. Looking
    // before checking the time means that even a zero timeout examines what was already read.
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
      // In "ls\r\na\r\n" an expect of "a" from 0 matches at 4 and moves cursor_ to 5. A failed
      // expect leaves cursor_ where it was.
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
  // Takes in what has already arrived, so that it falls before the mark.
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
      // Collects what the child wrote just before it ended.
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
    // Reads while waiting, because a child blocked on a full terminal would never end.
    pump(20);
  }
}

std::string stripEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // After "[" the scan stops on the final byte, which the loop's own step then passes:
    // "\x1b[31mok" gives "ok". Other escapes count as two bytes, and one cut off at the end is
    // dropped.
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
