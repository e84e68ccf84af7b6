#include <cstdio>
#include <cstdlib>

#include "registry.h"

// Exits 0 when the number of registered units equals argv[1].
int main(int argc, char** argv) {
  size_t expected = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
  std::printf("registered units: %zu, expected %zu\n", probeRegistry().size(), expected);
  return probeRegistry().size() == expected ? 0 : 1;
}
