// Where the cache meets parts that are built later: the overlay and policy
// views, and the delayed configuration update. Each is the least the cache
// needs of that part today.
#include "map2/cache/M2Cache.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {

std::shared_ptr<M2OverlayConfig> M2Cache::getM2OverlayConfig() const {
  // The views build and install the model; until then there is none.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return overlayConfig_;
}

JsonHash* M2Cache::getPolicyConfigWithLock() {
  if (state_ != Complete) return nullptr;
  return store_.getAll(&policyExclusions_);
}

void M2Cache::scheduleConfigUpdate(int types, bool) {
  if ((types & UPDATE_SAVE) == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  store_.save();
}

}  // namespace M2
