/*
 * Wraps Linux system calls and reports failure through return values such as false, -1 or an empty
 * string. The functions are mostly independent of each other; what they share is the service flag,
 * the script root behind its mutex, and the log source. The calls that restart or reboot all end
 * in restartDaemon, which exits the process.
 */
#include "vantor-common/qvl-basic/os/OSUtils.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
// Created on first use and kept by the static for the rest of the process, so the raw pointer
// handed out stays valid.
BasicLog::Source* osUtilsLog() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return source.get();
}

constexpr int kPollTryMillis = 1000;
constexpr uint32_t kSeedSpread = 0xBFFF;
constexpr mode_t kTempFileMode = 0644;

bool runningAsService = false;

// The readiness that select(2) would report for these poll(2) events.
OSUtils::PollState readiness(short revents, OSUtils::PollState what) {
  OSUtils::PollState result = 0;
  // A hangup or error counts as readable because a read then returns at once, with end of file or
  // the error. A hangup alone does not count as writable.
  if ((what & OSUtils::kPollRead) != 0 && (revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0)
    result |= OSUtils::kPollRead;
  if ((what & OSUtils::kPollWrite) != 0 && (revents & (POLLOUT | POLLERR)) != 0)
    result |= OSUtils::kPollWrite;
  return result;
}

bool readNicFile(const std::string& ifname, const char* leaf, std::string& out) {
  return FileUtils::readOneLine(out, "/sys/class/net/" + ifname + "/" + leaf).is_success();
}
}  // namespace

// Fills `out` from the first result only and leaves it untouched on failure. An IPv6 result copies
// a whole sockaddr_in6, which is larger than the sockaddr in the signature, so the caller must
// provide room for one, for example a sockaddr_storage.
bool OSUtils::ptonAgnostic(const std::string& text, sockaddr* out) {
  if (text.empty() || out == nullptr) return false;
  struct addrinfo* results = nullptr;
  // No hints are passed, so host names are accepted as well as numeric addresses, and resolving
  // one can block.
  int rc = ::getaddrinfo(text.c_str(), nullptr, nullptr, &results);
  if (rc != 0) {
    QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_ERROR, "ptonAgnostic failed").add("src", text).addInt("err", rc);
    return false;
  }
  bool ok = false;
  const struct addrinfo* first = results;
  if (first != nullptr && first->ai_addr != nullptr) {
    if (first->ai_family == AF_INET) {
      std::memcpy(out, first->ai_addr, sizeof(sockaddr_in));
      ok = true;
    } else if (first->ai_family == AF_INET6) {
      std::memcpy(out, first->ai_addr, sizeof(sockaddr_in6));
      ok = true;
    }
  }
  ::freeaddrinfo(results);
  return ok;
}

std::string OSUtils::ntopAgnostic(const sockaddr_in* addr) {
  if (addr == nullptr) return std::string();
  char host[NI_MAXHOST];
  // NI_NUMERICHOST gives the address in digits, with no reverse lookup.
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in), host, sizeof(host),
                         nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    // Family 0 is an address that was never set; it gives an empty string without an error in the
    // log.
    if (addr->sin_family != 0)
      QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_ERROR, "Failed to convert address to string").addInt("code", rc);
    return std::string();
  }
  return host;
}

std::string OSUtils::MACAddrToString(const unsigned char* bytes) {
  if (bytes == nullptr) return std::string();
  // Six pairs of digits, five colons and the terminating zero make 18. The caller must supply six
  // readable bytes.
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5]);
  return text;
}

bool OSUtils::getNicInfo(const std::string& ifname, NicInfo& info) {
  std::string address, mtu;
  if (readNicFile(ifname, "address", address) && readNicFile(ifname, "mtu", mtu) && !address.empty() &&
      !mtu.empty()) {
    try {
      // Converted first because it may throw; that case, like an unreadable or empty file, falls
      // through to the clearing below, so a failed call leaves no old values in `info`.
      info.mtu = std::stoi(mtu, nullptr, 10);
      info.hwaddr = address;
      return true;
    } catch (const std::exception&) {
      QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_DEBUG, "getNicInfo: Could not convert MTU to int").add("str", mtu);
    }
  }
  info.hwaddr.clear();
  info.mtu = 0;
  return false;
}

int OSUtils::closesocket(int fd) {
  return ::close(fd);
}

int OSUtils::setSocketNonblocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

// Waiting in slices of kPollTryMillis lets a shutdown be noticed within about a second, however
// many tries are allowed. A shutdown is reported as kPollTimeout, so the caller cannot tell the
// two apart from the result.
OSUtils::PollState OSUtils::pollSocketIO(int fd, PollState what, int tries, bool (*shutdown)()) {
  PollState result = 0;
  while (tries-- > 0) {
    if (shutdown != nullptr && shutdown()) {
      QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_INFO, "abandoning pollSocketIO because of shutdown");
      return kPollTimeout;
    }
    struct pollfd entry = {fd, 0, 0};
    if ((what & kPollRead) != 0) entry.events |= POLLIN;
    if ((what & kPollWrite) != 0) entry.events |= POLLOUT;
    // With a negative fd no entry is passed, and poll merely sleeps for the slice.
    int rc = ::poll(&entry, fd >= 0 ? 1 : 0, kPollTryMillis);
    // poll reports a descriptor that is not open as an event, not as a failure; it is turned into
    // the EBADF error that select would give.
    if (rc > 0 && (entry.revents & POLLNVAL) != 0) {
      errno = EBADF;
      rc = -1;
    }
    if (rc < 0) {
      QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_ERROR, "OSUtils::pollSocketIO select() returned error")
          .addSocketErrno();
      return 0;
    }
    if (rc > 0) return readiness(entry.revents, what);
    // `tries` was already lowered in the loop condition: with 3 tries it is 0 during the third, so
    // only the last empty slice sets the timeout. With none allowed the loop is skipped and the
    // result stays 0.
    if (tries == 0) result = kPollTimeout;
  }
  return result;
}

// errno belongs to the calling thread and later calls may overwrite it, so read it directly after
// the failure.
int OSUtils::getLastError() {
  return errno;
}

// Gives 0 when no interface has that name.
unsigned OSUtils::ifNameToIndex(const std::string& name) {
  return ::if_nametoindex(name.c_str());
}

// Gives the seconds left when a signal cuts the sleep short, otherwise 0.
unsigned OSUtils::qvlSleep(unsigned seconds) {
  return ::sleep(seconds);
}

int OSUtils::qvluSleep(unsigned microseconds) {
  return ::usleep(microseconds);
}

struct tm* OSUtils::qvlGmtime_r(const time_t* t, struct tm* out) {
  if (t == nullptr || out == nullptr) return nullptr;
  return ::gmtime_r(t, out);
}

const char* OSUtils::lineSeparator() {
  return "\n";
}

char OSUtils::pathSeparator() {
  return '/';
}

void OSUtils::restartDaemon() {
  QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_INFO, "Restarting HIP daemon");
  QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_INFO, "OSUtils::restartDaemon: simply terminating now");
  exit_process(EXIT_PROCESS_NORMAL);
}

void OSUtils::emergencyRestartDaemon() {
  restartDaemon();
}

namespace {
qvl::Mutex scriptRootMutex;
std::string scriptRoot GUARDED_BY(scriptRootMutex);  // empty: the installed paths
}  // namespace

void OSUtils::setScriptRoot(const std::string& root) {
  qvl::ScopedLock lock(scriptRootMutex);
  scriptRoot = root;
}

// Returns a new string, so the result does not depend on the lock. The two parts are joined
// without a separator: root "/tmp/stubs" and "/usr/sbin/x" give "/tmp/stubs/usr/sbin/x", so
// `installed` needs its leading slash.
std::string OSUtils::scriptPath(const std::string& installed) {
  qvl::ScopedLock lock(scriptRootMutex);
  return scriptRoot + installed;
}

std::string OSUtils::findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  split_string(path != nullptr ? path : "/usr/bin:/bin", ':', dirs);
  for (const std::string& dir : dirs) {
    // By convention an empty PATH entry means the current directory; it is not searched here.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Ends this process only; the host keeps running and the reason is ignored.
void OSUtils::reboot(const std::string&) {
  restartDaemon();
}

// Returns the value just set, not the previous one.
bool OSUtils::setRunningAsService(bool flag) {
  runningAsService = flag;
  return runningAsService;
}

bool OSUtils::isRunningAsService() {
  return runningAsService;
}

long OSUtils::lastRebootTime() {
  QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_WARN, "OSUtils::lastRebootTime() is not implemented on this platform.");
  return -1;
}

uint32_t OSUtils::getSeedValue() {
  // Reseeds the process-wide rand() sequence, which affects other users of rand() too.
  std::srand(static_cast<unsigned>(current_time_usec1970()));
  uint32_t first = static_cast<uint32_t>(std::rand());
  uint32_t second = static_cast<uint32_t>(std::rand());
  // The remainder lies between 0 and 49150, and the unsigned sum may wrap. Two processes seeded
  // with the same time draw the same two numbers; the process id sets their results apart.
  uint32_t value = first + second % kSeedSpread + static_cast<uint32_t>(::getpid());
  QVL_LOG(osUtilsLog(), QVL_LOGLEVEL_TRACE, "rand get random ").addInt("u", static_cast<long>(value));
  return value;
}

std::string OSUtils::makeTempFile(const std::string& name) {
  return FileUtils::makeUniqueTempFile(name, kTempFileMode);
}

// There is nothing to do for a key file here, so it reports success whatever the path.
bool OSUtils::privateKeyFilePostProcess(const std::string&) {
  return true;
}

// Entry point for C callers: a nonzero flag counts as true, and the result is 1 or 0.
extern "C" int setRunningAsService(int flag) {
  return OSUtils::setRunningAsService(flag != 0) ? 1 : 0;
}
