// Any bytes as the saved "dns_cache.json": loaded, then asked for every
// name it holds (CNAME data of any shape included), dumped, saved and
// loaded again. The second load holds no more records than the first, and
// a full flush leaves no alias behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/features/DNSCache.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quietLogging();
    ::setenv("QVL_CONFIG_DIR", fuzzWorkFolder("dns_cache_load").c_str(), 1);
    return true;
  }();
  (void)ready;
  const std::string path = DNSCacheFeaturePluggableImpl::cacheFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  DNSCacheFeaturePluggableImpl cache;
  cache.load();
  const size_t loaded = cache.size();
  std::ostringstream dump;
  cache.dump(dump);
  std::istringstream lines(dump.str());
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find(' ')));
  for (const std::string& name : names) {
    std::vector<IPAddress> out;
    for (unsigned short family : {0, 2, 10}) {
      if (cache.query(name, out, false, family, nullptr, "", nullptr)) require(!out.empty());
    }
  }
  cache.subscribe("f", names.empty() ? "x" : *names.begin(),
                  [](const std::string&, const std::set<IPAddress>&, bool) {});
  cache.save();
  DNSCacheFeaturePluggableImpl again;
  again.load();
  require(again.size() <= loaded);
  require(cache.flush("") >= 0);
  require(cache.aliasCount() == 0);
  return 0;
}
