// Channel updates through the management client over 1,000 peer channels:
// one update message from handleUpdate to the delta posted for the features
// (classified, stored, the cache-state step, the full-update request),
// beside storing the same update in the cache alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "M2BenchSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace {

using bench_support::Drain;
using bench_support::object;

constexpr int kPeers = 1000;

std::string peer(int p) {
  return "peer:" + std::to_string(p) + ":attributes";
}

struct Fixture {
  Fixture() {
    folder = bench_support::quietDeviceFolder("m2client", "bench-1");
    client = std::make_unique<M2Client>([](M2Client*) -> M2Connection* { return nullptr; });
    M2::M2Cache& cache = *client->getCache();
    const std::string uid = DeviceUtils::getQTF_UID();
    cache.setManaged(true);
    cache.update("vantor:" + uid + ":attributes", *object(R"({"managed":true,"peer_id":1})"), "1", false);
    for (int p = 1; p <= kPeers; ++p) {
      const std::string n = std::to_string(p);
      cache.update(peer(p),
                   *object(R"({"vantor_uid":"U)" + n + R"(","hit":"2001:10::)" + n + R"(","lsi":"1.0.)" +
                           std::to_string(p / 256) + "." + std::to_string(p % 256) + R"(","enabled":true})"),
                   "1", false);
      client->getSubscriptionTracker()->setSubscriptionStatus(peer(p), M2::Subscribed);
      // Two messages per peer whose values alternate, so every update changes the channel.
      for (int v = 0; v < 2; ++v)
        updates.push_back(object(R"({"channel":")" + peer(p) + R"(","marker":"m)" + std::to_string(v) +
                                 R"(","data":{"overlay_ip":"100.64.)" + std::to_string(v) + "." +
                                 std::to_string(p % 250) + R"("}})"));
    }
    cache.setState(M2::Complete);
  }

  // Peers in turn, each value in turn: 2,000 distinct changes per round.
  const JsonHash& next() {
    const JsonHash& u = *updates[(at % kPeers) * 2 + (at / kPeers) % 2];
    ++at;
    return u;
  }

  std::string folder;
  std::unique_ptr<M2Client> client;
  std::vector<std::unique_ptr<JsonHash>> updates;
  size_t at = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HandleUpdateToPostedDelta(benchmark::State& state) {
  Fixture& f = fixture();
  M2MsgHandler& dispatch = *M2MsgHandler::getInstance();
  size_t posted = 0;
  int64_t n = 0;
  for (auto _ : state) {
    f.client->handleUpdate(&f.next());
    if (++n % 256 == 0) posted += Drain::all(dispatch);
  }
  posted += Drain::all(dispatch);
  if (posted != static_cast<size_t>(n)) state.SkipWithError("an update posted no delta");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleUpdateToPostedDelta);

// The same messages stored as the client stores them, nothing else.
void BM_CacheUpdateAlone(benchmark::State& state) {
  Fixture& f = fixture();
  M2::M2Cache& cache = *f.client->getCache();
  for (auto _ : state) {
    const JsonHash& u = f.next();
    benchmark::DoNotOptimize(cache.update(u.getStringValue("channel"), *u.getObjectValue("data"),
                                          u.getStringValue("marker"), true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheUpdateAlone);

}  // namespace
