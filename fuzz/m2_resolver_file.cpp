// Reads outside text as the system resolver file: the domains found are
// non-empty, free of white space and listed once.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "M2FuzzFiles.h"
#include "vantor-common/conn/M2Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string path = m2FuzzWrite("resolv.conf", std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> domains;
  M2Utils::getDefaultDomains(domains, path);
  std::set<std::string> seen;
  for (const auto& d : domains) {
    if (d.empty() || !seen.insert(d).second) std::abort();
    for (char c : d)
      if (std::isspace(static_cast<unsigned char>(c))) std::abort();
  }
  return 0;
}
