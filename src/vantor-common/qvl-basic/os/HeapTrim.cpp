#include "vantor-common/qvl-basic/os/HeapTrim.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "vantor-common/qvl-basic/time/Clock.h"

namespace qvl {
namespace {

HeapReading readHeap() {
  HeapReading r;
  const struct mallinfo2 info = ::mallinfo2();
  r.inUse = info.uordblks + info.hblkhd;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
      r.resident = resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  return r;
}

void trimHeap() {
  ::malloc_trim(0);
}

std::atomic<HeapReading (*)()> reader{readHeap};
std::atomic<void (*)()> trimmer{trimHeap};

// The resident bytes beside the heap in use after the last give-back (code,
// stacks, mappings of their own and what the allocator could not give back):
// growth beyond it is freed heap made resident again.
std::atomic<size_t> spareAfterTrim{0};
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> lastLook{kNever};

size_t spare(const HeapReading& r) {
  return r.resident > r.inUse ? r.resident - r.inUse : 0;
}

}  // namespace

bool giveBackFreeHeapNow() {
  const size_t now = spare(reader.load()());
  size_t base = spareAfterTrim.load();
  // Less beside the heap than before lowers the level growth is measured from.
  while (now < base && !spareAfterTrim.compare_exchange_weak(base, now)) {
  }
  if (now <= base + kHeapTrimFreeBytes) return false;
  trimmer.load()();
  spareAfterTrim.store(spare(reader.load()()));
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

void mapLargeBlocks() {
  // A fixed bar also ends the raising of the trim bar: what is freed at the
  // top of any arena beyond the default 128 KiB goes back at once.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

void setHeapProbe(HeapReading (*read)(), void (*giveBack)()) {
  reader.store(read != nullptr ? read : readHeap);
  trimmer.store(giveBack != nullptr ? giveBack : trimHeap);
  spareAfterTrim.store(0);
  lastLook.store(kNever);
}

}  // namespace qvl
