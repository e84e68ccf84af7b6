// The plug-in's local JSON-RPC methods with arbitrary params, dispatched as
// the server thread does, against a model whose names hold quotes,
// backslashes and control characters: no crash, and every reply (result or
// error) is valid JSON. The first byte picks the method, the rest is the
// params text. Files go to a folder of the target's own and are removed
// after each run; queued tunnel requests are taken off again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PluginFuzzSupport.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

const char* const kMethods[] = {
    "clear_policy_cache", "dump_policy_cache", "dump_resolved_devices", "dump_known_macs", "tunnel", "peer"};

// Keeps what a handler sends instead of writing it to a client.
class CaptureServer : public JsonRpcServer {
 public:
  CaptureServer() : JsonRpcServer("") {}
  bool send(int, const std::string& body, int) override {
    bodies.push_back(body);
    return true;
  }
  std::vector<std::string> bodies;
};

const char kModel[] = R"({
  "vantor:QTF@61937#F0:attributes": {"peer_id": 1, "managed": true},
  "system::attributes": {},
  "peer:1:attributes": {"name": "me", "vantor_uid": "QTF@61937#F0", "enabled": true,
                        "hit": "2001:10::1", "lsi": "1.0.0.1"},
  "peer:2:attributes": {"name": "quote\" back\\ tab\t", "vantor_uid": "uid\"2\\x", "enabled": true,
                        "hit": "2001:10::2", "lsi": "1.0.0.2", "underlay_ips": [{"ip": "192.0.2.2", "priority": 1}]},
  "peer:3:attributes": {"name": "\u0001\u001f", "vantor_uid": "u3", "enabled": true,
                        "hit": "2001:10::3", "lsi": "1.0.0.3",
                        "ha": {"hit": "2001:10::3a", "lsi": "1.0.0.58"}}
})";

HipConfigPlugin* prepare() {
  const std::string& dir = fuzzWorkFolder("plugin_rpc_methods");
  ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
  HipConfigPlugin* plugin = HipConfigPlugin::getInstance();
  quietLogging();
  JsonHash channels;
  if (!JsonUtil::parse(kModel, channels)) std::abort();
  auto model = std::make_shared<M2OverlayConfig>("QTF@61937#F0");
  model->load(channels);
  for (const char* name : {"plain.example", "odd\"name\\\n"}) {
    model->bypassHosts[name] = std::make_shared<M2BypassHost>(100, model->localPeer, name, "bypass");
    model->addRemoveResolvedIP(name, IPAddress("192.0.2.9"), true);
  }
  {
    qvl::ScopedLock guard(plugin->hipcfgmap_rwlock);
    plugin->overlay_config = model;
  }
  return plugin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HipConfigPlugin* plugin = prepare();
  static CaptureServer server;
  if (size == 0) return 0;
  const char* method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  const std::string params(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"";
  if (!params.empty()) text += ",\"params\":" + params;
  text += "}";
  auto* message = new JsonRpcMessage(text, -1);
  if (!message->parse() || message->getMessageMethod() != method) {
    delete message;
    return 0;
  }
  message->setServer(&server);
  server.bodies.clear();
  JsonRpcDispatcher::getInstance()->dispatchMessage(message);  // deletes it

  if (server.bodies.size() != 1) std::abort();
  JsonHash reply;
  if (!JsonUtil::parse("{" + server.bodies[0] + "}", reply)) std::abort();
  if (!reply.contains("result") && !reply.contains("error")) std::abort();

  std::unique_ptr<JsonHash> taken[16];
  while (plugin->getHipdRequestQueue()->dequeue(taken, 16) > 0) {
  }
  const std::string& dir = fuzzWorkFolder("plugin_rpc_methods");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry, ec);
  return 0;
}
