// The configuration plug-in: the one object through which the HIP daemon
// sees the overlay configuration that the agent keeps, and through which
// the agent's configuration messages reach the daemon. A process-wide
// singleton; the daemon reaches it through the flat hipcfg_ functions
// (hip_cfg.h), the agent's threads ("plugin-mh", "jrpcsvr") call it directly.
//
// One recursive lock, hipcfgmap_rwlock, guards every member but the hipd
// request queue, the counters and the debug switches (lock-free), the flow
// exporter (fixed with the plug-in, locking itself) and the members with
// locks of their own.
// Operations that may be entered with the lock held or not take a bool
// `lock`; told the caller holds it, they check that it does.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/cfg-qvl/HipdRequestQueue.h"
#include "util/cfg-qvl/LinkManagerStatus.h"
#include "util/cfg-qvl/OverlayPortGroupInfo.h"
#include "util/cfg-qvl/PolicyCache.h"
#include "util/cfg-qvl/RelayProbes.h"
#include "util/cfg-qvl/SAStats.h"
#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "util/cfg-qvl/mutex_base_qvl.h"
#include "util/cfg-qvl/policy_check_result.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

struct hip_conf;
struct _hi_node;
struct _hip_assoc;
struct qvl_uauth_token;
class SerializebleUAuthToken;
struct lm_addr_info;
struct overlay_port_info;
struct pkt_buf;
struct relay_sockaddr_pair;
class JsonArray;
class JsonHash;
class JsonNode;
class M2OverlayConfig;
class M2Overlay;
class M2Peer;
class FlowExporter;
class JsonRpcClient;
namespace VLEvent {
class Event;
}  // namespace VLEvent

struct In6AddrHash {
  size_t operator()(const in6_addr& a) const noexcept {
    uint64_t w[2];
    std::memcpy(w, &a, sizeof w);
    uint64_t seed = w[0] + 0x9e3779b9;
    seed ^= w[1] + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return static_cast<size_t>(seed);
  }
};
struct In6AddrEqual {
  bool operator()(const in6_addr& a, const in6_addr& b) const noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};
struct IPAddressHash {
  size_t operator()(const IPAddress& a) const noexcept { return std::hash<std::string>()(a.toString()); }
};

// The base of the plug-in: class-wide access to the daemon's settings and
// the conversions between keys, host identities, HITs and LSIs.
class hipCfg {
 public:
  virtual ~hipCfg() = default;
  // The daemon's settings record; null until loadCfg stores it.
  static hip_conf* _hcfg;

  // Fills `node` (algorithm, key reference, HIT, LSI, "<host>-<size>" name)
  // from a public key; 0 or -1.
  static int mkHIfromPkey(EVP_PKEY* key, _hi_node* node);
  static int hi_to_hit(const _hi_node* node, in6_addr* hit);
  // The first octet of the daemon's LSI prefix, then the HIT's last three
  // bytes; always 0.
  static int hit2lsi(in_addr* lsi, const in6_addr* hit);
  // `buffer` holds at least 46 bytes; 0, or 1 when the HIT cannot be shown.
  static int hit2hitstr(char* buffer, const in6_addr* hit);
  // Hex pairs of `text` (an optional "0x" first) into at most `n` bytes:
  // the count written, -1 for no input, n beyond the text or an odd last
  // digit.
  static int hex_to_bin(const char* text, char* buffer, int n);
  static int addr_to_str(const sockaddr* address, char* buffer, int size);
};

class HipConfigPlugin : public hipCfg {
 public:
  using Lock = mutex_base_qvl<qvl::RecursiveMutex>;

  // Created on the first call, from any thread; lives until the process ends.
  static HipConfigPlugin* getInstance();

  ~HipConfigPlugin() override;
  HipConfigPlugin(const HipConfigPlugin&) = delete;
  HipConfigPlugin& operator=(const HipConfigPlugin&) = delete;

  virtual bool verifyPublicKey(const IPAddress& hit, EVP_PKEY* key);
  // Waits for provisioning, then takes the host identity (the device key,
  // or "ha.key" in an HA pair) and builds the model of the local peer: 0
  // when loaded, -1 otherwise.
  virtual int loadCfg(hip_conf* conf);
  // Sets my_hit, my_lsi and my_host_id from the private key at `keyPath`
  // (the keystore's device key when empty); 0 or -1. Caller holds the lock.
  int loadIdentityFromPrivateKey(const std::string& keyPath, const std::string& passPhrase)
      REQUIRES(hipcfgmap_rwlock);
  // Stops "plugin-mh" and the local JSON-RPC server; always 0.
  virtual int closeCfg();
  virtual int setUnderlayIpAddress(const std::string& address);

  // The plug-in lock for an operation that takes `lock`, held for the
  // scope: taken when true; when false the caller must hold it, and not
  // holding it is reported as a broken invariant. Either way the scope runs
  // with the lock held, which is what the analysis is told.
  class SCOPED_CAPABILITY LockIf {
   public:
    // Each takes or releases the lock only as `lock` said: a condition the
    // analysis cannot follow into their bodies.
    LockIf(Lock& mutex, bool lock) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS;
    ~LockIf() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
    LockIf(const LockIf&) = delete;
    LockIf& operator=(const LockIf&) = delete;

   private:
    Lock& mutex_;
    bool taken_;
  };

  // One JSON-RPC notification to the agent's "velomar.sock"; false when no
  // server could be reached or the send failed after one reconnection.
  static bool sendVnm2Notification(const std::string& method, const std::string& params);
  // A new connection to the agent's "velomar.sock" for one request; null,
  // logged, when the socket is missing or refuses.
  static std::unique_ptr<JsonRpcClient> connectToAgent();

  // The plug-in's events: `record` as a "velomar_event" notification to the
  // agent; true when it was sent. Raisers use HipEventBuilder.
  bool logEvent(const VLEvent::Event& record);

  // What the configuration messages ask of the plug-in, one operation per
  // message (ConfigMsgHandler). Virtual so that a handler can be pointed at
  // a plug-in that records them.
  virtual void updateM2Config(const JsonNode* config);
  virtual void handleDeltaConfig(const JsonNode* config, bool full);
  virtual void selectUnderlay(const JsonArray& selected);
  virtual void resetConfig();
  virtual void deactivateHAConfig(const std::string& primary);
  virtual void setHAMode(bool active);
  virtual void updateCurrentUAuthToken(const JsonHash& data);
  // A peer's user token from an UPDATE: stored when it verifies and names
  // the sender's HIT. True when the protocol thread is to keep the bytes
  // (also for a bad token from a peer that needs none).
  bool validateReceivedUauthToken(_hip_assoc* assoc, const qvl_uauth_token& received);
  bool verifyPeerUAuthToken(const uint8_t* data, int length, SerializebleUAuthToken& token);
  // True when the setting changed.
  virtual bool setRelayEnabled(bool enabled);
  // True when the HIP port options changed and the daemon must restart.
  // Only a port from 1 to 65535 is written.
  virtual bool setHIPPortConfig(const std::string& port);
  std::string readHIPPortConfig();
  // `prefix` is the first octet of the LSI network, in decimal; a written
  // change restarts the daemon.
  virtual bool setLSIPrefix(const std::string& prefix);
  bool setOverlayMTU(const std::string& mtu);
  virtual void portGroupMapping(const JsonHash& message);
  virtual void yrdVersion(const std::string& version);
  virtual bool replaceBypassGateway(int64_t peerId);
  // True when the transforms changed (and all tunnels were asked to close).
  virtual bool setTransform(const std::string& transform);
  // The ESP and HIP transform lists of a name; unknown names give the default.
  static void createTransformValues(const std::string& name, std::vector<unsigned short>& esp,
                                    std::vector<unsigned short>& hip);
  // False, keeping the pairs in force, when a pair names an unknown or
  // layer-3-only port group; an empty set (pass-through off) is always taken.
  virtual bool setDhcpPassthrough(const std::set<std::pair<int, int>>& pairs);
  virtual bool setDscpPassthrough(bool enabled);
  bool isVantorEnabled();
  void setVantorEnabled(bool enabled);
  // Rewrites the given keys of "hip.conf", keeping its other lines,
  // comments and order; true when written.
  bool updateHipConfFile(const std::map<std::string, std::string>& pairs);
  bool updateHipConfFile(const std::string& key, const std::string& value);
  // Writes "hip.state"; and "peers" with the peers' global-state keys.
  void externalizeHipConfig() REQUIRES(hipcfgmap_rwlock);
  void externalizePeers() REQUIRES(hipcfgmap_rwlock);
  virtual void clearPolicyCache(const std::string& caller);
  // Clears the cache and writes the members "original_size" and
  // "cleared_size" (no braces), for "clear_policy_cache".
  void clearPolicyCache(std::ostream& out);
  // Forgets every flow from or to the peer `hit`.
  void clearPolicyCache(const IPAddress& hit);
  // The state file `fileName` (a plain name in the state folder) when
  // `toFile`, else the JSON form into `out`.
  virtual void dumpPolicyCache(std::ostream& out, bool toFile, const std::string& fileName);
  virtual void addRemoveResolvedIP(const std::string& name, const std::vector<IPAddress>& addresses,
                                   bool add);
  // Takes the request when the queue has room; otherwise `request` keeps it.
  virtual bool enqueueHipdRequest(std::unique_ptr<JsonHash>& request);
  virtual void rekeyTunnels();
  // Requests the full queue refused, since the start.
  uint64_t refusedHipdRequests() const { return hipd_requests_refused.load(std::memory_order_relaxed); }

  // Applying the overlay model (full configurations and deltas).
  void handleOverlayNetworkUpdate(long id, const JsonHash* attributes);
  void handleEnabled(long id, bool enabled);
  // Caller holds the plug-in lock.
  void removeHipConfig(const std::shared_ptr<M2Peer>& peer) REQUIRES(hipcfgmap_rwlock);
  void updateHipConfig(const std::shared_ptr<M2Peer>& peer) REQUIRES(hipcfgmap_rwlock);
  void checkConfig() {}
  HipdRequestQueue* getHipdRequestQueue() { return hipd_queue.get(); }
  virtual void handleUnderlayIPsUpdate(long id, const JsonArray& addresses);
  virtual void handleIpNatUpdate(long id, const std::string& address);

  // The model for other operations; see LockIf for `lock`.
  void getVantorConfig(const std::function<void(const std::shared_ptr<M2OverlayConfig>&)>& fn);
  void getVantorConfig(
      long peerId, bool lock,
      const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn);
  void getVantorConfig(
      const std::string& uid, bool lock,
      const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn);
  void getOwnVantorConfig(
      bool lock,
      const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn);
  void applyPolicy(const std::function<void(const std::shared_ptr<M2OverlayConfig>&)>& fn, bool lock);
  void applyForEachPeerSafely(
      const std::function<void(const std::shared_ptr<M2OverlayConfig>&, const std::shared_ptr<M2Peer>&)>& fn,
      bool lock);
  void applyForEachOvlNetwork(const std::function<void(const std::shared_ptr<M2Overlay>&)>& fn, bool lock);
  virtual void checkApplyPerTunnelDNS(bool force);
  virtual void changeMasterInterface(const std::string& interface);
  virtual void figureLandingPageURI();
  // The periodic save pass; runs on "plugin-mh".
  virtual void checkSaveConfig();
  // Reverts the DNS settings of the overlay's cleartext interface.
  virtual void resetCleartextDns();
  // Ends the process for the service manager to start it with new settings.
  virtual void restartDaemon();
  // Asks the own process to shut down in order (SIGTERM).
  virtual int terminateProcess();

  // The learned MAC tables. Learning enters a frame's source address seen
  // on port group `pg_id` or behind the peer `hit` at `now`, sweeps when the
  // tables grow past 17/16 of max_macs, and has the policy cache decide
  // again the routed flows towards a new address.
  void learnLocalMac(int pg_id, const MACAddress& mac, const IPAddress& src_ip, int64_t now);
  void learnRemoteMac(const in6_addr& hit, const MACAddress& mac, const IPAddress& src_ip, int64_t now);
  // Removes the addresses older than mac_max_age and, over max_macs, the
  // oldest of each table in proportion to its size.
  void expireMacAddresses(int64_t now);
  // A cached flow's activity keeps its source address young; an address
  // not in the tables is not added. `pg_id` -1 means the flow came from the
  // peer `hit`. Runs inside the policy cache's lock.
  void updateMacAddressAge(int pg_id, const in6_addr& hit, const MACAddress& mac_src, int64_t last_seen);
  // The same as the policy cache's listener: a cached flow's key and entry.
  void updateMacAddressAge(const std::pair<const PolicyKey, PolicyEntry>& element);
  // Both tables as one JSON array with ages in whole seconds.
  void macAddressesToJson(std::ostream& out);
  bool isLocalMacKnown(int pg_id, const MACAddress& mac);
  bool isRemoteMacKnown(const in6_addr& hit, const MACAddress& mac);

  // The packet policy decision: one call per frame from a port group or a
  // peer, on any data-plane worker. `now` is monotonic microseconds.
  policy_check_result packetPolicyCheck(const pkt_buf* frame, int64_t now);
  // A unicast frame between two known devices: true when a policy allows
  // it. Fills `result` and, but for a missing user authentication, caches
  // the decision. Takes the plug-in lock itself.
  bool checkPolicy(const PolicyKey& key, bool fromPeer, const IPAddress& srcHit, int64_t srcDevice,
                   const IPAddress& dstHit, int64_t dstDevice, int64_t now, uint32_t length,
                   policy_check_result& result);
  // The device owning `address` (kinds: 1 local peer, 2 other peers, 3
  // either): its peer's active HIT and the device id. False leaves both.
  bool deviceToVantor(const IPAddress& address, IPAddress& hit, int64_t& deviceId, int kinds, bool lockHeld);
  // The port group the key's frame entered on, or null. Caller holds the lock.
  const OverlayPortGroupInfo* getIngressPortGroup(const PolicyKey& key) REQUIRES(hipcfgmap_rwlock);
  // DHCP between allowed port-group pairs and ICMP errors of a known flow:
  // true with `result` filled, else false with `result` untouched.
  bool is_dhcp_passthrough(const pkt_buf* frame, policy_check_result& result);
  bool is_icmp_related(const pkt_buf* frame, policy_check_result& result);
  void logPolicyCheckResult(const PolicyKey& key, const policy_check_result& result, const char* reason);
  std::shared_ptr<std::vector<in6_addr>> getVLANtoHITMap();
  std::shared_ptr<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>> getHITtoVLANMap();
  // DHCP requests not forwarded because dhcp_pending was full, since the start.
  uint64_t refusedDhcpRequests() const { return dhcp_pending_refused.load(std::memory_order_relaxed); }

  // The daemon's callback table, kept as given and never called.
  static void* hipd_callbacks;

  Lock hipcfgmap_rwlock;
  _hi_node* my_host_id GUARDED_BY(hipcfgmap_rwlock) = nullptr;
  std::string my_uid GUARDED_BY(hipcfgmap_rwlock);
  IPAddress my_hit GUARDED_BY(hipcfgmap_rwlock);
  IPAddress my_lsi GUARDED_BY(hipcfgmap_rwlock);
  std::shared_ptr<M2OverlayConfig> overlay_config GUARDED_BY(hipcfgmap_rwlock);
  std::shared_ptr<std::vector<in6_addr>> vlan_to_hit GUARDED_BY(hipcfgmap_rwlock);
  std::shared_ptr<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>> hit_to_vlan
      GUARDED_BY(hipcfgmap_rwlock);
  std::unordered_map<IPAddress, std::shared_ptr<EVP_PKEY>, IPAddressHash> peer_keys
      GUARDED_BY(hipcfgmap_rwlock);
  // Made with the plug-in, before the cache whose first listener it is.
  // Set with the plug-in (a test's fixture replaces it before any use) and
  // locking itself: read without the plug-in lock.
  FlowExporter* flow_exporter = makeFlowExporter();
  PolicyCache policy_cache;
  std::set<IPAddress> relay_changed_peers GUARDED_BY(hipcfgmap_rwlock);
  // Switched on by loadCfg, read on every frame without the lock.
  std::atomic<bool> policy_debug{false};
  std::atomic<bool> policy_debug_no_cache{false};
  bool config_changed GUARDED_BY(hipcfgmap_rwlock) = false;
  bool policy_cache_changed GUARDED_BY(hipcfgmap_rwlock) = false;
  int ha_role GUARDED_BY(hipcfgmap_rwlock) = -1;  // -1 none, 0 primary, 1 secondary
  bool ha_active GUARDED_BY(hipcfgmap_rwlock) = false;
  std::string failover_hit GUARDED_BY(hipcfgmap_rwlock);
  int64_t last_save_check GUARDED_BY(hipcfgmap_rwlock) = 0;  // monotonic microseconds
  int64_t last_sweep GUARDED_BY(hipcfgmap_rwlock) = 0;
  int64_t last_underlay_request GUARDED_BY(hipcfgmap_rwlock) = 0;
  // The requests for the protocol thread, owned by the plug-in: the
  // process's plug-in never ends, so its queue is there for as long as that
  // thread may read it; a test's plug-in takes its queue with it.
  std::unique_ptr<HipdRequestQueue> hipd_queue = std::make_unique<HipdRequestQueue>();
  std::atomic<uint64_t> hipd_requests_refused{0};
  // HITs of removed or re-keyed peers whose "close" the full queue refused:
  // queued again by the next save pass, so no removed peer keeps a tunnel.
  std::vector<std::string> pending_close GUARDED_BY(hipcfgmap_rwlock);
  IPTrie<std::set<int>> local_device_map GUARDED_BY(hipcfgmap_rwlock);
  std::set<std::pair<int, int>> dhcp_allowed_pg_pairs GUARDED_BY(hipcfgmap_rwlock);
  std::map<std::pair<MACAddress, uint32_t>, std::pair<int, int64_t>> dhcp_pending
      GUARDED_BY(hipcfgmap_rwlock);
  // A host sending fresh transaction ids must not grow dhcp_pending without
  // bound until the next save pass: past this many, new requests are refused.
  size_t max_dhcp_pending GUARDED_BY(hipcfgmap_rwlock) = 1024;
  std::atomic<uint64_t> dhcp_pending_refused{0};
  // The learned MAC tables have a lock of their own: the policy cache's
  // listener ages them under the cache lock, which ranks below the plug-in
  // lock. Order: plug-in lock, cache lock, mac_tables_lock; nothing calls
  // the cache while holding it. Times are monotonic microseconds.
  qvl::Mutex mac_tables_lock;
  std::map<std::pair<in6_addr, MACAddress>, int64_t> remote_macs GUARDED_BY(mac_tables_lock);
  std::map<std::pair<int, MACAddress>, int64_t> local_macs GUARDED_BY(mac_tables_lock);
  size_t max_macs GUARDED_BY(mac_tables_lock) = 4096;
  int64_t mac_max_age GUARDED_BY(mac_tables_lock) = 14'400'000'000;  // microseconds: 4 hours
  // The merged statistics view; empty when the store could not be read.
  std::optional<tmstat::SubscriptionSegment> public_segment GUARDED_BY(hipcfgmap_rwlock);

  // Port groups, the device-to-port-group map and the underlay selection.
  // The overlay port groups, asked of the agent ("get_port_groups") until
  // it has answered once: *out (free()) and *count, or null and 0. Returns
  // HIPCFG_PLATFORM_UNUSABLE when the agent says platform.json was refused.
  int getOverlayPortInfo(overlay_port_info** out, unsigned* count);
  // The "get_port_groups" reply's usable port groups into `out`; false
  // (logged) when the agent is not ready or the reply is no such answer,
  // with `unusable` set when it is not ready because of platform.json.
  static bool portGroupsFromReply(const JsonHash* reply, std::map<int, OverlayPortGroupInfo>& out,
                                  bool& unusable);
  // The port groups of `ip`, into the empty `out`; caller holds the lock.
  // Options: 0x02 or 0x40 admit ordinary port groups, 0x80 the bypass one.
  void lookupPortGroupIDs(const IPAddress& ip, std::vector<PortGroupID>& out, int match_opts)
      REQUIRES(hipcfgmap_rwlock);
  // A new selection for the daemon: 1 with *out (free()) and *count; else
  // 0, and with `requestWhenNothingNew` the agent is asked again, at most
  // every 6 s.
  int selectUnderlay(lm_addr_info** out, int* count, int requestWhenNothingNew);
  bool underlayIPChangeDetected(const std::set<std::string>& addresses);
  void setUnderlayIPs(int64_t peerId, const std::set<std::string>& addresses);
  std::string getLocalUnderlayIP();
  LinkManagerStatus lm_status;
  std::map<int, OverlayPortGroupInfo> overlay_port_groups GUARDED_BY(hipcfgmap_rwlock);

  // Peer and relay queries of the protocol thread, relay probes and HA.
  // Each takes the plug-in lock unless said otherwise; without an overlay
  // model every query answers as for an unknown peer.
  bool hitPeerAllowed(const IPAddress& hit1, const IPAddress& hit2);
  // 0 with the node's name, length, HIT, LSI, R1 counter and algorithm
  // set; -1 for an unknown peer.
  int getPeerNode(_hi_node* node, const IPAddress& hit);
  // The configured key of a peer, read once and kept until the peer leaves.
  std::shared_ptr<EVP_PKEY> peerHitToPubKey(const IPAddress& hit);
  // Arrays are single blocks for free(); 0, or -1 for a null out pointer.
  int getAutoConnectPeers(in6_addr** hits, int* count);
  int getMyRelays(in6_addr** hits, int* count);
  int hitsToArray(const std::list<IPAddress>& hits, in6_addr** out, int* count) const;
  bool isRelay();
  bool relay_allowed(const IPAddress& source, const IPAddress& destination);
  bool relay_allowed(const IPAddress& client);
  // At most `n` pairs, best first; -1 for an unknown peer.
  int getBestPeerRelayAddrs(const IPAddress& hit, relay_sockaddr_pair* out, int n);
  // The relays the peer may use with each relay's locators; -1 for an
  // unknown peer.
  int getPeerRelayAddrs(const IPAddress& hit, relay_sockaddr_pair* out, int n);
  // A peer's locators: its HIT first when its UDP relay paths fail and it
  // has a WebSocket transport, then its underlay addresses, host names
  // resolved. vantor2Llip resolves outside the plug-in lock when it took
  // the lock itself; peer2Llip is called with the lock held.
  int vantor2Llip(const IPAddress& hit, sockaddr_in6* out, int n, bool lock);
  int peer2Llip(const std::shared_ptr<M2Peer>& peer, sockaddr_in6* out, int n) REQUIRES(hipcfgmap_rwlock);
  int checkPeerRelayChanges(const IPAddress& hit, bool consume);
  HitToPeerIdMap getHITtoPeerIdMap();
  // Appends the addresses the agent's DNS service knows for `name`; takes
  // no lock. Virtual for tests.
  virtual void resolveHostname(const std::string& name, std::list<IPAddress>& out);

  // How the websocket transport reaches a peer: its relay's host and port
  // (443 by default), the relay's resolved addresses then the peer's
  // underlay addresses, and the HIP-carrying links. Empty for an unknown
  // peer or one without a relay URI. The name is resolved outside the lock.
  virtual WebSocketPeerInfo getPeerWebSocketAddress(const in6_addr& hit);

  // Drops every probe path and rewrites "relays" as "[]".
  virtual void probeHistoryReset();
  int probeSent(const IPAddress& hit, const SockAddr& local, const SockAddr& relay, int64_t now);
  int probeReceived(const IPAddress& hit, const SockAddr& local, const SockAddr& relay, int64_t now);
  int notifyProbeReceived(const IPAddress& hit, const SockAddr& src, const SockAddr& dst, const char* state,
                          int fd);
  // Seconds, at least 6; written to "hip.conf" and taken at once.
  bool setRelayProbeInterval(unsigned interval);
  // The interval the probes use now, in seconds.
  int relayProbeInterval() const;

  bool getHAState(int* haOn, int* active);
  bool isHAStandby();
  // A pending fail-over HIT, handed out once (all zero for "all").
  bool getFailoverHIT(in6_addr& out);
  // Caller holds the lock (or the members it reads are fixed by then).
  bool localIsHASecondaryOf(const std::shared_ptr<M2Peer>& peer) const REQUIRES(hipcfgmap_rwlock);
  // Empties the kernel's neighbour cache ("ip -s -s neighbor flush all");
  // virtual so that tests and the fuzzer leave the host's alone.
  virtual void flushNeighbourCache();

  RelayProbes relay_probes;

  // What the local JSON-RPC methods and the agent ask; each takes the
  // plug-in lock where it reads the model.
  // The JSON objects of the peers matching `text`, separated by ","; their number.
  int searchPeers(const std::string& text, std::ostream& out);
  // Whether an outbound association ("encrypt_sadb") leads to a peer the
  // overlay lets this device reach.
  bool hasTunnels(bool ignore_uauth);
  // The agent's answer whether its manager connection is up; false for
  // every failure.
  bool checkDirigonConnection();
  // Asks the agent to reconnect to the manager; always 1.
  int reconnectDirigon();

 protected:
  // For getInstance and for plug-ins made by tests.
  HipConfigPlugin();
  static FlowExporter* makeFlowExporter();

  // Drops the cached flows towards `dst` that were decided `action` (with
  // its port group or peer HIT), so that they are decided again.
  virtual void forgetRoutedFlowsTo(const IPAddress& dst, policy_check_result_action action, int pg_id,
                                   const in6_addr& hit);

 protected:
  // True when a new model changes relays: marks the peers whose allowed
  // relays changed. Caller holds the plug-in lock. The event step below
  // changes nothing until its unit comes.
  virtual bool updateRelayConfig(const std::shared_ptr<M2OverlayConfig>& previous,
                                 const std::shared_ptr<M2OverlayConfig>& next) REQUIRES(hipcfgmap_rwlock);
  virtual void updateLocalUAuth(const M2Peer& local);
  virtual void dropPeerToken(const std::string& uid);
  virtual bool isUAuthOkayForPeer(const std::string& uid);
  // Caller holds the plug-in lock.
  virtual void uauthHouseKeeping() REQUIRES(hipcfgmap_rwlock);
  virtual void peerEnabledEvent(const M2Peer& peer, bool enabled);

  // Applies the local attributes channel to the HIP settings; true when a
  // changed "sa_stats" needs a restart.
  bool applyLocalAttributes(const JsonHash& attributes);
  // Queues "close" for the HITs, or keeps them for the next save pass when
  // the queue is full. Caller holds the plug-in lock.
  void queueClose(std::vector<std::string> hits) REQUIRES(hipcfgmap_rwlock);
  void retryPendingClose() REQUIRES(hipcfgmap_rwlock);

 private:
  // The sweep.
  void expireMacAddressesLocked(int64_t now) REQUIRES(mac_tables_lock);
  void sweepMacsIfFullLocked(int64_t now) REQUIRES(mac_tables_lock);
  // The policy cache's flow listeners, in their order: the flow exporter,
  // then the learned MAC tables.
  std::vector<PolicyCache::FlowListener> policyFlowListeners();
};
