// Addressable endpoints of the overlay. A device points at its peer without
// owning it; the overlay configuration keeps its peers alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "vantor-common/qvl-basic/core/SharedText.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;
class M2Peer;
class M2DeviceGroup;

namespace PortForward {

// The source side of a port forward: address, protocol name, port.
struct Source {
  Source(const IPAddress& address, const std::string& protocol, uint16_t sourcePort)
      : ip(address), proto(protocol), port(sourcePort) {}

  bool operator<(const Source& other) const;
  bool operator==(const Source& other) const {
    return ip == other.ip && proto == other.proto && port == other.port;
  }

  IPAddress ip;
  std::string proto;
  uint16_t port = 0;
};

// "10.1.2.3 tcp/53".
std::ostream& operator<<(std::ostream& out, const Source& source);

}  // namespace PortForward

class M2Device {
 public:
  M2Device(int64_t id, const std::shared_ptr<M2Peer>& peer, qvl::SharedText name);
  M2Device(const IPAddress& address, const std::shared_ptr<M2Peer>& peer);
  virtual ~M2Device() = default;

  virtual int getType() const = 0;
  virtual bool matchAddr(const IPAddress& a) const = 0;
  // Adds the device's prefixes to `out`; returns how many it holds.
  virtual size_t collectIPs(std::set<IPCidr>& out) const = 0;
  virtual std::string toString() const = 0;

  // The id of the peer behind the device; 0 without one.
  int64_t peerId() const;

  int64_t id = 0;
  M2Peer* peer = nullptr;
  // Shared with the tree it came from: a long name is held once.
  qvl::SharedText name;
  // The groups in which the device may be the local side of a policy;
  // remote devices never record theirs.
  std::set<M2DeviceGroup*> groups;
};

class M2LocalDevice : public M2Device {
 public:
  static constexpr int kType = 0;
  // From a member of the device channel; a device without "port_group" gets -1.
  M2LocalDevice(int64_t id, const std::shared_ptr<M2Peer>& peer, const JsonNode* json);
  // The local peer's or the manager's own address.
  M2LocalDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& peer);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return ip.includes(a); }
  size_t collectIPs(std::set<IPCidr>& out) const override;
  // The overlay prefix, then "/" and the private one when they differ.
  std::string toString() const override;

  IPCidr ip;
  IPCidr ipPriv;
  bool macLockdown = false;
  MACAddress mac;
  bool natBcast = false;
  int32_t portGroup = 0;
};

class M2RemoteDevice : public M2Device {
 public:
  static constexpr int kType = 1;
  M2RemoteDevice(int64_t id, const std::shared_ptr<M2Peer>& peer, const IPCidr& ip, qvl::SharedText name);
  // A peer's own address.
  M2RemoteDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& peer);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return ip.includes(a); }
  size_t collectIPs(std::set<IPCidr>& out) const override;
  std::string toString() const override { return ip.toString(); }

  IPCidr ip;
};

// A prefix reached through the bypass gateway.
class M2BypassIP : public M2Device {
 public:
  static constexpr int kType = 2;
  M2BypassIP(int64_t id, const std::shared_ptr<M2Peer>& peer, const IPCidr& ip, qvl::SharedText name);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return ip.includes(a); }
  size_t collectIPs(std::set<IPCidr>& out) const override;
  std::string toString() const override { return ip.toString(); }

  IPCidr ip;
};

// A host name reached through the bypass gateway, with the addresses it has
// resolved to so far.
class M2BypassHost : public M2Device {
 public:
  static constexpr int kType = 3;
  M2BypassHost(int64_t id, const std::shared_ptr<M2Peer>& peer, const std::string& hostname,
               qvl::SharedText name);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return resolvedIPs.count(a) != 0; }
  // One host prefix per resolved address.
  size_t collectIPs(std::set<IPCidr>& out) const override;
  std::string toString() const override { return hostname; }

  std::set<IPAddress> resolvedIPs;
  std::string hostname;
};

// A local device whose address the local attributes supply under its ident.
class M2AgileDevice : public M2LocalDevice {
 public:
  static constexpr int kType = 4;
  M2AgileDevice(int64_t id, const std::shared_ptr<M2Peer>& peer, const JsonNode* json);

  int getType() const override { return kType; }
  // "ident: " and the local device's text.
  std::string toString() const override;

  std::string ident;
  std::map<PortForward::Source, uint16_t> portForwards;
};
