// Helpers of the test support: first.cpp brings shared:: in whole; twice()
// is global, so any file that includes this header brings it in.
#pragma once

namespace shared {
inline int pick(int index) {
  return index;
}

inline constexpr int kLimit = 8;
}  // namespace shared

inline int twice(int value, int by = 2) {
  return value * by;
}
