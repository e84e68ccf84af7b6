/*
 * Supplies a log source and two readers that answer unusable input with an invalid prefix or null.
 */
#include "vantor-common/overlay/OverlayLog.h"

#include <exception>

#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace overlay_detail {

BasicLog::Source* logsrc() {
  // The static keeps its reference until exit, so the raw pointer handed out stays valid.
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

IPCidr readCidr(const std::string& text) {
  try {
    return IPCidr(text);
  } catch (const std::exception&) {
    return IPCidr();
  }
}

const JsonHash* asObject(const JsonNode* node) {
  return node == nullptr ? nullptr : node->asObject();
}

}  // namespace overlay_detail
