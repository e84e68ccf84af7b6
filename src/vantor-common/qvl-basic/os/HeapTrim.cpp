#include "vantor-common/qvl-basic/os/HeapTrim.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "vantor-common/qvl-basic/time/Clock.h"

namespace qvl {
namespace {

// The free heap when it was last given back: what stays free after a trim
// (the blocks are still the allocator's) must not trim again at every look.
std::atomic<size_t> freeAfterTrim{0};
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> lastLook{kNever};

}  // namespace

bool giveBackFreeHeapNow() {
  const size_t free = ::mallinfo2().fordblks;
  size_t base = freeAfterTrim.load();
  // Free blocks taken again lower the level a new growth is measured from.
  while (free < base && !freeAfterTrim.compare_exchange_weak(base, free)) {
  }
  if (free <= base + kHeapTrimFreeBytes) return false;
  ::malloc_trim(0);
  freeAfterTrim.store(free);
  return true;
}

bool giveBackFreeHeap() {
  const int64_t now = currentClock().monotonicTicks();
  int64_t last = lastLook.load();
  // A clock that went back counts as a second passed.
  if (last != kNever && now >= last && now - last < 1'000'000) return false;
  if (!lastLook.compare_exchange_strong(last, now)) return false;  // another thread looks
  return giveBackFreeHeapNow();
}

}  // namespace qvl
