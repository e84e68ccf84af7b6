// The websocket proxy's relay table and choice over arbitrary peer data and
// underlay lists.
//
// Input: a JSON array of steps. An array step is an underlay list for
// selectUnderlay; an object step is a peer's attributes, for the peer
// numbered by its "_peer" member (1 without one). After every step the
// current choice is read and the scan moved on once. Names resolve only as
// IP literals, and the device counts as a relay, so nothing listens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  const JsonArray* steps = node != nullptr ? node->cast<JsonArray>() : nullptr;
  if (steps == nullptr) return 0;
  WebsocketMapProxyFeaturePluggableImpl proxy;
  WebsocketMapProxyFeaturePluggableImpl::Environment env;
  env.resolve = [](const std::string& name, std::vector<IPAddress>& out, unsigned short family,
                   const std::string&, const IPAddress*) {
    out.clear();
    const IPAddress literal(name);
    if (!literal.isValid()) return false;
    if (family == 0 || literal.addressFamily() == family) out.push_back(literal);
    return true;
  };
  env.setting = [](const char*) { return std::string(); };
  env.isRelay = [] { return true; };
  proxy.setEnvironment(env);
  for (const JsonNode* step : *steps) {
    if (step == nullptr) continue;
    if (const JsonArray* list = step->cast<JsonArray>()) {
      proxy.selectUnderlay(*list);
    } else if (const JsonHash* peer = step->asObject()) {
      const JsonNode* id = peer->get("_peer");
      const long number = id != nullptr ? std::atol(id->asString().c_str()) : 1;
      proxy.m2Updated(M2Utils::makeChannel("peer", number, "attributes"), peer);
    }
    proxy.getProxy("fuzz");
    proxy.nextProxy("fuzz");
    proxy.getActiveProxyURI();
  }
  return 0;
}
