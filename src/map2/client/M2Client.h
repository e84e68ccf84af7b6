// The management client: one per process, the owner of the manager
// connection, the subscription tracker and the configuration cache. Every
// other component reaches the connection through
// M2Client::currentConnection(). The connection calls connected,
// disconnected, handlePollResponse and the status callbacks on its own thread
// ("m2conn"), through M2ConnectionOwner; a subclass may observe them.
//
// Units: M2Client.cpp (construction, settings, sessions, managed and cache
// state), M2ClientSubscriptions.cpp (subscriptions and the replies to them),
// M2ClientUpdates.cpp (update messages and the road of a stored update),
// M2ClientPeerKeys.cpp (peer public keys and the manager certificate),
// M2ClientPublish.cpp (what the device publishes about itself),
// M2ClientWebRequests.cpp (requests to the manager's web interface).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/conn/M2ConnectionOwner.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class HAConfig;
class JsonHash;
class JsonNode;
class M2Connection;
class M2Message;
class UnderlayIPs;

class M2Client : public M2ConnectionOwner {
 public:
  using ConnectionFactory = std::function<M2Connection*(M2Client*)>;
  using Settings = std::map<std::string, std::string>;

  // The installed client, else the process's default one, made on first use.
  static M2Client* getInstance();
  // Installs `client` for the whole process (nullptr: back to the default).
  // The caller keeps it alive while it is installed. The installed client's
  // link is the one the cache and the agent service talk to.
  static void setInstance(M2Client* client);

  M2Client();
  // A client whose connection `make` builds (a subclass, for example); null
  // leaves the client without one (cache-only uses).
  explicit M2Client(const ConnectionFactory& make);
  virtual ~M2Client();
  M2Client(const M2Client&) = delete;
  M2Client& operator=(const M2Client&) = delete;

  // Settings: the key=value map of "vantor.conf".
  virtual void configure(const Settings& settings);
  virtual void reload(const Settings& settings);

  // Seconds between session renewals.
  static constexpr int kDefaultRenewInterval = 120;
  int renewInterval() const override { return renewIntervalSec.load(); }
  void renewInterval(int seconds) override { renewIntervalSec.store(seconds); }
  // The interval a "map_renew_interval" text gives: its leading integer, or
  // the default when absent, not a number, 0 or negative (no interval at all
  // would stop the renewals and the manager would drop the session).
  static int renewIntervalFrom(const std::string* text);
  // Persists "map_renew_interval" in the main configuration file and starts
  // a new session to negotiate it; nothing when unchanged. Below 1 second
  // the default is meant.
  void saveRenewInterval(int seconds);

  // Connection events.
  //
  // A session started; `managed` is the reply's "managed" when it had one.
  void connected(const M2Message* reply, const bool* managed) override;
  // A connection that was made has ended.
  void disconnected() override;

  // Managed state and factory reset. Returns the managed state applied.
  bool handleManaged(bool managed, bool resubscribeOnUnmanage, bool waitForReply);
  // Reports the reset and writes the "factory_reset" marker once the report
  // went out; false (marker untouched) otherwise.
  bool doFactoryReset(bool waitForReply);
  // The cache-state step every update ends in; the types of a full
  // configuration update to run, or 0.
  int manageCacheState(int updateTypes, bool forceFull);
  bool isDeviceManaged() const;
  void setDeviceManaged(bool managed);
  // A truthy entry of the manager's capabilities (from the last session, or
  // cached from the one before).
  bool hasDirigonCapability(const std::string& name) const;
  void checkUpdatePolicyConfig();
  void executeDelayedTasks();

  M2Connection* getConnection() const { return connection; }
  // The connection of the client in force, or null when it has none.
  static M2Connection* currentConnection() { return getInstance()->getConnection(); }
  M2::M2Cache* getCache() { return &cache; }
  const M2::M2Cache* getCache() const { return &cache; }
  M2::M2SubscriptionTracker* getSubscriptionTracker() { return &subscriptionTracker; }
  std::string getQTFUID() const;
  // The device's own channels, subscribed at every session start.
  std::vector<std::string> getVantorChannels() const;

  // Cache reads for the connection: false when the value is not set.
  bool cacheBool(const std::string& channel, const std::string& key, bool& value) const override;
  bool cacheString(const std::string& channel, const std::string& key, std::string& value) const override;

  // Subscriptions and channel updates.
  //
  // Resets the tracker, marks the cache stale and subscribes the own channels.
  void subscribeAll();
  void subscribeAll(const std::set<std::string>& channels);
  // An empty instance id clears the cache, another resets it for that
  // instance; then the own channels are subscribed again.
  void resubscribe(const std::string& instanceId);
  void clearSubscriptions();
  void updateDynamicSubscriptions();
  // The status callback of a subscribe; `partial` when it carried a marker.
  void handleSubscriptionStatus(const M2Message* reply, const M2Message* request, bool partial) override;
  // Every message from the manager that is not a status reply.
  void handlePollResponse(M2Message* message) override;
  // An update message's JSON.
  void handleUpdate(const JsonNode* json);
  // With ownedMessage (the same object, dropped after the call) its data is
  // taken over instead of copied.
  void handleUpdate(const JsonHash& object, JsonHash* ownedMessage);
  void processChanges(const std::string& channel, const JsonHash& data, int updateTypes, bool changed);
  void sendConfigUpdates(int updateTypes);

  // Peer public keys and the manager certificate.
  void getPeerPublicKey(const std::string& hit, const std::string& certDigest);
  void getPeerPublicKeys(const std::set<std::string>& channels);
  bool verifyPublicKeyPath(const std::string& hit, const std::string& path, bool useCache);
  bool verifyCertPath(const std::string& digest, const std::string& path, bool useCache);
  void removeVerifiedPublicKey(const std::string& hit);
  bool loadCertificate(
      const std::string& digest, const std::string& path, bool resend,
      const std::function<void()>& onDone = [] {});
  void handleGetPubkeyOrCert(const M2Message* reply, const M2Message* request, bool fromCert,
                             const std::string& path, const std::function<void()>& onDone);
  void cleanupPeerPublicKeys();
  // Fetched keys and certificates refused for not matching what was asked.
  uint64_t refusedKeyFiles() const { return refusedKeyFileCount.load(); }

  // Publications to the manager, each on one of the device's own channels
  // ("vantor:<uid>:<suffix>"). Those returning bool answer whether the
  // message was queued, or, when blocking, whether the manager accepted it.
  void publishVantorClearCert();
  void publishVantorInfo();
  // Takes over `alert`.
  bool publishVantorAlert(JsonHash* alert);
  void publishPcapStatus(const std::string& key, const std::string& status, const std::string& message);
  // Blocks up to 30 s for the manager's answer.
  bool publishHAConfig(const HAConfig* ha, const std::string& sha1, const std::string& sha512);
  // With `wait` blocks up to 3 s for the manager's answer.
  bool publishFactoryReset(bool wait);
  bool publishUnderlayIPs(const UnderlayIPs& ips);
  // Kept for the next session when it cannot go out now.
  bool publishLinkFailover(const std::string& oldLink, const std::string& newLink);
  void publishQTFAddress(const std::string& ip, const std::string& other);
  void publishLegacyNodeTraffic(const std::string& ip, const std::string& mac, int portGroupId);
  void publishMaclockdownViolation(long id, const std::string& ip, const std::string& mac);
  // {"devices":[...], "event_type":...}: a discovery record for the
  // Map2ProtoBuf feature when the manager has device agility, else a JSON
  // device event.
  void publishDeviceEvents(const JsonNode* events);
  void publishUserAuthLoginRequest(const JsonHash& request, const std::string& key);
  // `json` is already serialised and goes as a string.
  bool publishYrdRequest(const std::string& json, const std::string& type, int flags);
  bool publishSupportRequestStatus(const std::string& key, const JsonHash* options, int flags);
  bool publishRequestStatus(const std::string& requestType, const std::string& key, const JsonHash* options,
                            int flags);
  // Requests to the manager's web interface, over the path and with the
  // credentials of the live connection: a Curler request description owned
  // by the caller, or null when no such request can be made now.
  JsonHash* makeAuthenticatedCurlConfig(const std::string& path);
  // One line of the device's health log; kept for the next session when
  // the device is offline.
  void sendHealthLogMessage(const std::string& text, const std::string& key, const std::string& level);

  // Takes out what the manager must not see of the device's capabilities.
  void sanitize_vantor_info(JsonHash* description);
  // Erases `name` from an object's members or an array's first matching text.
  void removeCapability(const std::string& name, JsonNode* capabilities);

 private:
  // An update's road after the cache: the delta for the features (taking
  // over `owned`, the caller's data, when given), the listeners, the posts.
  void deliverChanges(const std::string& channel, const JsonHash& data, int updateTypes, bool changed,
                      std::unique_ptr<JsonHash> owned);
  std::unique_ptr<JsonHash> prepareChanges(const std::string& channel, const JsonHash& data, int updateTypes,
                                           bool changed, std::unique_ptr<JsonHash>& owned);
  void postChanges(const std::string& channel, std::unique_ptr<JsonHash> delta, int updateTypes);
  class Link;

  void do_configure(const Settings& settings);
  // Subscribes one channel with its stored marker (none on a forced reload).
  void subscribeChannel(const std::string& channel);
  // The device description of publishVantorInfo.
  JsonHash* buildVantorInfo();
  // Sends {"channel":<own channel>,"data":data} and waits for the answer.
  bool publishBlocking(const std::string& suffix, JsonHash* data, int timeoutSecs);

  M2Connection* connection = nullptr;
  M2::M2SubscriptionTracker subscriptionTracker;
  M2::M2Cache cache;
  mutable qvl::Mutex clientMutex;
  std::set<std::string> verifiedCertDigests GUARDED_BY(clientMutex);
  std::set<std::string> verifiedPublicKeys GUARDED_BY(clientMutex);
  JsonHash* dirigonCapabilities GUARDED_BY(clientMutex) = nullptr;
  std::vector<std::string> vantorChannels GUARDED_BY(clientMutex);
  std::atomic<int32_t> renewIntervalSec{120};
  // The platform was configured from the cloud attributes in this process.
  std::atomic<bool> cloudAttributesApplied{false};
  std::atomic<uint64_t> refusedKeyFileCount{0};
  // What the cache and the agent service call; installed with the client.
  std::unique_ptr<Link> link;

  // Recalculations of the dynamic subscriptions since the cache last became
  // complete; written on the connection thread only.
  static int32_t sub_recalc_count;
};
