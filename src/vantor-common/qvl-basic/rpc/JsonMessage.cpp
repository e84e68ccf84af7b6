/*
 * Fills a JSON hash from text and, when run, passes the message itself to the stored callback.
 */
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

#include <utility>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"

JsonMessage::JsonMessage(const std::string& text) {
  parse(text);
}

JsonMessage::JsonMessage(const std::string& text, Callback callback) : callback_(std::move(callback)) {
  parse(text);
  // Tested after the parse, so a "msg" in the text wins over the default.
  if (!contains("msg")) add("msg", "run_async");
}

JsonMessage::~JsonMessage() = default;

bool JsonMessage::operator==(const JsonNode& other) const {
  return JsonHash::operator==(other);
}

void JsonMessage::parse(const std::string& text) {
  if (!JsonUtil::parse(text, *this))
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "error parsing message").add("msg", text);
}

std::string JsonMessage::getMessageName() const {
  return getStringValue("msg");
}

void JsonMessage::run() {
  // A message built without a callback does nothing when run.
  if (callback_) callback_(this);
}
