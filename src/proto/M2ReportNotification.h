// Reports built in the daemon half cross to the agent as local JSON-RPC
// notifications ("sa_stats", "overlay_flows", "velomar_event") whose params
// hold the serialised message in base64 under "data".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/m2_message_pb.pb.h"

class JsonNode;

class M2ReportNotification {
 public:
  M2ReportNotification() = delete;

  // The params text of the notification carrying `msg`: {"data":"<base64>"}.
  static std::string params(const google::protobuf::MessageLite& msg);

  // The report of a notification of `method`, wrapped into an envelope with
  // `id` the local peer id. Null, logged and counted when the method is not
  // one of the three, the params or "data" are missing, or "data" is empty,
  // not base64 or not such a message.
  static std::unique_ptr<M2MessagePB> receive(const std::string& method, const JsonNode* params, uint64_t id);

  // Notifications refused by receive since the process started.
  static uint64_t refused();
};
