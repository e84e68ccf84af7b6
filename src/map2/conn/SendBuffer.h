// Wire text of outgoing manager messages waiting for the connection thread.
// Senders append to one buffer while the thread writes out another; a
// written buffer is cleared and reused. No lock: the owner serialises use.
#pragma once

#include <cstdint>
#include <string>

class SendBuffer {
 public:
  static constexpr uint64_t kInitialCapacity = 4096;

  SendBuffer();
  ~SendBuffer();
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  // Out of memory: logged, nothing of these bytes is added and the buffer
  // keeps what it had (the caller is not told).
  SendBuffer& append(const char* bytes, unsigned long count);
  // The string's bytes, without a terminating zero.
  SendBuffer& operator<<(const std::string& text);
  // Empties the buffer and gives back memory above the initial capacity.
  void clear();

  // Read directly by the owner to write the buffer out.
  uint64_t capacity;
  uint64_t length;
  char* data;
};
