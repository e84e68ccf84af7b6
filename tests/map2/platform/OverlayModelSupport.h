// Overlay models built in code for the overlay IP configuration tests: the
// local peer, local and agile devices, remote peers with their devices,
// bypass addresses and host names, device groups and policies, set straight
// into the model's tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/net/Route.h"

namespace ovltest {

inline IPCidr cidr(const std::string& text) {
  return IPCidr(text);
}

// The tables in cfg share ownership of what the builders create, so the references and pointers
// handed out stay good while the entry remains in its table. Callers may change an object after
// adding it.
class Model {
 public:
  explicit Model(const std::string& lsi = "1.0.0.1", const std::string& hit = "2001:10::1")
      : cfg("QTF@61937#T1") {
    // Puts the local peer into peersById under id 1, so another peer built with that id would
    // replace it there.
    local = peer(1, lsi, hit);
    cfg.localPeer = local;
    cfg.attrs.peerId = 1;
    // Starts with no known bypass gateway; a test that wants one sets the id of a peer it has
    // added.
    cfg.attrs.bypassGateway = -1;
  }

  std::shared_ptr<M2Peer> peer(int64_t id, const std::string& lsi, const std::string& hit = "") {
    auto p = std::make_shared<M2Peer>("QTF@61937#P" + std::to_string(id), hit, lsi);
    p->id = id;
    cfg.peersById[id] = p;
    return p;
  }

  // An empty priv leaves the private prefix at its default, and port group 0 leaves the choice of
  // group to the pass.
  M2LocalDevice& device(int64_t id, const std::string& ip, const std::string& priv = "", int portGroup = 0) {
    auto d = std::make_shared<M2LocalDevice>(id, local, nullptr);
    d->ip = cidr(ip);
    d->ipPriv = priv.empty() ? IPCidr() : cidr(priv);
    d->portGroup = portGroup;
    cfg.localDeviceTrie.insert(d->ip, d);
    return *d;
  }

  M2AgileDevice& agile(int64_t id, const std::string& ident, const std::string& ip, const std::string& priv,
                       int portGroup = 0) {
    auto d = std::make_shared<M2AgileDevice>(id, local, nullptr);
    d->ident = ident;
    d->ip = cidr(ip);
    d->ipPriv = priv.empty() ? IPCidr() : cidr(priv);
    d->portGroup = portGroup;
    // Agile devices share the trie of the plain local devices, keyed by public prefix.
    cfg.localDeviceTrie.insert(d->ip, d);
    return *d;
  }

  // A device of another peer; the peer need not be known to the model.
  M2RemoteDevice* remote(int64_t peerId, int64_t id, const std::string& prefix) {
    // Looks before indexing, because operator[] would add a null peer to the table and make an
    // unknown peer look known.
    auto owner = cfg.peersById.count(peerId) ? cfg.peersById[peerId] : std::shared_ptr<M2Peer>();
    auto d = std::make_shared<M2RemoteDevice>(id, owner, cidr(prefix), "r" + std::to_string(id));
    cfg.remoteDeviceTries[peerId].insert(d->ip, d);
    return d.get();
  }

  M2BypassIP* bypassIP(int64_t id, const std::string& prefix) {
    auto d =
        std::make_shared<M2BypassIP>(id, std::shared_ptr<M2Peer>(), cidr(prefix), "b" + std::to_string(id));
    cfg.bypassIPs.insert(d->ip, d);
    return d.get();
  }

  M2BypassHost* bypassHost(int64_t id, const std::string& name) {
    auto d = std::make_shared<M2BypassHost>(id, std::shared_ptr<M2Peer>(), name, name);
    cfg.bypassHosts[name] = d;
    return d.get();
  }

  M2DeviceGroup* group(int64_t id, const std::vector<M2Device*>& members) {
    auto g = std::make_shared<M2DeviceGroup>(id);
    for (M2Device* d : members) {
      g->add(d);
      const int type = d->getType();
      // Flags add up over the members, so a group of a local device and a bypass host carries both
      // kLocal and kBypassHost.
      g->flags |= type == M2LocalDevice::kType || type == M2AgileDevice::kType ? M2DeviceGroup::kLocal
                  : type == M2RemoteDevice::kType                              ? M2DeviceGroup::kRemote
                  : type == M2BypassIP::kType                                  ? M2DeviceGroup::kBypassIP
                                                                               : M2DeviceGroup::kBypassHost;
    }
    cfg.deviceGroups[id] = g;
    return g.get();
  }

  // Each policy gets an overlay of its own, numbered from 1 in order of creation, so disabling one
  // leaves the other policies as they are. The policy takes a plain pointer; cfg.overlays keeps
  // the overlay alive.
  void policy(const M2DeviceGroup* local, const M2DeviceGroup* remote, bool block = false,
              bool enabled = true) {
    auto overlay = std::make_shared<M2Overlay>(static_cast<int64_t>(cfg.overlays.size() + 1), "o");
    overlay->enabled = enabled;
    cfg.overlays[overlay->id] = overlay;
    cfg.policies.push_back(std::make_shared<M2Policy>("p", local, remote, overlay.get(), block));
  }

  M2LocalDevice* find(const std::string& ip) {
    return cfg.localDeviceTrie.find_exact(cidr(ip))->second.get();
  }

  M2OverlayConfig cfg;
  std::shared_ptr<M2Peer> local;
};

// "target via hop src address", each part only when set.
inline std::string show(const Route& r) {
  std::string out = r.getTargetStr();
  if (r.getNextHop().isValid()) out += " via " + r.getNextHop().toString();
  if (r.getSrcIP().isValid()) out += " src " + r.getSrcIP().toString();
  return out;
}

// A group with no entry and a group with no routes both give an empty list; the order is that of
// the trie.
inline std::vector<std::string> show(const std::map<int, IPTrie<Route>>& sets, int pg) {
  std::vector<std::string> out;
  auto it = sets.find(pg);
  if (it == sets.end()) return out;
  for (const auto& entry : it->second) out.push_back(show(entry.second));
  return out;
}

}  // namespace ovltest
