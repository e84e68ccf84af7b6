// The flow key of a frame: where it entered (a local port group or a peer),
// its MAC pair, VLAN, EtherType and addresses. Decisions are cached per key.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "vantor-common/qvl-basic/net/SockAddr.h"

struct pkt_buf;

struct PolicyKey {
  int32_t pg_id = 0;  // port group the frame entered on; -1: from a peer
  in6_addr hit{};     // the sending peer; zero for a local frame
  MACAddress mac_src;
  MACAddress mac_dst;
  uint16_t ethertype = 0;  // network byte order, after the VLAN tags
  uint16_t vlan_id = 0;    // only for frames with exactly one tag
  IPAddress ip_src;
  IPAddress ip_dst;  // ARP and neighbour solicitations: the address resolved
  uint16_t addr_resolution = 0;

  // Never fails and never reads outside the frame: what cannot be read
  // stays zero or invalid.
  static PolicyKey build_policy_key(const pkt_buf* pkt);

  bool isUnicast() const;
  // The reverse direction, arriving on local port group `pg`.
  PolicyKey invert(int pg) const;
  // The reverse direction, arriving from peer `peer`.
  PolicyKey invert(const in6_addr& peer) const;

  // Text form "[...]"; with `quoted` the bare JSON values.
  void log(std::ostream& out, bool quoted) const;

  size_t hash() const;
  bool operator==(const PolicyKey& o) const;
  bool operator!=(const PolicyKey& o) const { return !(*this == o); }
  bool operator<(const PolicyKey& o) const;
};

std::ostream& operator<<(std::ostream& out, const PolicyKey& key);

struct PolicyKeyHash {
  // Not noexcept: the cache's table then keeps each element's hash code.
  size_t operator()(const PolicyKey& key) const { return key.hash(); }
};

template <>
struct std::hash<PolicyKey> : PolicyKeyHash {};
