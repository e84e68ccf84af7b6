// The in-memory model of the overlay configuration that the manager sends as
// channels: the local device's attributes, peers, overlays, devices, device
// groups, policies and encapsulation ids. Built in one pass, then shared by
// shared pointer and asked for peers by id, UID and address. Not safe for
// concurrent change: users hold their own lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/overlay/M2DataSource.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2Overlay.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/overlay/M2RelayPolicy.h"
#include "vantor-common/overlay/M2VantorAttrs.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"

class JsonHash;
class M2BypassIP;
class M2BypassHost;
class M2DeviceGroup;
class M2Policy;
class M2L4PolicySet;

class M2OverlayConfig {
 public:
  using DeviceSet = std::set<std::shared_ptr<M2Device>>;

  // An empty object for a load; an empty UID means the device's own.
  explicit M2OverlayConfig(const std::string& uid = std::string());
  // Only the local peer (and, off the management appliance, the manager peer).
  M2OverlayConfig(const std::string& uid, const std::string& hit, const std::string& lsi);
  M2OverlayConfig(const M2OverlayConfig&) = delete;
  M2OverlayConfig& operator=(const M2OverlayConfig&) = delete;
  virtual ~M2OverlayConfig();

  // Builds the whole model; a failing step marks the object invalid and
  // leaves its reason in `warnings`. Never repeated on one object.
  void load(const JsonHash& channels);
  void load(const M2DataSource* source);
  bool isValid() const { return !invalid; }
  // Back to the local peer alone.
  void resetConfig();

  std::shared_ptr<M2Peer> lookupPeer(int64_t id) const;
  std::shared_ptr<M2Peer> lookupPeer(const std::string& uid) const;
  // The peer owning a device at exactly that prefix; the local device's
  // bypass gateway wins over other peers there.
  std::shared_ptr<M2Peer> lookupPeer(const IPCidr& prefix) const;
  std::shared_ptr<M2Peer> lookupPeer(const IPAddress& address) const;
  std::shared_ptr<M2Peer> lookupDirigon() const;
  // Makes sure the manager peer exists and sets its underlay addresses.
  bool loadDirigonPeerInfo(bool overHip);

  bool hasRelayPolicy(const IPAddress& a, const IPAddress& b) const;
  bool hasRelayClient(const IPAddress& a) const;

  int64_t getPeerID() const { return attrs.peerId; }
  bool isBypassGateway() const { return attrs.isBypassGateway; }
  bool haveLocalBypass() const { return attrs.localBypass; }

  // Enters a device into the address map; a prefix held by devices of
  // several peers is logged and kept.
  void addDeviceMapping(const IPCidr& prefix, const std::shared_ptr<M2Device>& device);

  // Load steps, in load order.
  bool loadLocalAttributes(const M2DataSource* source);
  bool loadPeerAttributes(const M2DataSource* source);
  bool loadOverlayAttributes(const M2DataSource* source);
  bool loadLocalDevices(const M2DataSource* source);
  bool loadDeviceGroups(const M2DataSource* source);
  bool loadL4Policies(const M2DataSource* source);
  bool loadOverlayPolicies(const M2DataSource* source);
  bool loadRelayPolicies(const M2DataSource* source);
  bool loadPeerEncapIds(const M2DataSource* source);
  void injectBackhaulBypassPolicy();

 private:
  // Every peer this object built. Devices point at their peer without owning
  // it, and a peer can lose its places in both peer maps (its id and UID
  // taken, or displaced by the generated manager peer) while its devices
  // stay: this keeps it alive as long as the object.
  std::vector<std::shared_ptr<M2Peer>> builtPeers;

 public:
  M2VantorAttrs attrs;
  std::shared_ptr<M2Peer> localPeer;
  std::map<int64_t, std::shared_ptr<M2Peer>> peersById;
  std::map<std::string, std::shared_ptr<M2Peer>> peersByUid;
  IPTrie<std::shared_ptr<M2LocalDevice>> localDeviceTrie;
  std::map<uint64_t, std::shared_ptr<M2LocalDevice>> localDevicesByKey;
  std::map<int64_t, IPTrie<std::shared_ptr<M2RemoteDevice>>> remoteDeviceTries;
  IPTrie<std::shared_ptr<M2BypassIP>> bypassIPs;
  std::map<std::string, std::shared_ptr<M2BypassHost>> bypassHosts;
  IPTrie<DeviceSet> deviceMap;
  std::map<int64_t, std::shared_ptr<M2DeviceGroup>> deviceGroups;
  std::map<int64_t, std::shared_ptr<M2Overlay>> overlays;
  std::vector<std::shared_ptr<M2Policy>> policies;
  std::set<M2RelayPolicy> relayPolicies;
  std::map<int64_t, std::shared_ptr<M2L4PolicySet>> l4PolicySets;
  bool invalid = false;
  std::list<std::string> warnings;

 private:
  std::shared_ptr<M2Peer> keep(std::shared_ptr<M2Peer> peer);
  void add_warning(const std::string& text);
  // Enters the local devices of a peer's own HIT and LSI into the address map.
  void mapOwnAddresses(const std::shared_ptr<M2Peer>& peer);
  void loadInstanceClients(const M2DataSource* source);
};
