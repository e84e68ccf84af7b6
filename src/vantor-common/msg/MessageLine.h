// Builds one message line between agent and daemon: a JSON object on one
// line, "msg" first, then the members in the order they are added, ended by
// one newline. Every text goes through the JSON string encoder, so a quote,
// backslash or line break in a value can neither break the line nor add
// members to it.
//
//   MessageLine("esp_encryption").text("transform", t).boolean("reboot", true).str()
//     -> {"msg":"esp_encryption","transform":"...","reboot":true}\n
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

class JsonNode;

class MessageLine {
 public:
  explicit MessageLine(const std::string& msg);

  MessageLine& text(const std::string& name, const std::string& value);
  MessageLine& boolean(const std::string& name, bool value);
  MessageLine& integer(const std::string& name, int64_t value);
  // `json` is already JSON text (an object, an array or a scalar).
  MessageLine& json(const std::string& name, const std::string& json);
  // The tree's text, written straight into the line.
  MessageLine& json(const std::string& name, const JsonNode& json);
  // The JSON text `write` puts out, written straight into the line. It is
  // called twice: once to measure, so the line grows once to its full size
  // rather than by doubling, and once to write.
  MessageLine& json(const std::string& name, const std::function<void(std::ostream&)>& write);
  std::string str() const;
  // The line, its buffer moved out rather than copied: a large line is held
  // once. The builder is left empty.
  std::string take();

 private:
  void name(const std::string& name);
  std::ostringstream out_{std::ios_base::out | std::ios_base::ate};
};
