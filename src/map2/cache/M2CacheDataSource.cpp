#include "map2/cache/M2CacheDataSource.h"

#include "map2/cache/M2Cache.h"
#include "vantor-common/conn/M2Utils.h"

namespace M2 {

M2CacheDataSource::M2CacheDataSource(M2Cache* owner) : store(&owner->store_) {
  // The partner's data are already on the own channels (the HA rules copied
  // them), so the model sees the pair under the device's own names.
  if (owner->isHASecondaryWithLock()) owner->calculateHAChannels(hiddenChannels);
}

const JsonHash* M2CacheDataSource::getChannel(const std::string& name) const {
  if (hiddenChannels.count(name) != 0) return nullptr;
  return store->findChannel(name);
}

std::map<std::string, const JsonNode*> M2CacheDataSource::matchChannels(const std::string& prefix,
                                                                        const std::string& suffix) const {
  std::map<std::string, const JsonNode*> out;
  for (const auto& [name, channel] : *store) {
    if (hiddenChannels.count(name) != 0) continue;
    if (M2Utils::match_channel_name(name, prefix, "", suffix)) out.emplace(name, channel);
  }
  return out;
}

}  // namespace M2
