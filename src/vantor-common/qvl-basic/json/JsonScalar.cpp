/*
 * Builds, compares, writes and converts the scalar JSON values. JsonString::make chooses by length
 * between a node with its own text and one that shares its text with its copies; other code reads
 * both through the virtual getStr. Numbers stay as text, and each conversion parses that text
 * anew, with its own rule for what follows the number and for values out of range. Equality of
 * strings, numbers and booleans checks the type code first, then the content.
 */
#include "vantor-common/qvl-basic/json/JsonScalar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

namespace {

// A long string: its text is held once for all its copies, which never
// change it in place (assigning replaces it). The base's own text stays empty.
class JsonSharedString final : public JsonString {
 public:
  explicit JsonSharedString(qvl::SharedText text) : JsonString(std::string()), shared_(std::move(text)) {}
  JsonSharedString(const JsonSharedString& other) : JsonString(std::string()), shared_(other.shared_) {}

  JsonString& operator=(const JsonString& other) override {
    // A shared source hands over its text; a plain one has sharedText make a new one, so even a
    // short text is held shared after this.
    shared_ = other.sharedText();
    return *this;
  }
  const std::string& getStr() const override { return shared_.str(); }
  qvl::SharedText sharedText() const override { return shared_; }
  JsonString* clone() const override { return new JsonSharedString(*this); }

 private:
  qvl::SharedText shared_;
};

}  // namespace

// 1023 bytes give a plain node, 1024 a shared one. The caller owns the new node.
JsonString* JsonString::make(std::string&& text) {
  if (text.size() < kSharedBytes) return new JsonString(std::move(text));
  return new JsonSharedString(qvl::SharedText(std::move(text)));
}

JsonString* JsonString::make(qvl::SharedText text) {
  // A short text is copied out, so the node does not hold on to the SharedText.
  if (text.size() < kSharedBytes) return new JsonString(text.str());
  return new JsonSharedString(std::move(text));
}

JsonString& JsonString::operator=(const JsonString& other) {
  // Read through getStr because the text_ of a shared string is empty.
  text_ = other.getStr();
  return *this;
}

JsonString::~JsonString() = default;

bool JsonString::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 1) return false;
  // The cast looks through unparsed text and can give null, hence the test below.
  const JsonString* o = other.asStringValue();
  return o != nullptr && o->getStr() == getStr();
}

void JsonString::serialize(std::ostream& out) const {
  JsonUtil::encodeString(getStr(), out, true);
}

JsonNum& JsonNum::operator=(const JsonNum& other) {
  text_ = other.text_;
  return *this;
}

JsonNum::~JsonNum() = default;

// Compares the texts, not the values: 1 and 1.0 are different.
bool JsonNum::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 4) return false;
  const JsonNum* o = other.asNumValue();
  return o != nullptr && o->text_ == text_;
}

void JsonNum::serialize(std::ostream& out) const {
  jsonWrite(out, text_.data(), static_cast<std::streamsize>(text_.size()));
}

// "%g" keeps six significant digits: 1234567.0 becomes "1.23457e+06".
std::string JsonNum::formatDouble(double value) {
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%g", value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The messages name the standard conversions that these follow.
int JsonNum::intValue() const {
  const char* s = text_.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // Only the start must read as a number: "12.7" gives 12.
  if (end == s || errno == ERANGE) {
    std::cerr << "intValue"
              << " failed: "
              << "stol";
    return 0;
  }
  // Keeps the low 32 bits: where long has 64 bits, 4294967297 gives 1.
  return static_cast<int>(static_cast<unsigned long>(v) & 0xffffffffUL);
}

long JsonNum::longValue() const {
  const char* s = text_.c_str();
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  // Stricter than intValue: "12.5" stops at the point, short of the text's end, and gives 0. Range
  // is not tested here, since strtoll itself clamps.
  if (text_.empty() || end == s || end != s + text_.size()) {
    std::cerr << "Could not convert " << text_.view() << " to long value" << std::endl;
    return 0;
  }
  return static_cast<long>(v);
}

double JsonNum::doubleValue() const {
  const char* s = text_.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  // Text after the number is ignored, but an overflow such as "1e999" counts as a failure and
  // gives 0.0.
  if (end == s || errno == ERANGE) {
    std::cerr << "doubleValue"
              << " failed: "
              << "stod";
    return 0.0;
  }
  return v;
}

JsonBool& JsonBool::operator=(const JsonBool& other) {
  value_ = other.value_;
  return *this;
}

JsonBool::~JsonBool() = default;

bool JsonBool::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 3) return false;
  const JsonBool* o = other.asBoolValue();
  return o != nullptr && o->value_ == value_;
}

void JsonBool::serialize(std::ostream& out) const {
  if (value_) {
    jsonWrite(out, "true", 4);
  } else {
    jsonWrite(out, "false", 5);
  }
}

JsonNull& JsonNull::operator=(const JsonNull&) {
  return *this;
}

JsonNull::~JsonNull() = default;

bool JsonNull::operator==(const JsonNode& other) const {
  // Null has no content, so the type code alone decides.
  return other.getType() == 5;
}

void JsonNull::serialize(std::ostream& out) const {
  jsonWrite(out, "null", 4);
}
