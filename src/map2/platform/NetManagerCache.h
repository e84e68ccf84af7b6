// What the network manager reads of the management client's configuration
// cache: the device's own LSI and HIT, and single settings. The cache
// feature installs a reader over the management client's cache when it
// starts. Until one is installed the cache reads as empty (no LSI, no HIT,
// every setting false).
#pragma once

#include <cstdint>
#include <string>

class NetManagerCacheReader {
 public:
  virtual ~NetManagerCacheReader() = default;
  // The device's LSI (AF_INET) or HIT (AF_INET6) as text; "" when unknown.
  virtual std::string getLocalLSI(uint16_t family) = 0;
  virtual bool getBoolValue(const std::string& channel, const std::string& key) = 0;
};

// The reader in force, or null.
NetManagerCacheReader* netManagerCache();
// The caller keeps `reader` alive while it is installed; null removes it.
void setNetManagerCache(NetManagerCacheReader* reader);
