// The calling end of the local JSON-RPC protocol: requests with increasing
// ids, notifications, and reading results and notifications back. One thread
// at a time uses a client; time-outs are in microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/rpc/JsonRpc.h"

class JsonRpcClient : public JsonRpcCommon {
 public:
  explicit JsonRpcClient(const std::string& path);
  ~JsonRpcClient() override;

  bool connect();
  bool disconnect();
  bool isConnected() const { return connected_; }
  uint32_t getNextId() { return nextId_++; }

  // The id used, or -1. A server that went away (EPIPE) gets one reconnect
  // and the same request again, with the same id.
  int sendRequest(const std::string& method, const std::string& params);
  using JsonRpcCommon::sendRequest;

  // The reply with that id, skipping messages with lower ids (earlier
  // replies, notifications); null on a higher id, a time-out or a failure.
  JsonRpcMessage* receiveResult(int id, long timeout);
  // The same, keeping every message read (the caller owns them all); true
  // when the last one has the wanted id.
  bool receiveAllResults(int id, long timeout, std::vector<JsonRpcMessage*>& messages);
  // The next message when its method is the wanted one (or none is wanted).
  JsonRpcMessage* receiveNotification(const std::string& method, long timeout);

  // A connected client for the socket file `name` of the current profile,
  // after up to `retries` further attempts a second apart; null when the
  // file is missing or every attempt failed. The caller owns the client.
  static JsonRpcClient* getConnectedInstance(const std::string& name, int retries);
  static JsonRpcClient* getConnectedHipInstance(int retries);
  static JsonRpcClient* getConnectedVnm2Instance(int retries);

 private:
  // After a refused oversized frame (errno EMSGSIZE) the connection goes.
  void dropOversized();
  bool receiveLoop(int id, long timeout, const char* text, std::vector<JsonRpcMessage*>* keep,
                   JsonRpcMessage** last);

  bool connected_ = false;
  uint32_t nextId_ = 1;
};
