// Stores outside updates on an HA secondary by the pair's rules. The first
// line is the primary's peer id, the second the device's own peer id (both
// taken as they come, numbers or not), the third the channel name ("~" for
// the own uid, "^" for the primary's), the rest the data object; the first
// byte chooses a partial update. An update that names no channel stores
// nothing; one of the device's own channels other than "attributes" and
// "ha" changes nothing; the own attributes keep every shared key they had.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "M2CacheFuzz.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace M2 {
struct CacheInternals {
  static M2MetadataStore& store(M2Cache& cache) { return cache.store_; }
  static void setHAVars(M2Cache& cache) {
    qvl::ScopedLock lock(cache.mutex_);
    cache.setHAVars();
  }
};
}  // namespace M2

namespace {

const char kPrimary[] = "QTF@61937#primary";

M2::M2Cache& cache() {
  static M2::M2SubscriptionTracker tracker;
  static M2::M2Cache* made = [] {
    const std::string& dir = fuzzWorkFolder("m2_ha_transform");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    FileUtils::writeFile(dir + "/device_id", "fuzz-device", true);
    auto* c = new M2::M2Cache(&tracker);
    c->initialize();
    return c;
  }();
  return *made;
}

std::string replaced(std::string name, char mark, const std::string& with) {
  for (size_t at = name.find(mark); at != std::string::npos; at = name.find(mark, at + with.size()))
    name.replace(at, 1, with);
  return name;
}

std::string dataOf(const M2::M2MetadataStore& store, const std::string& channel) {
  const M2::M2ChannelMetadata* c = store.findChannel(channel);
  if (c == nullptr) return "<none>";
  std::ostringstream out;
  c->serializeChannel(out, true, nullptr);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quietLogging();
  const bool partial = (data[0] & 1) != 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string primaryPeer;
  std::string ownPeer;
  std::string channel;
  if (!std::getline(in, primaryPeer) || !std::getline(in, ownPeer) || !std::getline(in, channel)) return 0;
  std::ostringstream rest;
  rest << in.rdbuf();
  std::unique_ptr<JsonNode> node(JsonUtil::parseObject(rest.str()));
  const JsonHash* update = node == nullptr ? nullptr : node->asObject();
  if (update == nullptr) return 0;

  M2::M2Cache& c = cache();
  M2::M2MetadataStore& store = M2::CacheInternals::store(c);
  store.clear();
  const std::string uid = DeviceUtils::getQTF_UID();
  const std::string ownAttributes = "vantor:" + uid + ":attributes";
  JsonHash attributes;
  attributes.add("peer_id", ownPeer);
  attributes.add("hostname", "fuzz");
  attributes.add("routes", "10.0.0.0/8");
  store.update(ownAttributes, &attributes, "1", false);
  JsonHash ha;
  ha.add("primary", kPrimary);
  ha.add("secondary", uid);
  ha.add("primary_peer_id", primaryPeer);
  store.update("vantor:" + uid + ":ha", &ha, "1", false);
  M2::CacheInternals::setHAVars(c);
  if (c.getPrimaryHAUID() != kPrimary || c.getPrimaryHAPeerId() != primaryPeer) std::abort();

  channel = replaced(replaced(channel, '~', uid), '^', kPrimary);
  const std::string before = store.toString(nullptr);
  const bool changed = c.updateTransformHA(channel, *update, "m", partial);
  m2CheckNoUnsetMembers(store);

  const size_t first = channel.find(':');
  const bool named = first != std::string::npos && first + 1 < channel.size() &&
                     channel.find(':', first + 1) != std::string::npos;
  const std::string ownPrefix = "vantor:" + uid + ":";
  const bool ownOther = channel.compare(0, ownPrefix.size(), ownPrefix) == 0 && channel != ownAttributes &&
                        channel != ownPrefix + "ha";
  if (!named || ownOther) {
    if (changed || store.toString(nullptr) != before) std::abort();
  }
  // The shared keys of the own attributes change only through the primary.
  const std::string primaryPrefix = std::string("vantor:") + kPrimary + ":";
  if (channel.rfind(primaryPrefix, 0) != 0 && channel != ownAttributes &&
      store.get(ownAttributes, "routes", "") == nullptr)
    std::abort();
  if (dataOf(store, ownAttributes) == "<none>") std::abort();
  return 0;
}
