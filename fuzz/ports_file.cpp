// Reads outside text as a ports file, writes the ports it read and reads
// that back: nothing may crash, and what the writer accepts must read again.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/platform/PlatformUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::map<std::string, Port> map;
  if (!PlatformUtils::readPortMap(map, in)) std::abort();
  std::vector<Port> ports;
  for (const auto& [name, port] : map) {
    if (name != port.getName() || name.empty()) std::abort();
    ports.push_back(port);
  }
  std::ostringstream out;
  if (!PlatformUtils::writePorts(ports, out)) return 0;
  std::istringstream again(out.str());
  std::map<std::string, Port> back;
  if (!PlatformUtils::readPortMap(back, again)) std::abort();
  if (back.size() > map.size()) std::abort();
  return 0;
}
