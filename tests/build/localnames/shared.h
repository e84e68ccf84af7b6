// Helpers of the test support: first.cpp brings shared:: in whole and
// defines some of them; twice() is global, so any file that includes this
// header brings it in.
#pragma once

namespace shared {
inline int pick(int index) {
  return index;
}

inline constexpr int kLimit = 8;

// Defined in first.cpp: a `const` in a return type or a parameter keeps
// these the header's own, not file-local ones.
const char* kindOf(int index);
bool sameKind(const char* a, const char* b);

struct Registry {
  struct Entry;
  ~Registry();
  const int& size() const;
  int count = 0;
};
}  // namespace shared

inline int twice(int value, int by = 2) {
  return value * by;
}
