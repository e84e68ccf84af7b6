// The link manager's latest underlay selection as the plug-in keeps it: the
// selected links in message order and the bypass port group they imply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;

// Traffic classes of a link (the link manager's bits).
constexpr uint16_t kLinkTrafficHip = 0x1;
constexpr uint16_t kLinkTrafficBypass = 0x8;

class LinkInfo {
 public:
  // From one element of "selected"; the interface index is looked up now
  // (0 for an unknown name). Missing numbers read as -1, so a link without
  // "traffic" carries every class.
  explicit LinkInfo(const JsonNode& element);

  bool operator==(const LinkInfo& o) const;
  bool operator!=(const LinkInfo& o) const { return !(*this == o); }
  bool carries(uint16_t traffic_bits) const { return (traffic & traffic_bits) != 0; }

  std::string iface;
  int32_t ifindex = 0;
  int32_t pg_id = -1;
  IPAddress ip;  // family 0 when "ip" is no address
  int32_t lm_group = -1;
  uint16_t traffic = 0;
  int32_t priority = -1;
};

class LinkManagerStatus {
 public:
  virtual ~LinkManagerStatus();

  // The bypass port group in force: the selection's, else the mapping's.
  int32_t bypassPortGroup() const { return bypass_pg != -1 ? bypass_pg : default_bypass_pg; }

  std::vector<LinkInfo> links;
  int32_t bypass_pg = -1;
  int32_t default_bypass_pg = -1;
  bool new_selection = false;
};
