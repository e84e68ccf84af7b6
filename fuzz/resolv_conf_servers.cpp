// Reads outside text as the resolver file of the link status monitor: every
// server found is a valid address of the list's family and not loopback.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/monitor/LinkStatusMonitorConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static const std::string path = fuzzWorkFolder("resolv") + "/resolv.conf";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<IPAddress> v4, v6;
  LinkStatusMonitorConfigOwrt::readResolvConfLinux(v4, v6, path);
  for (const IPAddress& a : v4)
    if (a.addressFamily() != AF_INET || a.isLoopBack()) std::abort();
  for (const IPAddress& a : v6)
    if (a.addressFamily() != AF_INET6 || a.isLoopBack()) std::abort();
  return 0;
}
