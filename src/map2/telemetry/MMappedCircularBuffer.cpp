#include "map2/telemetry/MMappedCircularBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* circularBufferLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The header and at least three words: a record of one word and the one
// held back.
constexpr uint64_t kSmallest = MMappedCircularBuffer::kHeaderBytes + 3 * 4;

}  // namespace

MMappedCircularBuffer::MMappedCircularBuffer(const std::string& path, unsigned long length)
    : MMappedCircularBuffer(path, length, nullptr) {}

MMappedCircularBuffer::MMappedCircularBuffer(const std::string& path, unsigned long length, void* place)
    : length_(length) {
  if (length_ < kSmallest) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: length too small")
        .add("file", path)
        .add("length", length_);
    return;
  }
  // A link could point the writes anywhere: only the regular file itself.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: Failed to open file")
        .add("file", path);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: not a regular file")
        .add("file", path);
    ::close(fd);
    return;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "Failed to seek in file").add("file", path);
    ::close(fd);
    return;
  }
  if (static_cast<uint64_t>(size) < length_) {
    // Sparse: the blocks come as records are written.
    if (::pwrite(fd, "", 1, static_cast<off_t>(length_ - 1)) != 1)
      QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: write failed");
    // Pages past the end of the file fault when touched.
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < length_) {
      QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: file shorter than the mapping")
          .add("file", path);
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
  // The header is read first thing: on a full file system (a tmpfs even for
  // a read) its page could not be had.
  if (!reserveBytes(0, kHeaderBytes)) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer: no room on disk for the file")
        .add("file", path)
        .add("error", std::strerror(errno));
    ::close(fd);
    fd_ = -1;
    return;
  }
  void* map =
      ::mmap(place, length_, PROT_READ | PROT_WRITE, MAP_SHARED | (place != nullptr ? MAP_FIXED : 0), fd, 0);
  if (map == MAP_FAILED) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer failed to mmap file")
        .add("file", path);
    ::close(fd);
    fd_ = -1;
    return;
  }
  map_ = static_cast<uint8_t*>(map);
  if (!is_valid()) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_DEBUG,
            "Invalid MMappedCircularBuffer found - reinitializing...")
        .add("filename", path);
    init_mb();
  }
  syncedTail_ = header()->tail;
}

MMappedCircularBuffer::~MMappedCircularBuffer() {
  if (fd_ >= 0) ::close(fd_);
  if (map_ == nullptr) return;
  ::msync(map_, length_, MS_SYNC);
  ::munmap(map_, length_);
}

bool MMappedCircularBuffer::reserveBytes(uint64_t from, uint64_t to) const {
  const uint64_t page = pageSize();
  const uint64_t start = from / page * page;
  const uint64_t end = std::min<uint64_t>((to + page - 1) / page * page, length_);
  if (fd_ < 0 || end <= start) return true;
  int rc;
  do {
    rc = ::fallocate(fd_, 0, static_cast<off_t>(start), static_cast<off_t>(end - start));
  } while (rc != 0 && errno == EINTR);
  // A file system that cannot reserve is written as it always was.
  return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

bool MMappedCircularBuffer::reserveWords(uint64_t first, uint64_t count) const {
  const uint64_t capacity = header()->capacity;
  const auto at = [](uint64_t w) { return kHeaderBytes + 4 * w; };
  if (first + count <= capacity) return reserveBytes(at(first), at(first + count));
  return reserveBytes(at(first), at(capacity)) && reserveBytes(at(0), at(first + count - capacity));
}

uint32_t MMappedCircularBuffer::lengthAt(uint64_t index) const {
  uint32_t length;
  std::memcpy(&length, word(index), sizeof(length));
  return length;
}

void MMappedCircularBuffer::init_mb() {
  if (map_ == nullptr) return;
  header()->capacity = (length_ - kHeaderBytes) / 4;
  header()->tail = 0;
  header()->head = 0;
  // What follows is written from word 0: the next sync covers it from there.
  syncedTail_ = 0;
  writtenWords_ = 0;
}

bool MMappedCircularBuffer::is_valid() const {
  if (map_ == nullptr) return false;
  const Header& h = *header();
  if (h.capacity == 0) return false;
  if (h.head >= h.capacity || h.tail >= h.capacity) return false;
  if (((h.capacity * 4 + kHeaderBytes) & 0xfff) != 0) return false;
  // A header written for a longer file would lead every walk past the mapping.
  if (h.capacity > (length_ - kHeaderBytes) / 4) return false;
  return is_contents_valid();
}

bool MMappedCircularBuffer::is_contents_valid() const {
  if (map_ == nullptr) return false;
  const Header& h = *header();
  for (uint64_t n = 0; n < h.capacity;) {
    const uint64_t i = (h.head + n) % h.capacity;
    if (i == h.tail) return true;
    // A chain that leads where the disk has no room holds nothing.
    if (!reserveWords(i, 1)) return false;
    const uint64_t length = lengthAt(i);
    if (length == 0 || length > maxPayload()) return false;
    n += recordWords(length);
  }
  return false;
}

bool MMappedCircularBuffer::empty() const {
  return map_ == nullptr || header()->head == header()->tail;
}

uint64_t MMappedCircularBuffer::available() const {
  if (map_ == nullptr) return 0;
  const Header& h = *header();
  const uint64_t free = h.head == h.tail ? h.capacity : (h.head + h.capacity - h.tail) % h.capacity;
  return free > 2 ? (free - 2) * 4 : 0;
}

void MMappedCircularBuffer::push(const void* data, unsigned long size) {
  if (map_ == nullptr) return;
  if (size == 0 || size > maxPayload()) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR, "MMappedCircularBuffer::push rejecting buffer")
        .add("byte_count", size);
    return;
  }
  // The record's words start at the tail whatever the drops below free:
  // without room on disk for them no older record is dropped either.
  if (!reserveWords(header()->tail, (size + 3) / 4 + 1)) {
    if (!refusing_)
      QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR,
              "MMappedCircularBuffer::push no room on disk for the record")
          .add("byte_count", size)
          .add("error", std::strerror(errno));
    refusing_ = true;
    return;
  }
  refusing_ = false;
  while (available() < size) drop_head();
  Header& h = *header();
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(word(h.tail), &length, sizeof(length));
  const uint64_t s = (h.tail + 1) % h.capacity;
  const uint64_t k = (size + 3) / 4;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (s + k < h.capacity) {
    std::memcpy(word(s), bytes, size);
  } else {
    // The padding falls just before the end; the rest starts at word 0.
    const uint64_t over = (s + k - h.capacity) * 4;
    std::memcpy(word(s), bytes, size - over);
    std::memcpy(word(0), bytes + (size - over), over);
  }
  h.tail = (s + k) % h.capacity;
  writtenWords_ += k + 1;
}

void MMappedCircularBuffer::drop_head() {
  if (map_ == nullptr || empty()) return;
  Header& h = *header();
  const uint64_t length = lengthAt(h.head);
  if (length == 0 || length > maxPayload()) {
    // Changed under us: nothing after it can be trusted.
    init_mb();
    return;
  }
  h.head = ((h.head + 1) % h.capacity + (length + 3) / 4) % h.capacity;
}

std::string MMappedCircularBuffer::pop() {
  if (map_ == nullptr || empty()) return std::string();
  Header& h = *header();
  const uint64_t length = lengthAt(h.head);
  if (length == 0 || length > maxPayload()) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR,
            "MMappedCircularBuffer: invalid len in pop.  Reinitializing buffer")
        .add("len", length);
    init_mb();
    return std::string();
  }
  const uint64_t s = (h.head + 1) % h.capacity;
  const uint64_t k = (length + 3) / 4;
  // Pages a record of this queue was written to have their blocks: these
  // do not, so the chain was changed under us.
  if (!reserveWords(s, k)) {
    QVL_LOG(circularBufferLog(), QVL_LOGLEVEL_ERROR,
            "MMappedCircularBuffer: no room on disk for the record at the head. Reinitializing buffer")
        .add("len", length)
        .add("error", std::strerror(errno));
    init_mb();
    return std::string();
  }
  std::string out(length, '\0');
  if (s + k < h.capacity) {
    std::memcpy(out.data(), word(s), length);
  } else {
    const uint64_t over = (s + k - h.capacity) * 4;
    std::memcpy(out.data(), word(s), length - over);
    std::memcpy(out.data() + (length - over), word(0), over);
  }
  h.head = (s + k) % h.capacity;
  return out;
}

void MMappedCircularBuffer::requestWriteBack(void* address, size_t bytes) {
  ::msync(address, bytes, MS_ASYNC);
}

void MMappedCircularBuffer::syncBytes(uint64_t from, uint64_t to) {
  const uint64_t page = pageSize();
  const uint64_t start = from / page * page;
  const uint64_t end = std::min<uint64_t>((to + page - 1) / page * page, length_);
  if (end > start) requestWriteBack(map_ + start, end - start);
}

void MMappedCircularBuffer::sync() {
  if (map_ == nullptr) return;
  syncBytes(0, kHeaderBytes);
  const Header& h = *header();
  const uint64_t t = h.tail;
  const uint64_t s = syncedTail_;
  const auto at = [](uint64_t w) { return kHeaderBytes + 4 * w; };
  if (writtenWords_ >= h.capacity) {
    syncBytes(at(0), at(h.capacity));
  } else if (t > s) {
    syncBytes(at(s), at(t));
  } else if (t < s) {
    syncBytes(at(s), at(h.capacity));
    if (t > 0) syncBytes(at(0), at(t));
  }
  syncedTail_ = t;
  writtenWords_ = 0;
}
