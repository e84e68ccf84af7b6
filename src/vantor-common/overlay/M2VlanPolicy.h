// Which VLAN-tagged and untagged frames may enter an overlay, and the
// case-insensitive ordering of an overlay's member names.
#pragma once

#include <bitset>
#include <cstdint>
#include <ostream>
#include <string>

class JsonHash;

class M2VlanPolicy {
 public:
  // taggedMode values.
  static constexpr uint32_t kTaggedNone = 0;  // "allow_tagged" false or absent
  static constexpr uint32_t kTaggedAll = 1;   // "allow_tagged" true, no tag listed
  static constexpr uint32_t kTaggedList = 2;  // "allow_tagged" true with a tag list

  M2VlanPolicy() = default;
  // From the "vlan_policy" object of an overlay channel; null gives the default.
  explicit M2VlanPolicy(const JsonHash* h);

  bool operator==(const M2VlanPolicy& other) const {
    return allowUntagged == other.allowUntagged && taggedMode == other.taggedMode &&
           allowedTags == other.allowedTags;
  }
  bool operator!=(const M2VlanPolicy& other) const { return !(*this == other); }

  // Replaces allowedTags by the ids of a comma-separated list; returns how
  // many ids were taken.
  int parseVlanIds(const std::string& text);
  // Null for an untagged frame.
  bool isVlanIdAllowed(const uint16_t* vlanId) const;
  std::string toString() const;
  std::ostream& toJson(std::ostream& out) const;

  bool allowUntagged = true;
  uint32_t taggedMode = kTaggedNone;
  std::bitset<4096> allowedTags;

 private:
  std::string tagList() const;
};

struct InsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const;
};
