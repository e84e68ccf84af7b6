// A device group: the devices on one side of overlay policies.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

class M2Device;
class M2Policy;

class M2DeviceGroup {
 public:
  // flags bits: the kinds of members.
  static constexpr uint8_t kLocal = 1;
  static constexpr uint8_t kRemote = 2;
  static constexpr uint8_t kBypassIP = 4;
  static constexpr uint8_t kBypassHost = 8;

  explicit M2DeviceGroup(int64_t groupId) : id(groupId) {}
  virtual ~M2DeviceGroup() = default;

  // Only the member set changes: flags, peer ids and the device's own group
  // list are kept by the callers.
  void add(M2Device* device) { devices.insert(device); }

  int64_t id = 0;
  uint8_t flags = 0;
  std::set<M2Device*> devices;
  // Policies whose local side this group is, in creation order.
  std::vector<M2Policy*> policies;
  std::set<int64_t> peerIds;
};
