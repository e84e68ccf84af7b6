/*
 * Turns the JSON of a high-availability pair into an HAConfig and back into one line of JSON.
 * loadHAConfig reads the text under the lock file, and the JSON constructor passes it through the
 * setters, where setVantorUID finds out which member this device is. That own role picks the
 * port-group key in setFloatingIPs and in write, so the member UIDs must be set before the
 * floating IPs. toJson and toString both go through write; the latter masks the heartbeat key.
 */
#include "vantor-common/overlay/HAConfig.h"

#include <sstream>

#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

constexpr size_t kShortKey = 64;

void quoted(std::ostream& out, const std::string& text) {
  JsonUtil::encodeString(text, out, true);
}

}  // namespace

HAConfig::HAConfig(const std::string& haId) : haId_(haId) {}

HAConfig::HAConfig(const JsonHash& json) {
  // In this order: the active role and the floating IPs' port groups read the
  // own role that the member UIDs set.
  haId_ = json.getStringValue("ha_id");
  setVantorUID(HA_ROLE_PRIMARY, json.getStringValue("primary_qtfuid"));
  setVantorUID(HA_ROLE_SECONDARY, json.getStringValue("secondary_qtfuid"));
  const std::string& active = json.getStringValue("active_qtfuid");
  // An empty active UID must not be compared: it would equal a member UID that is empty too and
  // make that role active.
  if (!active.empty()) {
    if (active == uids_[HA_ROLE_PRIMARY]) activeRole_ = HA_ROLE_PRIMARY;
    if (active == uids_[HA_ROLE_SECONDARY]) activeRole_ = HA_ROLE_SECONDARY;
  }
  setPeerID(HA_ROLE_PRIMARY, json.getLongValue("primary_peer_id").value_or(-1));
  setPeerID(HA_ROLE_SECONDARY, json.getLongValue("secondary_peer_id").value_or(-1));

  routedHeartbeat_ = json.getStringValue("hb_mode") == "udp";
  // Port, published flag and addresses are read in udp mode alone; an hb_port of 5000 beside an
  // hb_mode of "l2" leaves hbPort_ at -1.
  if (routedHeartbeat_) {
    hbPort_ = json.getIntValue("hb_port");
    hbUsePublished_ = json.getBoolValue("hb_ip_use_published");
    setHeartbeatIP(HA_ROLE_PRIMARY, json.getStringValue("hb_ip_primary"));
    setHeartbeatIP(HA_ROLE_SECONDARY, json.getStringValue("hb_ip_secondary"));
  }
  hbKey_ = json.getStringValue("hb_key");
  hbRate_ = json.getIntValue("hb_rate");
  hbTimeout_ = json.getIntValue("hb_timeout");
  pubKey_ = json.getStringValue("pubkey");
  setFloatingIPs(json.getArrayValue("ip_data"));
  // Without in_charge the primary is taken to be in charge: the device named by primary_qtfuid
  // gets true, a secondary or a non-member false.
  inCharge_ = json.contains("in_charge") ? json.getBoolValue("in_charge") : ownRole_ == HA_ROLE_PRIMARY;
}

std::unique_ptr<HAConfig> HAConfig::loadHAConfig() {
  const std::string path = DeviceUtils::getConfigPath("ha.conf");
  if (!FileUtils::fileExists(path)) return nullptr;
  QVL_LOG(overlay_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "HAConfig::loadHAConfig loading file")
      .add("file", path);

  std::string lockPath;
  FileUtils::makeLockFilename(lockPath, "ha.conf");
  const int fd = fileutils_acquirelock(lockPath.c_str(), 1);
  if (fd < 0) {
    QVL_LOG(overlay_detail::logsrc(), QVL_LOGLEVEL_ERROR, "HipConfigPlugin::loadCfg(): error obtaining lock")
        .add("lockfile", lockPath);
    return nullptr;
  }
  std::string text;
  const bool read = DeviceUtils::readFile1(path, text);
  // Released whether or not the read worked, and before the parsing, which needs just the copied
  // text.
  fileutils_releaselock(fd, lockPath.c_str());

  JsonHash json;
  if (!read || !JsonUtil::parse(text, json)) return nullptr;
  auto config = std::make_unique<HAConfig>(json);
  // A key in ha.conf wins; the separate ha.pubkey file is the fallback, and if it cannot be read
  // the key stays empty.
  if (config->getPubKey().empty()) {
    const std::string keyPath = DeviceUtils::getConfigPath("ha.pubkey");
    std::string key;
    if (FileUtils::fileExists(keyPath) && DeviceUtils::readFile1(keyPath, key)) config->setPubKey(key);
  }
  return config;
}

void HAConfig::setPubKey(const std::string& key) {
  if (key != pubKey_) pubKey_ = key;
}

void HAConfig::setVantorUID(HARole role, const std::string& uid) {
  if (!valid(role)) return;
  uids_[role] = uid;
  if (uid == DeviceUtils::getQTF_UID()) ownRole_ = role;
}

// HA_ROLE_NONE is -1 and would index before the array, so it gets a shared empty string; write
// relies on this when no member is active.
const std::string& HAConfig::getVantorUID(HARole role) const {
  return valid(role) ? uids_[role] : JsonUtil::EMPTY_STRING;
}

void HAConfig::setPeerID(HARole role, long id) {
  if (valid(role)) peerIds_[role] = id;
}

const IPAddress& HAConfig::getHeartbeatIP(HARole role) const {
  return valid(role) ? hbIPs_[role] : IPAddress::INVALID_ADDRESS;
}

void HAConfig::setHeartbeatIP(HARole role, const std::string& text) {
  if (valid(role)) hbIPs_[role] = IPAddress(text);
}

void HAConfig::copyHeartbeatSettings(const HAConfig& other) {
  routedHeartbeat_ = other.routedHeartbeat_;
  hbRate_ = other.hbRate_;
  hbTimeout_ = other.hbTimeout_;
  hbPort_ = other.hbPort_;
  hbUsePublished_ = other.hbUsePublished_;
  hbIPs_[0] = other.hbIPs_[0];
  hbIPs_[1] = other.hbIPs_[1];
  hbKey_ = other.hbKey_;
}

void HAConfig::setFloatingIPs(const JsonArray* array) {
  floatingIPs_.clear();
  if (array == nullptr) return;
  // Chosen from the own role as it is now; a later setVantorUID does not read the groups again.
  // For an item with primary_pg_id 3 and secondary_pg_id 4 the primary stores 3, any other device
  // 4.
  const char* idKey = ownRole_ == HA_ROLE_PRIMARY ? "primary_pg_id" : "secondary_pg_id";
  for (const JsonNode* node : *array) {
    // An element that is no object is an entry without address or port group.
    const JsonHash* element = node->asObject();
    const JsonHash& item = element == nullptr ? JsonHash::EMPTY_HASH : *element;
    floatingIPs_.emplace_back(overlay_detail::readCidr(item.getStringValue("ip")), item.getIntValue(idKey));
  }
}

void HAConfig::toJson(std::ostream& out, bool withKey, bool shortKey) const {
  write(out, withKey, shortKey, false);
}

std::string HAConfig::toString() const {
  std::ostringstream out;
  write(out, true, true, true);
  return out.str();
}

void HAConfig::write(std::ostream& out, bool withKey, bool shortKey, bool maskSecret) const {
  out << "{\"ha_id\":";
  quoted(out, haId_);
  out << ",\"active_qtfuid\":";
  quoted(out, getVantorUID(activeRole_));
  out << ",\"primary_qtfuid\":";
  quoted(out, uids_[HA_ROLE_PRIMARY]);
  out << ",\"secondary_qtfuid\":";
  quoted(out, uids_[HA_ROLE_SECONDARY]);
  out << ",\"primary_peer_id\":" << peerIds_[HA_ROLE_PRIMARY]
      << ",\"secondary_peer_id\":" << peerIds_[HA_ROLE_SECONDARY]
      << ",\"in_charge\":" << (inCharge_ ? "true" : "false") << ",\"ip_data\":[";
  // Only this device's port group was stored, so it goes out under the key that setFloatingIPs
  // reads on this device.
  const char* idKey = ownRole_ == HA_ROLE_PRIMARY ? "primary_pg_id" : "secondary_pg_id";
  bool first = true;
  for (const auto& [prefix, group] : floatingIPs_) {
    out << (first ? "" : ",") << "{\"ip\":";
    quoted(out, prefix.toString());
    out << ",\"" << idKey << "\":" << group << "}";
    first = false;
  }
  out << "],\"hb_mode\":\"" << (routedHeartbeat_ ? "udp" : "l2") << "\"";
  // Unset values are -1 and, like 0, are left out.
  if (hbRate_ > 0) out << ",\"hb_rate\":" << hbRate_;
  if (hbTimeout_ > 0) out << ",\"hb_timeout\":" << hbTimeout_;
  if (!hbKey_.empty()) {
    out << ",\"hb_key\":";
    // A shared secret: the display form shows that one is set, not what it is.
    quoted(out, maskSecret ? std::string("********") : hbKey_);
  }
  if (routedHeartbeat_) {
    out << ",\"hb_port\":" << hbPort_ << ",\"hb_ip_use_published\":" << (hbUsePublished_ ? "true" : "false")
        << ",\"hb_ip_primary\":";
    quoted(out, hbIPs_[HA_ROLE_PRIMARY].toString());
    out << ",\"hb_ip_secondary\":";
    quoted(out, hbIPs_[HA_ROLE_SECONDARY].toString());
  }
  if (withKey) {
    // The quotes are written by hand so that the cut mark lands inside the string: a key of 100
    // characters shows its first 64 and "[..]", one of exactly 64 is written whole. Cutting before
    // the encoding keeps escape sequences in one piece.
    out << ",\"pubkey\":\"";
    if (shortKey && pubKey_.size() > kShortKey) {
      JsonUtil::encodeString(pubKey_.substr(0, kShortKey), out, false);
      out << "[..]";
    } else {
      JsonUtil::encodeString(pubKey_, out, false);
    }
    out << "\"";
  }
  out << "}";
}
