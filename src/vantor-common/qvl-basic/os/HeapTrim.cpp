#include "vantor-common/qvl-basic/os/HeapTrim.h"

#include <malloc.h>

namespace qvl {

bool giveBackFreeHeap() {
  // Counting the free blocks is cheap next to the work it follows; the trim
  // itself walks the whole heap, so it runs only when there is much to give.
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= kHeapTrimFreeBytes) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace qvl
