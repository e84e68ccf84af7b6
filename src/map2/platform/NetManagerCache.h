// What the network manager reads of the management client's configuration
// cache (the device's own LSI and HIT, and single settings) and what it
// reports through the client. The cache feature installs a reader over the
// management client when it starts. Until one is installed the cache reads
// as empty (no LSI, no HIT, every setting false) and reports go nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JsonHash;

class NetManagerCacheReader {
 public:
  virtual ~NetManagerCacheReader() = default;
  // The device's LSI (AF_INET) or HIT (AF_INET6) as text; "" when unknown.
  virtual std::string getLocalLSI(uint16_t family) = 0;
  virtual bool getBoolValue(const std::string& channel, const std::string& key) = 0;
  // The numbers of an array setting; empty when there is none.
  virtual std::vector<long> getNumberArray(const std::string&, const std::string&) { return {}; }
  virtual void publishDeviceEvents(const JsonHash&) {}
  virtual void publishMaclockdownViolation(long, const std::string&, const std::string&) {}
};

// The reader in force, or null.
NetManagerCacheReader* netManagerCache();
// The caller keeps `reader` alive while it is installed; null removes it.
void setNetManagerCache(NetManagerCacheReader* reader);
