// Dispatches "build_probe", bound only by a static initialiser of a unit
// nothing references, and "tmstat_query", bound by the statistics
// singleton; exits 0 when both handlers ran and were counted.
#include <cstdio>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

int main() {
  JsonRpcDispatcher* dispatcher = JsonRpcDispatcher::getInstance();
  dispatcher->dispatchMessage(new JsonRpcMessage(R"({"jsonrpc":"2.0","method":"build_probe","id":1})", -1));
  dispatcher->dispatchMessage(new JsonRpcMessage(R"({"jsonrpc":"2.0","method":"tmstat_query","id":2})", -1));
  std::unique_ptr<JsonNode> params(JsonUtil::parse(R"({"table":"jsonrpc_handler"})"));
  const tmstat::QueryReply reply = tmstat::Singleton::getInstance()->handleQuery(params.get());
  std::printf("%s\n", reply.text.c_str());
  const bool ok = reply.code == 0 && reply.text.find(R"(["build_probe",1])") != std::string::npos &&
                  reply.text.find(R"(["tmstat_query",1])") != std::string::npos;
  return ok ? 0 : 1;
}
