// Where the cache meets a part that is built later: the overlay model's
// rebuild from the store, the least the cache needs of it today.
#include "map2/cache/M2Cache.h"
#include "vantor-common/overlay/M2OverlayConfig.h"

namespace M2 {

void M2Cache::updateM2OverlayConfigWithLock() {
  // A new object each time: holders of the previous model keep theirs.
  overlayConfig_ = std::make_shared<M2OverlayConfig>();
}

void M2Cache::updateM2OverlayConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  updateM2OverlayConfigWithLock();
}

}  // namespace M2
