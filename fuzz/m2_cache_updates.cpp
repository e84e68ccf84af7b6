// A sequence of manager updates, one per line, through the cache as the
// client drives it: classification, storage, the configuration update it
// asks for, the periodic step and the views those send. A line is a flags
// byte, the channel name, a tab and the data object. Flags: 1 partial,
// 2 set the state (4: complete, else updating), 8 ask for an update even
// when nothing changed, 16 at once, 32 three seconds pass.
// After each line: a transient channel is never stored, masks carry only
// named bits, an update at once on a complete cache leaves nothing unsaved,
// and every message sent is a whole configuration holding no transient
// channel.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "DispatchTaker.h"
#include "FuzzSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

class FuzzClock : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override { return now; }
  int64_t wallTicks() const override { return now; }
  void sleepMicros(int64_t) const override {}
  int64_t now = 1'700'000'000'000'000;
};

FuzzClock fuzzClock;

M2::M2Cache& cache() {
  static M2::M2SubscriptionTracker tracker;
  static M2::M2Cache* made = [] {
    const std::string& dir = fuzzWorkFolder("m2_cache_updates");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    ::setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    FileUtils::writeFile(dir + "/device_id", "fuzz-device", true);
    qvl::setClock(&fuzzClock);
    auto* c = new M2::M2Cache(&tracker);
    c->initialize();
    return c;
  }();
  return *made;
}

void checkSent(M2::M2Cache& c) {
  for (JsonMessage* m : DispatchTaker::take(*M2MsgHandler::getInstance())) {
    std::unique_ptr<JsonMessage> owned(m);
    if (m->getStringValue("msg") != "config") std::abort();
    const std::string type = m->getStringValue("type");
    if (type != "full" && type != "wifi") std::abort();
    const JsonHash* config = m->getObjectValue("config");
    if (config == nullptr) std::abort();
    for (const std::string& transient : c.getTransientChannels())
      if (config->get(transient) != nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  M2::M2Cache& c = cache();
  c.clear();
  c.setState(M2::Complete);
  const std::string input(reinterpret_cast<const char*>(data), size);
  bool requested = false;
  size_t at = 0;
  while (at < input.size()) {
    size_t eol = input.find('\n', at);
    if (eol == std::string::npos) eol = input.size();
    const std::string line = input.substr(at, eol - at);
    at = eol + 1;
    if (line.empty()) continue;
    const unsigned flags = static_cast<unsigned char>(line[0]);
    const size_t tab = line.find('\t');
    const std::string channel = line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
    std::unique_ptr<JsonNode> node(tab == std::string::npos ? nullptr
                                                            : JsonUtil::parseObject(line.substr(tab + 1)));
    const JsonHash empty;
    const JsonHash& update = node != nullptr && node->asObject() != nullptr ? *node->asObject() : empty;

    if ((flags & 2) != 0) c.setState((flags & 4) != 0 ? M2::Complete : M2::Updating);
    const int mask = c.classifyUpdate(channel, update);
    if ((mask & ~M2::kAllUpdateTypes) != 0) std::abort();
    bool changed = false;
    if ((mask & M2::UPDATE_TRANSIENT) == 0) changed = c.update(channel, update, "m", (flags & 1) != 0);
    if (c.isTransient(channel)) {
      if (c.update(channel, update, "m", false)) std::abort();
      std::unique_ptr<JsonHash> stored(c.get(channel));
      if (!stored->isEmpty()) std::abort();
    }

    JsonHash delta;
    delta.add(channel, update.clone());
    c.addDependentChannelData(channel, delta);
    if (delta.get(channel) == nullptr) std::abort();

    if (changed || (flags & 8) != 0) {
      const bool now = (flags & 16) != 0;
      requested = true;
      c.scheduleConfigUpdate(mask & 0xFFFE, now);
      if (now && c.getState() == M2::Complete && c.isDirty()) std::abort();
    }
    if ((flags & 32) != 0) fuzzClock.now += 3'000'000;
    c.doDelayed();
    checkSent(c);
  }
  // Whatever waits runs once the delay has passed on a complete cache.
  c.setState(M2::Complete);
  fuzzClock.now += 3'000'000;
  c.doDelayed();
  if (c.pendingUpdateTypes() != 0) std::abort();
  if (requested && c.isDirty()) std::abort();
  checkSent(c);
  return 0;
}
