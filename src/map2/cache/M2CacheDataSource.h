// The cache's channels as the overlay model reads them: the stored entries
// themselves, nothing copied, less the HA partner's channels on a
// secondary. It takes no lock: make and use it under the cache's mutex, and
// drop what it returned before that is released.
#pragma once

#include <map>
#include <set>
#include <string>

#include "vantor-common/overlay/M2DataSource.h"

namespace M2 {

class M2Cache;
class M2MetadataStore;

class M2CacheDataSource : public M2DataSource {
 public:
  // The hidden channels are fixed here, by the cache's HA role.
  explicit M2CacheDataSource(M2Cache* cache);
  ~M2CacheDataSource() override = default;
  M2CacheDataSource(const M2CacheDataSource&) = delete;
  M2CacheDataSource& operator=(const M2CacheDataSource&) = delete;

  const JsonHash* getChannel(const std::string& name) const override;
  // In name order; an empty prefix or suffix matches any.
  std::map<std::string, const JsonNode*> matchChannels(const std::string& prefix,
                                                       const std::string& suffix) const override;

 private:
  const M2MetadataStore* store;
  std::set<std::string> hiddenChannels;
};

}  // namespace M2
