// One entry of a peer's overlay-policy list, as shown in its summary JSON.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/core/SharedText.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class M1OverlayPolicy {
 public:
  M1OverlayPolicy(int64_t ovlId, qvl::SharedText deviceName, const IPCidr& ip);
  M1OverlayPolicy(int64_t ovlId, qvl::SharedText deviceName, const std::string& name);
  virtual ~M1OverlayPolicy() = default;

  // The device name takes no part: entries differing only in it are equal.
  bool operator<(const M1OverlayPolicy& other) const;
  // Compact JSON object: "ovl_id", "name", "device_name", "ln_ips".
  std::ostream& toJson(std::ostream& out) const;

  int64_t ovlId = 0;
  // The device's own name, shared with the model.
  qvl::SharedText deviceName;
  IPCidr ip;
  std::string name;
};
