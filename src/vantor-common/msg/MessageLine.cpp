#include "vantor-common/msg/MessageLine.h"

#include <utility>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

MessageLine::MessageLine(const std::string& msg) {
  out_ << "{\"msg\":";
  JsonUtil::encodeString(msg, out_, true);
}

void MessageLine::name(const std::string& name) {
  out_ << ',';
  JsonUtil::encodeString(name, out_, true);
  out_ << ':';
}

MessageLine& MessageLine::text(const std::string& member, const std::string& value) {
  name(member);
  JsonUtil::encodeString(value, out_, true);
  return *this;
}

MessageLine& MessageLine::boolean(const std::string& member, bool value) {
  name(member);
  out_ << (value ? "true" : "false");
  return *this;
}

MessageLine& MessageLine::integer(const std::string& member, int64_t value) {
  name(member);
  out_ << value;
  return *this;
}

MessageLine& MessageLine::json(const std::string& member, const std::string& json) {
  name(member);
  out_ << json;
  return *this;
}

MessageLine& MessageLine::json(const std::string& member, const JsonNode& json) {
  name(member);
  json.serialize(out_);
  return *this;
}

std::string MessageLine::str() const {
  return out_.str() + "}\n";
}

std::string MessageLine::take() {
  out_ << "}\n";
  return std::move(out_).str();
}
