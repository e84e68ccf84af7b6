// The log source of the platform configuration units ("vncommon") and the
// small readers they share.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace platform_config_detail {

BasicLog::Source* logsrc();

// A prefix from outside text: a length that is no number gives the invalid
// prefix instead of an exception.
IPCidr readCidr(const std::string& text);

// Calls fn(object) for each object entry of `array` (null: none).
template <class Fn>
void forEachObject(const JsonArray* array, Fn&& fn) {
  if (array == nullptr) return;
  for (const JsonNode* node : *array) {
    if (const JsonHash* object = node->asObject()) fn(object);
  }
}

}  // namespace platform_config_detail
