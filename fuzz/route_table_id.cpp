// "/etc/iproute2/rt_tables" is written by others: any text gives a table name
// or nothing, never a crash. The first two bytes pick the group id; a name
// found is one word of the text, taken from the line after that id's marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "map2/platform/PortGroup.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int pgid = static_cast<int16_t>(data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string table = PortGroupImpl::routeTableIdFromText(text, pgid);
  if (table.empty()) return 0;
  require(table.find_first_of(" \t\n\v\f\r") == std::string::npos);
  require(text.find(table) != std::string::npos);
  require(text.find("# pgid=" + std::to_string(pgid) + "\n") != std::string::npos);
  return 0;
}
