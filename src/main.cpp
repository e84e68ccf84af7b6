/*
 * Passes the arguments and velsh_main to hip_main, whose result becomes the exit code.
 */
#include "hip/hip_funcs.h"
#include "velsh/velsh_main.h"

int main(int argc, char** argv) {
  return hip_main(argc, argv, velsh_main);
}
