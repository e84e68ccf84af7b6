#include "map2/platform/NetManagerCache.h"

#include <atomic>

namespace {
std::atomic<NetManagerCacheReader*> installed{nullptr};
}  // namespace

NetManagerCacheReader* netManagerCache() {
  return installed.load(std::memory_order_acquire);
}

void setNetManagerCache(NetManagerCacheReader* reader) {
  installed.store(reader, std::memory_order_release);
}
