// Feeds outside JSON to the agent's dispatch thread with a recording feature
// under every interface name: an object with a "msg" is a message for the
// message table, any other text a configuration by channel, run as an
// initial one (whole, then by key). Requests that would end the process,
// reboot, run a script or start the manager connection are taken out
// first. After each input the files the handlers write hold only the keys
// they may write, and no value with a control character.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/RecordingFeatures.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

const std::set<std::string> kSkippedNames = {"vantor_reboot", "reconnect", "disconnect", "wifi_configure"};
const std::set<std::string> kSkippedKeys = {"reboot", "reboot_host", "restart_vnm2", "map_port",
                                            "map_session_renew"};

void strip(JsonNode& node, int depth) {
  JsonHash* object = node.asObject();
  if (object == nullptr || depth > 3) return;
  for (const std::string& key : kSkippedKeys) object->erase(key);
  for (auto& [name, value] : object->getMap())
    if (value != nullptr) strip(*value, depth + 1);
}

bool hasControl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void checkFile(const std::string& path, const std::function<bool(const std::string&)>& allowed) {
  std::map<std::string, std::string> values;
  ConfigUtils::getConfig(path, values, '=');
  for (const auto& [key, value] : values)
    if (!allowed(key) || hasControl(value)) std::abort();
}

M2MsgHandler& setUp() {
  static M2MsgHandler* handler = [] {
    quietLogging();
    const std::string& dir = fuzzWorkFolder("dispatch");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    DeviceUtils::resetPaths();
    // No product script exists below this root.
    OSUtils::setScriptRoot(dir + "/no-scripts");
    dispatchtest::installFeatures();
    return new M2MsgHandler;
  }();
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  M2MsgHandler& handler = setUp();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (!node) return 0;
  strip(*node, 0);
  JsonHash* object = node->asObject();
  if (object != nullptr && object->contains("msg")) {
    if (kSkippedNames.count(object->getStringValue("msg")) != 0) return 0;
    JsonMessage message(node->toString());
    handler.handle(&message);
  } else {
    handler.handleConfig(node.get(), true);
    handler.handleDeltaConfig(node.get());
  }
  dispatchtest::Calls::take();
  checkFile(DeviceUtils::getConfigPath("mapconfig.static"),
            [](const std::string& key) { return key == "map_uri" || key.rfind("m2_uri_", 0) == 0; });
  checkFile(DeviceUtils::getDefaultConfigFullName(), [](const std::string& key) {
    return key == "support_email" || key == "support_url" || key == "agent_access_portal";
  });
  handler.clear();
  return 0;
}
