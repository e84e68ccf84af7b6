#include "Paths.h"

namespace velomar::test {

std::string hipBinary() {
  return VELOMAR_HIP_BINARY;
}
std::string firmwareHipBinary() {
  return VELOMAR_HIP_FIRMWARE_BINARY;
}
std::string velshLink() {
  return VELOMAR_VELSH_LINK;
}

std::string testsSourceDir() {
  return VELOMAR_TESTS_DIR;
}

}  // namespace velomar::test
