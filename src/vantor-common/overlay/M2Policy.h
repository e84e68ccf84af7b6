// Overlay policies between two device groups, and the L4 rules kept per
// device group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class M2DeviceGroup;
class M2Overlay;

class M2Policy {
 public:
  M2Policy(const std::string& policyName, const M2DeviceGroup* local, const M2DeviceGroup* remote,
           const M2Overlay* ovl, bool blocking)
      : name(policyName), localGroup(local), remoteGroup(remote), overlay(ovl), block(blocking) {}
  virtual ~M2Policy() = default;

  std::string name;
  // The side holding devices of this gateway.
  const M2DeviceGroup* localGroup;
  const M2DeviceGroup* remoteGroup;
  const M2Overlay* overlay;
  bool block;
};

// Every member of one rule object, by name, as its text.
struct L4PolicyRule {
  std::map<std::string, std::string> fields;
};

class M2L4PolicySet {
 public:
  M2L4PolicySet(int64_t setId, const M2DeviceGroup* deviceGroup, bool on)
      : id(setId), group(deviceGroup), enabled(on) {}

  int64_t id;
  const M2DeviceGroup* group;
  bool enabled;
  std::vector<L4PolicyRule> rules;
};
