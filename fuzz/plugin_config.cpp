// Applies arbitrary configuration objects to the plug-in as the handler
// thread would: the first byte picks a full configuration (a new model and
// then its local attributes) or a delta, the rest is the "config" object.
// Any shape of channels and settings must end in a new model, a log line or
// nothing; never in a crash, a leak or an unbounded table. Restarts and
// SIGTERM are stood in for; "hip.conf" and the state files live in a folder
// of the target's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "PluginFuzzSupport.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

FuzzPlugin* setUp() {
  static hip_conf conf{};
  conf.overlay_mtu = 1400;
  conf.policy_cache_sweep_interval = 300;
  return makeFuzzPlugin("plugin_config", &conf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzPlugin* plugin = setUp();
  if (size == 0) return 0;
  const bool full = (data[0] & 1) != 0;
  JsonHash config;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), config)) return 0;
  if (full) plugin->updateM2Config(&config);
  plugin->handleDeltaConfig(&config, full);
  // Each input starts with an empty queue; the protocol thread is not here.
  std::unique_ptr<JsonHash> taken[64];
  while (plugin->hipd_queue->dequeue(taken, 64) > 0) {
    for (auto& t : taken) t.reset();
  }
  return 0;
}
