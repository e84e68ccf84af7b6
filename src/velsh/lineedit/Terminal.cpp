#include "velsh/lineedit/Terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace lineedit {
namespace {

// The settings to put back when the process goes away in raw mode; a
// signal handler reads them, so they are plain globals.
volatile sig_atomic_t g_rawFd = -1;
termios g_savedSettings;

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kRestoreSignals)];
bool g_installed[std::size(kRestoreSignals)];

void restoreTerminal() {
  int fd = g_rawFd;
  if (fd >= 0) {
    tcsetattr(fd, TCSADRAIN, &g_savedSettings);
    g_rawFd = -1;
  }
}

void restoreAndReraise(int sig) {
  restoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void installRestoreHandlers() {
  static bool atexitDone = false;
  if (!atexitDone) {
    std::atexit(restoreTerminal);
    atexitDone = true;
  }
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    g_installed[i] = false;
    struct sigaction current {};
    if (sigaction(kRestoreSignals[i], nullptr, &current) != 0) continue;
    // A signal the program ignores or handles itself is left alone.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    if (sigaction(kRestoreSignals[i], &sa, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

void removeRestoreHandlers() {
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    if (g_installed[i]) sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

void onWindowChange(int) {
  g_windowChanged = 1;
}

}  // namespace

volatile sig_atomic_t g_windowChanged = 0;

void installWindowChangeHandler() {
  struct sigaction sa {};
  sa.sa_handler = onWindowChange;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait for a key ends, and the line is drawn again.
  sa.sa_flags = 0;
  sigaction(SIGWINCH, &sa, nullptr);
}

bool unsupportedTerm(const char* term) {
  if (term == nullptr) return false;
  for (const char* bad : {"dumb", "cons25", "emacs"})
    if (strcasecmp(term, bad) == 0) return true;
  return false;
}

FdTerminal::FdTerminal(int inFd, int outFd) : in_(inFd), out_(outFd) {}

FdTerminal::~FdTerminal() {
  disableRaw();
}

bool FdTerminal::interactive() {
  return isatty(in_) && isatty(out_) && !unsupportedTerm(std::getenv("TERM"));
}

bool FdTerminal::showsPrompt() {
  return isatty(in_) && isatty(out_);
}

bool FdTerminal::enableRaw() {
  if (raw_) return true;
  if (!isatty(in_) || tcgetattr(in_, &saved_) != 0) return false;
  termios raw = saved_;
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  // Output processing stays on, so "\n" still starts a fresh line.
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_savedSettings = saved_;
  g_rawFd = in_;
  installRestoreHandlers();
  // TCSADRAIN keeps what was typed ahead.
  if (tcsetattr(in_, TCSADRAIN, &raw) != 0) {
    g_rawFd = -1;
    removeRestoreHandlers();
    return false;
  }
  raw_ = true;
  return true;
}

void FdTerminal::disableRaw() {
  if (!raw_) return;
  tcsetattr(in_, TCSADRAIN, &saved_);
  g_rawFd = -1;
  removeRestoreHandlers();
  raw_ = false;
}

int FdTerminal::readByte(int timeoutMs) {
  // A window change is taken only inside the wait, so one that comes while
  // a key is being handled still ends the wait that follows.
  sigset_t winch, old;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &winch, &old);
  if (g_windowChanged) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return kInterrupted;
  }
  pollfd pfd{in_, POLLIN, 0};
  timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  sigset_t during = old;
  sigdelset(&during, SIGWINCH);
  int ready = ppoll(&pfd, 1, timeoutMs < 0 ? nullptr : &limit, &during);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  if (ready < 0) return errno == EINTR ? kInterrupted : kError;
  if (ready == 0) return kTimeout;
  unsigned char c = 0;
  ssize_t got = ::read(in_, &c, 1);
  if (got == 1) return c;
  if (got == 0) return kEnd;
  if (errno == EINTR) return kInterrupted;
  // A hung-up terminal reads as EIO: that is the end of its input.
  if (errno == EIO) return kEnd;
  return kError;
}

void FdTerminal::write(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(out_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int FdTerminal::columns() {
  winsize ws{};
  if (ioctl(in_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int FdTerminal::rows() {
  winsize ws{};
  if (ioctl(in_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

}  // namespace lineedit
