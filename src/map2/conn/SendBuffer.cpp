/*
 * A growing malloc block holds the bytes: append() doubles it until the new bytes fit, and clear()
 * shrinks it to its initial size. The length stays within the capacity, and both change only after
 * the memory call they depend on has succeeded, so a failed call leaves a usable buffer.
 */
#include "map2/conn/SendBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vantor-common/conn/ConnLog.h"

using m2conn_detail::agentLogsrc;

SendBuffer::SendBuffer()
    : capacity(kInitialCapacity), length(0), data(static_cast<char*>(std::malloc(kInitialCapacity))) {
  if (data == nullptr) throw std::bad_alloc();
}

SendBuffer::~SendBuffer() {
  std::free(data);
}

SendBuffer& SendBuffer::append(const char* bytes, unsigned long count) {
  // Also lets a null pointer through when there is nothing to copy.
  if (count == 0) return *this;
  // Doubling keeps appends amortised constant; a sum that wraps would loop
  // forever, so it counts as out of memory.
  if (length + count < length) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "SendBuffer::append(): out of memory!")
        .add("capacity", capacity);
    return *this;
  }
  // With capacity 4096, length 4000 and count 5000, 9000 bytes are needed: 8192 is still short,
  // 16384 ends the loop.
  while (capacity < length + count) {
    uint64_t grown = capacity * 2;
    void* bigger = grown > capacity ? std::realloc(data, grown) : nullptr;
    // A failed realloc leaves the old block valid, so data must not be overwritten before this
    // test.
    if (bigger == nullptr) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "SendBuffer::append(): out of memory!")
          .add("capacity", capacity);
      return *this;
    }
    data = static_cast<char*>(bigger);
    capacity = grown;
  }
  std::memcpy(data + length, bytes, count);
  length += count;
  return *this;
}

SendBuffer& SendBuffer::operator<<(const std::string& text) {
  return append(text.data(), text.size());
}

void SendBuffer::clear() {
  // Set before the shrinking, so the buffer is empty even if realloc fails and the larger block
  // stays.
  length = 0;
  if (capacity <= kInitialCapacity) return;
  void* smaller = std::realloc(data, kInitialCapacity);
  if (smaller == nullptr) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "SendBuffer::clear(): realloc failed!")
        .add("capacity", capacity);
    return;
  }
  data = static_cast<char*>(smaller);
  capacity = kInitialCapacity;
}
