#include "vantor-common/overlay/M2RelayPolicy.h"

namespace {

// A set whose smallest address is :: is a wildcard; an empty one matches nothing.
bool matches(const std::set<IPAddress>& set, const IPAddress& a) {
  if (set.empty()) return false;
  return *set.begin() == IPAddress::zero6 || set.count(a) != 0;
}

}  // namespace

bool M2RelayPolicy::hasPolicy(const IPAddress& a, const IPAddress& b) const {
  return (matches(set1, a) && matches(set2, b)) || (matches(set2, a) && matches(set1, b));
}

bool M2RelayPolicy::isClient(const IPAddress& a) const {
  return matches(set1, a) || matches(set2, a);
}
