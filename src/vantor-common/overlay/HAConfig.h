// The settings of a high-availability pair from "ha.conf" (one JSON object in
// the configuration folder): its id, the two members by device UID and peer
// id, which member is active and whether this device is in charge, the
// heartbeat settings (carried, never run here), the pair's public key and its
// floating addresses with this device's port group for each.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;
class JsonHash;

enum HARole : int32_t {
  HA_ROLE_NONE = -1,
  HA_ROLE_PRIMARY = 0,
  HA_ROLE_SECONDARY = 1,
};

class HAConfig {
 public:
  explicit HAConfig(const std::string& haId);
  // From the object of "ha.conf"; missing or mistyped members keep their defaults.
  explicit HAConfig(const JsonHash& json);
  HAConfig(const HAConfig&) = default;
  HAConfig& operator=(const HAConfig&) = default;
  virtual ~HAConfig() = default;

  // Reads "ha.conf" under its lock file; null without the file, when the lock
  // cannot be taken or when the text is no JSON object.
  static std::unique_ptr<HAConfig> loadHAConfig();

  const std::string& getHaId() const { return haId_; }
  const std::string& getPubKey() const { return pubKey_; }
  void setPubKey(const std::string& key);

  // Also makes the role this device's own when the UID is the device's.
  void setVantorUID(HARole role, const std::string& uid);
  const std::string& getVantorUID(HARole role) const;
  void setPeerID(HARole role, long id);

  bool isComplete() const { return !haId_.empty() && !uids_[0].empty() && !uids_[1].empty(); }
  bool isPrimary() const { return ownRole_ == HA_ROLE_PRIMARY; }
  bool isSecondary() const { return ownRole_ == HA_ROLE_SECONDARY; }

  const IPAddress& getHeartbeatIP(HARole role) const;
  // Text that is no address stores the unset address.
  void setHeartbeatIP(HARole role, const std::string& text);
  bool useRoutedHeartbeat() const { return routedHeartbeat_; }
  // Mode, rate, timeout, port, addresses and key; nothing else.
  void copyHeartbeatSettings(const HAConfig& other);

  // Replaces the floating IPs; null leaves none.
  void setFloatingIPs(const JsonArray* array);

  // One line of JSON; withKey adds the public key, shortKey cuts it to 64
  // characters and "[..]".
  void toJson(std::ostream& out, bool withKey, bool shortKey) const;
  // The display form: shortened public key, heartbeat key masked.
  std::string toString() const;

 private:
  static bool valid(HARole role) { return role == HA_ROLE_PRIMARY || role == HA_ROLE_SECONDARY; }
  void write(std::ostream& out, bool withKey, bool shortKey, bool maskSecret) const;

  std::string haId_;
  std::string uids_[2];
  int64_t peerIds_[2] = {-1, -1};
  HARole ownRole_ = HA_ROLE_NONE;
  HARole activeRole_ = HA_ROLE_NONE;
  std::vector<std::pair<IPCidr, int32_t>> floatingIPs_;
  bool inCharge_ = false;
  std::string pubKey_;
  bool routedHeartbeat_ = false;
  int32_t hbRate_ = -1;
  int32_t hbTimeout_ = -1;
  int32_t hbPort_ = -1;
  bool hbUsePublished_ = false;
  IPAddress hbIPs_[2];
  std::string hbKey_;
};
