// Arbitrary bytes as a port-group record that the configuration plug-in
// hands the daemon: every record the daemon's check lets through has names
// that are terminated, plain and, for the namespace and TAP device, not
// empty, so they are safe as paths and device names.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "linux/hip_linux_umh.h"

namespace {

void checkName(const char (&name)[16], bool mayBeEmpty) {
  const size_t n = strnlen(name, sizeof name);
  if (n == sizeof name) std::abort();
  if (n == 0 && !mayBeEmpty) std::abort();
  if (std::memchr(name, '/', n) != nullptr) std::abort();
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  overlay_port_info group{};
  std::memcpy(&group, data, size < sizeof group ? size : sizeof group);
  if (!hip_port_group_usable(group)) return 0;
  checkName(group.netns, false);
  checkName(group.bridge, true);
  checkName(group.tap, false);
  return 0;
}
