// JSON strings, numbers, booleans and null.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "vantor-common/qvl-basic/json/JsonNode.h"

class JsonString : public JsonNode {
 public:
  explicit JsonString(const std::string& text) : text_(text) {}
  explicit JsonString(std::string&& text) : text_(std::move(text)) {}
  // The decimal text of the value, as a string.
  explicit JsonString(int value) : text_(std::to_string(value)) {}
  JsonString(const JsonString& other) : JsonNode(), text_(other.text_) {}
  virtual JsonString& operator=(const JsonString& other);
  ~JsonString() override;

  bool operator==(const JsonNode& other) const override;
  bool operator==(const std::string& text) const override { return text_ == text; }
  int getType() const override { return 1; }
  using JsonNode::getValue;
  std::string getValue() const override { return text_; }
  void serialize(std::ostream& out) const override;
  JsonString* clone() const override { return new JsonString(*this); }

  const std::string& getStr() const { return text_; }

 private:
  std::string text_;
};

// Keeps the number's text as read or produced; every conversion parses it
// again.
class JsonNum : public JsonNode {
 public:
  explicit JsonNum(const std::string& text) { set(text); }
  explicit JsonNum(std::string&& text) : text_(std::move(text)) {}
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
  std::string getValue() const override { return text_; }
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

  std::string text_;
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
