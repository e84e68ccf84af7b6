// The Bypass feature's choice over arbitrary cache contents: the device's
// attributes ("bypass_mode", "bypass_gateway", "is_bypass_gateway",
// "regions"), the system's, and the gateway peers' attributes, configured
// twice. Whatever the input, the active gateway is none, the device, the
// one before or an id the input holds; region mode ranks only distinct enabled gateways the
// system's regions list, and hands the monitor one entry per ranked gateway.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "DispatchTaker.h"
#include "FuzzSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/features/BypassFeature.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

M2::M2Cache& cache() {
  static M2::M2Cache* made = [] {
    quietLogging();
    const std::string& dir = fuzzWorkFolder("bypass_configure");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    FileUtils::writeFile(dir + "/device_id", "fuzz-device", true);
    return M2Client::getInstance()->getCache();
  }();
  return *made;
}

void store(const std::string& channel, const JsonHash* data) {
  cache().clearChannel(channel);
  if (data != nullptr) cache().update(channel, *data, "m1", false);
}

// Every number anywhere in the node.
void numbers(const JsonNode* node, std::set<int64_t>& out) {
  if (node == nullptr) return;
  if (node->getType() == 4) out.insert(node->asLong());
  if (const JsonArray* a = node->asArray())
    for (const JsonNode* e : *a) numbers(e, out);
  if (const JsonHash* h = node->asObject())
    for (const auto& [key, value] : h->getMap()) numbers(value, out);
}

}  // namespace

// Input: {"device":{...}, "system":{...}, "peers":{"<id>":{...}}}; the device is peer 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonHash doc;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size), doc)) return 0;
  static BypassFeaturePluggableImpl feature;
  M2::M2Cache& c = cache();
  c.setLocalPeerID(1);

  const JsonHash* device = doc.getObjectValue("device");
  JsonHash own;
  if (device != nullptr) own = *device;
  own.add("peer_id", 1L);
  store(M2Utils::makeVantorChannel("attributes"), &own);
  store("system::attributes", doc.getObjectValue("system"));
  std::set<int64_t> peerIds;
  if (const JsonHash* peers = doc.getObjectValue("peers")) {
    for (const auto& [key, value] : peers->getMap()) {
      if (key.empty() || key.size() > 6 || key.find_first_not_of("0123456789") != std::string::npos) continue;
      peerIds.insert(std::stoll(key));
      store(M2Utils::makePeerAttributesChannel(key), value->asObject());
    }
  }

  // A mode that names no gateway keeps the one before.
  std::set<int64_t> mentioned = {0, 1, feature.getActiveGateway()};
  numbers(&doc, mentioned);
  for (int round = 0; round < 2; ++round) {
    feature.configure(round == 0);
    if (mentioned.count(feature.getActiveGateway()) == 0) std::abort();
    const auto ranked = feature.getRankedGateways();
    const auto probes = feature.getProbes();
    if (!probes || probes->size() != ranked.size()) std::abort();
    const std::set<int64_t> distinct(ranked.begin(), ranked.end());
    if (distinct.size() != ranked.size()) std::abort();
    for (int64_t id : ranked) {
      if (peerIds.count(id) == 0) std::abort();
      const std::string channel = M2Utils::makePeerAttributesChannel(std::to_string(id));
      if (!c.getBoolValue(channel, "enabled")) std::abort();
    }
    if (feature.getBypassMode() != "bypass_region" && !ranked.empty()) std::abort();
  }

  for (const int64_t id : peerIds) store(M2Utils::makePeerAttributesChannel(std::to_string(id)), nullptr);
  for (JsonMessage* m : DispatchTaker::take(*M2MsgHandler::getInstance())) delete m;
  return 0;
}
