/*
 * Holds the process's one statistics context and hands each calling thread its own lazily made
 * segment handle. The descriptor and thread tables each live in the segment of the thread that
 * first needed them, and mutex_ serialises the changes other threads make to them. Queries bring
 * the thread table up to date when it is wanted, then pass to answerQuery or dumpScope. The plain
 * functions at the end forward to the same instance.
 */
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace tmstat {
namespace {

std::shared_ptr<BasicLog::Source> singletonLogSource() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src;
}

// Each record gives name, size, offset, type and rule, and must match the layout of
// FileDescriptorStats. Bytes 12 to 15 hold `unused`, which has no column, so opened_at starts at
// 16.
const tmcol kDescriptorCols[] = {
    {"pid", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"fd", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"open_tid", 4, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
    {"opened_at", 8, 16, TMCOL_TYPE_TIME, TMCOL_RULE_KEY},
    {"type", 8, 24, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"description", 32, 32, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};

// The error comes in as an argument and is put back just before the message is built, because the
// calls in between may change errno.
void traceErrno(const char* text, const char* function, int err) {
  auto src = singletonLogSource();
  if (src->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__)) {
    errno = err;
    BasicLog::LogMessageBuilder(src.get(), QVL_LOGLEVEL_TRACE, text, __FILE__, function).addErrno();
  }
}

std::string socketKind(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  // getsockopt writes the length back through `len`, so it is set again before the second call.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 ||
      (len = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0)) {
    traceErrno("getFileDescriptorType getsockopt failed", __func__, errno);
    return "SOCKET";
  }
  std::string kind;
  switch (domain) {
    case AF_NETLINK:
      return "NETLINK";
    case AF_PACKET:
      return "PACKET";
    case AF_UNIX:
      kind = "UNIX";
      break;
    case AF_INET:
      kind = "IPv4";
      break;
    case AF_INET6:
      kind = "IPv6";
      break;
    default:
      return "SOCK" + std::to_string(domain);
  }
  switch (type) {
    case SOCK_STREAM:
      return kind + " TCP";
    case SOCK_DGRAM:
      return kind + " UDP";
    case SOCK_RAW:
      return kind + " RAW";
    case SOCK_SEQPACKET:
      // No space here: "UNIXSPKT" fills the 8 bytes of the type field exactly, and a space would
      // push out the last letter.
      return kind + "SPKT";
  }
  return kind + " " + std::to_string(type);
}

}  // namespace

std::string getFileDescriptorType(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) {
    traceErrno("getFileDescriptorType fstat failed", __func__, errno);
    return "UNKNOWN";
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFIFO:
      return "FIFOPIPE";
    case S_IFCHR:
      return "CHARDEV";
    case S_IFDIR:
      return "DIR";
    case S_IFBLK:
      return "BLOCKDEV";
    case S_IFREG:
      return "FILE";
    case S_IFLNK:
      return "SYMLINK";
    case S_IFSOCK:
      return socketKind(fd);
  }
  return "UNKNOWN";
}

Singleton::FileDescriptorStats::FileDescriptorStats(int fd, const char* text) {
  // Clears `unused` and the tails of the text fields as well, so a short type such as "FILE" is
  // followed by four NULs. It must come before the assignments.
  memset(static_cast<void*>(this), 0, sizeof *this);
  tmenv* env = getEnv();
  pid = uint32_t(getpid());
  this->fd = uint32_t(fd);
  open_tid = uint32_t(env->gettid(env));
  opened_at = int64_t(env->time(env, nullptr));
  // Both fields may be filled to their last byte, without a NUL.
  const std::string kind = getFileDescriptorType(fd);
  memcpy(type, kind.data(), std::min(kind.size(), sizeof type));
  if (text) memcpy(description, text, strnlen(text, sizeof description));
}

const tmcol* Singleton::FileDescriptorStats::cols() {
  return kDescriptorCols;
}

// Only a borrowed pointer: segments_ owns the handle, so it and the rows in its segment outlast
// the thread.
thread_local LazySegment* Singleton::segment = nullptr;

Singleton::Singleton() : store_(new tmstore_mem(&env_)) {
  tmidx_init(&leftovers_, &env_);
}

Singleton::~Singleton() {
  qvl::ScopedLock lock(mutex_);
  // Rows go first, while the handles of their segments still exist. Each record is noted in
  // leftovers_ before its handle is deleted, since the handle's destructor unlinks the segment but
  // does not free it.
  descriptors_.clear();
  threads_.clear();
  for (LazySegment* handle : segments_) {
    if (tmsegment* record = handle->record()) tmidx_add(&leftovers_, record);
    delete handle;
  }
}

Singleton* Singleton::getInstance() {
  static Singleton instance;
  return &instance;
}

namespace {
// Made before main, so it exists before any thread asks for it.
[[maybe_unused]] Singleton* const made = Singleton::getInstance();
}  // namespace

tmenv* Singleton::getEnv() {
  return &getInstance()->env_;
}

tmstore* Singleton::getStore() {
  return getInstance()->store_;
}

LazySegment* Singleton::segmentLocked() {
  if (!segment) {
    // The empty name makes the handle generate a label when its record is made; until then nothing
    // is published.
    segment = new LazySegment(store_, "");
    segments_.push_back(segment);
  }
  return segment;
}

Segment* Singleton::getSegment() {
  Singleton* self = getInstance();
  qvl::ScopedLock lock(self->mutex_);
  // Only the handle is made under the lock. tmstat_singleton_getsegment makes the record after
  // this returns, on the calling thread and without mutex_.
  return self->segmentLocked();
}

SubscriptionSegment Singleton::getSubscriptionSegment(const char* scope) {
  return SubscriptionSegment(getStore(), scope);
}

QueryReply Singleton::handleQuery(const JsonNode* params) {
  // The threads' table is read from the kernel when asked for, alone or in
  // a dump of every table.
  const JsonHash* request = params ? params->asObject() : nullptr;
  if (request && (request->getStringValue("table") == kThreadsTable ||
                  !request->getStringValue("write_to_file").empty()))
    refreshThreads();
  return answerQuery(store_, params);
}

void Singleton::query(std::ostream& out, const std::string& table) {
  if (table.empty() || table == kThreadsTable) getInstance()->refreshThreads();
  dumpScope(getStore(), out, table);
}

void Singleton::refreshThreads() {
  // Read before the lock is taken, so other users of mutex_ don't wait for the files under /proc.
  const std::vector<ThreadStats> now = readThreads("/proc/self/task", uint32_t(getpid()));
  qvl::ScopedLock lock(mutex_);
  if (!threadTable_)
    threadTable_ = new table<ThreadStats>(segmentLocked(), kThreadsTable, ThreadStats::cols());
  // Builds the next map beside the old one. With threads 10 and 11 known and 11 and 12 running, 12
  // gets a new row, 11 is rewritten in place and gains a second reference, and 10 stays in the old
  // map only. After the swap `kept` holds the old map; its destruction drops 10's row and 11's
  // extra reference, still under the lock because `kept` is declared after it.
  std::map<uint32_t, row<ThreadStats>> kept;
  for (const ThreadStats& t : now) {
    auto known = threads_.find(t.tid);
    if (known == threads_.end()) {
      kept.emplace(t.tid, row<ThreadStats>(*threadTable_, &t));
      continue;
    }
    // Readers copy the row meanwhile: written a word at a time.
    tm_row_write(known->second.getData(), &t, sizeof t);
    kept.emplace(t.tid, known->second);
  }
  // The rows of threads that have ended go with the old map.
  threads_.swap(kept);
}

void Singleton::recordFileDescriptor(int fd, const char* description) {
  // A failed open's -1 can be passed straight in.
  if (fd < 0) return;
  qvl::ScopedLock lock(mutex_);
  LazySegment* handle = segmentLocked();
  if (!descriptorTable_)
    descriptorTable_ =
        new table<FileDescriptorStats>(handle, "file_descriptors", FileDescriptorStats::cols());
  // The vector is indexed by descriptor number: recording 7 first makes 8 entries, with 0 to 6
  // empty.
  if (descriptors_.size() < size_t(fd) + 1) descriptors_.resize(size_t(fd) + 1);
  const FileDescriptorStats init(fd, description);
  // If the number was reused without a recorded close, the assignment drops the stale row once the
  // new one is made.
  descriptors_[size_t(fd)] = row<FileDescriptorStats>(*descriptorTable_, &init);
}

bool Singleton::recordFileDescriptorClose(int fd) {
  qvl::ScopedLock lock(mutex_);
  if (fd < 0 || size_t(fd) >= descriptors_.size() || !descriptors_[size_t(fd)]) {
    auto src = singletonLogSource();
    QVL_LOG(src.get(), QVL_LOGLEVEL_TRACE,
            "tmstat::Singleton::recordFileDescriptorClose closing untracked file descriptor")
        .add("fd", fd);
    return false;
  }
  bool above = false;
  // The vector shrinks only when no tracked descriptor lies higher. With 5 and 7 tracked, closing
  // 5 empties its entry in place; closing 7 first cuts the vector to 7 entries, and closing 5 then
  // cuts it to 5.
  for (size_t i = size_t(fd) + 1; !above && i < descriptors_.size(); ++i) above = bool(descriptors_[i]);
  if (above)
    descriptors_[size_t(fd)].drop();
  else
    descriptors_.resize(size_t(fd));
  return true;
}

}  // namespace tmstat

tmenv* tmstat_singleton_getenv() {
  return tmstat::Singleton::getEnv();
}

tmstore* tmstat_singleton_getstore() {
  return tmstat::Singleton::getStore();
}

tmsegment* tmstat_singleton_getsegment() {
  // The first call on a thread can throw std::logic_error, when the segment can't be made or
  // published.
  return tmstat::Singleton::getSegment()->getSegment();
}

void tmstat_record_fd(int fd, const char* description) {
  tmstat::Singleton::getInstance()->recordFileDescriptor(fd, description);
}

int tmstat_record_fd_close(int fd) {
  return tmstat::Singleton::getInstance()->recordFileDescriptorClose(fd) ? 1 : 0;
}
