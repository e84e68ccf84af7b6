// Classifies outside updates: the first byte chooses a stale or a fresh
// channel, the first line is the channel name, the rest the data object.
// The mask carries only named bits; a stale channel gets the same mask
// whatever its data, with the default delta; a fresh one gets 0 for empty
// data and otherwise exactly the OR of its keys classified one at a time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace M2 {
// The store, so a channel can be held stale or fresh.
struct CacheInternals {
  static M2MetadataStore& store(M2Cache& cache) { return cache.store_; }
};
}  // namespace M2

namespace {

M2::M2Cache& cache() {
  static M2::M2SubscriptionTracker tracker;
  static M2::M2Cache* made = [] {
    const std::string& dir = fuzzWorkFolder("m2_classify");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    FileUtils::writeFile(dir + "/device_id", "fuzz-device", true);
    auto* c = new M2::M2Cache(&tracker);
    c->initialize();
    return c;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quietLogging();
  M2::M2Cache& c = cache();
  const bool stale = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t eol = rest.find('\n');
  const std::string channel = rest.substr(0, eol);
  std::unique_ptr<JsonNode> node(eol == std::string::npos ? nullptr
                                                          : JsonUtil::parseObject(rest.substr(eol + 1)));
  const JsonHash empty;
  const JsonHash* update = node != nullptr && node->asObject() != nullptr ? node->asObject() : &empty;

  M2::M2MetadataStore& store = M2::CacheInternals::store(c);
  store.update(channel, &empty, "", false);
  if (stale) store.setStale(channel);
  // An empty name is never stored, so it is never stale.
  const bool held = store.findChannel(channel) != nullptr;

  const int mask = c.classifyUpdate(channel, *update);
  if ((mask & ~M2::kAllUpdateTypes) != 0) std::abort();
  if (c.classifyUpdate(channel, *update) != mask) std::abort();
  if (stale && held) {
    if ((mask & M2::kDefaultUpdateType) != M2::kDefaultUpdateType) std::abort();
    if (c.classifyUpdate(channel, empty) != mask) std::abort();
  } else if (update->isEmpty()) {
    if (mask != 0) std::abort();
  } else {
    int ored = 0;
    for (const auto& [key, value] : update->getMap()) {
      JsonHash one;
      one.add(key, value->clone());
      const int alone = c.classifyUpdate(channel, one);
      if (alone == 0) std::abort();
      ored |= alone;
    }
    if (ored != mask) std::abort();
  }
  store.deleteChannel(channel);
  return 0;
}
