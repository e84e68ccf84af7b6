#include "map2/client/M2Client.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "map2/cache/M2ClientLink.h"
#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2Utils.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/M2ClientFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using m2client_detail::logsrc;

int32_t M2Client::sub_recalc_count = 0;

// What the cache and the agent service need of the client, answered by it.
class M2Client::Link final : public M2::ClientLink {
 public:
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
    return client.connection != nullptr && client.connection->publish(channel, data.release(), 0);
  }
  bool doFactoryReset(bool wait) override { return client.doFactoryReset(wait); }
  void setDeviceManaged(bool managed) override { client.setDeviceManaged(managed); }
  bool isConnected() const override { return client.connection != nullptr && client.connection->isConnected(); }
  void reConnect() override {
    if (client.connection != nullptr) client.connection->reConnect(0);
  }

 private:
  M2Client& client;
};

namespace {
std::atomic<M2Client*> installed{nullptr};
std::atomic<M2Client*> fallbackClient{nullptr};
}  // namespace

M2Client* M2Client::getInstance() {
  if (M2Client* client = installed.load()) return client;
  // Made once and kept to exit: threads may still ask while the process ends.
  static M2Client* const fallback = [] {
    auto* made = new M2Client;
    fallbackClient.store(made);
    if (installed.load() == nullptr) M2::setClientLink(made->link.get());
    return made;
  }();
  M2Client* client = installed.load();
  return client != nullptr ? client : fallback;
}

void M2Client::setInstance(M2Client* client) {
  installed.store(client);
  M2Client* inForce = client != nullptr ? client : fallbackClient.load();
  M2::setClientLink(inForce != nullptr ? inForce->link.get() : nullptr);
}

M2Client::M2Client() : M2Client([](M2Client* self) { return new M2Connection(self); }) {}

M2Client::M2Client(const ConnectionFactory& make) : cache(&subscriptionTracker), link(std::make_unique<Link>(*this)) {
  connection = make ? make(this) : nullptr;
  Settings settings;
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), settings, '=');
  M2Client::configure(settings);
  std::unique_ptr<JsonHash> cached(cache.get("dirigon::capabilities"));
  std::lock_guard lock(clientMutex);
  dirigonCapabilities = cached.release();
}

M2Client::~M2Client() {
  if (installed.load() == this) setInstance(nullptr);
  delete connection;
  delete dirigonCapabilities;
}

void M2Client::configure(const Settings& settings) {
  if (connection != nullptr) connection->configure(settings);
  cache.initialize();
  cache.load();
  do_configure(settings);
}

void M2Client::reload(const Settings& settings) {
  if (connection != nullptr) connection->reload(settings);
  cache.reloadConfig();
  do_configure(settings);
}

void M2Client::do_configure(const Settings&) {
  std::lock_guard lock(clientMutex);
  vantorChannels.clear();
  for (const char* suffix : {"attributes", "notify", "publish"}) vantorChannels.push_back(M2Utils::makeVantorChannel(suffix));
}

std::vector<std::string> M2Client::getVantorChannels() const {
  std::lock_guard lock(clientMutex);
  return vantorChannels;
}

void M2Client::saveRenewInterval(int) {}

void M2Client::connected(const M2Message*, const bool*) {
  if (connection != nullptr) connection->externalizeMapState(true);
}

void M2Client::disconnected() {}

bool M2Client::handleManaged(bool managed, bool, bool) {
  return managed;
}

bool M2Client::doFactoryReset(bool) {
  return false;
}

int M2Client::manageCacheState(int, bool) {
  return 0;
}

bool M2Client::isDeviceManaged() const {
  return cache.isManaged();
}

void M2Client::setDeviceManaged(bool managed) {
  cache.setManaged(managed);
}

bool M2Client::hasDirigonCapability(const std::string& name) const {
  std::lock_guard lock(clientMutex);
  if (dirigonCapabilities == nullptr) return false;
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
  if (!cache.keyExists(channel, key)) return false;
  value = cache.getBoolValue(channel, key);
  return true;
}

bool M2Client::cacheString(const std::string& channel, const std::string& key, std::string& value) const {
  if (!cache.keyExists(channel, key)) return false;
  value = cache.getStringValue(channel, key);
  return true;
}
