// Fills the cache's store from outside input, then works out the dynamic
// channels. Each line is one channel: its name, a blank, its data (a JSON
// object); "~" in a name stands for the device's own uid, and a line that
// begins with "!" leaves its channel stale. The first byte is the local peer
// id. The calculation must not change the store, must give the same set
// twice, and gives only names of type, id and attribute; the purge that follows
// keeps every wanted channel and everything that is not dynamic.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "M2CacheFuzz.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace M2 {
struct CacheInternals {
  static M2MetadataStore& store(M2Cache& cache) { return cache.store_; }
};
}  // namespace M2

namespace {

M2::M2Cache& cache() {
  static M2::M2SubscriptionTracker tracker;
  static M2::M2Cache* made = [] {
    const std::string& dir = fuzzWorkFolder("m2_dynamic_channels");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    FileUtils::writeFile(dir + "/device_id", "fuzz-device", true);
    // The HA partner's channels too.
    DeviceUtils::addCapability("ha2.0", false);
    auto* c = new M2::M2Cache(&tracker);
    c->initialize();
    return c;
  }();
  return *made;
}

// Type, id and attribute; the manager's relay clients have no id.
bool wellFormed(const std::string& name) {
  if (name == "instance:clients") return true;
  const size_t first = name.find(':');
  return first != std::string::npos && name.find(':', first + 1) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quietLogging();
  M2::M2Cache& c = cache();
  M2::M2MetadataStore& store = M2::CacheInternals::store(c);
  store.clear();
  c.setLocalPeerID(data[0]);
  c.setManaged((data[0] & 1) != 0);

  const std::string uid = DeviceUtils::getQTF_UID();
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string line;
  while (std::getline(lines, line)) {
    const bool stale = !line.empty() && line[0] == '!';
    if (stale) line.erase(0, 1);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string name = line.substr(0, blank);
    for (size_t at = name.find('~'); at != std::string::npos; at = name.find('~', at + uid.size()))
      name.replace(at, 1, uid);
    std::unique_ptr<JsonNode> node(JsonUtil::parseObject(line.substr(blank + 1)));
    const JsonHash* object = node == nullptr ? nullptr : node->asObject();
    if (object == nullptr) continue;
    store.update(name, object, "", false);
    if (stale) store.setStale(name);
  }
  m2CheckNoUnsetMembers(store);

  const std::string before = store.toString(nullptr);
  std::set<std::string> subs;
  c.calculateDynamicChannels(subs);
  if (store.toString(nullptr) != before) std::abort();
  std::set<std::string> again;
  c.calculateDynamicChannels(again);
  if (again != subs) std::abort();
  for (const std::string& name : subs) {
    if (!wellFormed(name)) std::abort();
  }

  const bool managed = c.isManaged();
  std::set<std::string> held;
  for (const auto& [name, channel] : store) held.insert(name);
  c.purgeDynamicChannels(subs);
  for (const std::string& name : held) {
    const bool left = store.findChannel(name) != nullptr;
    const bool mustStay = subs.count(name) != 0 || !c.isDynamicChannel(name, managed);
    if (left != mustStay) std::abort();
  }
  return 0;
}
