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

#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/M2DataSource.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2DeviceGroup.h"
#include "vantor-common/overlay/M2Overlay.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/overlay/M2Policy.h"
#include "vantor-common/overlay/M2RelayPolicy.h"
#include "vantor-common/overlay/M2VantorAttrs.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"

class JsonHash;
class JsonNode;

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
  // Removes the device with that id from the entry of exactly that prefix,
  // or the whole entry when the id is -1.
  void removeDeviceMapping(const IPCidr& prefix, long id);

  // Members of device groups, as the group channels name them.
  void addLocalDevice(long id, std::shared_ptr<M2DeviceGroup> group, const IPCidr& prefix,
                      const std::string& ident);
  void addRemoteDevice(long id, std::shared_ptr<M2DeviceGroup> group, const IPCidr& prefix, long peerId,
                       const qvl::SharedText& name);
  void addBypassDevice(long id, std::shared_ptr<M2DeviceGroup> group, const JsonNode* json);

  // An address a bypass host name resolved to (or no longer does); true when
  // anything changed.
  bool addRemoveResolvedIP(const std::string& hostname, const IPAddress& address, bool add);
  // Carries the resolved addresses of bypass hosts over from the
  // configuration this one replaces.
  void loadBypassNameMappings(const M2OverlayConfig& previous);
  // The local peer when it bypasses itself, else the configured bypass gateway.
  std::shared_ptr<M2Peer> lookupBypassPeer() const;
  // False for an unknown address and for a peer that only blocking policies name.
  bool hitAllowed(const IPAddress& address) const;
  bool isLocalDeviceGroup(const M2DeviceGroup* group) const;

  // Peer id to that peer's overlay-policy entries, from allowing policies of
  // enabled overlays.
  void getOverlayPolicies(std::map<long, std::set<M1OverlayPolicy>>& out) const;
  void getOverlayPolicies(long peerId, std::set<M1OverlayPolicy>& out) const;
  // The peer's prefixes under allowing policies; false when the peer or the
  // local peer is missing or disabled.
  bool getIPsWithPolicy(long peerId, std::set<IPCidr>& out) const;
  // Lets devices reach the bypass DNS servers.
  void injectDNSServerPolicy();
  // Moves every bypass device to another bypass gateway peer.
  bool replaceBypassGateway(long peerId);

  // Relay rules.
  void loadRelayRule(const JsonNode* rule);
  void loadM2Relays(const JsonNode* list);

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
  // Every peer, device, group, overlay and policy this object built. Records
  // point at each other without owning: a peer can lose its places in both
  // peer maps while its devices stay, and the reset empties the group,
  // overlay and policy lists while devices, groups and L4 sets that stay
  // still point into them. Keeping all of them as long as the object means
  // nothing points at a freed record.
  std::vector<std::shared_ptr<const void>> built;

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
  template <class T>
  std::shared_ptr<T> keep(std::shared_ptr<T> record) {
    built.push_back(record);
    return record;
  }
  // The id for a group or overlay the model adds itself: below every id in
  // use. With the lowest int64 in use there is no id below it, so the first
  // free one above it is taken; a map cannot hold every negative id, so that
  // one is negative too.
  template <class Map>
  static int64_t nextSyntheticId(const Map& map) {
    if (map.empty() || map.begin()->first >= 0) return -1;
    if (map.begin()->first > INT64_MIN) return map.begin()->first - 1;
    int64_t free = INT64_MIN;
    for (const auto& entry : map) {
      if (entry.first != free) break;
      ++free;
    }
    return free;
  }
  std::shared_ptr<M2DeviceGroup> newGroup(int64_t id);
  std::shared_ptr<M2Policy> addPolicy(const std::string& name, M2DeviceGroup* local,
                                      const M2DeviceGroup* remote, const M2Overlay* overlay, bool block);
  // The bypass IP device of exactly this prefix, made for `peer` when absent.
  std::shared_ptr<M2BypassIP> bypassIPFor(const IPCidr& prefix, const std::shared_ptr<M2Peer>& peer,
                                          int64_t id, const qvl::SharedText& name);
  void add_warning(const std::string& text);
  // Enters the local devices of a peer's own HIT and LSI into the address map.
  void mapOwnAddresses(const std::shared_ptr<M2Peer>& peer);
  void loadInstanceClients(const M2DataSource* source);
};
