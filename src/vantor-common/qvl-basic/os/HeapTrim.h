// Freed heap given back to the system. A large manager update leaves
// hundreds of megabytes of freed blocks behind in the middle of the heap,
// which the allocator keeps for the process's life unless asked.
#pragma once

#include <cstddef>

namespace qvl {

// Free heap beyond this is given back.
inline constexpr size_t kHeapTrimFreeBytes = 16u << 20;

// After work that may have freed much (a large configuration handled): when
// more than kHeapTrimFreeBytes of the heap lie free, returns them to the
// system. True when it did.
bool giveBackFreeHeap();

}  // namespace qvl
