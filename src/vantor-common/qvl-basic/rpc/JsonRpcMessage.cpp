/*
 * Keeps a message in two forms, the raw text and the JSON object parsed from it. The two meet in
 * parse() and serializeMessage(), so a change to the object shows in toString() only after
 * serializeMessage(). Replies go through the server set on the message and fail without one.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"

namespace {
constexpr size_t kLoggedTextMax = 2048;
}

JsonRpcMessage::JsonRpcMessage(const std::string& text, int fd) : returnFd_(fd), raw_(text) {
  // The result is dropped: a text that does not parse is logged and still yields an object.
  parse();
}

JsonRpcMessage::~JsonRpcMessage() = default;

bool JsonRpcMessage::operator==(const JsonNode& other) const {
  return JsonHash::operator==(other);
}

std::string JsonRpcMessage::toString() const {
  return raw_;
}

bool JsonRpcMessage::parse() {
  if (JsonUtil::parse(raw_, *this)) return true;
  // Of a longer text the last 2048 bytes are logged: for 5000 bytes, those from offset 2952 on.
  if (raw_.size() <= kLoggedTextMax)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcMessage::parse() error parsing message")
        .add("msg", raw_);
  else
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcMessage::parse() error parsing message")
        .add("msg(trunc)", raw_.substr(raw_.size() - kLoggedTextMax));
  return false;
}

int JsonRpcMessage::getMessageId() const {
  return intMember(*this, "id");
}

int JsonRpcMessage::intMember(const JsonHash& hash, const std::string& name) {
  const JsonNode* node = hash.get(name);
  const JsonNum* num = node == nullptr ? nullptr : node->asNumValue();
  if (num == nullptr) return -1;
  const std::string text = num->getValue();
  char* end = nullptr;
  // strtoll() sets errno on overflow but does not clear it, so an ERANGE left by an earlier call
  // would turn a good number into -1.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Whole or not at all: "1.5" or "1e3" read as 1 would answer the request
  // of id 1.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

std::string JsonRpcMessage::getMessageMethod() const {
  return getStringValue("method");
}

bool JsonRpcMessage::replyResult(const std::string& result) {
  return server_ != nullptr && server_->sendResult(this, result);
}

bool JsonRpcMessage::replyError(int code, const std::string& message) {
  return server_ != nullptr && server_->sendError(this, code, message);
}

void JsonRpcMessage::serializeMessage() {
  raw_ = JsonHash::toString();
}
