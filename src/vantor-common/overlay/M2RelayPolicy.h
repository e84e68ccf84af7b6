// A relay rule as the local relay applies it: between which addresses it may
// relay.
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class M2RelayPolicy {
 public:
  M2RelayPolicy(const std::set<IPAddress>& first, const std::set<IPAddress>& second)
      : set1(first), set2(second) {}

  // One side matches a and the other b.
  bool hasPolicy(const IPAddress& a, const IPAddress& b) const;
  // Either side matches a.
  bool isClient(const IPAddress& a) const;
  bool operator<(const M2RelayPolicy& other) const {
    return set1 != other.set1 ? set1 < other.set1 : set2 < other.set2;
  }

  // {"set1":["a",...],"set2":[...]}, no spaces; a diagnostic form.
  std::ostream& serialize(std::ostream& out) const;
  std::string toString() const;

  std::set<IPAddress> set1;
  std::set<IPAddress> set2;
};
