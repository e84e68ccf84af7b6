/*
 * Tests addresses against the two sides of a relay rule and writes the rule as text. Both tests go
 * through matches, so a wildcard or empty side means the same to each of them.
 */
#include "vantor-common/overlay/M2RelayPolicy.h"

#include <sstream>

namespace {

// A set whose smallest address is :: is a wildcard; an empty one matches nothing.
bool matches(const std::set<IPAddress>& set, const IPAddress& a) {
  // Needed before the next line, which reads the first element.
  if (set.empty()) return false;
  return *set.begin() == IPAddress::zero6 || set.count(a) != 0;
}

void writeSet(std::ostream& out, const std::set<IPAddress>& set) {
  out << '[';
  bool first = true;
  for (const IPAddress& a : set) {
    if (!first) out << ',';
    first = false;
    out << '"' << a.toString() << '"';
  }
  out << ']';
}

}  // namespace

bool M2RelayPolicy::hasPolicy(const IPAddress& a, const IPAddress& b) const {
  // Direction does not matter. With sides {::} and {D}, both (x, D) and (D, x) pass, but (x, y)
  // fails because neither is D.
  return (matches(set1, a) && matches(set2, b)) || (matches(set2, a) && matches(set1, b));
}

bool M2RelayPolicy::isClient(const IPAddress& a) const {
  return matches(set1, a) || matches(set2, a);
}

std::ostream& M2RelayPolicy::serialize(std::ostream& out) const {
  out << "{\"set1\":";
  writeSet(out, set1);
  out << ",\"set2\":";
  writeSet(out, set2);
  return out << '}';
}

std::string M2RelayPolicy::toString() const {
  std::ostringstream out;
  serialize(out);
  return out.str();
}
