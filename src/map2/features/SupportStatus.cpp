/*
 * Builds the status message for a manager's support request and queues it on the message handler;
 * a refusal is such a status with a fixed error text.
 */
#include "map2/features/SupportStatus.h"

#include <memory>

#include "map2/client/M2MsgHandler.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace support_detail {

BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

void queueSupportStatus(const std::string& key, const JsonHash& options) {
  JsonHash message;
  message.add("msg", "support");
  message.add("key", key);
  // The message gets a clone, so the caller may change or drop its own options right after the
  // call.
  message.add("options", options.clone());
  M2MsgHandler::getInstance()->addMessage(new JsonMessage(message.toString() + "\n"));
}

// Logs the refusal as well, so that it can be found on the device by the request's key.
void refuseSupportRequest(const std::string& request, const std::string& key) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "support request not available in this build")
      .add("request", request)
      .add("key", key);
  JsonHash options;
  options.add("status", "error");
  options.add("error", "unsupported request");
  options.add("request", request);
  queueSupportStatus(key, options);
}

}  // namespace support_detail
