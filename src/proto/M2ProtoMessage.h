// JSON forms of the manager messages (for log lines and local readers), the
// state texts, and the one way texts from outside enter a `string` field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // Keys of the event record: "timestamp", "severity" and "type" always,
  // the others when set and, for addresses, valid.
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const VelomarEvent& msg);
  static std::unique_ptr<JsonArray> jsonNodeFromProto(const VelomarEvents& msg);
  // "EMERG" ... "DEBUG"; empty for an undeclared value.
  static std::string eventSeverityText(VelomarEvent_Severity severity);
  // "tunnel" ... "network" and "config"; empty for unclassified and undeclared values.
  static std::string eventTypeText(VelomarEvent_Type type);

  static std::unique_ptr<JsonHash> jsonNodeFromProto(const DeviceDiscoveryInfos& msg);
  // The set block under "metadata".
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const DeviceDiscoveryInfo& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const DeviceDiscoveryInfoLocal& msg);
  // The container's id under "docker_id"; every key always present.
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const DeviceDiscoveryInfoDocker& msg);

  // Times (milliseconds since 1970) as "2023-11-14T22:13:20".
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const OverlayFlows& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const OverlayFlow& msg);
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const OverlayFlowUpdate& msg);
  // The declared name for 0 to 7, "UNKNOWN" otherwise.
  static std::string overlayFlowState(OverlayFlow_State state);
  // One of the seven names other than "DROP", exactly; DROP for any other text.
  static OverlayFlow_State overlayFlowState(const std::string& text);
  static std::string overlayFlowUpdateState(OverlayFlowUpdate_State state);
  // Reads the JSON form back; never fails: what cannot be read stays default.
  static std::unique_ptr<OverlayFlow> OverlayFlowFromJson(const JsonHash& json);

  // "id" and "silent_publish" always, and the set member under its name.
  static std::unique_ptr<JsonHash> jsonNodeFromProto(const M2MessagePB& msg);

  // Buffered envelopes at flush time, in buffer order: the single events
  // go out as one batch (last), every other report as it was stored.
  struct BufferedReports {
    std::vector<std::unique_ptr<M2MessagePB>> others;
    std::unique_ptr<M2MessagePB> batch;  // null when no event was buffered
    size_t dropped = 0;                  // records that did not parse
    // Where each came from in `records`: a sender that must give back what
    // it could not deliver puts back exactly those records.
    std::vector<size_t> othersAt;
    std::vector<size_t> eventsAt;
  };
  static BufferedReports batchBufferedEvents(const std::vector<std::string>& records, uint64_t localPeerId);

  // Calendar text of a time in microseconds since 1970, clamped to the
  // years 0000 to 9999 so no value from the wire can overflow it.
  static std::string timeText(int64_t usec, char separator);
  static std::string msecText(int64_t msec);

 private:
  static int64_t clampUsec(int64_t usec);
};
