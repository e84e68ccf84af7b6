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
};

ClientCacheReader clientCacheReader;

}  // namespace

void M2CacheFeaturePluggableImpl::initialize(const std::map<std::string, std::string>&,
                                             const PlatformConfig*) {
  setNetManagerCache(&clientCacheReader);
  PluggablePeriodical::add(this, 3, "", 0);
  // Posted after the timer's registration, so it runs after it on "m2mh".
  M2MsgHandler::getInstance()->runAsync("M2Cache::initialize()", [](const JsonHash*) {
    M2::M2Cache* cache = M2Client::getInstance()->getCache();
    cache->runPreUpdateHooks(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_WIFI);
    cache->updateM2OverlayConfig();
    cache->initializeOverlayConfig();
  });
}

void M2CacheFeaturePluggableImpl::doPeriodic(const std::string&) {
  M2Client::getInstance()->getCache()->doDelayed();
}
