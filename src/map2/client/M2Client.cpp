/*
 * Joins the manager connection, the channel cache and the subscription tracker into one client.
 * Construction makes the connection and loads settings and cache; connected then takes over the
 * server's capabilities, resets the cache, settles the managed state and subscribes. As updates
 * arrive, manageCacheState holds back whole-configuration work until no subscription is pending
 * and the cache is complete. The cache and the agent service reach the client in force through its
 * Link. clientMutex guards the capabilities and the channel names, linkMutex the choice of client.
 */
#include "map2/client/M2Client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "map2/cache/M2ClientLink.h"
#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/M2ClientFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/SecretFiles.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using m2client_detail::logsrc;

int32_t M2Client::sub_recalc_count = 0;

// What the cache and the agent service need of the client, answered by it.
class M2Client::Link final : public M2::ClientLink {
 public:
  // Stores only a reference, so it can be built while the client is still under construction. The
  // client owns the link and must outlive its use.
  explicit Link(M2Client& owner) : client(owner) {}

  bool isDeviceManaged() const override { return client.isDeviceManaged(); }
  bool isDynamicChannel(const std::string& channel, bool managed) const override {
    return client.cache.isDynamicChannel(channel, managed);
  }
  bool subscribe(const std::string& channel, const std::string& marker) override {
    return client.connection != nullptr && client.connection->subscribe(channel, marker);
  }
  bool hasSession() const override {
    return client.connection != nullptr && client.connection->isConnectedWithSession();
  }
  void setConnectionError() override {
    if (client.connection != nullptr) client.connection->setErrorFlag(true);
  }
  void reload(const std::map<std::string, std::string>& settings) override { client.reload(settings); }
  bool publish(const std::string& channel, std::unique_ptr<JsonHash> data) override {
    // The release runs only when there is a connection; otherwise `data` keeps the message and
    // frees it on return.
    return client.connection != nullptr && client.connection->publish(channel, data.release(), 0);
  }
  bool doFactoryReset(bool wait) override { return client.doFactoryReset(wait); }
  bool publishVantorAlert(std::unique_ptr<JsonHash> alert) override {
    return client.publishVantorAlert(alert.release());
  }
  void setDeviceManaged(bool managed) override { client.setDeviceManaged(managed); }
  bool isConnected() const override {
    return client.connection != nullptr && client.connection->isConnected();
  }
  void reConnect() override {
    if (client.connection != nullptr) client.connection->reConnect(0);
  }

 private:
  M2Client& client;
};

namespace {
// Null means that no client has been installed and the fallback answers. Installing one does not
// pass ownership.
std::atomic<M2Client*> installedClient{nullptr};
// Stays null until getInstance has had to make a fallback, so setInstance can return to it without
// creating one.
std::atomic<M2Client*> fallbackClient{nullptr};
// Orders the client-link updates: the link always follows the client in
// force, whichever of a swap and the fallback's creation comes last.
qvl::Mutex linkMutex;
// The connection's own code finds the connection in force through this.
[[maybe_unused]] const bool currentLookupInstalled =
    (M2Connection::setCurrentLookup(&M2Client::currentConnection), true);
}  // namespace

M2Client* M2Client::getInstance() {
  if (M2Client* client = installedClient.load()) return client;
  // Made once and kept to exit: threads may still ask while the process ends.
  static M2Client* const fallback = [] {
    // Built before linkMutex is taken, so the file reads and the making of the connection do not
    // hold up setInstance.
    auto* made = new M2Client;
    qvl::ScopedLock lock(linkMutex);
    fallbackClient.store(made);
    // A client installed while the fallback was being built keeps the link.
    if (installedClient.load() == nullptr) M2::setClientLink(made->link.get());
    return made;
  }();
  // Read again because a client may have been installed since the first test; it takes precedence
  // over the fallback.
  M2Client* client = installedClient.load();
  return client != nullptr ? client : fallback;
}

// Passing null goes back to the fallback if there is one, and otherwise clears the link.
void M2Client::setInstance(M2Client* client) {
  qvl::ScopedLock lock(linkMutex);
  installedClient.store(client);
  M2Client* inForce = client != nullptr ? client : fallbackClient.load();
  M2::setClientLink(inForce != nullptr ? inForce->link.get() : nullptr);
}

namespace {
// The value 420 gives "0644"; shorter values are padded with zeros to four digits.
std::string octalMode(int mode) {
  // Room for any unsigned value in octal, not only a permission's four digits.
  char text[16];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
  return text;
}

// Files of older versions may have been written readable by everyone.
void narrowSecretFiles() {
  for (const char* name : {"dirigon_identity", "m2_cache"}) {
    const std::string path = DeviceUtils::getConfigPath(name);
    // A positive result is reported as the former mode and a negative one as a failure; zero
    // passes without a log line.
    const int was = narrowSecretFile(path);
    if (was > 0)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Narrowed the access of a file holding secrets")
          .add("file", path)
          .add("was", octalMode(was));
    else if (was < 0)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Cannot narrow the access of a file holding secrets")
          .add("file", path)
          .addErrno();
  }
}
}  // namespace

M2Client::M2Client() : M2Client([](M2Client* self) { return new M2Connection(self); }) {}

M2Client::M2Client(const ConnectionFactory& make)
    : cache(&subscriptionTracker), link(std::make_unique<Link>(*this)) {
  // The factory receives a client whose members exist but whose settings and cache are not loaded
  // yet. An empty factory leaves the connection null, which is why its uses below are guarded.
  connection = make ? make(this) : nullptr;
  narrowSecretFiles();
  Settings settings;
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), settings, '=');
  M2Client::configure(settings);
  // Has to follow configure, which loads the cache. The capabilities that connected stored in an
  // earlier session can thus be asked for before the first connection.
  std::unique_ptr<JsonHash> cached(cache.get("dirigon::capabilities"));
  qvl::ScopedLock lock(clientMutex);
  dirigonCapabilities = cached.release();
}

// The client is uninstalled first, so new lookups no longer find it. The connection goes next,
// while the cache, tracker and link it may reach through the client still exist.
M2Client::~M2Client() {
  if (installedClient.load() == this) setInstance(nullptr);
  delete connection;
  delete dirigonCapabilities;
}

void M2Client::configure(const Settings& settings) {
  if (connection != nullptr) connection->configure(settings);
  cache.initialize();
  cache.load();
  do_configure(settings);
}

// Unlike configure, this neither initializes nor loads the cache again, but only has it reload its
// configuration.
void M2Client::reload(const Settings& settings) {
  if (connection != nullptr) connection->reload(settings);
  cache.reloadConfig();
  do_configure(settings);
}

void M2Client::do_configure(const Settings&) {
  qvl::ScopedLock lock(clientMutex);
  // Cleared first because every reload comes through here; without it the three names would be
  // added again each time.
  vantorChannels.clear();
  for (const char* suffix : {"attributes", "notify", "publish"})
    vantorChannels.push_back(M2Utils::makeVantorChannel(suffix));
}

// Returns a copy, so a caller can walk the list while a reload rebuilds it.
std::vector<std::string> M2Client::getVantorChannels() const {
  qvl::ScopedLock lock(clientMutex);
  return vantorChannels;
}

// Null, text without a leading number and values below 1 give the default: "90" yields 90, while
// "abc" and "-5" fall back.
int M2Client::renewIntervalFrom(const std::string* text) {
  const int seconds = text == nullptr ? kDefaultRenewInterval : std::atoi(text->c_str());
  return seconds < 1 ? kDefaultRenewInterval : seconds;
}

void M2Client::saveRenewInterval(int seconds) {
  if (seconds < 1) seconds = kDefaultRenewInterval;
  const std::string path = DeviceUtils::getDefaultConfigFullName();
  ConfigUtils::Values values;
  ConfigUtils::getConfig(path, values, '=');
  auto it = values.find("map_renew_interval");
  // The comparison is with the stored setting, where a missing entry counts as the default. Asking
  // for the default when nothing is stored therefore writes nothing and leaves the session alone.
  const int current = renewIntervalFrom(it == values.end() ? nullptr : &it->second);
  if (seconds == current) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Saving new MAP session renew timeout").addInt("interval", seconds);
  M2MsgHandler::getInstance()->saveSetting("map_renew_interval", std::to_string(seconds));
  // Set before the reconnect, so the session that follows can already read the new interval.
  renewIntervalSec.store(seconds);
  if (connection != nullptr) connection->reConnect(0);
}

void M2Client::connected(const M2Message* reply, const bool* managed) {
  const std::string uri = connection != nullptr ? connection->currentConnectionURI() : std::string();
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "M2Client successfully connected").add("addr", uri);
  if (connection != nullptr) connection->externalizeMapState(true);
  const bool isYrd = DeviceUtils::getProductType() == "yrd";

  std::unique_ptr<JsonHash> capabilities;
  {
    const JsonHash* json = reply != nullptr ? reply->getJson() : nullptr;
    const JsonHash* found = json != nullptr ? json->getObjectValue("capabilities") : nullptr;
    // Copied because the JSON belongs to the reply.
    if (found != nullptr) capabilities = std::make_unique<JsonHash>(*found);
  }
  if (capabilities) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "dirigon capabilities").add("json", capabilities->toString());
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "no Dirigon capabilities set");
  }
  {
    qvl::ScopedLock lock(clientMutex);
    delete dirigonCapabilities;
    // The member gets its own copy: the local one is still needed for the cache update below,
    // after the mutex is released.
    dirigonCapabilities = capabilities ? new JsonHash(*capabilities) : nullptr;
  }

  // The reset comes before the capabilities are stored, so it cannot take the new ones away.
  cache.reset(connection != nullptr ? connection->getInstanceId() : std::string());
  if (capabilities) cache.update("dirigon::capabilities", *capabilities, "", true);

  bool managedNow = cache.isManaged();
  // A null `managed` keeps the cached state. The returned value is used rather than the argument,
  // since a requested factory reset turns true into false.
  if (managed != nullptr) managedNow = handleManaged(*managed, true, false);

  if (!isYrd) {
    if (!managedNow) publishVantorClearCert();
    publishVantorInfo();
    subscribeAll();
  }

  HipService* service = HipService::getInstance();
  if (service != nullptr) {
    // Both states are removed before sendStates runs, so that they are no longer among those to
    // send.
    service->removeState("firmware_update");
    service->removeState("reboot");
    service->sendStates();
  }
  PBEventBuilder(VelomarEvent_Type_map, "connected", VelomarEvent_Severity_info, current_time_usec1970())
      .set(VLEvent::misc, "url=" + uri);
  // The service hears of the connection last, after the cache, the managed state and the
  // subscriptions have been dealt with.
  if (service != nullptr) service->connected();
}

void M2Client::disconnected() {
  if (HipService* service = HipService::getInstance()) service->disconnected();
  // Subscriptions still pending when the connection ends mean the cache was only partly brought up
  // to date; only then is it reloaded.
  if (subscriptionTracker.havePendingSubscriptions()) cache.reload();
  PBEventBuilder(VelomarEvent_Type_map, "disconnected", VelomarEvent_Severity_info, current_time_usec1970());
}

bool M2Client::handleManaged(bool managed, bool resubscribeOnUnmanage, bool waitForReply) {
  // Read before setManaged overwrites it further down; the change from managed to unmanaged is
  // detected by comparing the two.
  const bool wasManaged = cache.isManaged();
  const std::string marker = DeviceUtils::getConfigPath("factory_reset");
  if (FileUtils::fileExists(marker)) {
    std::string text;
    DeviceUtils::readFile1(marker, text);
    // Only the exact word asks for a reset to be published, and it overrides what the server said.
    // On success doFactoryReset rewrites the file with a time stamp after the word; on failure the
    // file stays as it is, so the next call tries again.
    if (text == "reset") {
      managed = false;
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "publishing factory_reset");
      doFactoryReset(waitForReply);
    } else if (text.empty()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
              "M2MsgHandler::handleManaged: empty factory-reset file found (ignored)");
    } else if (managed) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "This Velomar transitions from factory-reset -> managed");
      FileUtils::removeFile(marker);
      if (HipService* service = HipService::getInstance()) service->updateRunMode();
      PluggableFeature<PlatformFeatureInterface>::getWrapper (&PlatformFeatureInterface::publishConfig)();
      M2MsgHandler::getInstance()->runAsync("NetworkMonitor::publishStatus", [](const JsonHash*) {
        PluggableFeature<NetworkMonitorFeatureInterface>::getWrapper (
            &NetworkMonitorFeatureInterface::publishStatus)();
      });
    }
  }

  cache.setManaged(managed);

  const std::string identity = DeviceUtils::getConfigPath("dirigon_identity");
  const bool haveIdentity = FileUtils::fileExists(identity);
  // The identity file follows the managed state: saved when missing, left alone when already
  // there, and removed when the device is unmanaged.
  if (managed && !haveIdentity) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Saving Dirigon identity");
    if (connection != nullptr) connection->saveDirigonIdentity();
  } else if (!managed && haveIdentity) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Removing Dirigon identity");
    FileUtils::removeFile(identity);
  }

  // Acts only on the change itself, so a device that was unmanaged before keeps its configuration
  // and subscriptions.
  if (wasManaged && !managed) {
    HipConfigFifoWriter::getInstance()->resetConfig();
    if (resubscribeOnUnmanage) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
              "state changed from managed -> unmanaged - will clear cache and re-subscribe");
      resubscribe("");
    }
  }
  return managed;
}

bool M2Client::doFactoryReset(bool waitForReply) {
  // The marker is written only after the publish succeeded, so a failed one leaves an earlier
  // request in place.
  if (!publishFactoryReset(waitForReply)) return false;
  const time_t now = static_cast<time_t>(current_time_usec1970() / 1000000);
  struct tm fields {};
  // Starts empty, so a failed time conversion still writes a terminated string.
  char stamp[32] = "";
  if (gmtime_r(&now, &fields) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &fields);
  FileUtils::writeFile(DeviceUtils::getConfigPath("factory_reset"), std::string("reset ") + stamp + "\n",
                       false);
  return true;
}

int M2Client::manageCacheState(int updateTypes, bool forceFull) {
  const int types = updateTypes & ~M2::UPDATE_DELTA;
  // Keeps only the whole-configuration types. A mask of 0x40005 loses UPDATE_DELTA to become
  // 0x40004, and its low half is 0x4, UPDATE_POLICY.
  const int low = types & 0xFFFF;
  int result = 0;
  if (subscriptionTracker.havePendingSubscriptions()) {
    // The state Initial is kept, while any other state becomes Updating, so that the completion
    // branch below runs once the last subscription is answered.
    if (cache.getState() != M2::Initial) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "manageCacheState() - have pending subscriptions");
      cache.setState(M2::Updating);
    }
    subscriptionTracker.addUpdate(low, forceFull);
  } else if (cache.getState() == M2::Complete) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "cache is complete");
    cache.save(false);
  } else if (cache.isComplete()) {
    sub_recalc_count = 0;
    cache.setState(M2::Complete);
    std::set<std::string> subscribed;
    subscriptionTracker.getSubscribed(subscribed);
    cache.purgeDynamicChannels(subscribed);
    cleanupPeerPublicKeys();
    cache.save(false);
    if (forceFull || subscriptionTracker.cacheChanged()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
              "cache state transitioning to complete (full config update needed)");
      // Joins the types collected while waiting with those of this call: 0x4 from earlier and 0x8
      // now give 0xC. They must be read before clearUpdates below empties the collection.
      result = subscriptionTracker.getUpdateTypes() | low;
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "No cache changes detected - will skip config update");
    }
    subscriptionTracker.clearUpdates();
    subscriptionTracker.externalizeState();
    DelayedFunction::schedule(
        [] {
          PluggableFeature<M2ClientFeatureInterface>::getWrapper (
              &M2ClientFeatureInterface::enterDisconnectedMode)();
        },
        10);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
            "no pending subscriptions but cache incomplete - waiting for missing metadata");
    // The state stays as it is and the types are collected, so the call that finds the cache
    // complete can return them.
    subscriptionTracker.addUpdate(low, forceFull);
  }
  // Tested on the full mask, since this bit lies above the low half. It comes after the branches,
  // so the save sees the state they set.
  if ((updateTypes & M2::UPDATE_SAVE_NOW) != 0) cache.save(true);
  return result;
}

bool M2Client::isDeviceManaged() const {
  return cache.isManaged();
}

void M2Client::setDeviceManaged(bool managed) {
  // Changes the flag alone; the identity file, the reset marker and the subscriptions are handled
  // only by handleManaged.
  cache.setManaged(managed);
}

bool M2Client::hasDirigonCapability(const std::string& name) const {
  qvl::ScopedLock lock(clientMutex);
  if (dirigonCapabilities == nullptr) return false;
  // The entry points into the capabilities, which connected may delete, so it is evaluated under
  // the lock. A capability that is present but false counts as missing.
  const JsonNode* entry = dirigonCapabilities->dig(name);
  return entry != nullptr && entry->isTruthy();
}

void M2Client::checkUpdatePolicyConfig() {
  cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, false);
}

void M2Client::executeDelayedTasks() {
  cache.doDelayed();
}

std::string M2Client::getQTFUID() const {
  return DeviceUtils::getQTF_UID();
}

bool M2Client::cacheBool(const std::string& channel, const std::string& key, bool& value) const {
  // Without the key `value` is left untouched, so a default the caller put there survives.
  if (!cache.keyExists(channel, key)) return false;
  value = cache.getBoolValue(channel, key);
  return true;
}

bool M2Client::cacheString(const std::string& channel, const std::string& key, std::string& value) const {
  // As in cacheBool, false means the key is absent, which tells it apart from a stored empty text.
  if (!cache.keyExists(channel, key)) return false;
  value = cache.getStringValue(channel, key);
  return true;
}
