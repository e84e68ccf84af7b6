// One overlay IP configuration pass over an arbitrary overlay model (loaded
// from the input's "channels"), arbitrary platform links ("platform"), a
// DHCP lease ("lease") and a default overlay port group ("default_pg").
// Nothing may crash or throw, and the result keeps its own rules: every
// route is keyed by its target, every device entry by its public prefix,
// and no local or remote route shares a prefix with a custom route.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "M2FuzzFiles.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/OverlayIPConfig.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

class FuzzPlatform : public PlatformFeaturePluggable {
 public:
  int getDefaultOverlayPortGroup() override { return defaultGroup; }
  int defaultGroup = 0;
};

FuzzPlatform& platform() {
  static FuzzPlatform* feature = [] {
    auto* f = new FuzzPlatform;  // features live to exit
    f->setRegistred();
    return f;
  }();
  return *feature;
}

class FuzzDhcp : public DHCPClient {
 public:
  void start(int, const std::string&, const InterfaceInfo&) override {}
  void stop(int) override {}
  void getBinding(int, Binding& out) override { out = lease; }
  Binding lease;
};

void checkRoutes(const OverlayIPConfig::RouteSets& sets) {
  for (const auto& [pg, trie] : sets) {
    for (const auto& entry : trie) require(entry.first == entry.second.getTarget() && entry.first.isValid());
  }
}

void checkNoConflicts(const OverlayIPConfig& ip, const OverlayIPConfig::RouteSets& sets) {
  for (const auto& [pg, trie] : sets) {
    auto custom = ip.custom_routes.find(pg);
    if (custom == ip.custom_routes.end()) continue;
    for (const auto& entry : trie) require(custom->second.find_exact(entry.first) == custom->second.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static const bool files = [] {
    m2FuzzWrite("mapconfig.static", "map_uri=https://mgr.example:8096\n");
    return true;
  }();
  (void)files;
  JsonHash root;
  if (!JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data), size), root)) return 0;
  const JsonHash* channels = root.getObjectValue("channels");
  M2OverlayConfig model("QTF@61937#A1B2C3");
  model.load(channels == nullptr ? JsonHash::EMPTY_HASH : *channels);

  PlatformConfig config;
  if (const JsonNode* text = root.get("platform")) config.load(text->toString());

  FuzzDhcp dhcp;
  if (const JsonHash* lease = root.getObjectValue("lease")) {
    try {
      dhcp.lease.address = IPCidr(lease->getStringValue("address"));
    } catch (const std::exception&) {
      // An unreadable length leaves the lease without a prefix.
    }
    const long in = lease->getLongValue("expires_in").value_or(0);
    dhcp.lease.expires = get_monotonic_time() + std::max(-1000000000L, std::min(in, 1000000000L));
    if (const JsonArray* routes = lease->getArrayValue("routes")) {
      for (const JsonNode* r : *routes) dhcp.lease.routes.emplace_back(r);
    }
  }
  platform().defaultGroup = root.getIntValue("default_pg");

  IPTrie<DeviceMappingInfo> deviceMap;
  std::map<int, IPTrie<IPCidr>> index;
  OverlayIPConfig ip;
  ip.createConfig(config, &dhcp, model, deviceMap, index);
  ip.addMiscAddrs({{1, {{"misc", IPCidr::zero4}}}});

  require(ip.valid == model.isValid());
  for (const auto& entry : deviceMap) require(entry.first == entry.second.public_ip);
  for (const auto& [pg, trie] : index) {
    for (const auto& entry : trie) require(entry.first.isValid() && entry.second.isValid());
  }
  for (const auto* sets : {&ip.lsi_routes, &ip.custom_routes, &ip.local_routes, &ip.remote_routes})
    checkRoutes(*sets);
  checkNoConflicts(ip, ip.local_routes);
  checkNoConflicts(ip, ip.remote_routes);
  return 0;
}
