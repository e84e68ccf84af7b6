// The link ping monitor "lm_ping": one monitor per link of every managed
// group and per family. A run pings its targets through the link; its
// outcome goes into the link's ping result set, which keeps a window of the
// last "min_fail" runs: the set passes while one of them succeeded.
// A failed run on the link that carries the manager connection asks the
// connection to renew its session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "map2/monitor/LMRunConfiguration.h"
#include "map2/monitor/Monitorable.h"

class JsonHash;
class JsonNode;
class LinkManagerBase;

class LMPingConfiguration : public LMRunConfiguration {
 public:
  using Settings = std::map<std::string, std::string>;

  // Reads the monitor's definition and a copy of its link.
  LMPingConfiguration(Monitor* monitor, LinkManagerBase* linkManager);

  // The monitor definition for one link; `section` is the group's "lm_ping"
  // object or null. The caller owns the result.
  static JsonHash* createConfig(const Monitorable* link, const JsonNode* section, const Settings& settings);
  // "lm_ping-<device>-<group>-v4" or "-v6".
  static std::string monitorID(const Monitorable* link, int32_t groupId, unsigned short family);

  // Appends the targets of a comma-separated list: "dirigon", "dns",
  // "gateway", "peer:<name>" and host names or addresses as they stand.
  void parseIPs(const std::string& text, const Monitorable* link, std::vector<std::string>& out);

  void exec() override;
  const std::string& getLinkId() const override { return iface; }
  bool updateMonitorResults(Monitorable* link, Monitor* monitor) override;
  unsigned short getAddressFamily() override { return addressFamily; }

  LMMonitorStatus getRunStatus() const { return status; }
  const std::vector<std::string>& getTargets() const { return targets; }

 protected:
  // The manager session's local address and interface; false without one.
  virtual bool managerSession(IPAddress& localAddress, std::string& localInterface);
  virtual void renewManagerSession();
  // The manager servers as discovery finds them, DNS allowed.
  virtual std::vector<std::string> managerServers();
  // The cached "underlay_ips" of a peer channel; null when none. Owned by the caller.
  virtual JsonNode* cachedUnderlayIPs(const std::string& channel);
  // Resolves a target through the DNS cache.
  virtual bool resolve(const std::string& target, std::vector<IPAddress>& out);

  std::string iface;
  unsigned short addressFamily = 2;
  int count = 3;
  int timeout = 10;
  int ttl = 255;
  bool requireAll = false;
  std::vector<std::string> targets;
  std::vector<IPAddress> dnsServers;
  LMMonitorStatus status = LM_MONITOR_NEUTRAL;
  int minFail = 2;
};
