/*
 * Builds the kinds of overlay endpoint and lets them list their prefixes and print themselves. The
 * constructors take a shared peer but store just the raw pointer, so a device's peer must not be
 * followed once that peer is gone. collectIPs adds to a set that the caller may share among
 * devices, so the set can grow by less than the returned count.
 */
#include "vantor-common/overlay/M2Device.h"

#include <tuple>
#include <utility>

#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

using overlay_detail::readCidr;

namespace PortForward {

bool Source::operator<(const Source& other) const {
  // Protocol is compared before port: at one address tcp/80 sorts before udp/53.
  return std::tie(ip, proto, port) < std::tie(other.ip, other.proto, other.port);
}

std::ostream& operator<<(std::ostream& out, const Source& source) {
  return out << source.ip.toString() << ' ' << source.proto << '/' << source.port;
}

}  // namespace PortForward

M2Device::M2Device(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, qvl::SharedText deviceName)
    : id(deviceId), peer(owner.get()), name(std::move(deviceName)) {}

// The address is left to the derived class, as the base has no field for it; id stays 0 and the
// name empty.
M2Device::M2Device(const IPAddress&, const std::shared_ptr<M2Peer>& owner) : peer(owner.get()) {}

int64_t M2Device::peerId() const {
  return peer == nullptr ? 0 : peer->id;
}

M2LocalDevice::M2LocalDevice(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const JsonNode* json)
    : M2Device(deviceId, owner, qvl::SharedText()) {
  const JsonHash* h = overlay_detail::asObject(json);
  // JSON that is no object is replaced by the empty one, so the reads below still run and give
  // their defaults.
  if (h == nullptr) h = &JsonHash::EMPTY_HASH;
  name = h->getSharedText("name");
  ip = readCidr(h->getStringValue("ip"));
  ipPriv = readCidr(h->getStringValue("ip_priv"));
  macLockdown = h->getBoolValue("mac_lockdown");
  mac = MACAddress(h->getStringValue("mac"));
  portGroup = h->getIntValue("port_group");
  natBcast = h->getBoolValue("nat_bcast");
}

// Both prefixes come from the same address, so toString prints it once.
M2LocalDevice::M2LocalDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& owner)
    : M2Device(address, owner), ip(address), ipPriv(address) {}

size_t M2LocalDevice::collectIPs(std::set<IPCidr>& out) const {
  out.insert(ip);
  return 1;
}

std::string M2LocalDevice::toString() const {
  std::string out = ip.toString();
  if (ipPriv != ip) {
    out += '/';
    out += ipPriv.toString();
  }
  return out;
}

M2RemoteDevice::M2RemoteDevice(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const IPCidr& prefix,
                               qvl::SharedText deviceName)
    : M2Device(deviceId, owner, std::move(deviceName)), ip(prefix) {}

M2RemoteDevice::M2RemoteDevice(const IPAddress& address, const std::shared_ptr<M2Peer>& owner)
    : M2Device(address, owner), ip(address) {}

size_t M2RemoteDevice::collectIPs(std::set<IPCidr>& out) const {
  out.insert(ip);
  return 1;
}

M2BypassIP::M2BypassIP(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const IPCidr& prefix,
                       qvl::SharedText deviceName)
    : M2Device(deviceId, owner, std::move(deviceName)), ip(prefix) {}

size_t M2BypassIP::collectIPs(std::set<IPCidr>& out) const {
  out.insert(ip);
  return 1;
}

M2BypassHost::M2BypassHost(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const std::string& host,
                           qvl::SharedText deviceName)
    : M2Device(deviceId, owner, std::move(deviceName)), hostname(host) {}

size_t M2BypassHost::collectIPs(std::set<IPCidr>& out) const {
  // Until the name has resolved, nothing is added and the count is 0.
  for (const IPAddress& a : resolvedIPs) out.insert(IPCidr(a));
  return resolvedIPs.size();
}

M2AgileDevice::M2AgileDevice(int64_t deviceId, const std::shared_ptr<M2Peer>& owner, const JsonNode* json)
    : M2LocalDevice(deviceId, owner, json) {
  const JsonHash* h = overlay_detail::asObject(json);
  // The base constructor does not read the ident, so the same JSON is looked at again; without an
  // object the ident stays empty.
  if (h != nullptr) ident = h->getStringValue("ident");
}

std::string M2AgileDevice::toString() const {
  return ident + ": " + M2LocalDevice::toString();
}
