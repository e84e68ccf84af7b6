// Where the cache meets a part that is built later: the overlay and policy
// views and the overlay model. Each is the least the cache needs of that
// part today.
#include "map2/cache/M2Cache.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {

std::shared_ptr<M2OverlayConfig> M2Cache::getM2OverlayConfig() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return overlayConfig_;
}

JsonHash* M2Cache::getPolicyConfigWithLock() {
  if (state_ != Complete) return nullptr;
  return store_.getAll(&policyExclusions_);
}

JsonHash* M2Cache::getOverlayConfigWithLock(bool force) {
  if (state_ != Complete && !force) return nullptr;
  return store_.getAll(&overlayExclusions_);
}

void M2Cache::updateM2OverlayConfigWithLock() {
  // A new object each time: holders of the previous model keep theirs.
  overlayConfig_ = std::make_shared<M2OverlayConfig>();
}

void M2Cache::updateM2OverlayConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  updateM2OverlayConfigWithLock();
}

void M2Cache::initializeOverlayConfig() {
  std::unique_ptr<JsonHash> view;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    view.reset(getOverlayConfigWithLock(true));
  }
  M2MsgHandler::getInstance()->sendConfig(view.get(), "initial");
}

}  // namespace M2
