// The dynamic channels: what the stored configuration refers to, which of
// the stored channels count as dynamic, and the purge of those no longer
// wanted; beside them the store's queries and the DNS subscriptions of the
// bypass host names.
#include <sstream>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/RawJson.h"
#include "vantor-common/qvl-basic/log/Summarize.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

std::string ownAttributesName() {
  return M2Utils::makeVantorChannel("attributes");
}

// What addListChannels needs to know of one list: the key it has in the own attributes, the type
// of the channel each element names, and the trace text for a key that is absent or holds no
// array.
struct ListChannels {
  const char* key;
  const char* type;
  const char* missing;
};

constexpr ListChannels kMonitors{"monitors", "monitor",
                                 "M2Cache::calculateMonitorChannels - no monitor ids in local attributes"};
constexpr ListChannels kRelays{"relays", "relay",
                               "M2Cache::calculateSubscriptions - no relay ids in local attributes"};
constexpr ListChannels kWifi{"wifi_configs", "wifi",
                             "M2Cache::calculateWifiChannels - no wifi ids in local attributes"};

// One channel per element of a list in the own attributes; elements may be
// numbers or strings.
void addListChannels(const M2MetadataStore& store, const ListChannels& list, std::set<std::string>& subs) {
  const std::string own = ownAttributesName();
  // Ids are taken only from fresh attributes. A stale channel leaves subs as it was and, unlike a
  // missing list, is not logged.
  if (store.isStale(own)) return;
  const JsonNode* node = store.get(own, list.key, "");
  const JsonArray* array = node == nullptr ? nullptr : node->asArray();
  if (array == nullptr) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, list.missing);
    return;
  }
  for (const JsonNode* element : *array) {
    // With monitors [3, "8"] this adds the names for ids 3 and 8, since getValue gives the text of
    // either kind. An id listed twice is added once, as subs is a set.
    if (element != nullptr) subs.insert(M2Utils::makeChannel(list.type, element->getValue(), "attributes"));
  }
}

// Serves the trace line: the names in set order with commas between, so "a" and "b" give "a,b" and
// an empty set gives an empty string.
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

// Adds to subs and never clears it, so names the caller put there stay. Until the own attributes
// are fresh and hold a peer id, or while they do not mark the device as managed, nothing is added.
// The steps read what the store holds now: a group or relay that arrives later can lead to further
// names, which only another run will find.
void M2Cache::calculateDynamicChannels(std::set<std::string>& subs) {
  Lock lock(mutex_);
  const std::string own = ownAttributesName();
  const std::string peerId = store_.getValue(own, "peer_id");
  if (peerId.empty() || store_.isStale(own)) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::calculateDynamicChannels() no local peer ID available yet");
    return;
  }
  if (store_.getBoolValue(own, "managed")) {
    subs.insert(M2Utils::makePeerAttributesChannel(peerId));
    subs.insert(baseChannels_.begin(), baseChannels_.end());
    // Must come before calculateHAChannels, which takes the pair's ids from the fields set here
    // and not from the ha channel.
    setHAVars();
    calculateMonitorChannels(subs);
    calculateRelayChannels(subs);
    bool needBypassPeers = false;
    calculatePeerPolicyChannels(subs, needBypassPeers);
    calculateRelayPolicyChannels(subs);
    // needBypassPeers is a result of calculatePeerPolicyChannels, so that step has to run first. A
    // bypass gateway takes this step whatever the flag says.
    if (needBypassPeers || store_.getBoolValue(own, "is_bypass_gateway")) calculateBypassPeerChannels(subs);
    calculateHAChannels(subs);
    calculateWifiChannels(subs);
    calculatePortMirrorChannels(subs);
  }
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "calculateDynamicChannels()")
      .add("subs", joined(subs));
}

void M2Cache::calculateMonitorChannels(std::set<std::string>& subs) const {
  addListChannels(store_, kMonitors, subs);
}

void M2Cache::calculateRelayChannels(std::set<std::string>& subs) const {
  addListChannels(store_, kRelays, subs);
}

void M2Cache::calculateWifiChannels(std::set<std::string>& subs) const {
  addListChannels(store_, kWifi, subs);
}

// Takes no lock, so the caller must hold it. M2CacheDataSource uses the same set as the channels
// to hide on a secondary: a name added to the first branch is subscribed to and also disappears
// from the overlay model. A primary adds only the secondary's peer channel, and an unpaired device
// adds nothing.
void M2Cache::calculateHAChannels(std::set<std::string>& subs) const {
  if (!DeviceUtils::haveCapability("ha2.0") || store_.isStale(M2Utils::makeVantorChannel("ha"))) return;
  if (!primaryHAUID_.empty() && !primaryHAPeerId_.empty()) {
    for (const char* attribute : {"attributes", "devices", "policy", "monitors"})
      subs.insert(M2Utils::makeChannel("vantor", primaryHAUID_, attribute));
    subs.insert(M2Utils::makePeerAttributesChannel(primaryHAPeerId_));
  } else if (!secondaryHAPeerId_.empty()) {
    subs.insert(M2Utils::makePeerAttributesChannel(secondaryHAPeerId_));
  }
}

void M2Cache::calculatePortMirrorChannels(std::set<std::string>& subs) const {
  const std::string own = ownAttributesName();
  if (store_.isStale(own)) return;
  const JsonArray* mirrors = store_.getArrayValue(own, "port_mirror", "");
  if (mirrors == nullptr) return;
  for (const JsonNode* element : *mirrors) {
    const JsonHash* mirror = element == nullptr ? nullptr : element->asObject();
    if (mirror == nullptr) continue;
    // The mode decides where the group comes from: a source names it in this element, a sink in
    // the local peer's channel. An element with another mode adds nothing.
    const std::string& mode = mirror->getStringValue("mode");
    if (mode == "source") {
      if (!mirror->getBoolValue("enabled")) continue;
      const std::string group = mirror->getValue("src_dg_id");
      if (!group.empty()) subs.insert(M2Utils::makeDeviceGroupAttributesChannel(group));
    } else if (mode == "sink") {
      const std::string localPeer = M2Utils::makePeerAttributesChannel(static_cast<int>(localPeerId_));
      // For a sink, this element gives only the mode. The group and the enabled flag that count
      // are those of the port_mirror object in the local peer's channel.
      const JsonNode* node = store_.get(localPeer, "port_mirror", "");
      const JsonHash* sink = node == nullptr ? nullptr : node->asObject();
      if (sink == nullptr) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
                "M2Cache::calculatePortMirrorChannels - no port_mirror config for local peer");
        continue;
      }
      const std::string group = sink->getValue("dest_dg_id");
      // The text "null" is refused like an empty one, or it would end up as the id in a channel
      // name.
      if (!group.empty() && group != "null" && sink->getBoolValue("enabled"))
        subs.insert(M2Utils::makeDeviceGroupAttributesChannel(group));
    }
  }
}

// Tells whether a channel may be purged once it is no longer wanted. It looks at the name alone,
// not at whether the channel is stored.
bool M2Cache::isDynamicChannel(const std::string& channel, bool managed) const {
  Lock lock(mutex_);
  std::string type;
  std::string id;
  std::string attribute;
  // A name that does not split whole still has the parts it has.
  M2Utils::parseChannel(channel, type, id, attribute);
  // A vantor channel with another device's id, such as those of an HA primary, is here only
  // because this device asked for it.
  if (type == "vantor" && id != DeviceUtils::getQTF_UID()) return true;
  if (dynamicChannelTypes_.count(type) != 0) return true;
  // The base channels are subscribed to by a managed device, so there they are permanent. On an
  // unmanaged one they count as dynamic and can be purged.
  return !managed && baseChannels_.count(channel) != 0;
}

// Deletes each stored channel that is dynamic and not in keep. Channels that are not dynamic stay
// even when keep leaves them out. The lock is taken again inside isDynamicChannel, which works
// because the mutex is recursive.
void M2Cache::purgeDynamicChannels(const std::set<std::string>& keep) {
  Lock lock(mutex_);
  for (auto it = store_.begin(); it != store_.end();) {
    // The name is copied and the iterator moved on before the delete, since deleting the channel
    // ends the life of the entry both refer to.
    const std::string name = it->first;
    ++it;
    if (keep.count(name) != 0 || !isDynamicChannel(name, managed_)) continue;
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "M2Cache::purgeDynamicChannels deleting channel")
        .add("name", name);
    store_.deleteChannel(name);
  }
}

// Hands out clones, so the caller can use them after the lock is released. A name already in out
// keeps the value it has there.
void M2Cache::getChannels(const std::string& prefix, const std::string& suffix,
                          std::map<std::string, std::unique_ptr<JsonNode>>& out) const {
  Lock lock(mutex_);
  for (const auto& [name, channel] : store_) {
    if (!M2Utils::match_channel_name(name, prefix, "", suffix) || out.count(name) != 0) continue;
    out.emplace(name, std::unique_ptr<JsonNode>(channel->clone()));
  }
}

RawJson M2Cache::getConfig(const std::vector<std::string>* exclusions) const {
  Lock lock(mutex_);
  return RawJson(store_.toString(exclusions));
}

// A missing or invalid model returns before anything is cleared, so the subscriptions of the last
// good model stay in force.
void M2Cache::reSubscribeDNSCacheForDataplane() {
  const std::shared_ptr<M2OverlayConfig> model = getM2OverlayConfig();
  if (!model) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_ERROR, "reSubscribeDNSCacheForDataplane: null policy");
    return;
  }
  if (!model->isValid()) {
    const std::string noun = "items";
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "reSubscribeDNSCacheForDataplane: M2 configuration invalid or incomplete")
        .add("warnings", BasicLog::Summarize(model->warnings, noun, 3));
  }
  // Clearing all "dp" subscriptions first drops the hosts that the new model no longer names. The
  // loop at the end then subscribes afresh to those it does.
  PluggableFeature<DNSCacheFeatureInterface>::getWrapper (&DNSCacheFeatureInterface::clearSubscriptions)(
      "dp");
  const auto subscribe =
      PluggableFeature<DNSCacheFeatureInterface>::getWrapper(&DNSCacheFeatureInterface::subscribe);
  // The DNS cache may call back on its own thread with its lock held, or
  // from inside subscribe: the daemon is told from "m2mh" instead.
  const std::function<void(const std::string&, const std::set<IPAddress>&, bool)> callback =
      [](const std::string& name, const std::set<IPAddress>& addresses, bool added) {
        // Name and addresses are captured by copy, because the task may run after this callback
        // has returned and its references are gone.
        M2MsgHandler::getInstance()->runAsync(
            "resolvedIP: " + name, [name, addresses, added](const JsonHash*) {
              HipConfigFifoWriter::getInstance()->resolvedIP(name, addresses, added);
            });
      };
  for (const auto& [host, record] : model->bypassHosts) subscribe("dp", host, callback);
}

}  // namespace M2
