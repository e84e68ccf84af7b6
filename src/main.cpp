#include "hip/hip_funcs.h"

int main(int argc, char** argv) {
  return hip_main(argc, argv);
}
