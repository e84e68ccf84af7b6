// The manager protocol's wire form as the test manager reads and writes it.
// Written here on purpose, apart from the agent's own framing code, so a
// fault cannot hide on both sides of a test.
//
// A message is a head ("verb id [session] ") and either a compact JSON
// object on the same line up to the line feed, or "@<size>" and a line
// feed followed by exactly <size> bytes of protobuf (M2MessagePB).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

class M2MessagePB;

namespace velomar::testmgr {

using Json = nlohmann::json;

struct WireMessage {
  std::string verb;  // as sent; empty when the head was unusable
  std::string id;
  std::string sessionId;  // empty when none
  bool isProto = false;
  Json json;  // the JSON payload (an object) when !isProto
  // The protobuf payload's bytes, and the envelope decoded from them (null when they do not parse).
  std::string protoBytes;
  std::shared_ptr<M2MessagePB> proto;
  // Why the message cannot be used: "" when it can, else one of
  // "bad_head", "bad_json", "not_object", "bad_proto", "bad_size", "invalid_line".
  std::string fault;
  // The JSON text was exactly the sorted compact form (what a writer must send).
  bool canonical = false;
  std::string raw;  // the bytes as they came

  // The JSON member as text, "" when absent or not a string.
  std::string str(const char* member) const;
};

// Cuts a byte stream into messages; keeps partial input between calls.
class WireReader {
 public:
  // Appends bytes; returns the messages they complete, in order. A line
  // with neither "{" nor "@" comes back as a message with fault
  // "invalid_line", and reading goes on after it.
  std::vector<WireMessage> feed(std::string_view bytes);
  // Bytes held for a message not yet complete.
  size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Splits "verb id [session] " into its fields; false when unusable.
bool parseHead(std::string_view head, std::string& verb, std::string& id, std::string& session);

// The wire text of one message.
std::string wireJson(const std::string& verb, const std::string& id, const std::string& sessionId,
                     const Json& payload);
std::string wireProto(const std::string& verb, const std::string& id, const std::string& sessionId,
                      const std::string& protoBytes);
std::string wireProto(const std::string& verb, const std::string& id, const std::string& sessionId,
                      const M2MessagePB& payload);

// A status reply body: {"status":"success"} or {"status":"error","error_code":code}.
Json statusBody(const std::string& code);

}  // namespace velomar::testmgr
