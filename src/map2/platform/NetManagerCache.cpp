/*
 * Keeps the installed reader in one atomic pointer; release and acquire ordering make its earlier
 * setup visible to whichever thread loads it.
 */
#include "map2/platform/NetManagerCache.h"

#include <atomic>

namespace {
std::atomic<NetManagerCacheReader*> installedCache{nullptr};
}  // namespace

NetManagerCacheReader* netManagerCache() {
  return installedCache.load(std::memory_order_acquire);
}

void setNetManagerCache(NetManagerCacheReader* reader) {
  installedCache.store(reader, std::memory_order_release);
}
