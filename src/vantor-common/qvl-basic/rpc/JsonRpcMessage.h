// One message received on a local JSON-RPC socket: the parsed object, the
// text as it arrived, the socket it came on (replies go back there) and the
// server that received it.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

class JsonRpcServer;

class JsonRpcMessage : public JsonHash {
 public:
  JsonRpcMessage(const std::string& text, int fd);
  ~JsonRpcMessage() override;

  using JsonHash::operator==;
  bool operator==(const JsonNode& other) const override;
  // The text as received, or as last re-encoded by serializeMessage().
  std::string toString() const override;

  bool parse();
  // The "id" as intMember reads it.
  int getMessageId() const;
  std::string getMessageMethod() const;
  int getReturnFd() const { return returnFd_; }
  void setServer(JsonRpcServer* server) { server_ = server; }
  JsonRpcServer* getServer() const { return server_; }

  // Answer through the receiving server; false when it was not sent (also
  // for a message no server received).
  bool replyResult(const std::string& result);
  bool replyError(int code, const std::string& message);

  void serializeMessage();

  // An integer member of a request or reply (an id, an error's code, a
  // count): its number's text read whole as a decimal int; -1 when the
  // member is missing, not a number, not a whole number or outside the
  // range of an int. Read from the text: the number's own conversions wrap
  // large values and complain on standard error about text from outside.
  static int intMember(const JsonHash& hash, const std::string& name);

 private:
  int returnFd_;
  JsonRpcServer* server_ = nullptr;  // not owned
  std::string raw_;
};
