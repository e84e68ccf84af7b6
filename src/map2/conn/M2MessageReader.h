// Cuts the manager's byte stream into M2Messages. Input inside one chunk is
// not copied; only a message spanning chunks is gathered in a buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "map2/conn/M2Message.h"

class M2MessageReader {
 public:
  // Far above any real message; a peer cannot make the reader hold more.
  static constexpr size_t kMaxLineBytes = 64u << 20;
  static constexpr size_t kMaxProtobufBytes = 64u << 20;

  static const std::pair<const char*, M2MessageType> msg_types[9];

  M2MessageReader() = default;
  M2MessageReader(const M2MessageReader&) = delete;
  M2MessageReader& operator=(const M2MessageReader&) = delete;
  virtual ~M2MessageReader();

  // Consumes one chunk; returns the number of messages waiting.
  size_t read(const char* data, unsigned length);
  // The oldest waiting message (the caller owns it), or null.
  M2Message* getNext();
  void reset();

  // One step of read: true when a whole message lies in the views.
  bool readInputBuffer(const char* data, unsigned length, unsigned& position);
  // 0 when the head is usable, 1 otherwise.
  static int parseRequest(const std::string_view& head, M2MessageType& type, std::string_view& id,
                          std::string_view& sessionId);

  // Good messages thrown away with an invalid line, since construction.
  uint64_t discardedCount() const { return discarded_; }
  size_t bufferedBytes() const { return partial_.size(); }

 private:
  void makeMessage();
  void clearMessageState();
  void markInvalid();
  std::string_view line() const;

  bool invalid_ = false;
  std::string partial_;
  // The head line lies in partial_ (from its start) or in the caller's chunk.
  bool haveLine_ = false;
  bool lineInPartial_ = false;
  const char* chunkLine_ = nullptr;
  size_t lineLen_ = 0;
  bool headKnown_ = false;
  size_t headLen_ = 0;
  std::string_view payload_;
  bool json_ = true;
  uint32_t pbSize_ = 0;
  std::deque<M2Message*> queue_;
  uint64_t discarded_ = 0;
};
