// Where the cache meets a part that is built later: the delayed
// configuration update, the least the cache needs of it today.
#include "map2/cache/M2Cache.h"

namespace M2 {

void M2Cache::scheduleConfigUpdate(int types, bool) {
  if ((types & UPDATE_SAVE) == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  store_.save();
}

}  // namespace M2
