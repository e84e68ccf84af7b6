/*
 * Runs one thread that makes the pipe, opens it, splits what arrives into lines and starts over
 * when the writers have gone. run() and shutDown() share the thread handle under the lock, while
 * the descriptor and the unfinished line belong to the reader thread. shutDown() sets stop and
 * then wakes the thread, which closes the descriptor itself before it is joined.
 */
#include "vantor-common/qvl-basic/rpc/FifoReader.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr size_t kReadSize = 1024;
constexpr int64_t kIdleMicros = 1000000;

// The group id of "adm", or -1 when the system has no such group.
gid_t admGroup() {
  std::vector<char> buf(4096);
  group grp{};
  group* found = nullptr;
  // An entry too large for the buffer is an error too and counts as no group.
  if (::getgrnam_r("adm", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return static_cast<gid_t>(-1);
  return found->gr_gid;
}

}  // namespace

FifoReader::FifoReader(const std::string& readerName, const std::string& path)
    : name(readerName), fifoPath(path) {
  std::map<std::string, std::string> config;
  if (DeviceUtils::getVantorConfig(config, '=')) {
    auto it = config.find("named_pipe_heartbeat_interval");
    // Without the key the default stays. strtol reads leading digits only: "30s" gives 30, and
    // text without a number gives 0.
    if (it != config.end())
      heartbeatInterval = static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
  }
}

FifoReader::~FifoReader() {
  shutDown();
}

void FifoReader::run() {
  qvl::ScopedLock guard(lock);
  stop = false;
  if (reader.joinable()) return;
  // Clears a wake-up left from an earlier shutDown(), which would otherwise end the new thread's
  // first wait at once.
  wake.drain();
  reader = std::thread(&FifoReader::threadmain, this);
}

// Must not be called from newMessage or idle, as the thread would then join itself. A repeated
// call finds no joinable thread and returns, so a derived destructor and the base one can both
// call it.
void FifoReader::shutDown() {
  std::thread joining;
  {
    qvl::ScopedLock guard(lock);
    if (!reader.joinable()) return;
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_INFO, "fifo disconnect - closing fd_in").add("name", name);
    // Set before the wake-up, so that the woken reader finds it true.
    stop = true;
    wake.notify();
    // Moved out so that the join happens without the lock, which is then not held while a last
    // newMessage finishes.
    joining = std::move(reader);
  }
  joining.join();
}

bool FifoReader::createFifo() {
  if (FileUtils::fifoExists(fifoPath)) return true;
  // Clears away whatever else has the pipe's name, since mkfifo fails on an existing path.
  FileUtils::removeFile(fifoPath);
  // Starts with owner access only, so the group can write only after the chown below was tried.
  // The later chmod also sets the mode free of the umask, which mkfifo applies.
  const int rc = ::mkfifo(fifoPath.c_str(), 0600);
  if (rc == 0) {
    // Writers run in the group "adm"; set without a shell, the path being
    // taken as it is.
    const gid_t adm = admGroup();
    if (adm != static_cast<gid_t>(-1)) (void)!::chown(fifoPath.c_str(), static_cast<uid_t>(-1), adm);
    (void)!::chmod(fifoPath.c_str(), 0620);
    return true;
  }
  // Made meanwhile by someone else is fine; a folder that could not be
  // removed is not a pipe to read.
  if (errno == EEXIST && FileUtils::fifoExists(fifoPath)) return true;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "could not create named pipe")
      .add("path", fifoPath)
      .addInt("rc", rc)
      .addErrno();
  return false;
}

bool FifoReader::openFifo() {
  // Non-blocking, because a plain read-only open of a pipe would wait for a writer, out of reach
  // of the wake-up.
  fd = ::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return true;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "pipe open failed").add("name", name).addErrno();
  return false;
}

void FifoReader::closeFifo() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void FifoReader::threadmain() {
  thread_setname(name.c_str());
  while (!stop) {
    if (!createFifo()) {
      // Try again after a pause rather than spin on a failing folder.
      wake.waitUntil(get_monotonic_time() + kIdleMicros);
      continue;
    }
    // A failed open ends the thread. Its handle stays joinable, so run() starts a new one only
    // after shutDown().
    if (!openFifo()) break;
    readFifo();
  }
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "thread is exiting").add("name", name);
  closeFifo();
}

// Reads until every writer has gone, the wait fails or stop is set.
void FifoReader::readFifo() {
  // Drops the rest of a line whose writer left, so it is not joined to the next writer's first
  // line.
  resetLine();
  char buf[kReadSize];
  while (!stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = qvl::waitReadable(fds, get_monotonic_time() + kIdleMicros);
    if (stop) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "error in select() call").addInt("fd", fd).addErrno();
      closeFifo();
      return;
    }
    // Zero means the second passed without input; a positive result without events on the pipe
    // means only the wake-up fired.
    if (ready == 0 || fds[0].revents == 0) {
      if (ready == 0) idle();
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file means no writer is left. The descriptor would go on reporting the hang-up, so it
    // is closed and threadmain opens the pipe anew.
    if (n == 0) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "remote process closed fifo pipe").add("name", name);
      closeFifo();
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR)
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "error reading pipe").addErrno();
      continue;
    }
    consume(buf, static_cast<size_t>(n));
  }
}

void FifoReader::resetLine() {
  line_.clear();
  overlong_ = false;
}

// A line may span several calls, as line_ and overlong_ carry over. An empty line is delivered
// too.
void FifoReader::consume(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (!overlong_) newMessage(line_);
      resetLine();
    } else if (c != '\0' && !overlong_) {
      // A line of exactly 65536 characters still passes. The next character drops it with one
      // warning, and the rest is skipped up to the newline.
      if (line_.size() < kMaxLine) {
        line_.push_back(c);
        continue;
      }
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "fifo line too long, dropped")
          .add("name", name)
          .addInt("limit", static_cast<long>(kMaxLine));
      line_.clear();
      overlong_ = true;
    }
  }
}
