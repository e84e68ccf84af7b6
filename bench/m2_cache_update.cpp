// A configuration update of a large cache: the policy and overlay
// configurations rebuilt from 2,000 peers and 10,000 devices and sent (to
// the daemon's plug-in and to the features), beside deep-copying the same
// channels in the same run, which is the least any rebuild costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "M2BenchSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/M2MsgHandler.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace {

using bench_support::Drain;
using bench_support::object;

// Times a forced policy and overlay update of a populated M2Cache against plain copies of its
// channels. The Fixture fills the cache once with this device's attributes, a channel and a device
// group for each peer, one policy channel and one overlay, then marks it complete and saves it.
// The update benchmark schedules the work and drains the message handler, while the baseline only
// reads the channels out through getChannels.
constexpr int kPeers = 2000;
constexpr int kDevicesPerPeer = 5;  // 10,000 devices
constexpr const char* kDevice = "bench-1";

std::string ip(int a, int b, int c) {
  return "10." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

struct Fixture {
  Fixture() {
    folder = bench_support::quietDeviceFolder("m2update", kDevice);
    cache = std::make_unique<M2::M2Cache>(&tracker);
    cache->initialize();

    const std::string uid = DeviceUtils::getQTF_UID();
    // Makes this device peer 1, whose device group 1 appears in each policy built below.
    cache->update("vantor:" + uid + ":attributes", *object(R"({"peer_id":1,"relay":false})"), "1", false);
    std::string policy = "{";
    for (int p = 1; p <= kPeers; ++p) {
      cache->update("peer:" + std::to_string(p) + ":attributes",
                    *object(R"({"name":"gw-)" + std::to_string(p) + R"(","vantor_uid":"QTF@61937#P)" +
                            std::to_string(p) + R"(","enabled":true,"hit":"2001:10::)" + std::to_string(p) +
                            R"(","lsi":"1.0.)" + std::to_string(p / 256) + "." + std::to_string(p % 256) +
                            R"(","underlay":["192.0.2.)" + std::to_string(p % 250) + R"("]})"),
                    "1", false);
      std::string devices = "{";
      for (int d = 0; d < kDevicesPerPeer; ++d) {
        // Ten ids are set aside per peer, so keys stay unique while kDevicesPerPeer is at most 10:
        // device 3 of peer 12 is 123. The address carries peer and device too, and peer 2000 with
        // device 4 gets 10.108.0.4.
        devices += (d > 0 ? "," : "") + std::string("\"") + std::to_string(p * 10 + d) + R"(":{"peer_id":)" +
                   std::to_string(p) + R"(,"name":"d)" + std::to_string(d) + R"(","ip":")" +
                   ip(100 + p / 250, p % 250, d) + R"(","mac":"02:00:00:00:00:0)" + std::to_string(d) + "\"}";
      }
      cache->update("device_group:" + std::to_string(p) + ":attributes", *object(devices + "}"), "1", false);
      // Each other peer's group is paired with group 1, which gives 1,999 policies. The first is
      // written at p = 2, so commas start at p = 3.
      if (p > 1)
        policy += (p > 2 ? "," : "") + std::string("\"pol-") + std::to_string(p) +
                  R"(":{"device_groups":[1,)" + std::to_string(p) + R"(],"overlay":1})";
    }
    cache->update("vantor:" + uid + ":policy", *object(policy + "}"), "1", false);
    cache->update("overlay:1:attributes", *object(R"({"name":"corp","enabled":true})"), "1", false);
    cache->setState(M2::Complete);
    cache->save(true);
  }

  std::string folder;
  // The cache holds a pointer to the tracker. Declared earlier, the tracker is built before the
  // cache and destroyed after it.
  M2::M2SubscriptionTracker tracker;
  std::unique_ptr<M2::M2Cache> cache;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DoUpdatePolicyAndOverlay(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.cache->scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    // Draining inside the loop charges the work queued on the handler to the round that scheduled
    // it, so none piles up for later rounds.
    Drain::all(*M2MsgHandler::getInstance());
  }
  state.SetItemsProcessed(state.iterations() * kPeers * (1 + kDevicesPerPeer));
}
BENCHMARK(BM_DoUpdatePolicyAndOverlay)->Unit(benchmark::kMillisecond);

// The same channels copied twice (one copy per view), nothing else.
void BM_DeepCopyOfTheSameChannels(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (int copy = 0; copy < 2; ++copy) {
      // The map lives for one copy only, so freeing the nodes is timed along with making them.
      std::map<std::string, std::unique_ptr<JsonNode>> all;
      f.cache->getChannels("", "", all);
      benchmark::DoNotOptimize(all.size());
    }
  }
  // Counts 12,000 items a round, as the update benchmark does, although the channels are copied
  // twice. The two item rates therefore compare directly.
  state.SetItemsProcessed(state.iterations() * kPeers * (1 + kDevicesPerPeer));
}
BENCHMARK(BM_DeepCopyOfTheSameChannels)->Unit(benchmark::kMillisecond);

}  // namespace
