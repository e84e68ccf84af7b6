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

// What a give-back looks at and does; tests put their own in place
// (nullptr restores the process's own).
struct HeapReading {
  size_t resident = 0;  // the process's resident bytes
  size_t inUse = 0;     // heap bytes handed out and not freed
};
void setHeapProbe(HeapReading (*read)(), void (*giveBack)());

}  // namespace qvl
