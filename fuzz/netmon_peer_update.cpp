// The network monitor's peer underlay addresses over arbitrary peer data.
//
// Input: a channel's attribute object as JSON text. The peer's HIT comes
// from the configuration cache, where the same object is stored first (so
// its own "hit" and "ha" decide it); the update is then applied twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/client/M2Client.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

M2Client& client() {
  static M2Client* made = [] {
    const std::string& dir = fuzzWorkFolder("netmon_peer_update");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    DeviceUtils::resetPaths();
    auto* c = new M2Client(M2Client::ConnectionFactory());  // lives to exit
    M2Client::setInstance(c);
    return c;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  M2Client& c = client();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  const JsonHash* attributes = node != nullptr ? node->asObject() : nullptr;
  const std::string channel = "peer:1:attributes";
  if (attributes != nullptr) c.getCache()->update(channel, *attributes, "", false);
  NetworkMonitorFeaturePluggableImpl& feature = NetworkMonitorFeaturePluggableImpl_ementation;
  feature.m2Updated(channel, attributes);
  feature.m2Updated(channel, attributes);
  feature.m2Updated("peer:2:attributes", attributes);
  return 0;
}
