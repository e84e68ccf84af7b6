// The local device's own settings as the manager sends them: its peer id,
// relay role and bypass settings.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonHash;
class M2DataSource;

class M2VantorAttrs {
 public:
  // From the device's own channel, the system channel and, through the
  // source, "local::attributes" and the region channels. Problems are logged;
  // the caller decides on the peer id whether the load succeeded.
  void load(const M2DataSource& source, const JsonHash& own, const JsonHash& system);
  // Drops the relay and bypass-gateway roles and the bypass gateway.
  void reset();

  int64_t peerId = -1;
  std::string uid;
  bool relay = false;
  bool isBypassGateway = false;
  bool localBypass = false;
  int64_t bypassGateway = 0;
  std::set<IPAddress> bypassDnsServers;
  std::set<IPAddress> dirigonRelayIPs;
  std::set<int64_t> bypassPeers;
  std::set<int64_t> bypassGatewayIds;
};
