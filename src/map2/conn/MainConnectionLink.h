// What a manager socket reads of the process's main manager connection:
// its underlay table, its shut-down flag and whether it is connected. The
// main connection installs itself here; until then an unwired link answers
// as a connection that never shuts down, so a socket's waits are bounded by
// its own time-out only.
#pragma once

#include <array>
#include <map>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace M2 {

// One underlay source: an address (invalid when unset) and the interface
// it leaves by (empty when unset).
struct SourceAddrInfo {
  IPAddress address;
  std::string interfaceName;
};

// By priority, smaller first; index 0 IPv4, index 1 IPv6.
using UnderlaySources = std::map<int, std::array<SourceAddrInfo, 2>>;

class MainConnectionLink {
 public:
  virtual ~MainConnectionLink() = default;
  // A copy of the underlay table.
  virtual UnderlaySources getSSourceAddrInfo() const = 0;
  // Read from any thread without a lock.
  virtual bool isShutDown() const = 0;
  virtual bool isConnected() const = 0;
};

// The link in force: the main connection's once installed, else the
// unwired default (empty table, never shut down, connected).
const MainConnectionLink& mainConnection();
// Installs `link` for the whole process; nullptr restores the unwired
// default. The caller keeps `link` alive while it is installed.
void setMainConnection(const MainConnectionLink* link);

}  // namespace M2
