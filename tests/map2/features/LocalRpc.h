// A local JSON-RPC server and a client on a socket of the test's own, for
// the features' methods, answered by the bindings the agent registers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/Listening.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace featuretest {

class Rpc {
 public:
  Rpc() : path_(sockets_.file("velomar.sock")), server_(path_), client_(path_) {
    EXPECT_TRUE(server_.listen());
    EXPECT_TRUE(velomar::test::connectOnceListening(client_));
  }
  ~Rpc() { server_.shutdown(); }
  // The reply's "result", or "error " and the error.
  std::string call(const std::string& method, const std::string& params) {
    const int id = client_.sendRequest(method, params);
    if (id <= 0) return "not sent";
    std::unique_ptr<JsonRpcMessage> reply(client_.receiveResult(id, 30L * 1000 * 1000));
    if (!reply) return "";
    const JsonNode* result = reply->get("result");
    const JsonNode* error = reply->get("error");
    return result != nullptr ? result->toString() : error != nullptr ? "error " + error->toString() : "empty";
  }
  // The params of the next notification of `method`, "" when none came in time.
  std::string notification(const std::string& method, long timeoutMicros = 30L * 1000 * 1000) {
    std::unique_ptr<JsonRpcMessage> note(client_.receiveNotification(method, timeoutMicros));
    const JsonNode* params = note ? note->get("params") : nullptr;
    return params == nullptr ? "" : params->toString();
  }
  const std::string& path() const { return path_; }

 private:
  velomar::test::TempDir sockets_{"featrpc"};
  std::string path_;
  JsonRpcServer server_;
  JsonRpcClient client_;
};

}  // namespace featuretest
