/*
 * Delivers lines to a named pipe in order, one writer at a time under the mutex. sendMessage()
 * opens the pipe when it is closed, sends the older lines first and then its own; a failed write
 * closes the pipe, and the unsent rest can wait in pending_ for the next sendMessage() or flush().
 * Between calls an open descriptor therefore means that pending_ is empty, which lets
 * sendMessage() write at once when fd_ is open.
 */
#include "vantor-common/msg/BufferedFifoWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/msg/MsgLog.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

constexpr int64_t kWaitStep = 1'000'000;  // microseconds per wait for the reader
// Compared in whole seconds: with a start at 100, a wait ending at 109 goes on and one ending at
// 110 gives up.
constexpr int64_t kGiveUpSeconds = 9;     // given up once more than this has passed

int64_t wallSeconds() {
  return qvl::currentClock().wallTicks() / 1'000'000;
}

// A reader that closes the pipe mid-line must cost the write, not the
// process: SIGPIPE is held back on this thread for the write and a signal it
// raised is taken off again.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else and must survive the destructor.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HoldSigpipe() {
    if (!wasPending_) {
      const timespec none{0, 0};
      // The signal has to be taken off before the old mask returns, or it would be delivered at
      // that moment. The zero timeout makes this a poll that ends once none is left.
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

BufferedFifoWriter::BufferedFifoWriter(const std::string& path) : path_(path) {}

BufferedFifoWriter::~BufferedFifoWriter() {
  closeFd();
}

void BufferedFifoWriter::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// O_NONBLOCK keeps the open from waiting for a reader while the mutex is held. Without O_CREAT a
// missing pipe is not created here.
void BufferedFifoWriter::openIfNeeded() {
  if (fd_ != -1 || !FileUtils::fifoExists(path_)) return;
  // Fails with ENXIO while no process has the pipe open for reading.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fd_ = -1;
}

void BufferedFifoWriter::sendMessage(const std::string& line, bool buffer) {
  qvl::ScopedLock lock(mutex_);
  const char* reason = buffer ? "buffered" : "dropped";
  if (fd_ == -1) {
    openIfNeeded();
    doFlush();
  }
  if (fd_ == -1) {
    QVL_LOG(msg_detail::logsrc(), QVL_LOGLEVEL_TRACE, "cannot open fifo")
        .add("dest", path_)
        .add("reason", reason);
    if (buffer) pending_.push_back(line);
    return;
  }
  size_t written = 0;
  if (!doWrite(line, written)) {
    closeFd();
    QVL_LOG(msg_detail::logsrc(), QVL_LOGLEVEL_TRACE, "failed to write message")
        .add("dest", path_)
        .add("reason", reason);
    // Only the unsent tail is kept: of a 100-byte line with 60 bytes written, the last 40 go out
    // first next time.
    if (buffer) pending_.push_back(line.substr(written));
  }
}

void BufferedFifoWriter::flush() {
  qvl::ScopedLock lock(mutex_);
  if (pending_.empty()) return;
  openIfNeeded();
  doFlush();
}

void BufferedFifoWriter::hello(const std::string& source) {
  sendMessage(MessageLine("hello").text("source", source).str(), true);
}

std::list<std::string> BufferedFifoWriter::pending() {
  qvl::ScopedLock lock(mutex_);
  return pending_;
}

void BufferedFifoWriter::doFlush() {
  while (fd_ != -1 && !pending_.empty()) {
    size_t written = 0;
    if (!doWrite(pending_.front(), written)) {
      // The line stays at the front without the bytes already sent, so order holds and nothing is
      // sent twice.
      pending_.front().erase(0, written);
      closeFd();
      return;
    }
    pending_.pop_front();
  }
}

bool BufferedFifoWriter::doWrite(const std::string& line, size_t& written) {
  HoldSigpipe hold;
  int64_t start = wallSeconds();
  written = 0;
  for (;;) {
    // POLLOUT asks for room in the pipe. When the reader has gone the wait also ends, and the
    // write then fails with EPIPE.
    pollfd pfd{fd_, POLLOUT, 0};
    const int rc = qvl::waitReadable({&pfd, 1}, qvl::currentClock().monotonicTicks() + kWaitStep);
    if (rc > 0) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n >= 0) {
        written += static_cast<size_t>(n);
        // A non-blocking write may take only part of a long line; the loop waits again and goes on
        // from there.
        if (written == line.size()) return true;
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      QVL_LOG(msg_detail::logsrc(), QVL_LOGLEVEL_ERROR, "BufferedFifoWriter::doWrite: select error")
          .addErrno();
      return false;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      QVL_LOG(msg_detail::logsrc(), QVL_LOGLEVEL_ERROR, "BufferedFifoWriter::doWrite: error in select() call")
          .addErrno()
          .add("fd", fd_);
      return false;
    }
    // Reached only when a wait ran out with no room. The time counts from the start of the line,
    // not from the last progress.
    const int64_t now = wallSeconds();
    if (now < start) {
      start = now;  // the clock was set back: count from here
    } else if (now - start > kGiveUpSeconds) {
      QVL_LOG(msg_detail::logsrc(), QVL_LOGLEVEL_ERROR, "BufferedFifoWriter::doWrite: timed out");
      return false;
    }
  }
}
