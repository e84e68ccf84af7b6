// The plug-in's methods on the process's local JSON-RPC socket: the policy
// cache, the learned MAC addresses, the resolved bypass hosts, the peer
// search and the tunnel requests for the protocol thread. Each method runs
// on the server thread and answers through its request.
#pragma once

#include <string>

class JsonRpcMessage;

class JsonRpcHipMsgHandler {
 public:
  virtual ~JsonRpcHipMsgHandler() = default;

  static JsonRpcHipMsgHandler* getInstance();

  static void clearPolicyCache(JsonRpcMessage* request);
  static void dumpPolicyCache(JsonRpcMessage* request);
  static void dumpResolvedDevices(JsonRpcMessage* request);
  static void dumpKnownMacs(JsonRpcMessage* request);
  static void tunnel(JsonRpcMessage* request);
  static void peer(JsonRpcMessage* request);

  static constexpr int kInvalidParams = -32602;
  static constexpr int kInternalError = -32603;

 private:
  JsonRpcHipMsgHandler() = default;
  static JsonRpcHipMsgHandler* instance;
};
