// One overlay network of the configuration: id, name, on/off, VLAN policy and
// member names.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "vantor-common/overlay/M2VlanPolicy.h"

class JsonNode;
class JsonHash;

class M2Overlay {
 public:
  // From an overlay channel; a channel without "enabled" is a disabled overlay.
  M2Overlay(int64_t id, const JsonNode* json);
  M2Overlay(int64_t id, const std::string& name);
  virtual ~M2Overlay() = default;

  // Applies the known attributes among `attributes`; true when anything changed.
  bool updateAttributes(const JsonHash& attributes);
  // One-line JSON for diagnostics.
  std::ostream& serialize(std::ostream& out) const;

  int64_t id = 0;
  std::string name;
  bool enabled = true;
  M2VlanPolicy vlanPolicy;
  std::set<std::string, InsensitiveCompare> members;
};
