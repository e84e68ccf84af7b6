// One message of the manager protocol: verb, request id, optional session id
// and a JSON or protobuf payload; its wire and log text forms.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

class JsonHash;
class M2MessagePB;

enum M2MessageType : int32_t {
  M2_NEW_SESSION = 0,
  M2_RENEW_SESSION = 1,
  M2_END_SESSION = 2,
  M2_PUBLISH = 3,
  M2_GET = 4,
  M2_SUBSCRIBE = 5,
  M2_CLEAR_MARKER = 6,
  M2_UPDATE = 7,
  M2_STATUS = 8,
  // Made locally for input that cannot be used; never accepted from the wire.
  M2_ERROR = 9,
};

enum M2ErrorCode : int32_t {
  M2_SUCCESS = 0,
  M2_BAD_REQUEST = 1,
  M2_BAD_JSON = 2,
  M2_NOT_ALLOWED = 3,
  M2_NOT_INITIALIZED = 4,
  M2_NOT_IMPLEMENTED = 5,
  M2_NOT_SUBSCRIBED = 6,
  M2_UNKNOWN_ERROR = 7,
  M2_BAD_PROTO = 8,
  M2_RATE_LIMITED = 9,
  M2_AUTH_REQUIRED = 10,
};

class M2Message {
 public:
  // Ids of outgoing messages; the first message of a process gets "0".
  static std::atomic<uint64_t> idgen;

  // Outgoing messages: a fresh id; the payload (may be null) is owned.
  M2Message(M2MessageType type, const std::string& sessionId, JsonHash* json, M2ErrorCode code);
  M2Message(M2MessageType type, const std::string& sessionId, M2MessagePB* pb, M2ErrorCode code);
  // Messages read from the wire.
  M2Message(M2MessageType type, std::string_view id, std::string_view sessionId, M2MessagePB* pb);
  M2Message(M2MessageType type, std::string_view id, std::string_view sessionId, JsonHash* json);
  // A local error message; detail holds the raw input that failed.
  M2Message(M2ErrorCode code, std::string_view id, std::string_view sessionId, std::string_view detail);
  M2Message(const M2Message& other);
  M2Message& operator=(const M2Message&) = delete;
  virtual ~M2Message();

  M2MessageType getType() const { return type_; }
  const std::string& getId() const { return id_; }
  const std::string& getSessionId() const { return sessionId_; }
  M2ErrorCode getErrorCode() const { return errorCode_; }
  const std::string& getDetail() const { return detail_; }
  JsonHash* getJson() const { return json_; }
  M2MessagePB* getProto() const { return pb_; }
  void setSessionId(const std::string& sessionId) { sessionId_ = sessionId; }

  void serialize(std::ostream& out, bool forLog, bool withPayload, const std::string& defaultSessionId) const;
  std::string toString(const std::string& defaultSessionId) const;
  std::string log(bool withPayload) const;

  void setStatus(M2ErrorCode code);
  M2ErrorCode getStatus() const;

  static std::string errorCodeToStr(M2ErrorCode code);
  static M2ErrorCode errorStrToCode(const std::string& text);
  // The wire verb of a type; "error" for anything above 8.
  static const char* typeToStr(M2MessageType type);

 private:
  M2MessageType type_;
  std::string id_;
  std::string sessionId_;
  M2ErrorCode errorCode_ = M2_SUCCESS;
  std::string detail_;
  JsonHash* json_ = nullptr;
  M2MessagePB* pb_ = nullptr;
};
