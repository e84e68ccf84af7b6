// The network monitor's port-group map over arbitrary routing table files.
//
// Input: the file's text. The map only grows: an entry present before keeps
// its name, and a second read of the same text adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static const std::string path = fuzzWorkFolder("netmon_rt_tables") + "/rt_tables";
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  NetworkMonitorFeaturePluggableImpl::rtTablesPath = path;
  NetworkMonitorFeaturePluggableImpl& feature = NetworkMonitorFeaturePluggableImpl_ementation;

  std::map<int, std::string> tables{{0, "before"}};
  feature.makePGmap(tables);
  if (tables.at(0) != "before") std::abort();
  const std::map<int, std::string> first = tables;
  feature.makePGmap(tables);
  if (tables != first) std::abort();
  return 0;
}
