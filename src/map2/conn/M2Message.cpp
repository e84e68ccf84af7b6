/*
 * Builds manager protocol messages, writes them as wire or log text, and translates between error
 * codes and their names. Constructors for outgoing messages draw an id from a shared atomic
 * counter, while those for received or failed input keep the id they are given. Both text forms
 * come from serialize: toString asks for the wire form, log for the masked one. A message owns its
 * payload pointers, and if both are set the JSON one is written. setStatus fills the JSON fields
 * that getStatus reads back.
 */
#include "map2/conn/M2Message.h"

#include <sstream>

#include "map2/conn/SecretMask.h"
#include "proto/M2ProtoMessage.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

std::atomic<uint64_t> M2Message::idgen{0};

// fetch_add returns the value before the increment, so threads creating messages at the same time
// still get different ids.
M2Message::M2Message(M2MessageType type, const std::string& sessionId, JsonHash* json, M2ErrorCode code)
    : type_(type),
      id_(std::to_string(idgen.fetch_add(1))),
      sessionId_(sessionId),
      errorCode_(code),
      json_(json) {}

M2Message::M2Message(M2MessageType type, const std::string& sessionId, M2MessagePB* pb, M2ErrorCode code)
    : type_(type),
      id_(std::to_string(idgen.fetch_add(1))),
      sessionId_(sessionId),
      errorCode_(code),
      pb_(pb) {}

// The views are copied into strings here because the reader passes views into input that it lets
// go of after each message. errorCode_ stays M2_SUCCESS whatever the payload says, so the outcome
// of a received status has to come from getStatus.
M2Message::M2Message(M2MessageType type, std::string_view id, std::string_view sessionId, M2MessagePB* pb)
    : type_(type), id_(id), sessionId_(sessionId), pb_(pb) {}

M2Message::M2Message(M2MessageType type, std::string_view id, std::string_view sessionId, JsonHash* json)
    : type_(type), id_(id), sessionId_(sessionId), json_(json) {}

M2Message::M2Message(M2ErrorCode code, std::string_view id, std::string_view sessionId,
                     std::string_view detail)
    : type_(M2_ERROR), errorCode_(code) {
  if (!id.empty()) id_.assign(id);
  if (!sessionId.empty()) sessionId_.assign(sessionId);
  if (!detail.empty()) detail_.assign(detail);
}

// Payloads are cloned because the destructor deletes them; sharing the pointers would free them
// twice. The copy keeps the same id and draws no new one.
M2Message::M2Message(const M2Message& other)
    : type_(other.type_),
      id_(other.id_),
      sessionId_(other.sessionId_),
      errorCode_(other.errorCode_),
      detail_(other.detail_),
      json_(other.json_ ? new JsonHash(*other.json_) : nullptr),
      pb_(other.pb_ ? new M2MessagePB(*other.pb_) : nullptr) {}

M2Message::~M2Message() {
  delete json_;
  delete pb_;
}

const char* M2Message::typeToStr(M2MessageType type) {
  // Indexed by the enum value, so the order must follow M2MessageType: publish is 3 and get is 4.
  // M2_ERROR (9) fails the range check and reads "error".
  static const char* const verbs[] = {"new_session", "renew_session", "end_session", "publish", "get",
                                      "subscribe",   "clear_marker",  "update",      "status"};
  if (type < 0 || type > M2_STATUS) return "error";
  return verbs[type];
}

void M2Message::serialize(std::ostream& out, bool forLog, bool withPayload,
                          const std::string& defaultSessionId) const {
  out << typeToStr(type_) << ' ' << id_;
  const std::string& session = sessionId_.empty() ? defaultSessionId : sessionId_;
  if (!session.empty()) out << ' ' << session;
  bool binaryTail = false;
  if (withPayload) {
    out << ' ';
    if (json_ && forLog) {
      // Masking is done on a copy, so the message keeps its real values for sending.
      JsonHash masked(*json_);
      m2mask::maskSecrets(masked);
      masked.serialize(out);
    } else if (json_) {
      json_->serialize(out);
    } else if (pb_) {
      if (forLog) {
        auto node = M2ProtoMessage::jsonNodeFromProto(*pb_);
        if (node) m2mask::maskSecrets(*node);
        out << (node ? node->toString() : std::string("{}"));
      } else {
        const std::string bytes = pb_->SerializeAsString();
        // A body of 12 bytes goes out as "@12", a newline and then exactly those 12 bytes. The
        // count alone marks the end, since the bytes may themselves contain newlines.
        out << '@' << bytes.size() << '\n';
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        binaryTail = true;
      }
    } else if (errorCode_ > 0) {
      // With no payload, the error code becomes the body. detail_ is not written in either form.
      JsonHash body;
      body.add("error_code", errorCodeToStr(errorCode_));
      body.serialize(out);
    } else {
      out << "{}";
    }
  }
  // The newline ends a JSON message. After a protobuf body it would be read as the start of the
  // next message, an empty line that M2MessageReader rejects as invalid.
  if (!forLog && !binaryTail) out << '\n';
}

std::string M2Message::toString(const std::string& defaultSessionId) const {
  std::ostringstream out;
  serialize(out, false, true, defaultSessionId);
  return out.str();
}

std::string M2Message::log(bool withPayload) const {
  std::ostringstream out;
  serialize(out, true, withPayload, std::string());
  return out.str();
}

void M2Message::setStatus(M2ErrorCode code) {
  // On a message that holds a protobuf payload this adds a JSON one beside it, and serialize then
  // writes the JSON.
  if (!json_) json_ = new JsonHash;
  if (code == M2_SUCCESS) {
    json_->add("status", "success");
  } else {
    json_->add("status", "error");
    json_->add("error_code", errorCodeToStr(code));
  }
}

M2ErrorCode M2Message::getStatus() const {
  // A message that is not a status, or that has no JSON payload, counts as M2_BAD_REQUEST rather
  // than as a success.
  if (type_ != M2_STATUS || !json_) return M2_BAD_REQUEST;
  if (json_->getStringValue("status") == "success") return M2_SUCCESS;
  return errorStrToCode(json_->getStringValue("error_code"));
}

std::string M2Message::errorCodeToStr(M2ErrorCode code) {
  switch (code) {
    case M2_SUCCESS:
      return "success";
    case M2_BAD_REQUEST:
      return "bad_request";
    case M2_BAD_JSON:
      return "bad_json";
    case M2_NOT_ALLOWED:
      return "not_allowed";
    case M2_NOT_INITIALIZED:
      return "not_initialized";
    case M2_NOT_IMPLEMENTED:
      return "not_implemented";
    case M2_NOT_SUBSCRIBED:
      return "not_subscribed";
    case M2_BAD_PROTO:
      return "bad_proto";
    case M2_RATE_LIMITED:
      return "rate_limited";
    case M2_AUTH_REQUIRED:
      return "auth_required";
    default:
      return "unknown_error";
  }
}

M2ErrorCode M2Message::errorStrToCode(const std::string& text) {
  // "rate_limited" is deliberately absent: peers rely on it reading as unknown.
  static const std::pair<const char*, M2ErrorCode> known[] = {{"success", M2_SUCCESS},
                                                              {"auth_required", M2_AUTH_REQUIRED},
                                                              {"bad_request", M2_BAD_REQUEST},
                                                              {"bad_json", M2_BAD_JSON},
                                                              {"bad_proto", M2_BAD_PROTO},
                                                              {"not_allowed", M2_NOT_ALLOWED},
                                                              {"not_initialized", M2_NOT_INITIALIZED},
                                                              {"not_implemented", M2_NOT_IMPLEMENTED},
                                                              {"not_subscribed", M2_NOT_SUBSCRIBED}};
  for (const auto& [name, code] : known)
    if (text == name) return code;
  return M2_UNKNOWN_ERROR;
}
