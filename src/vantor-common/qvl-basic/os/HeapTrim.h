// Freed heap given back to the system. A large manager update leaves
// hundreds of megabytes of freed blocks behind in the middle of the heap,
// which the allocator keeps for the process's life unless asked.
#pragma once

#include <cstddef>

namespace qvl {

// Resident memory beside the heap in use grown beyond this since the last
// give-back is given back.
inline constexpr size_t kHeapTrimFreeBytes = 16u << 20;

// After work that may have freed much (a large message handled): when the
// resident memory that holds no heap in use has grown by more than
// kHeapTrimFreeBytes since the last give-back, gives the free heap back to
// the system. True when it did. Resident, not free: a second large update
// reuses the free blocks the first left, makes their pages resident again
// and frees them again, and leaves as many free bytes as before.
bool giveBackFreeHeapNow();

// The same for a periodic caller (a worker going idle): looks at most once
// a second on the process's clock, as counting the free blocks walks them.
bool giveBackFreeHeap();

// Blocks of this size or more are mapped on their own and unmapped when
// freed.
inline constexpr size_t kMappedBlockBytes = 1u << 20;

// Called once at start: from then on the blocks of kMappedBlockBytes or more
// (a large update's texts and the buffer it is gathered in) go back to the
// system as they are freed, whichever thread's arena would have held them.
// The allocator's own rule raises that bar to the largest block freed so far
// (up to 32 MiB), after which such blocks come from a thread's arena, and
// what is freed at the top of another thread's arena than the main one goes
// back only past a bar raised the same way (64 MiB): no give-back above
// reaches it.
void mapLargeBlocks();

// What a give-back looks at and does; tests put their own in place
// (nullptr restores the process's own).
struct HeapReading {
  size_t resident = 0;  // the process's resident bytes
  size_t inUse = 0;     // heap bytes handed out and not freed
};
void setHeapProbe(HeapReading (*read)(), void (*giveBack)());

}  // namespace qvl
