// A relay rule as the local relay applies it: between which addresses it may
// relay.
#pragma once

#include <set>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class M2RelayPolicy {
 public:
  M2RelayPolicy(const std::set<IPAddress>& first, const std::set<IPAddress>& second) : set1(first), set2(second) {}

  // One side matches a and the other b.
  bool hasPolicy(const IPAddress& a, const IPAddress& b) const;
  // Either side matches a.
  bool isClient(const IPAddress& a) const;
  bool operator<(const M2RelayPolicy& other) const {
    return set1 != other.set1 ? set1 < other.set1 : set2 < other.set2;
  }

  std::set<IPAddress> set1;
  std::set<IPAddress> set2;
};
