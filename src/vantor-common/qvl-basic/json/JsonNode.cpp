#include "vantor-common/qvl-basic/json/JsonNode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

JsonNode::~JsonNode() = default;

bool JsonNode::operator==(const std::string&) const {
  return false;
}
bool JsonNode::operator!=(const JsonNode& other) const {
  return !(*this == other);
}
bool JsonNode::isNull() const {
  return false;
}
bool JsonNode::isTruthy() const {
  return true;
}
bool JsonNode::isRaw() const {
  return false;
}
const JsonNode* JsonNode::get(const std::string&) const {
  return nullptr;
}
JsonNode* JsonNode::get(const std::string&) {
  return nullptr;
}
JsonNode* JsonNode::take(const std::string&) {
  return nullptr;
}
JsonHash* JsonNode::takeHash(const std::string&) {
  return nullptr;
}

std::map<std::string, const JsonNode*> JsonNode::query(const std::function<bool(const std::string&)>&) const {
  return {};
}

std::map<std::string, JsonNode*> JsonNode::query(const std::function<bool(const std::string&)>&) {
  return {};
}

const std::string& JsonNode::getStringValue(const std::string&) const {
  return JsonUtil::EMPTY_STRING;
}
bool JsonNode::getBoolValue(const std::string&) const {
  return false;
}
int JsonNode::getIntValue(const std::string&) const {
  return 0;
}
std::optional<long> JsonNode::getLongValue(const std::string&) const {
  return std::nullopt;
}
std::optional<double> JsonNode::getDoubleValue(const std::string&) const {
  return std::nullopt;
}
const JsonArray* JsonNode::getArrayValue(const std::string&) const {
  return nullptr;
}
JsonArray* JsonNode::getArrayValue(const std::string&) {
  return nullptr;
}
const JsonHash* JsonNode::getObjectValue(const std::string&) const {
  return nullptr;
}
JsonHash* JsonNode::getObjectValue(const std::string&) {
  return nullptr;
}
std::string JsonNode::getValue() const {
  return std::string();
}
std::string JsonNode::getValue(const std::string&) const {
  return std::string();
}

namespace {

// Collects the text in blocks and makes the string once, at its final size.
// Growing one string instead copies it at every doubling, and for large
// texts each new buffer is fresh memory the kernel must fault in page by
// page: that made serialising grow faster than the text. The blocks stay
// below the allocator's mmap threshold, so their memory is reused.
class StringSink : public std::streambuf {
 public:
  StringSink() { setp(area_, area_ + sizeof(area_)); }

  // The text so far; the sink is left empty.
  std::string take() {
    std::string out;
    out.reserve(full_ + static_cast<size_t>(pptr() - pbase()));
    if (!blocks_.empty()) out.append(area_, sizeof(area_));
    for (size_t i = 0; i + 1 < blocks_.size(); ++i) out.append(blocks_[i].get(), kBlock);
    out.append(pbase(), static_cast<size_t>(pptr() - pbase()));
    blocks_.clear();
    full_ = 0;
    setp(area_, area_ + sizeof(area_));
    return out;
  }

 protected:
  int_type overflow(int_type c) override {
    next();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    for (std::streamsize left = count; left > 0;) {
      if (pptr() == epptr()) next();
      const std::streamsize n = std::min<std::streamsize>(left, epptr() - pptr());
      std::memcpy(pptr(), bytes, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
      bytes += n;
      left -= n;
    }
    return count;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  // The put area is full: the next block takes over.
  void next() {
    full_ += static_cast<size_t>(pptr() - pbase());
    blocks_.emplace_back(new char[kBlock]);
    setp(blocks_.back().get(), blocks_.back().get() + kBlock);
  }

  char area_[4096];
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t full_ = 0;  // bytes in the area and the blocks before the current one
};

}  // namespace

std::string JsonNode::toString() const {
  StringSink sink;
  std::ostream os(&sink);
  serialize(os);
  return sink.take();
}

JsonNode* JsonNode::parseNode() const {
  return nullptr;
}

bool JsonNode::asBool() const {
  const JsonBool* b = asBoolValue();
  return b != nullptr && b->value();
}

int JsonNode::asInt() const {
  const JsonNum* n = asNumValue();
  return n == nullptr ? 0 : n->intValue();
}

long JsonNode::asLong() const {
  const JsonNum* n = asNumValue();
  return n == nullptr ? 0 : n->longValue();
}

std::string JsonNode::asString() const {
  const JsonString* s = asStringValue();
  return s == nullptr ? std::string() : s->getStr();
}
