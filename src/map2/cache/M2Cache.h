// The agent's configuration cache: every channel the manager sent (kept in
// the channel store and its file "m2_cache"), whether that is enough to run
// the device, the markers of the manager instance they came from, the value
// questions of the features, and the classification of each update.
//
// One recursive mutex guards everything; it is recursive because public
// operations call each other. Lock order: this mutex, then the subscription
// tracker's, then the manager connection's send mutex. Operations ending in
// WithLock and checkComplete expect the caller to hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2MetadataStore.h"
#include "map2/cache/UpdateType.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class JsonArray;
class JsonHash;
class JsonNode;
class JsonRpcMessage;
class M2OverlayConfig;
class RawJson;

namespace M2 {

class M2SubscriptionTracker;

enum M2CacheState : int32_t {
  Initial = 0,   // nothing known yet, or reset or cleared
  Updating = 1,  // subscriptions pending after the cache had been complete
  Complete = 2,  // enough to configure the device
};

// "initial", "updating", "complete".
const char* cacheStateWord(M2CacheState state);

class M2Cache {
 public:
  // The tracker is the client's; the cache does not own it.
  explicit M2Cache(M2SubscriptionTracker* tracker);
  ~M2Cache();
  M2Cache(const M2Cache&) = delete;
  M2Cache& operator=(const M2Cache&) = delete;

  // Life cycle.
  // Builds the fixed lists, empties the store and consumes the state file
  // "reload_m2_cache" (then the next subscriptions carry no markers).
  void initialize();
  // Rebuilds the fixed lists for the current uid and capabilities.
  void reloadConfig();
  // Back to the saved file: complete when what it holds passes
  // checkComplete; a failed load leaves an empty store and the state.
  void load();
  void reload();
  // Writes the store, at once or with the next configuration update.
  void save(bool now);
  void clear();
  // A new manager session: every channel goes stale; the markers are
  // forgotten when they belong to another instance (always on an HA
  // secondary).
  void reset(const std::string& instanceId);

  // State and completeness.
  void setState(M2CacheState state);
  M2CacheState getState() const;
  bool isComplete();
  bool checkComplete() REQUIRES(mutex_);
  // "<state>, subscribed=N, err_count=N[, channels=a[n],b[m]][, <why incomplete>]".
  std::string logCacheState() const;
  bool isManaged() const;
  void setManaged(bool managed);
  int64_t getLocalPeerID() const;
  void setLocalPeerID(int64_t id);
  bool isForceReload() const;
  void setForceReload(bool force);
  bool needRecalcSubscriptions() const { return recalcSubscriptions_; }
  void setRecalcSubscriptions(bool recalc) { recalcSubscriptions_ = recalc; }
  bool isDirty() const;

  // Markers and staleness.
  std::string getInstanceId() const;
  void setInstanceId(const std::string& id);
  // The stored marker, or "" when the markers belong to another instance.
  std::string getMarker(const std::string& channel, const std::string& instanceId) const;
  bool isStale(const std::string& channel) const;
  void setStale();

  // Values. Nodes returned are copies that the caller owns.
  JsonHash* get(const std::string& channel) const;
  JsonNode* get(const std::string& channel, const std::string& key, const std::string& subKey) const;
  JsonHash* getObjectValue(const std::string& channel, const std::string& key) const;
  JsonArray* getArrayValue(const std::string& channel, const std::string& key) const;
  std::string getStringValue(const std::string& channel, const std::string& key) const;
  // 0 for an unknown channel, -1 for a missing or non-number key.
  int getIntValue(const std::string& channel, const std::string& key) const;
  std::optional<long> getLongValue(const std::string& channel, const std::string& key) const;
  bool getBoolValue(const std::string& channel, const std::string& key) const;
  std::string getValue(const std::string& channel, const std::string& key) const;
  bool keyExists(const std::string& channel, const std::string& key) const;
  void collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                     std::set<std::string>& out) const;

  // The outside virtual switch announced itself ("vswitchd_starting").
  void handleVswitchdStarting(JsonRpcMessage* message);
  // Sends it the policy view as a "configure" request on the run folder's
  // "velomar.sock". The view is built under the lock and sent after it is
  // released, so a switch that does not read stalls no user of the cache:
  // call it without holding the lock.
  void notify_vswitchd();

  // Classification.
  // Declares the classification table and the other fixed lists, each
  // replaced whole; own channel names follow the uid, the base channels the
  // capabilities, at the time of the call.
  void configure();
  // The own "notify" and "publish" channels, which are never stored.
  bool isTransient(const std::string& channel) const;
  // The UpdateType mask of one update of `channel`; stores and sends nothing.
  int classifyUpdate(const std::string& channel, const JsonHash& data);
  void eliminateIncompatibleKeys(const std::string& channel, const JsonHash& data);

  // The fixed lists, as configure left them (copies).
  std::vector<UpdateMapping> getUpdateMappings() const;
  std::vector<std::string> getPolicyExclusions() const;
  std::vector<std::string> getOverlayExclusions() const;
  std::set<std::string> getDynamicChannelTypes() const;
  std::set<std::string> getBaseChannels() const;
  std::set<std::string> getHALocalKeys() const;
  std::set<std::string> getTransientChannels() const { return transientChannels_; }

  // Dynamic channels: the channels the stored configuration refers to,
  // which the client subscribes and the purge keeps.
  //
  // Every channel the device needs now, added to `subs`; nothing until the
  // own attributes carry a peer id.
  void calculateDynamicChannels(std::set<std::string>& subs);
  // The channel was subscribed for the configuration's sake, so it may be
  // dropped again. Takes the lock: a reload replaces the lists it reads.
  bool isDynamicChannel(const std::string& channel, bool managed) const;
  // Deletes the stored dynamic channels that are not in `keep`.
  void purgeDynamicChannels(const std::set<std::string>& keep);
  // Steps of the calculation; the caller holds the lock.
  void calculateMonitorChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  void calculateRelayChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  void calculateWifiChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  // The HA partner's channels, by the role setHAVars last derived.
  void calculateHAChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  void calculatePortMirrorChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  // Device groups, their remote members, overlays and L4 rule sets of the
  // policies; `needBypassPeers` tells whether a remote member is no peer.
  void calculatePeerPolicyChannels(std::set<std::string>& subs, bool& needBypassPeers) const REQUIRES(mutex_);
  // Adds the peers of `remoteGroup` once per calculation; true when one of
  // its members has no peer id.
  bool collectPeerSubscriptions(std::set<std::string>& subs, const std::set<std::string>& localGroups,
                                std::set<std::string>& visited, const std::string& localGroup,
                                const std::string& remoteGroup) const REQUIRES(mutex_);
  void calculateRelayPolicyChannels(std::set<std::string>& subs) const REQUIRES(mutex_);
  void calculateBypassPeerChannels(std::set<std::string>& subs) const REQUIRES(mutex_);

  // Copies of the stored channels whose names start with `prefix` and end
  // with `suffix` (an empty one is not tested); entries already in `out`
  // stay.
  void getChannels(const std::string& prefix, const std::string& suffix,
                   std::map<std::string, std::unique_ptr<JsonNode>>& out) const;
  // The store as JSON text, less the exclusions.
  RawJson getConfig(const std::vector<std::string>* exclusions) const;
  // Renews the DNS cache subscriptions ("dp") for the bypass host names of
  // the overlay model; what the DNS cache reports reaches the daemon as
  // "resolved_ip", sent from the "m2mh" thread.
  void reSubscribeDNSCacheForDataplane();
  // The overlay model in force; empty before the first build.
  std::shared_ptr<M2OverlayConfig> getM2OverlayConfig() const;

  // Updates and configuration messages.
  //
  // Stores one channel update (through the HA rules on a secondary); true
  // when the stored data changed. A transient channel is never stored.
  bool update(const std::string& channel, const JsonHash& data, const std::string& marker, bool partial);
  // The channel's next update counts as a change (not for a transient one).
  void setForceUpdate(const std::string& channel);
  void clearChannel(const std::string& channel);
  // Features refresh their own data in the cache before a configuration is
  // built; hooks run in registration order under the cache lock.
  using PreUpdateHook = std::function<void(int)>;
  void registerPreUpdateHook(PreUpdateHook hook);
  void runPreUpdateHooks(int types);
  // Runs do_update at once when `now` and the cache is complete; otherwise
  // ORs `types` into the delayed update and restarts its delay (a save asked
  // for `now` is written at once all the same).
  void scheduleConfigUpdate(int types, bool now);
  // The periodic step: runs a due delayed update on a complete cache, and
  // forces a reconnect when the cache stays incomplete on a live session.
  void doDelayed();
  // The own "logging" and the system "syslog" travel together: a delta
  // carrying one gets the stored other (null when none is stored).
  void addDependentChannelData(const std::string& channel, JsonHash& delta);
  // Stores "local::attributes" and saves the cache 2 s after the last change.
  bool updateLocalAttributes(const JsonHash& attributes);
  // The delayed update waiting: its types (0: none).
  int pendingUpdateTypes() const;

  // Views of the stored configuration: one member per channel, a copy of its
  // data less what the view's exclusions take away, in a new object the
  // caller owns. On an HA secondary they also leave out the partner's
  // channels, whose data the HA rules already copied onto the own ones.
  //
  // What the features get; null while the cache is incomplete unless forced.
  JsonHash* getOverlayConfigWithLock(bool force) REQUIRES(mutex_);
  // What the daemon's plug-in and the virtual switch get; while the cache is
  // incomplete it is the view of the saved file (null without one), so they
  // never run on a half-updated configuration.
  JsonHash* getPolicyConfigWithLock() REQUIRES(mutex_);
  void sendPolicyConfigWithLock(const std::string& type) REQUIRES(mutex_);
  JsonHash* getPolicyConfig();
  // The complete cache's policy view to the daemon's plug-in as a "config"
  // line of `type`, its text written from the store into the line, so a
  // large configuration is not copied as a tree first; nothing when the
  // cache is incomplete.
  void sendPolicyConfig(const std::string& type);
  // The start-up configurations ("initial"): the overlay view, forced, to the
  // features (and the Wi-Fi view when the cache is complete), the policy
  // view to the plug-in of a managed device.
  void initializeOverlayConfig();
  void initializePolicyConfig();
  // Builds a new overlay model from the store and installs it, valid or
  // not; a managed device with a session reports the model's load problems
  // as "m2_warning" alerts. Holders of the previous model keep it unchanged.
  void updateM2OverlayConfig();
  void updateM2OverlayConfigWithLock() REQUIRES(mutex_);
  // The device's own HIT (AF_INET6) or LSI (any other family), the HA pair's
  // shared one when there is one; "" when unknown.
  std::string getLocalLSI(uint16_t family);
  // For each channel with that prefix and suffix, out[name] becomes copies of
  // those of `keys` it has (an entry also for a channel with none of them).
  void collect(const std::string& prefix, const std::string& suffix, const std::set<std::string>& keys,
               std::map<std::string, std::unique_ptr<JsonHash>>& out) const;

  // HA pair. The secondary runs on the primary's configuration.
  //
  // Stores one update by the HA rules (the device is the secondary; the
  // caller holds the lock); true when the stored data changed.
  bool updateTransformHA(const std::string& channel, const JsonHash& data, const std::string& marker,
                         bool partial);
  // Rewrites a delta {channel: data} for the features in place; false when
  // it is not to be delivered.
  bool transformHADeltaUpdate(JsonHash& delta, const std::string& channel) const;
  // Sets every number equal to `from` at any depth to `to`; true when any was.
  bool replaceInt(JsonNode* node, int64_t from, int64_t to) const;
  std::string getPrimaryHAUID() const;
  std::string getPrimaryHAPeerId() const;
  std::string getSecondaryHAPeerId() const;
  // A peer's "hit" (AF_INET6) or "lsi" (any other family), the pair's shared
  // one when the peer carries it; "" when none.
  std::string getHASafeHIT(const std::string& channel, uint16_t family) const;
  // Gives every peer HIT an encapsulation id, kept in "local::attributes".
  void updatePeerHitEncapIdMapping();

 private:
  friend struct CacheInternals;
  friend class M2CacheDataSource;

  void doLoad() REQUIRES(mutex_);
  // The policy view that notify_vswitchd sends, or null (state not
  // complete, or no view).
  JsonHash* vswitchdViewWithLock() REQUIRES(mutex_);

  // Derives the HA role from the own "ha" channel; the caller holds the lock.
  void setHAVars() REQUIRES(mutex_);
  // This device is the secondary of an HA pair.
  bool isHASecondaryWithLock() const REQUIRES(mutex_);
  void updatePeerHitEncapIdMapping(bool firmware) REQUIRES(mutex_);

  // Rebuilds and sends whole configurations, then saves; the caller holds
  // the lock.
  void do_update(int types) REQUIRES(mutex_);
  void sendWifiConfigWithLock() REQUIRES(mutex_);
  // Forces a reconnect when the cache stays incomplete on a live session.
  void checkIncompleteWithLock(int64_t now) REQUIRES(mutex_);

  // The exclusions of a view, with the HA partner's channels on a secondary.
  std::vector<std::string> viewExclusions(const std::vector<std::string>& base) const REQUIRES(mutex_);

  M2MetadataStore store_ GUARDED_BY(mutex_);
  // Written only by the constructor.
  std::set<std::string> transientChannels_;
  M2CacheState state_ GUARDED_BY(mutex_) = Initial;
  M2SubscriptionTracker* tracker_;
  // Read and written without the lock.
  std::atomic<bool> recalcSubscriptions_{false};
  mutable qvl::RecursiveMutex mutex_;
  bool managed_ GUARDED_BY(mutex_) = false;
  int64_t localPeerId_ GUARDED_BY(mutex_) = 0;
  bool forceReload_ GUARDED_BY(mutex_) = false;
  std::string primaryHAUID_ GUARDED_BY(mutex_);
  std::string primaryHAPeerId_ GUARDED_BY(mutex_);
  std::string secondaryHAPeerId_ GUARDED_BY(mutex_);
  std::string incompleteReason_ GUARDED_BY(mutex_);
  std::vector<std::string> overlayExclusions_ GUARDED_BY(mutex_);
  std::vector<std::string> policyExclusions_ GUARDED_BY(mutex_);
  std::set<std::string> dynamicChannelTypes_ GUARDED_BY(mutex_);
  std::set<std::string> baseChannels_ GUARDED_BY(mutex_);
  std::vector<UpdateMapping> updateMappings_ GUARDED_BY(mutex_);
  std::set<std::string> haLocalKeys_ GUARDED_BY(mutex_);
  // Replaced whole, never changed once installed.
  std::shared_ptr<M2OverlayConfig> overlayConfig_ GUARDED_BY(mutex_);
  // The delayed update: its types, and when it was last asked for (seconds
  // of the wall clock; 0 when none waits).
  int pendingUpdateTypes_ GUARDED_BY(mutex_) = 0;
  int64_t delayedSince_ GUARDED_BY(mutex_) = 0;
  const uint16_t updateDelay_ = 2;
  // When the incomplete-cache watchdog last looked (seconds).
  int64_t subscriptionCheckTime_ GUARDED_BY(mutex_) = 0;
  std::vector<PreUpdateHook> preUpdateHooks_ GUARDED_BY(mutex_);
  bool saveEnabled_ GUARDED_BY(mutex_) = true;
  // Last, so the notification reaches only a fully built cache and stops
  // before any member goes.
  JsonRpcDispatcher::Binding rpcBinding_;
};

}  // namespace M2
