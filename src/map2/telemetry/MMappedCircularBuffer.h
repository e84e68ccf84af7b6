// A persistent first-in, first-out queue of byte records in a memory-mapped
// file. The file is the queue: a 24-byte header (capacity, head and tail, in
// 32-bit words) and a ring of words holding each record as a length word and
// its payload. A file reopened after a restart continues where it stopped;
// one whose header or record chain does not hold together starts empty.
// When full, the oldest records make room for a new one. The file stays
// sparse: the blocks behind a page are reserved before the page is first
// touched, since touching a page the file system has no room for kills the
// process; a record without room on disk is refused instead.
//
// No locking: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MMappedCircularBuffer {
 public:
  static constexpr uint64_t kHeaderBytes = 24;

  // Opens or creates the file (0644) and maps its first `length` bytes. A
  // failure (including a link or a non-regular file at the path) leaves the
  // queue unmapped: every operation then does nothing.
  MMappedCircularBuffer(const std::string& path, unsigned long length);
  // Writes the mapping back synchronously and unmaps it.
  virtual ~MMappedCircularBuffer();
  MMappedCircularBuffer(const MMappedCircularBuffer&) = delete;
  MMappedCircularBuffer& operator=(const MMappedCircularBuffer&) = delete;

  // Appends one record, dropping the oldest while there is no room. Refuses
  // an empty record and one larger than an empty queue could hold.
  void push(const void* data, unsigned long size);
  void push(const std::string& bytes) { push(bytes.data(), bytes.size()); }
  // Removes and returns the oldest record; empty when there is none or when
  // its length word is damaged (the queue then starts over empty).
  std::string pop();
  void drop_head();
  // Asks for asynchronous write-back of what changed since the last sync.
  void sync();

  bool empty() const;
  // Bytes a new record may have without dropping any.
  uint64_t available() const;
  bool is_valid() const;
  bool is_contents_valid() const;
  void init_mb();
  bool mapped() const { return map_ != nullptr; }

  static unsigned align32(unsigned n) { return (n + 3u) & ~3u; }

 protected:
  // Maps over `place` (page-aligned, `length` bytes the caller has
  // reserved) instead of where the kernel chooses: a caller can keep
  // inaccessible pages on each side, so any access past the ring faults.
  MMappedCircularBuffer(const std::string& path, unsigned long length, void* place);
  // The write-back request of sync; a page-aligned range of the mapping.
  virtual void requestWriteBack(void* address, size_t bytes);

 private:
  struct Header {
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
  };
  Header* header() const { return reinterpret_cast<Header*>(map_); }
  uint8_t* word(uint64_t index) const { return map_ + kHeaderBytes + 4 * index; }
  uint32_t lengthAt(uint64_t index) const;
  // The largest payload of the header's capacity.
  uint64_t maxPayload() const { return (header()->capacity - 2) * 4; }
  // Words the record of `length` bytes takes, its length word included.
  static uint64_t recordWords(uint64_t length) { return (length + 3) / 4 + 1; }
  void syncBytes(uint64_t from, uint64_t to);
  // Reserves the blocks behind the pages of bytes [from, to) of the file, or
  // of `count` ring words from `first` on; false with errno when the file
  // system has no room for them.
  bool reserveBytes(uint64_t from, uint64_t to) const;
  bool reserveWords(uint64_t first, uint64_t count) const;

  uint8_t* map_ = nullptr;
  uint64_t length_;
  int fd_ = -1;
  // A refused record is logged once until one is stored again.
  bool refusing_ = false;
  uint64_t syncedTail_ = 0;
  // Data words written since the last sync: a full lap means all of them.
  uint64_t writtenWords_ = 0;
};
