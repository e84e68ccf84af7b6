/*
 * Splits a byte stream that arrives in arbitrary chunks into messages and queues them. For each
 * message read calls readInputBuffer to find its bounds, makeMessage to parse it and
 * clearMessageState to forget it, in that order, because the parsed views point into the chunk or
 * partial_. The member state carries an unfinished message over to the next read. Bad framing
 * drops the whole queue and the rest of the chunk, while a bad head or payload inside good framing
 * becomes a queued M2_ERROR message.
 */
#include "map2/conn/M2MessageReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "proto/m2_message_pb.pb.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Matched by name, so unlike the verb table in typeToStr the order here is free.
const std::pair<const char*, M2MessageType> M2MessageReader::msg_types[9] = {
    {"new_session", M2_NEW_SESSION},
    {"renew_session", M2_RENEW_SESSION},
    {"end_session", M2_END_SESSION},
    {"get", M2_GET},
    {"publish", M2_PUBLISH},
    {"subscribe", M2_SUBSCRIBE},
    {"clear_marker", M2_CLEAR_MARKER},
    {"update", M2_UPDATE},
    {"status", M2_STATUS}};

namespace {

// The number after "@": decimal, leading white space skipped, stopping at the
// first non-digit. -1 when no number, a sign or a value over the cap.
int64_t parseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) return -1;
  int64_t value = 0;
  size_t digits = 0;
  // For "12" and a newline this gives 12. The cap is tested after each digit, so value cannot
  // overflow however long the number is: 67108864 passes and 67108865 returns -1.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(M2MessageReader::kMaxProtobufBytes)) return -1;
  }
  return digits ? value : -1;
}

}  // namespace

M2MessageReader::~M2MessageReader() {
  reset();
}

namespace {

// Appends to a gathering buffer. A large one grows by half, not double, and
// never past `limit` (0: none): the buffer is held beside the parsed
// message, and doubling could leave as much again unused.
void appendGathered(std::string& buffer, const char* data, size_t n, size_t limit) {
  const size_t need = buffer.size() + n;
  if (need <= buffer.capacity() || buffer.capacity() < 65536) {
    buffer.append(data, n);
    return;
  }
  // Example: a full buffer of 100000 bytes that needs 1000 more would grow to 150000; with a limit
  // of 120000 it gets 120000. The old buffer is untouched until the swap, so a failed allocation
  // leaves it whole.
  size_t capacity = buffer.capacity() + buffer.capacity() / 2;
  if (limit != 0) capacity = std::min(capacity, limit);
  // A fresh string takes exactly what it is asked for; reserve on a full
  // one would double it.
  std::string grown;
  grown.reserve(std::max(capacity, need));
  grown.append(buffer).append(data, n);
  buffer.swap(grown);
}

}  // namespace

// Built anew on each call because appending to partial_ can move its memory; what is stored is the
// length, which counts the newline.
std::string_view M2MessageReader::line() const {
  return lineInPartial_ ? std::string_view(partial_.data(), lineLen_)
                        : std::string_view(chunkLine_, lineLen_);
}

void M2MessageReader::markInvalid() {
  invalid_ = true;
}

// False means either that more input is needed or that the stream is bad, and invalid_ tells the
// two apart. On true, position is just past the message.
bool M2MessageReader::readInputBuffer(const char* data, unsigned length, unsigned& position) {
  // haveLine_ is already set when an earlier chunk brought the size line but not the whole
  // protobuf body; the search for a newline is then skipped.
  if (!haveLine_) {
    const size_t avail = length - position;
    const void* lf = std::memchr(data + position, '\n', avail);
    if (!lf) {
      // Checked before appending, so partial_ does not grow past the cap while waiting for a
      // newline.
      if (partial_.size() + avail > kMaxLineBytes) {
        QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2MessageReader input line too long")
            .addInt("length", static_cast<long>(partial_.size() + avail))
            .addInt("max", static_cast<long>(kMaxLineBytes));
        markInvalid();
        return false;
      }
      appendGathered(partial_, data + position, avail, kMaxLineBytes);
      position = length;
      return false;
    }
    const size_t n = static_cast<const char*>(lf) - (data + position) + 1;
    if (partial_.size() + n > kMaxLineBytes) {
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2MessageReader input line too long")
          .addInt("length", static_cast<long>(partial_.size() + n))
          .addInt("max", static_cast<long>(kMaxLineBytes));
      markInvalid();
      return false;
    }
    // Chunks "get 5 " and "{}" plus newline end up joined in partial_ with lineLen_ 9. A line that
    // lies whole in one chunk is just pointed at.
    if (!partial_.empty()) {
      appendGathered(partial_, data + position, n, kMaxLineBytes);
      lineInPartial_ = true;
      lineLen_ = partial_.size();
    } else {
      lineInPartial_ = false;
      chunkLine_ = data + position;
      lineLen_ = n;
    }
    haveLine_ = true;
    position += static_cast<unsigned>(n);
  }

  if (!headKnown_) {
    const std::string_view l = line();
    // The brace is looked for before "@", so an "@" inside JSON text is not taken for a protobuf
    // size.
    const size_t brace = l.find('{');
    if (brace != std::string_view::npos) {
      headLen_ = brace;
      headKnown_ = true;
      json_ = true;
      payload_ = l.substr(brace);
      return true;
    }
    const size_t at = l.find('@');
    if (at == std::string_view::npos) {
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2MessageReader Invalid input line");
      markInvalid();
      return false;
    }
    json_ = false;
    headLen_ = at;
    const int64_t size = parseSize(l.substr(at + 1));
    // Zero is refused along with -1, so pbSize_ is at least 1 from here on.
    if (size <= 0) {
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2MessageReader Invalid protobuf size")
          .add("request", std::string(l.substr(0, at)));
      markInvalid();
      return false;
    }
    pbSize_ = static_cast<uint32_t>(size);
    headKnown_ = true;
  }

  // Protobuf body.
  const size_t held = lineInPartial_ ? partial_.size() - lineLen_ : 0;
  // held counts the body bytes gathered after the line. With pbSize_ 10 and 4 bytes held, 6 are
  // still needed.
  const size_t needed = pbSize_ - held;
  const size_t avail = length - position;
  // The line has to move into partial_ as well, since chunkLine_ points into the caller's chunk
  // and is used again on the next read. This applies even when the chunk ends right after the size
  // line and avail is 0.
  if (avail < needed) {
    if (!lineInPartial_) {
      // No reserve of the announced size: memory grows only with bytes that came.
      partial_.assign(chunkLine_, lineLen_);
      lineInPartial_ = true;
    }
    appendGathered(partial_, data + position, avail, lineLen_ + pbSize_);
    position = length;
    return false;
  }
  if (lineInPartial_) {
    appendGathered(partial_, data + position, needed, lineLen_ + pbSize_);
    // Taken after the append, which may have moved the buffer.
    payload_ = std::string_view(partial_).substr(lineLen_, pbSize_);
  } else {
    payload_ = std::string_view(data + position, pbSize_);
  }
  position += static_cast<unsigned>(needed);
  return true;
}

// The head "get 17 abc " gives id "17" and session "abc". The results are views into head and live
// no longer than it does.
int M2MessageReader::parseRequest(const std::string_view& head, M2MessageType& type, std::string_view& id,
                                  std::string_view& sessionId) {
  type = M2_ERROR;
  id = {};
  sessionId = {};
  const size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return 1;
  const std::string_view verb = head.substr(0, sp);
  bool found = false;
  for (const auto& [name, t] : msg_types) {
    if (verb == name) {
      type = t;
      found = true;
      break;
    }
  }
  if (!found) return 1;
  if (sp + 1 >= head.size()) return 1;
  const size_t sp2 = head.find(' ', sp + 1);
  bool haveSession = false;
  // A second space that ends the head does not start a session id: "get 17 " has the id "17" and
  // no session.
  if (sp2 != std::string_view::npos && sp2 + 1 < head.size()) {
    id = head.substr(sp + 1, sp2 - sp - 1);
    sessionId = head.substr(sp2 + 1);
    haveSession = true;
  } else {
    id = head.substr(sp + 1);
  }
  // Drops the one space that serialize puts between the head and the payload.
  if (head.back() == ' ') {
    if (haveSession)
      sessionId.remove_suffix(1);
    else
      id.remove_suffix(1);
  }
  return 0;
}

// Must run before clearMessageState, while the views still hold.
void M2MessageReader::makeMessage() {
  const std::string_view head = line().substr(0, headLen_);
  M2MessageType type;
  std::string_view id, session;
  if (parseRequest(head, type, id, session) != 0) {
    queue_.push_back(new M2Message(M2_BAD_REQUEST, {}, {}, head));
    return;
  }
  if (json_) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(payload_));
    // A failed parse and a node of another type both end as M2_BAD_JSON, with the raw payload as
    // detail; the cast to JsonHash relies on this check.
    if (node && node->getType() == 0) {
      queue_.push_back(new M2Message(type, id, session, static_cast<JsonHash*>(node.release())));
    } else {
      queue_.push_back(new M2Message(M2_BAD_JSON, id, session, payload_));
    }
    return;
  }
  auto pb = std::make_unique<M2MessagePB>();
  if (pb->ParseFromArray(payload_.data(), static_cast<int>(payload_.size()))) {
    queue_.push_back(new M2Message(type, id, session, pb.release()));
  } else {
    queue_.push_back(new M2Message(M2_BAD_PROTO, id, session, payload_));
  }
}

// Leaves queue_, invalid_ and json_ alone; json_ is set again by each head before it is used.
void M2MessageReader::clearMessageState() {
  // A large gathered message does not keep its buffer alive.
  if (partial_.capacity() > 65536)
    std::string().swap(partial_);
  else
    partial_.clear();
  haveLine_ = false;
  lineInPartial_ = false;
  chunkLine_ = nullptr;
  lineLen_ = 0;
  headKnown_ = false;
  headLen_ = 0;
  payload_ = {};
  pbSize_ = 0;
}

size_t M2MessageReader::read(const char* data, unsigned length) {
  unsigned position = 0;
  try {
    while (position < length) {
      if (!readInputBuffer(data, length, position)) break;
      makeMessage();
      clearMessageState();
    }
  } catch (const std::bad_alloc&) {
    // Only the message being gathered is lost; those already cut stay.
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_ERROR, "realloc_free_on_fail - out of memory");
    std::string().swap(partial_);
    clearMessageState();
    return queue_.size();
  }
  // Handled after the loop so that the waiting messages are counted before reset deletes them. The
  // call then returns 0, and the next read starts on a fresh line.
  if (invalid_) {
    if (!queue_.empty()) {
      // The stream can no longer be trusted, so good messages cut before the
      // bad line go too; say how many.
      discarded_ += queue_.size();
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "M2MessageReader discarded messages after invalid input")
          .addInt("count", static_cast<long>(queue_.size()))
          .addInt("total", static_cast<long>(discarded_));
    }
    reset();
  }
  return queue_.size();
}

M2Message* M2MessageReader::getNext() {
  if (queue_.empty()) return nullptr;
  M2Message* m = queue_.front();
  queue_.pop_front();
  return m;
}

// Deletes the messages still queued, but not those handed out by getNext. discarded_ is kept, as
// it counts over the reader's lifetime.
void M2MessageReader::reset() {
  std::string().swap(partial_);
  clearMessageState();
  invalid_ = false;
  json_ = true;
  for (M2Message* m : queue_) delete m;
  queue_.clear();
}
