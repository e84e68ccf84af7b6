#include "vantor-common/qvl-basic/json/JsonNode.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <streambuf>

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

// Writes into a stack area while the text fits; past it only counts, so a
// longer text can be written a second time straight into a string of its
// exact size. One allocation of the final size lets the allocator reuse the
// same memory call after call; growing a string, or joining blocks, leaves
// two large buffers that together are freed back to the kernel, and the
// next call faults every page in again.
class AreaSink : public std::streambuf {
 public:
  AreaSink() { setp(area_, area_ + sizeof(area_)); }

  bool fits() const { return !spilled_; }
  size_t size() const { return counted_ + used(); }
  std::string text() const { return std::string(area_, used()); }

 protected:
  int_type overflow(int_type c) override {
    spill();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (count <= 0) return 0;
    const size_t n = static_cast<size_t>(count);
    if (n > static_cast<size_t>(epptr() - pptr())) spill();
    if (n > sizeof(area_)) {
      counted_ += n;
    } else {
      std::memcpy(pptr(), bytes, n);
      pbump(static_cast<int>(n));
    }
    return count;
  }

 private:
  size_t used() const { return static_cast<size_t>(pptr() - pbase()); }

  // Past the area the text is only counted: the area is reused as scratch,
  // which keeps the common small writes on the inline path.
  void spill() {
    spilled_ = true;
    counted_ += used();
    setp(area_, area_ + sizeof(area_));
  }

  char area_[4096];
  size_t counted_ = 0;
  bool spilled_ = false;
};

// Writes into memory of a known size; a longer text marks the stream bad.
class FixedSink : public std::streambuf {
 public:
  FixedSink(char* data, size_t size) { setp(data, data + size); }
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    if (count <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(count), static_cast<size_t>(epptr() - pptr()));
    std::memcpy(pptr(), bytes, n);
    for (size_t left = n; left > 0;) {
      const int step = static_cast<int>(std::min<size_t>(left, 1u << 30));
      pbump(step);
      left -= static_cast<size_t>(step);
    }
    return static_cast<std::streamsize>(n);
  }
};

}  // namespace

std::string JsonNode::toString() const {
  AreaSink first;
  std::ostream counted(&first);
  serialize(counted);
  if (first.fits()) return first.text();
  std::string out(first.size(), '\0');
  FixedSink sink(out.data(), out.size());
  std::ostream os(&sink);
  serialize(os);
  if (sink.written() == out.size() && !os.bad()) return out;
  // A tree that wrote differently the second time (a node that changes as
  // it is read) gets a plain third pass rather than a cut text.
  std::ostringstream plain;
  serialize(plain);
  return plain.str();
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
