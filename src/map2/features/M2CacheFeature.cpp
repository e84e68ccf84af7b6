/*
 * Connects the configuration cache to its users at start-up. initialize installs a reader for the
 * network manager, registers the periodic tick and posts the first overlay build to the message
 * handler; doPeriodic then runs the cache's delayed work on each tick. The reader and both jobs
 * fetch the client's cache anew when they run.
 */
#include "map2/features/M2CacheFeature.h"

#include "map2/cache/M2Cache.h"
#include "map2/cache/UpdateType.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/platform/NetManagerCache.h"

M2CacheFeaturePluggableImpl M2CacheFeaturePluggableImpl_ementation;

namespace {

// The network manager's view of the cache: always that of the client in
// force, so a client swapped in later is read without reinstalling.
class ClientCacheReader final : public NetManagerCacheReader {
 public:
  std::string getLocalLSI(uint16_t family) override {
    return M2Client::getInstance()->getCache()->getLocalLSI(family);
  }
  bool getBoolValue(const std::string& channel, const std::string& key) override {
    return M2Client::getInstance()->getCache()->getBoolValue(channel, key);
  }
  // The cache hands over the array, so the unique_ptr frees it here. Elements that are not numbers
  // are dropped without a trace: [1, "2", 3] gives 1 and 3, and a missing array gives an empty
  // vector.
  std::vector<long> getNumberArray(const std::string& channel, const std::string& key) override {
    std::vector<long> out;
    std::unique_ptr<JsonArray> array(M2Client::getInstance()->getCache()->getArrayValue(channel, key));
    if (array == nullptr) return out;
    for (const JsonNode* n : *array)
      if (n != nullptr && n->getType() == 4) out.push_back(n->asLong());
    return out;
  }
  void publishDeviceEvents(const JsonHash& event) override {
    M2Client::getInstance()->publishDeviceEvents(&event);
  }
  void publishMaclockdownViolation(long id, const std::string& ip, const std::string& mac) override {
    M2Client::getInstance()->publishMaclockdownViolation(id, ip, mac);
  }
};

// Static storage is needed because initialize passes on this object's address, which has to
// outlive that call.
ClientCacheReader clientCacheReader;

}  // namespace

void M2CacheFeaturePluggableImpl::initialize(const std::map<std::string, std::string>&,
                                             const PlatformConfig*) {
  setNetManagerCache(&clientCacheReader);
  PluggablePeriodical::add(this, 3, "", 0);
  // Posted after the timer's registration, so it runs after it on "m2mh".
  M2MsgHandler::getInstance()->runAsync("M2Cache::initialize()", [](const JsonHash*) {
    // Looked up inside the job, not captured, so the job works on the cache in force when it runs.
    M2::M2Cache* cache = M2Client::getInstance()->getCache();
    cache->runPreUpdateHooks(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_WIFI);
    cache->updateM2OverlayConfig();
    cache->initializeOverlayConfig();
  });
}

void M2CacheFeaturePluggableImpl::doPeriodic(const std::string&) {
  M2Client::getInstance()->getCache()->doDelayed();
}
