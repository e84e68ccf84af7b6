// One entry of a neighbour table: an ARP or NDP entry, or a bridge
// forwarding entry (which has no IP destination), with its JSON form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;

class Neighbor {
 public:
  // The Linux AF_ numbers a neighbour query is made for.
  enum NeighborFamily : uint8_t {
    FAMILY_ALL = 0,
    FAMILY_IPV4 = 2,
    FAMILY_BRIDGE = 7,
    FAMILY_IPV6 = 10,
  };

  // The kernel's neighbour states, a bit set copied to and from netlink
  // unchanged, so any 16-bit value may occur.
  enum NeighborState : uint16_t {
    STATE_NONE = 0x00,
    STATE_INCOMPLETE = 0x01,
    STATE_REACHABLE = 0x02,
    STATE_STALE = 0x04,
    STATE_DELAY = 0x08,
    STATE_PROBE = 0x10,
    STATE_FAILED = 0x20,
    STATE_NOARP = 0x40,
    STATE_PERMANENT = 0x80,
  };

  // The kernel's neighbour flag bits.
  enum NeighborFlag : uint8_t {
    FLAG_NONE = 0x00,
    FLAG_USE = 0x01,
    FLAG_SELF = 0x02,
    FLAG_MASTER = 0x04,
    FLAG_PROXY = 0x08,
    FLAG_EXT_LEARNED = 0x10,
    FLAG_ROUTER = 0x80,
  };

  Neighbor(const MACAddress& lladdr, const IPAddress& destination, NeighborState state,
           const std::string& ifname);
  Neighbor(const std::string& lladdr, const std::string& destination, NeighborState state,
           const std::string& ifname);
  // Reads the JSON form; the interface index and the bridge name are not part of it.
  explicit Neighbor(const JsonNode* node);

  const IPAddress& getDestinationIP() const { return destination_; }
  std::string getDestination() const { return destination_.toString(); }
  const MACAddress& getLLaddrMAC() const { return lladdr_; }
  std::string getLLaddr() const { return lladdr_.toString(); }
  NeighborState getState() const { return static_cast<NeighborState>(state_); }
  const std::string& getIfname() const { return ifname_; }
  const std::string& getBridgeIfname() const { return bridge_ifname_; }

  Neighbor& setIfindex(unsigned ifindex);
  Neighbor& setBridgeIfname(const std::string& name);
  Neighbor& setState(NeighborState state);
  Neighbor& setFlags(NeighborFlag flags);

  // Flags, type, interface index and bridge name do not take part.
  bool operator==(const Neighbor& o) const;
  bool operator!=(const Neighbor& o) const { return !(*this == o); }

  // Compact object: family, state, flags and type always; destination,
  // lladdr, ifname and bridge_ifname only when set.
  void serializeJson(std::ostream& out) const;
  std::string toJson() const;

 private:
  uint8_t family_ = 0;
  uint16_t state_ = 0;
  uint8_t flags_ = FLAG_USE;
  uint8_t type_ = 0;
  uint32_t ifindex_ = 0;
  std::string ifname_;
  std::string bridge_ifname_;
  IPAddress destination_;
  MACAddress lladdr_;
};
