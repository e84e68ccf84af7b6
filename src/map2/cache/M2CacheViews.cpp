// The shapes in which the consumers take the stored configuration: the
// features' overlay view, the policy view of the daemon's plug-in and the
// virtual switch, and the start-up sends of both.
#include <memory>
#include <set>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

}  // namespace

std::vector<std::string> M2Cache::viewExclusions(const std::vector<std::string>& base) const {
  std::vector<std::string> patterns = base;
  if (!isHASecondaryWithLock()) return patterns;
  std::set<std::string> partner;
  calculateHAChannels(partner);
  // A name holds exactly two colons, so it is a pattern of itself; without
  // a key it drops the whole channel.
  patterns.insert(patterns.end(), partner.begin(), partner.end());
  return patterns;
}

JsonHash* M2Cache::getOverlayConfigWithLock(bool force) {
  if (state_ != Complete && !force) {
    if (managed_)
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN, "cache is incomplete - overlay not sent")
          .add("state", logCacheState());
    return nullptr;
  }
  const std::vector<std::string> patterns = viewExclusions(overlayExclusions_);
  return store_.getAll(&patterns);
}

JsonHash* M2Cache::getPolicyConfigWithLock() {
  const std::vector<std::string> patterns = viewExclusions(policyExclusions_);
  if (state_ == Complete) return store_.getAll(&patterns);

  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
          "M2Cache::initializePolicyConfig(): configuration is incomplete - loading saved policy config")
      .add("state", logCacheState());
  // The last saved state, not the half-updated one in memory.
  M2MetadataStore saved(store_.getPath());
  if (!saved.load()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "M2Cache::initializePolicyConfig(): failed to load saved M2 cache");
    return nullptr;
  }
  return saved.getAll(&patterns);
}

void M2Cache::sendPolicyConfigWithLock(const std::string& type) {
  const std::vector<std::string> patterns = viewExclusions(policyExclusions_);
  HipConfigFifoWriter::getInstance()->sendConfig(std::unique_ptr<JsonNode>(store_.getAll(&patterns)), type);
}

void M2Cache::sendPolicyConfig(const std::string& type) {
  Lock lock(mutex_);
  if (state_ == Complete) sendPolicyConfigWithLock(type);
}

JsonHash* M2Cache::getPolicyConfig() {
  Lock lock(mutex_);
  return getPolicyConfigWithLock();
}

void M2Cache::initializeOverlayConfig() {
  Lock lock(mutex_);
  std::unique_ptr<JsonHash> view(getOverlayConfigWithLock(true));
  if (view) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::initializeOverlayConfig() sending config")
        .add("json", view->toString());
    M2MsgHandler::getInstance()->sendConfig(std::move(view), "initial");
  } else {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "M2Cache::initializeOverlayConfig() overlay config is unavailable");
  }

  if (state_ == Complete) sendWifiConfigWithLock();
}

void M2Cache::initializePolicyConfig() {
  std::unique_ptr<JsonHash> view;
  bool managed = false;
  {
    Lock lock(mutex_);
    view.reset(getPolicyConfigWithLock());
    managed = managed_;
  }
  // Outside the lock: the writer only queues, but it needs no cache state.
  if (!view || !managed) return;
  HipConfigFifoWriter::getInstance()->sendConfig(std::unique_ptr<JsonNode>(std::move(view)), "initial");
  reSubscribeDNSCacheForDataplane();
}

std::shared_ptr<M2OverlayConfig> M2Cache::getM2OverlayConfig() const {
  Lock lock(mutex_);
  return overlayConfig_;
}

std::string M2Cache::getLocalLSI(uint16_t family) {
  Lock lock(mutex_);
  const std::string peerId = isHASecondaryWithLock()
                                 ? primaryHAPeerId_
                                 : store_.getValue(M2Utils::makeVantorChannel("attributes"), "peer_id");
  if (peerId.empty()) return {};
  return getHASafeHIT(M2Utils::makePeerAttributesChannel(peerId), family);
}

}  // namespace M2
