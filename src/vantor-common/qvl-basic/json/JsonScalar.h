// JSON strings, numbers, booleans and null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vantor-common/qvl-basic/core/SharedText.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"

class JsonString : public JsonNode {
 public:
  explicit JsonString(const std::string& text) : text_(text) {}
  explicit JsonString(std::string&& text) : text_(std::move(text)) {}
  // The decimal text of the value, as a string.
  explicit JsonString(int value) : text_(std::to_string(value)) {}
  JsonString(const JsonString& other) : JsonNode(), text_(other.getStr()) {}
  // A string node for the text; one of kSharedBytes or more is held as a
  // text its copies share (clone, copyTypedNode), as the parser makes it: a
  // long string of a manager update then costs one text however many trees
  // (message, cache, views) hold it.
  static JsonString* make(std::string&& text);
  static JsonString* make(qvl::SharedText text);
  virtual JsonString& operator=(const JsonString& other);
  ~JsonString() override;

  bool operator==(const JsonNode& other) const override;
  bool operator==(const std::string& text) const override { return getStr() == text; }
  int getType() const override { return 1; }
  using JsonNode::getValue;
  std::string getValue() const override { return getStr(); }
  void serialize(std::ostream& out) const override;
  JsonString* clone() const override { return new JsonString(*this); }

  virtual const std::string& getStr() const { return text_; }
  // The text to keep beyond the tree: the shared one itself when shared,
  // else a copy.
  virtual qvl::SharedText sharedText() const { return qvl::SharedText(text_); }

  static constexpr size_t kSharedBytes = 1024;

 private:
  std::string text_;
};

// Keeps the number's text as read or produced; every conversion parses it
// again.
class JsonNum : public JsonNode {
 public:
  explicit JsonNum(const std::string& text) { set(text); }
  explicit JsonNum(std::string&& text) { text_ = text; }
  explicit JsonNum(int value) { set(value); }
  explicit JsonNum(long value) { set(value); }
  explicit JsonNum(unsigned int value) { set(value); }
  explicit JsonNum(unsigned long value) { set(value); }
  explicit JsonNum(unsigned short value) { set(value); }
  explicit JsonNum(double value) { set(value); }
  JsonNum(const JsonNum& other) : JsonNode(), text_(other.text_) {}
  virtual JsonNum& operator=(const JsonNum& other);
  virtual JsonNum& operator=(signed char v) { return assignFrom(v); }
  virtual JsonNum& operator=(unsigned char v) { return assignFrom(v); }
  virtual JsonNum& operator=(short v) { return assignFrom(v); }
  virtual JsonNum& operator=(unsigned short v) { return assignFrom(v); }
  virtual JsonNum& operator=(int v) { return assignFrom(v); }
  virtual JsonNum& operator=(unsigned int v) { return assignFrom(v); }
  virtual JsonNum& operator=(long v) { return assignFrom(v); }
  virtual JsonNum& operator=(unsigned long v) { return assignFrom(v); }
  virtual JsonNum& operator=(long long v) { return assignFrom(v); }
  virtual JsonNum& operator=(unsigned long long v) { return assignFrom(v); }
  virtual JsonNum& operator=(double v) { return assignFrom(v); }
  ~JsonNum() override;

  using JsonNode::operator==;
  bool operator==(const JsonNode& other) const override;
  int getType() const override { return 4; }
  using JsonNode::getValue;
  std::string getValue() const override { return std::string(text_.view()); }
  void serialize(std::ostream& out) const override;
  JsonNum* clone() const override { return new JsonNum(*this); }

  // A string is taken as it is; integers in plain decimal; doubles as "%g".
  template <class T>
  JsonNode& set(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string>) {
      text_ = value;
    } else if constexpr (std::is_floating_point_v<T>) {
      text_ = formatDouble(static_cast<double>(value));
    } else {
      static_assert(std::is_integral_v<T>, "a number is set from text, an integer or a double");
      text_ = std::to_string(value);
    }
    return *this;
  }

  // The leading integer's low 32 bits; 0 with a message when none leads.
  int intValue() const;
  // The whole text as an integer, clamped; 0 with a message otherwise.
  long longValue() const;
  // The leading floating-point number; 0.0 with a message when none leads.
  double doubleValue() const;

 private:
  template <class T>
  JsonNum& assignFrom(T v) {
    set(v);
    return *this;
  }
  static std::string formatDouble(double value);

  // The number's text: up to 15 bytes in place (what numbers are in
  // practice), a longer one on the heap. 16 bytes where a std::string takes
  // 32: a list of numbers is mostly these nodes, one per number.
  class Text {
   public:
    Text() { setSmall("", 0); }
    Text(const Text& other) { assign(other.view()); }
    Text& operator=(const Text& other) {
      if (this != &other) {
        release();
        assign(other.view());
      }
      return *this;
    }
    Text& operator=(const std::string& text) {
      release();
      assign(text);
      return *this;
    }
    ~Text() { release(); }

    std::string_view view() const {
      return onHeap() ? std::string_view(heap_.data, heap_.size)
                      : std::string_view(small_, kSmall - static_cast<unsigned char>(small_[kSmall]));
    }
    const char* c_str() const { return onHeap() ? heap_.data : small_; }
    const char* data() const { return c_str(); }
    size_t size() const { return view().size(); }
    bool empty() const { return size() == 0; }
    bool operator==(const Text& other) const { return view() == other.view(); }

   private:
    static constexpr size_t kSmall = 15;
    static constexpr unsigned char kHeap = 0xff;
    bool onHeap() const { return static_cast<unsigned char>(small_[kSmall]) == kHeap; }
    // In place the last byte holds the room left, which is 0, the text's
    // end, once all 15 bytes are used.
    void setSmall(const char* text, size_t n) {
      for (size_t i = 0; i < n; ++i) small_[i] = text[i];
      small_[n] = '\0';
      small_[kSmall] = static_cast<char>(kSmall - n);
    }
    void assign(std::string_view text) {
      if (text.size() <= kSmall) {
        setSmall(text.data(), text.size());
        return;
      }
      char* data = new char[text.size() + 1];
      text.copy(data, text.size());
      data[text.size()] = '\0';
      heap_.data = data;
      heap_.size = static_cast<uint32_t>(text.size());  // a message line is far shorter than 4 GiB
      small_[kSmall] = static_cast<char>(kHeap);
    }
    void release() {
      if (onHeap()) delete[] heap_.data;
      setSmall("", 0);
    }

    union {
      char small_[kSmall + 1];
      struct {
        char* data;
        uint32_t size;
      } heap_;
    };
  };

  Text text_;
};

class JsonBool : public JsonNode {
 public:
  explicit JsonBool(bool value) : value_(value) {}
  JsonBool(const JsonBool& other) : JsonNode(), value_(other.value_) {}
  virtual JsonBool& operator=(const JsonBool& other);
  ~JsonBool() override;

  using JsonNode::operator==;
  bool operator==(const JsonNode& other) const override;
  int getType() const override { return 3; }
  bool isTruthy() const override { return value_; }
  using JsonNode::getValue;
  std::string getValue() const override { return value_ ? "true" : "false"; }
  void serialize(std::ostream& out) const override;
  JsonBool* clone() const override { return new JsonBool(*this); }

  bool value() const { return value_; }

 private:
  bool value_;
};

class JsonNull : public JsonNode {
 public:
  JsonNull() = default;
  JsonNull(const JsonNull&) : JsonNode() {}
  virtual JsonNull& operator=(const JsonNull& other);
  ~JsonNull() override;

  using JsonNode::operator==;
  bool operator==(const JsonNode& other) const override;
  int getType() const override { return 5; }
  bool isNull() const override { return true; }
  bool isTruthy() const override { return false; }
  using JsonNode::getValue;
  std::string getValue() const override { return "null"; }
  void serialize(std::ostream& out) const override;
  JsonNull* clone() const override { return new JsonNull(); }
};
