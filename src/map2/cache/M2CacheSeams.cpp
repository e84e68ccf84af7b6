// Where the cache meets parts that are built later: the HA rules, the
// overlay and policy views, and the delayed configuration update. Each is
// the least the cache needs of that part today.
#include "map2/cache/M2Cache.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {

void M2Cache::setHAVars() {
  // No HA pairing is read from the "ha" channel yet: the device stands alone.
  primaryHAUID_.clear();
  primaryHAPeerId_.clear();
  secondaryHAPeerId_.clear();
}

bool M2Cache::isHASecondaryWithLock() const {
  return !primaryHAUID_.empty() && !primaryHAPeerId_.empty();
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
