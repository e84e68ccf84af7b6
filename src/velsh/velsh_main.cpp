#include "velsh/velsh_main.h"

#include <cstdio>

int velsh_main(int, char**) {
  std::fprintf(stderr, "velsh: the interactive shell is not available in this build\n");
  return 1;
}
