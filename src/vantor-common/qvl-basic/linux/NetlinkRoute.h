// The route record that the netlink operations read and write: target
// prefix, next hop, source, table, interface and routing protocol.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class NetlinkRoute {
 public:
  NetlinkRoute() = default;
  // The target is kept as its network address.
  NetlinkRoute(const IPCidr& target, const IPAddress& nextHop, const IPAddress& source,
               const std::string& table);
  // Texts; an empty text means none.
  NetlinkRoute(const std::string& target, const std::string& nextHop, const std::string& source,
               const std::string& table);

  NetlinkRoute& setTable(const std::string& name, uint32_t number);
  NetlinkRoute& setProto(uint16_t proto);
  NetlinkRoute& setInterface(const std::string& name, uint32_t ifindex);

  const IPCidr& getTarget() const { return target_; }
  IPAddress getTargetIP() const { return target_.networkAddress(); }
  std::string getTargetIPStr() const { return target_.plain(); }
  std::string getTargetStr() const { return target_.toString(); }
  const IPAddress& getNextHop() const { return nextHop_; }
  const IPAddress& getSrcIP() const { return source_; }
  const std::string& getTable() const { return table_; }
  uint32_t getTableId() const { return tableId_; }
  const std::string& getInterface() const { return ifname_; }
  uint32_t getIfindex() const { return ifindex_; }
  uint16_t getProto() const { return proto_; }
  uint16_t addressFamily() const { return target_.addressFamily(); }
  bool isValid() const;

  bool operator==(const NetlinkRoute& o) const;

 private:
  IPCidr target_;
  IPAddress nextHop_;
  IPAddress source_;
  std::string table_;
  uint32_t tableId_ = 0;
  std::string ifname_;
  uint32_t ifindex_ = 0;
  uint16_t proto_ = 0;
};

std::ostream& operator<<(std::ostream& out, const NetlinkRoute& r);
