// Freed heap given back to the system. A large manager update leaves
// hundreds of megabytes of freed blocks behind in the middle of the heap,
// which the allocator keeps for the process's life unless asked.
#pragma once

#include <cstddef>

namespace qvl {

// Free heap grown beyond this since the last give-back is given back.
inline constexpr size_t kHeapTrimFreeBytes = 16u << 20;

// After work that may have freed much (a large message handled): when the
// free heap has grown by more than kHeapTrimFreeBytes since it was last
// given back, gives it back to the system. True when it did.
bool giveBackFreeHeapNow();

// The same for a periodic caller (a worker going idle): looks at most once
// a second on the process's clock, as counting the free blocks walks them.
bool giveBackFreeHeap();

}  // namespace qvl
