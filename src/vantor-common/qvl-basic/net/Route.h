// One IP route as the system handles it: a target prefix with optional
// gateway, preferred source, table, device and routing protocol. A plain
// value; the kernel-facing layers convert it to and from their own forms.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;
class JsonHash;

class Route {
 public:
  enum RouteFlag : uint8_t {
    // Summarization must not widen the route into a superset.
    NO_EXPAND_SCOPE = 1,
  };

  // The routing protocol number of the routes this system installs.
  static constexpr uint16_t PROTO_HIP = 139;

  Route();
  Route(const IPCidr& target, const IPAddress& next_hop, const IPAddress& src, const std::string& table);
  Route(const IPAddress& address, const IPAddress& netmask, const IPAddress& next_hop, const IPAddress& src,
        const std::string& table);
  // Text that is no address leaves the field invalid. A target whose length
  // part is no number throws std::invalid_argument, one beyond a long
  // std::out_of_range.
  Route(const std::string& target, const std::string& next_hop, const std::string& src = std::string(),
        const std::string& table = std::string());
  // The members "target", "next_hop", "src", "rt_table", "metric" and
  // "proto"; a null node gives the empty route. Never throws: a target text
  // that cannot be read leaves the target invalid.
  explicit Route(const JsonNode* node);

  // One line of `ip route show` output; `family` decides what "default"
  // means. Throws as the string constructor does for a malformed length.
  static Route fromIproute2(const std::string& line, unsigned short family);

  // Reduces `routes` to an equivalent shorter list; `context_routes` take
  // part in the decisions but are never returned. Throws
  // std::invalid_argument, leaving `routes` as it was, when a target is
  // not valid.
  static void summarize(std::vector<Route>& routes, const std::vector<Route>& context_routes,
                        bool combine_supersets, const std::function<void()>& callback);

  const IPCidr& getTarget() const { return target_; }
  void setTarget(const IPCidr& p);
  const IPAddress& getTargetIP() const;
  std::string getTargetIPStr() const;
  std::string getTargetStr() const { return target_.toString(); }
  uint16_t addressFamily() const { return target_.addressFamily(); }

  const IPAddress& getNextHop() const { return next_hop_; }
  std::string getNextHopStr() const;

  const IPAddress& getSrcIP() const { return src_; }
  void setSrcIP(const IPAddress& a) { src_ = a; }
  void setSrcIP(const std::string& text) { src_ = IPAddress(text); }
  std::string getSrcIPStr() const;

  const std::string& getTable() const { return table_; }
  int getTableID() const { return table_id_; }
  void setTable(const std::string& name, int id);

  const std::string& getInterface() const { return interface_; }
  uint32_t getIfindex() const { return ifindex_; }
  void setInterface(const std::string& name, unsigned ifindex);

  uint16_t getProto() const { return proto_; }
  void setProto(unsigned short proto) { proto_ = proto; }

  int getMetric() const { return metric_; }

  void setFlag(RouteFlag f) { flags_ = static_cast<uint8_t>(flags_ | f); }
  bool allowExpandScope() const { return (flags_ & NO_EXPAND_SCOPE) == 0; }

  bool isLinkLocal6() const;
  // A valid target, and gateway and source either unset or of its family.
  bool isValid() const;

  // Target, next hop, source and table name; nothing else takes part.
  bool operator==(const Route& o) const;
  bool operator!=(const Route& o) const { return !(*this == o); }
  // By target only (prefix length first), so a set holds one route per target.
  bool operator<(const Route& o) const { return target_ < o.target_; }

  // Whether `p` lies inside the target.
  bool match(const IPCidr& p) const;
  bool match(const std::string& text) const { return match(IPCidr(text)); }
  // Same gateway, source and table, and o's target lies inside this one.
  bool includes(const Route& o) const;

  std::string toString() const;

  // Caller owns the result: "target" and, when set, "next_hop", "src", "rt_table".
  JsonHash* asJson() const;
  // Compact text with "iface" as well; strings are escaped as JSON needs.
  void serializeJson(std::ostream& out) const;
  std::string toJson() const;

 private:
  IPCidr target_;
  IPAddress next_hop_;
  IPAddress src_;
  std::string table_;
  int32_t table_id_ = 0;
  std::string interface_;
  uint32_t ifindex_ = 0;
  uint16_t proto_ = 0;
  int32_t metric_ = 0;
  uint8_t flags_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Route& r);
