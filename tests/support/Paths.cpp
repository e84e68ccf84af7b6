/*
 * Hands out paths that the build sets as macros at compile time; a definition left out stops this
 * file from compiling.
 */
#include "Paths.h"

namespace velomar::test {

std::string hipBinary() {
  return VELOMAR_HIP_BINARY;
}
std::string firmwareHipBinary() {
  return VELOMAR_HIP_FIRMWARE_BINARY;
}
std::string releaseHipBinary() {
  return VELOMAR_RELEASE_HIP_BINARY;
}
std::string heapProbeLibrary() {
  return VELOMAR_HEAP_PROBE;
}
std::string velshLink() {
  return VELOMAR_VELSH_LINK;
}

std::string testsSourceDir() {
  return VELOMAR_TESTS_DIR;
}

}  // namespace velomar::test
