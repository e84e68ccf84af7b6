/*
 * Holds the value operations of a route record: building it from typed values or texts, chained
 * setters, a consistency check, comparison and printing. The text constructor converts its
 * arguments and delegates to the typed one, so both normalize the target in the same place.
 * Setters do not validate; isValid() judges the finished record.
 */
#include "vantor-common/qvl-basic/linux/NetlinkRoute.h"

#include <ostream>

namespace {
IPAddress addressOrNone(const std::string& text) {
  return text.empty() ? IPAddress() : IPAddress(text);
}
// Text that IPCidr rejects with an exception gives an empty prefix, so the fault shows up later in
// isValid() and not here.
IPCidr prefixOrNone(const std::string& text) {
  try {
    return text.empty() ? IPCidr() : IPCidr(text);
  } catch (const std::exception&) {
    return IPCidr();
  }
}
}  // namespace

NetlinkRoute::NetlinkRoute(const IPCidr& target, const IPAddress& nextHop, const IPAddress& source,
                           const std::string& table)
    : target_(target.normalized()), nextHop_(nextHop), source_(source), table_(table) {}

NetlinkRoute::NetlinkRoute(const std::string& target, const std::string& nextHop, const std::string& source,
                           const std::string& table)
    : NetlinkRoute(prefixOrNone(target), addressOrNone(nextHop), addressOrNone(source), table) {}

NetlinkRoute& NetlinkRoute::setTable(const std::string& name, uint32_t number) {
  table_ = name;
  tableId_ = number;
  return *this;
}

NetlinkRoute& NetlinkRoute::setProto(uint16_t proto) {
  proto_ = proto;
  return *this;
}

NetlinkRoute& NetlinkRoute::setInterface(const std::string& name, uint32_t ifindex) {
  ifname_ = name;
  ifindex_ = ifindex;
  return *this;
}

// Next hop and source are optional, but one that is set must share the target's family: an IPv6
// target with an IPv4 next hop is invalid.
bool NetlinkRoute::isValid() const {
  auto fits = [this](const IPAddress& a) {
    return !a.isValid() || a.addressFamily() == target_.addressFamily();
  };
  return target_.isValid() && fits(nextHop_) && fits(source_);
}

// Name and number are compared separately, so the same table given once by name and once by number
// counts as different.
bool NetlinkRoute::operator==(const NetlinkRoute& o) const {
  return target_ == o.target_ && nextHop_ == o.nextHop_ && source_ == o.source_ && table_ == o.table_ &&
         tableId_ == o.tableId_ && ifname_ == o.ifname_ && ifindex_ == o.ifindex_ && proto_ == o.proto_;
}

std::ostream& operator<<(std::ostream& out, const NetlinkRoute& r) {
  out << r.getTargetStr();
  if (r.getNextHop().isValid()) out << " via " << r.getNextHop();
  if (!r.getInterface().empty()) out << " dev " << r.getInterface();
  if (r.getSrcIP().isValid()) out << " src " << r.getSrcIP();
  // The name wins over the number; setTable("", 100) prints " table 100".
  if (!r.getTable().empty() || r.getTableId() != 0)
    out << " table " << (r.getTable().empty() ? std::to_string(r.getTableId()) : r.getTable());
  if (r.getProto() != 0) out << " proto " << r.getProto();
  return out;
}
