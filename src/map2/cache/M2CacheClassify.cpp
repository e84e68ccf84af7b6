// The classification table, the cache's other fixed lists, and the
// classification of one update.
#include <array>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

// Holds only literals, so the whole table can be constexpr; configure copies each row into an
// UpdateMapping, which is what classification reads.
struct Row {
  const char* channelType;
  const char* attribute;
  // Empty in a catch-all row, which accepts any key of the channel.
  const char* key;
  // A bit mask, so the types of several keys can be joined with OR.
  int32_t updateType;
};

// Order matters: for one key the first matching row wins, so a row for a
// named key stands before the catch-all row of its channel.
constexpr std::array<Row, 56> kUpdateMappings = {{
    {"vantor", "policy", "", 0x26000C},
    {"vantor", "devices", "", 0x26000C},
    {"vantor", "attributes", "managed", 0x240001},
    {"vantor", "attributes", "peer_id", 0x26000D},
    {"vantor", "attributes", "routes", 0x40008},
    {"vantor", "attributes", "monitors", 0x240001},
    {"vantor", "attributes", "relays", 0x220004},
    {"vantor", "attributes", "peer_autoconnect_interval", 0x820001},
    {"vantor", "attributes", "advanced_networking", 0x860001},
    {"vantor", "attributes", "esp_encryption", 0x840001},
    {"vantor", "attributes", "devices_basic", 0x6000D},
    {"vantor", "attributes", "wifi_configs", 0x200010},
    {"vantor", "attributes", "device_activity", 0x40009},
    {"vantor", "attributes", "device_auto_detect", 0x20001},
    {"vantor", "attributes", "is_bypass_gateway", 0x6000C},
    {"vantor", "attributes", "bypass_gateway", 0x26000C},
    {"vantor", "attributes", "bypass_peers", 0x26000C},
    {"vantor", "attributes", "port_mirror", 0x240001},
    {"vantor", "attributes", "sa_stats", 0x820001},
    {"vantor", "attributes", "logging", 0x2060001},
    {"vantor", "attributes", "regions", 0x26000C},
    {"vantor", "ha", "", 0x240008},
    {"vantor", "notify", "", 0x50001},
    {"vantor", "publish", "", 0x150001},
    {"device_group", "", "", 0x26000C},
    {"monitor", "attributes", "", 0x440001},
    {"wifi", "attributes", "", 0x400010},
    {"relay", "", "", 0x220004},
    {"overlay", "", "", 0x60009},
    {"peer", "", "enabled", 0x60009},
    {"peer", "", "overlay_ip", 0x40001},
    {"peer", "", "ip_nat", 0x20001},
    {"peer", "", "lsi", 0x6000C},
    {"peer", "", "hit", 0x26000C},
    {"peer", "", "ha", 0x6000C},
    {"peer", "", "cert_digest", 0x220004},
    {"peer", "", "vantor_uid", 0x20004},
    {"peer", "", "user_auth", 0x20004},
    {"peer", "", "", 0x20001},
    {"region", "attributes", "", 0x26000C},
    {"system", "attributes", "version", 0x60001},
    {"system", "attributes", "hip_port", 0x840001},
    {"system", "attributes", "lsi_prefix", 0x840001},
    {"system", "attributes", "full_tunnel_config", 0x40008},
    {"system", "attributes", "dirigon_ha", 0xC0001},
    {"system", "attributes", "dirigon_urls", 0xC0001},
    {"system", "attributes", "map_urls", 0xC0001},
    {"system", "attributes", "bypass_gateway", 0x26000C},
    {"system", "attributes", "m2_relays", 0x220004},
    {"system", "attributes", "syslog", 0x2060001},
    {"system", "attributes", "regions", 0x26000C},
    {"certificates", "attributes", "", 0x10000},
    {"wireless", "attributes", "", 0x440001},
    {"auth_providers", "attributes", "", 0x40001},
    {"instance", "clients", "", 0x220004},
    {"l4_rules", "attributes", "", 0x20004},
}};

}  // namespace

// Looks at the channel name alone and leaves the row's key to the caller. classifyUpdate depends
// on this for a stale channel, where the rows of all keys must count.
bool UpdateMapping::matchesChannel(const std::string& channel) const {
  return M2Utils::match_channel_name(channel, channelType, "", attribute);
}

// Assigns or clears each list before filling it, so repeated calls do not pile up entries and
// names built from an earlier uid disappear. initialize and reloadConfig call it with the mutex
// already held, which the recursive mutex allows. The stored channels are not touched.
void M2Cache::configure() {
  Lock lock(mutex_);
  updateMappings_.clear();
  updateMappings_.reserve(kUpdateMappings.size());
  for (const Row& row : kUpdateMappings)
    updateMappings_.push_back({row.channelType, row.attribute, row.key, row.updateType});

  const std::string ownAttributes = M2Utils::makeVantorChannel("attributes");
  // Each entry is a channel name, a slash, and either one key or * in place of the key. The loop
  // below adds single keys of the own attributes, so the rest of that channel stays in the policy
  // view.
  policyExclusions_ = {"wireless::attributes/*", "certificates::attributes/*", "public_keys::attributes/*"};
  for (const char* key :
       {"port_stats", "routes", "firewall", "dhcp", "monitors", "wifi_configs", "esp_encryption"})
    policyExclusions_.push_back(ownAttributes + "/" + key);
  policyExclusions_.push_back("monitor::attributes/*");
  policyExclusions_.push_back("wifi::attributes/*");

  // Differs from the policy list in both directions: the wireless, monitor and wifi channels and
  // the own attributes are not excluded here, whereas relay::attributes is excluded only here.
  overlayExclusions_ = {"certificates::attributes/*", "public_keys::attributes/*", "relay::attributes/*"};
  // Channel types rather than full names, so this list depends on neither the uid nor the
  // capabilities.
  dynamicChannelTypes_ = {"device_group", "overlay", "peer", "monitor", "region", "relay", "wifi"};

  // The assignment drops the optional channels of an earlier call before the capability tests add
  // them again, so a capability that has gone takes its channel with it.
  baseChannels_ = {M2Utils::makeVantorChannel("devices"), M2Utils::makeVantorChannel("policy"),
                   "system::attributes"};
  if (DeviceUtils::haveCapability("ha2.0")) baseChannels_.insert(M2Utils::makeVantorChannel("ha"));
  if (DeviceUtils::haveCapability("wifi")) baseChannels_.insert("wireless::attributes");
  if (DeviceUtils::haveCapability("user_auth_url")) baseChannels_.insert("auth_providers::attributes");

  // Plain key names without a channel, the same for every uid and capability.
  haLocalKeys_ = {"cert_digest", "dn",           "vantor_uid",  "hit",     "hostname",
                  "lsi",         "lm_configs",   "lm_global",   "managed", "name",
                  "peer_id",     "underlay_ips", "wifi_configs"};
}

bool M2Cache::isTransient(const std::string& channel) const {
  Lock lock(mutex_);
  return transientChannels_.count(channel) != 0;
}

// Joins the types of all changed keys into one mask. If "routes" (0x40008) and "relays" (0x220004)
// arrive together on a channel matching the vantor attributes rows, the result is 0x26000C. The
// answer depends on the stale mark at the time of the call. Empty data yields 0 for a channel that
// is not stale, but at least kDefaultUpdateType for a stale one.
int M2Cache::classifyUpdate(const std::string& channel, const JsonHash& data) {
  // The lock keeps the table whole while a reload replaces it.
  Lock lock(mutex_);
  int32_t result = 0;
  // The data is not consulted in this branch: what arrives now cannot show which keys changed
  // while the channel was stale. Each matching row counts, so row order has no effect. A stale
  // channel that matches only the wifi row gives 0x400010 joined with the default type.
  if (store_.isStale(channel)) {
    // A stale channel may have missed any change: everything it can carry.
    for (const UpdateMapping& row : updateMappings_) {
      if (row.matchesChannel(channel)) result |= row.updateType;
    }
    result |= kDefaultUpdateType;
  } else {
    for (const auto& [key, node] : data.getMap()) {
      int32_t type = 0;
      for (const UpdateMapping& row : updateMappings_) {
        // An empty row key matches any key. The key is compared first, which spares the channel
        // name match for most rows.
        if ((row.key.empty() || row.key == key) && row.matchesChannel(channel)) {
          type = row.updateType;
          // Stopping here lets the named row win. For "hit" on a peer channel the type is
          // 0x26000C; without the break, the later catch-all peer row would overwrite it with
          // 0x20001.
          break;
        }
      }
      // 0 means that no row matched, which is unambiguous only while no table row has the type 0.
      // An unknown key thus still causes the default update instead of being ignored.
      result |= type != 0 ? type : kDefaultUpdateType;
    }
  }
  if ((result & UPDATE_ELIMINATE_KEYS) != 0) eliminateIncompatibleKeys(channel, data);
  // Logged in hex so the mask can be compared directly with the table's entries.
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "M2Cache::classifyUpdate").addHex("result", result);
  return result;
}

void M2Cache::eliminateIncompatibleKeys(const std::string&, const JsonHash&) {}

// Returns by value, as do the getters below, so a caller can walk the list without the lock while
// configure replaces the original. A copy taken before such a call keeps the old channel names, so
// it should be fetched again after reloadConfig.
std::vector<UpdateMapping> M2Cache::getUpdateMappings() const {
  Lock lock(mutex_);
  return updateMappings_;
}

std::vector<std::string> M2Cache::getPolicyExclusions() const {
  Lock lock(mutex_);
  return policyExclusions_;
}

std::vector<std::string> M2Cache::getOverlayExclusions() const {
  Lock lock(mutex_);
  return overlayExclusions_;
}

std::set<std::string> M2Cache::getDynamicChannelTypes() const {
  Lock lock(mutex_);
  return dynamicChannelTypes_;
}

std::set<std::string> M2Cache::getBaseChannels() const {
  Lock lock(mutex_);
  return baseChannels_;
}

std::set<std::string> M2Cache::getHALocalKeys() const {
  Lock lock(mutex_);
  return haLocalKeys_;
}

}  // namespace M2
