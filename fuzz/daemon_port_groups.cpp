// Arbitrary text read as the agent's "get_port_groups" answer by the
// daemon's own reader: every record it keeps has a link id from 1 and
// names that are plain, terminated and short enough for the kernel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "util/cfg-qvl/hipcfg.h"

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
  const std::string text(reinterpret_cast<const char*>(data), size);
  overlay_port_info* groups = nullptr;
  const int count = hipcfg_parsePortGroups(text.c_str(), &groups);
  if (count < 0 || (count == 0) != (groups == nullptr)) std::abort();
  for (int i = 0; i < count; ++i) {
    if (groups[i].link_id < 1) std::abort();
    checkName(groups[i].netns, false);
    checkName(groups[i].bridge, true);
    checkName(groups[i].tap, false);
  }
  std::free(groups);
  return 0;
}
