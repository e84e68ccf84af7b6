// Loads outside bytes as the cache file: a failed load leaves the store
// empty; a good one saves and loads back the same.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "M2CacheFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string path = fuzzWorkFolder("m2_cache_load") + "/m2_cache";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  M2::M2MetadataStore store(path);
  store.update("held::attributes", &JsonHash::EMPTY_HASH, "1", false);
  if (!store.load()) {
    if (store.size() != 0 || !store.getInstanceId().empty()) std::abort();
    return 0;
  }
  if (store.needSave() || store.findChannel("held::attributes") == nullptr) std::abort();
  m2CheckNoUnsetMembers(store);
  for (const auto& [name, channel] : store) {
    if (name != "held::attributes" && !channel->isStale()) std::abort();
  }
  m2CheckSavedRoundTrip(store, path);
  return 0;
}
