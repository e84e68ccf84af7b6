#include "vantor-common/overlay/M2Device.h"

#include "vantor-common/overlay/M2Peer.h"

M2Device::M2Device(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const std::string& deviceName)
    : id(deviceId), peer(owner.get()), name(deviceName) {}

M2Device::M2Device(const IPAddress&, const std::shared_ptr<M2Peer>& owner) : peer(owner.get()) {}

int64_t M2Device::peerId() const {
  return peer == nullptr ? 0 : peer->id;
}

M2LocalDevice::M2LocalDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& owner)
    : M2Device(address, owner), ip(address), ipPriv(address) {}

size_t M2LocalDevice::collectIPs(std::set<IPCidr>& out) const {
  out.insert(ip);
  return 1;
}

std::string M2LocalDevice::toString() const {
  std::string out = ip.toString();
  if (ipPriv != ip) out += "/" + ipPriv.toString();
  return out;
}

M2RemoteDevice::M2RemoteDevice(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const IPCidr& prefix,
                               const std::string& deviceName)
    : M2Device(deviceId, owner, deviceName), ip(prefix) {}

M2RemoteDevice::M2RemoteDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& owner)
    : M2Device(address, owner), ip(address) {}

size_t M2RemoteDevice::collectIPs(std::set<IPCidr>& out) const {
  out.insert(ip);
  return 1;
}
