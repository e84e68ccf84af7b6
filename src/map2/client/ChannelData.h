// The parts of a subscribe reply or an update message that both the
// subscription road (M2ClientSubscriptions.cpp) and the update road
// (M2ClientUpdates.cpp) read.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"

namespace m2client_detail {

// The channel, marker and data object of a subscribe reply or an update.
struct ChannelData {
  std::string channel;
  std::string marker;
  const JsonHash* data = nullptr;

  explicit ChannelData(const JsonHash& json)
      : channel(json.getStringValue("channel")),
        marker(json.getStringValue("marker")),
        data(json.getObjectValue("data")) {}
};

// The "data" object of a message that is dropped afterwards; null when it
// has none.
inline JsonHash* takeData(JsonHash& message) {
  const JsonNode* data = message.get("data");
  if (data == nullptr || data->asObject() == nullptr) return nullptr;
  return message.take("data")->asObject();
}

inline std::string dataText(const JsonHash* data) {
  return data != nullptr ? data->toString() : std::string("NULL");
}

}  // namespace m2client_detail
