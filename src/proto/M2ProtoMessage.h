// JSON forms of the manager messages (for log lines and local readers), the
// state texts, and the one way texts from outside enter a `string` field.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

class M2ProtoMessage {
 public:
  M2ProtoMessage() = delete;

  // A receiver refuses a whole message for one `string` field that is not
  // UTF-8, so every text from outside (interface names, health records,
  // container names, labels, images) goes into such a field through here:
  // valid sequences are kept, each other byte becomes U+FFFD.
  static std::string validUtf8(std::string_view text);
  static bool isValidUtf8(std::string_view text);

  // Every key always present.
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const SAStats& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const SAStat& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const TStats& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const TStat& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const HealthMessages& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const HealthMessage& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const VantorData& msg);
  // The set model block's keys join the sample's own; `other` is never shown.
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const VantorDatum& msg);
  // "192.0.2.7:443", "[::1]:53", a bare address without a port; "invalid"
  // without a usable address and no port, the empty text with one.
  static std::unique_ptr<JsonString> jsonNodeFromProto(const ProtoL34Tuple& msg);

  // The declared name, "UNKNOWN" for any other value; never empty.
  static std::string saStatState(SAStat_State state);
};
