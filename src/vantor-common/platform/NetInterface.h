// Network interfaces as the operating system shows them, and ports: an
// interface given a place (slot, port number, VLAN id) and a role on the
// device. Both are plain values, copied freely and sorted with the
// comparators below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonHash;

// The numbers are fixed: other components compare them.
enum PortType : int32_t {
  PORT_TYPE_NONE = 0,  // not yet typed
  PORT_TYPE_WIRED = 1,
  PORT_TYPE_VLAN = 2,
  PORT_TYPE_CELL = 3,
  PORT_TYPE_WIFI = 4,
  PORT_TYPE_BRIDGE = 5,
  PORT_TYPE_BOND = 6,
  PORT_TYPE_TAPTUN = 7,
  PORT_TYPE_TEAM = 8,
  PORT_TYPE_VETH = 9,
};

// How a port's link gets its address.
enum ProtoTypes : int32_t {
  PROTO_DHCP = 1,
  PROTO_STATIC = 2,
};

// Family of a link's IP settings: the Linux AF_INET and AF_INET6 numbers.
enum AddressFamily : int32_t {
  ADDRESS_FAMILY_UNSPEC = 0,
  ADDRESS_FAMILY_IPV4 = 2,
  ADDRESS_FAMILY_IPV6 = 10,
};

class NetInterface {
 public:
  // Asks nl80211 for an interface's wireless information; true, with info
  // filled, for a wireless interface.
  using WirelessQuery = std::function<bool(const std::string& ifname, std::unique_ptr<JsonHash>& info)>;
  // Replaces the Wi-Fi query used by setDriver; an empty one restores the default.
  static void setWirelessQuery(WirelessQuery query);

  NetInterface() = default;
  explicit NetInterface(const std::string& name) : name_(name) {}
  NetInterface(const NetInterface&) = default;
  NetInterface& operator=(const NetInterface&) = default;
  virtual ~NetInterface() = default;

  // {"name":...,"ip":"addr/len","mac":...}; "ip" and "mac" only when valid.
  virtual void toJson(std::ostream& out) const;
  // What this object's own toJson writes.
  std::string toString() const;

  const std::string& getName() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& getNS() const { return ns_; }
  void setNS(const std::string& ns) { ns_ = ns; }
  unsigned getFlags() const { return flags_; }
  void setFlags(unsigned flags) { flags_ = flags; }
  int getIndex() const { return index_; }
  void setIndex(int index) { index_ = index; }
  int getMtu() const { return mtu_; }
  void setMtu(int mtu) { mtu_ = mtu; }
  int getVlanId() const { return vlanId_; }
  void setVlanId(int id) { vlanId_ = id; }
  const MACAddress& getMacAddress() const { return mac_; }
  void setMacAddress(const MACAddress& mac) { mac_ = mac; }
  // Six colon-separated hex fields; anything else gives the all-zero MAC.
  void setMacAddress(const std::string& text) { mac_ = text; }
  // The MAC as a 48-bit number, first byte most significant.
  long getMacAddressVal() const;
  const std::string& getDriver() const { return driver_; }

  // The address without its prefix; "invalid" when there is none.
  std::string getIpAddress() const { return address_.address().toString(); }
  // "addr" or "addr/len"; text that does not parse leaves no address.
  void setIpAddress(const std::string& text);
  IPAddress getNetmask() const { return address_.netmask(); }
  // Sets only the prefix length, from the netmask's leading one bits.
  void setNetmask(const IPAddress& netmask);
  const IPCidr& getAddress() const { return address_; }

  // Asks the kernel for the named interface's MTU (1500 when it cannot) and
  // kind; 0 when a kind was found, -1 otherwise (kind "unknown").
  int setDriver(const std::string& ifname);

  bool hasLink() const { return (flags_ & 0x40) != 0; }

  // Name, address with prefix, index and MAC; nothing else takes part.
  bool operator==(const NetInterface& o) const;
  bool operator!=(const NetInterface& o) const { return !(*this == o); }

  static bool sortByMac(const NetInterface& a, const NetInterface& b) { return a.mac_ < b.mac_; }
  static bool rSortByMac(const NetInterface& a, const NetInterface& b) { return b.mac_ < a.mac_; }
  static bool sortByName(const NetInterface& a, const NetInterface& b) { return a.name_ < b.name_; }

 protected:
  std::string name_;
  IPCidr address_;
  uint32_t flags_ = 0;
  int32_t index_ = 0;
  MACAddress mac_;
  int32_t vlanId_ = 0;
  int32_t mtu_ = 0;
  std::string ns_;
  std::string driver_;
};

class Port : public NetInterface {
 public:
  Port() = default;
  explicit Port(const NetInterface& iface) : NetInterface(iface) {}
  explicit Port(const std::string& name) : NetInterface(name) {}
  Port(const Port&) = default;
  Port& operator=(const Port&) = default;
  ~Port() override = default;

  // One line, members in a fixed order, no white space.
  void toJson(std::ostream& out) const override;

  void setPortNum(int port, int vlan) {
    portNum_ = port;
    portVlanId_ = vlan;
  }
  int getPortNum() const { return portNum_; }
  int getVlanID() const { return portVlanId_; }
  int getSlotNum() const { return slotNum_; }
  void setSlotNum(int slot) { slotNum_ = slot; }
  PortType getType() const { return type_; }
  void setType(PortType type) { type_ = type; }
  bool isVlan() const { return type_ == PORT_TYPE_VLAN; }
  unsigned getDeviceId() const { return deviceId_; }
  void setDeviceId(unsigned id) { deviceId_ = id; }
  unsigned getVendorId() const { return vendorId_; }
  void setVendorId(unsigned id) { vendorId_ = id; }
  const std::string& getBusType() const { return busType_; }
  void setBusType(const std::string& bus) { busType_ = bus; }
  const std::string& getHwID() const { return hwId_; }
  // Stored with every ":" as "-", so a MAC text keeps hyphens.
  void setHwID(const std::string& id);
  const std::string& getLabel() const { return label_; }
  void setLabel(const std::string& label) { label_ = label; }
  const std::string& getMode() const { return mode_; }
  void setMode(const std::string& mode) { mode_ = mode; }
  const std::string& getZone() const { return zone_; }
  void setZone(const std::string& zone) { zone_ = zone; }
  int getPriority() const { return priority_; }
  void setPriority(int priority) { priority_ = priority; }
  const std::string& getMedia() const { return media_; }
  void setMedia(const std::string& media) { media_ = media; }
  ProtoTypes getProto() const { return proto_; }
  AddressFamily getAddressFamily() const { return addressFamily_; }
  const std::string& getGateway() const { return gateway_; }
  const std::vector<std::string>& getResolvers() const { return resolvers_; }
  void setProto(ProtoTypes proto) { proto_ = proto; }
  void setAddressFamily(AddressFamily family) { addressFamily_ = family; }
  void setGateway(const std::string& gateway) { gateway_ = gateway; }
  void setResolvers(const std::vector<std::string>& resolvers) { resolvers_ = resolvers; }

  static const char* portTypeStr(PortType type);
  // Never fails: a word outside the table is a wired port.
  static PortType str2Type(const std::string& word);
  // Slot, then port number, then port VLAN id, each as an unsigned 32-bit number.
  static bool sortByPort(const Port& a, const Port& b);

 protected:
  ProtoTypes proto_ = PROTO_DHCP;
  AddressFamily addressFamily_ = ADDRESS_FAMILY_UNSPEC;
  PortType type_ = PORT_TYPE_NONE;
  int32_t portNum_ = 0;
  int32_t portVlanId_ = 0;
  int32_t slotNum_ = 0;
  uint32_t deviceId_ = 0;
  uint32_t vendorId_ = 0;
  std::string busType_;
  std::string hwId_;
  std::string label_;
  std::string mode_;
  int32_t priority_ = 0;
  std::string zone_;
  std::string media_;
  std::string gateway_;
  std::vector<std::string> resolvers_;
};
