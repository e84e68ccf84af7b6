// Reads outside text as a manager server file and parses every URI it names.
#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "FuzzSupport.h"
#include "M2FuzzFiles.h"
#include "vantor-common/conn/M2Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string path =
      m2FuzzWrite("mapconfig.static", std::string(reinterpret_cast<const char*>(data), size));
  std::list<MapServerInfo> servers;
  M2Utils::loadConfig(path, servers);
  for (const auto& s : servers) {
    (void)s.getName();
    (void)s.getPort();
    (void)s.getProto();
    if (s.getPriority() != 0) std::abort();
  }
  return 0;
}
