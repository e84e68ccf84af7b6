// What the plug-in knows of the agent's overlay port groups (each a
// namespace with a bridge and the TAP device the daemon uses), and the
// port-group ids that the device-to-port-group map hands to the policy.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;

class OverlayPortGroupInfo {
 public:
  OverlayPortGroupInfo() = default;
  // Absent members read as -1, "" and false; a MAC that does not parse is
  // all zero.
  explicit OverlayPortGroupInfo(const JsonNode& json);

  // One JSON object without spaces; texts are written unescaped, as the
  // agent's messages carry them.
  void serializeJson(std::ostream& out) const;
  std::string toJson() const;

  int32_t ovl_id = -1;
  int32_t index = -1;
  std::string ovl_ns;
  std::string bridge_device;
  MACAddress bridge_device_mac;
  std::string tap_device;
  std::vector<std::string> device_ifs;
  bool snat = false;
  bool stp = false;
  bool bypass = false;
  bool l3_only = false;
};

struct PortGroupID {
  int32_t id = -1;
  bool bypass = false;

  bool operator==(const PortGroupID& o) const { return id == o.id && bypass == o.bypass; }
};

// "3", or "3 (B)" for the bypass port group.
std::ostream& operator<<(std::ostream& out, const PortGroupID& pg);
// The ids separated by ", "; past ten, "... (<n> port groups)" for the rest.
std::string portGroupListText(const std::vector<PortGroupID>& ids);
