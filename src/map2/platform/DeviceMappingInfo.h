// One entry of the device map: an overlay (public) prefix, the prefix under
// which the device is seen inside its port group, and what the port groups
// do for it. A plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "map2/platform/PortForwardSource.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

struct DeviceMappingInfo {
  DeviceMappingInfo() = default;
  DeviceMappingInfo(int64_t deviceId, const IPCidr& publicIp, const IPCidr& privateIp,
                    const std::string& identity, bool natBcast)
      : id(deviceId), public_ip(publicIp), private_ip(privateIp), ident(identity), nat_bcast(natBcast) {}

  // Whether the entry names that port group; an empty list names none here
  // (the network manager reads it as "every group").
  bool matchesLink(int linkId) const;

  int64_t id = 0;
  IPCidr public_ip;
  IPCidr private_ip;
  std::string ident;
  bool nat_bcast = false;
  bool bypass = false;
  bool mac_lockdown = false;
  MACAddress mac;
  std::vector<int> port_groups;
  std::map<PortForwardSource, uint16_t> port_forwards;
};
