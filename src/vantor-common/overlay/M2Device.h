// Addressable endpoints of the overlay. A device points at its peer without
// owning it; the overlay configuration keeps its peers alive.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class M2Peer;
class M2DeviceGroup;

class M2Device {
 public:
  M2Device(int64_t id, const std::shared_ptr<M2Peer>& peer, const std::string& name);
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
  std::string name;
  std::set<M2DeviceGroup*> groups;
};

class M2LocalDevice : public M2Device {
 public:
  static constexpr int kType = 0;
  // The local peer's or the manager's own address.
  M2LocalDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& peer);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return ip.includes(a); }
  size_t collectIPs(std::set<IPCidr>& out) const override;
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
  M2RemoteDevice(int64_t id, const std::shared_ptr<M2Peer>& peer, const IPCidr& ip, const std::string& name);
  // A peer's own address.
  M2RemoteDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& peer);

  int getType() const override { return kType; }
  bool matchAddr(const IPAddress& a) const override { return ip.includes(a); }
  size_t collectIPs(std::set<IPCidr>& out) const override;
  std::string toString() const override { return ip.toString(); }

  IPCidr ip;
};
