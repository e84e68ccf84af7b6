// Memory of one large manager update: the peak of the heap while the update
// goes from the socket's bytes through the reader, the message, the cache
// and the delta posted for the features, and what stays once it is handled,
// beside the peak of parsing the same JSON bytes alone. Counters are bytes
// per byte of the update ("peak_per_byte", "kept_per_byte").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "M2BenchSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2MessageReader.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Every operator new of the program is counted: live bytes and their peak.
namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* counted(size_t size, size_t align = 0) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) {
  return counted(size);
}
void* operator new[](size_t size) {
  return counted(size);
}
void* operator new(size_t size, std::align_val_t a) {
  return counted(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a) {
  return counted(size, static_cast<size_t>(a));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}

namespace {

using bench_support::Drain;

// The JSON of an update message for `channel` of about `bytes` bytes: a
// list of objects, small ones (shape 0: names, addresses, numbers) or ones
// that carry a certificate-sized text each (shape 1), the two ends of the
// manager's larger channels; or one string of that size (shape 2), what a
// hostile or broken manager may send.
std::string updateJson(const std::string& channel, size_t bytes, int shape, int variant) {
  if (shape == 2) {
    // Lines of 64 characters, as a certificate's text: an escape each line.
    std::string text;
    text.reserve(bytes + 66);
    while (text.size() < bytes) text.append(64, static_cast<char>('A' + variant % 26)).append("\\n");
    return R"({"channel":")" + channel + R"(","marker":"m)" + std::to_string(variant) +
           R"(","data":{"bulk":")" + text + R"("}})";
  }
  const std::string pem = shape == 1 ? std::string(1200, 'Q') : std::string();
  std::string items;
  items.reserve(bytes + 2048);
  for (int i = 0; items.size() < bytes; ++i) {
    if (i > 0) items += ',';
    items += R"({"name":"item-)" + std::to_string(i) + R"(","addr":"10.)" + std::to_string(i % 250) + "." +
             std::to_string(variant) + R"(.7","port":)" + std::to_string(1000 + i % 50000) +
             R"(,"enabled":true,"tags":["a","b"])";
    if (shape == 1) items += R"(,"cert":")" + pem + '"';
    items += '}';
  }
  return R"({"channel":")" + channel + R"(","marker":"m)" + std::to_string(variant) +
         R"(","data":{"bulk":[)" + items + "]}}";
}

struct Fixture {
  Fixture() {
    folder = bench_support::quietDeviceFolder("m2mem", "bench-1");
    client = std::make_unique<M2Client>([](M2Client*) -> M2Connection* { return nullptr; });
    channel = "vantor:" + DeviceUtils::getQTF_UID() + ":attributes";
    M2::M2Cache& cache = *client->getCache();
    cache.setManaged(true);
    cache.update(channel, *bench_support::object(R"({"managed":true,"peer_id":1})"), "1", false);
    client->getSubscriptionTracker()->setSubscriptionStatus(channel, M2::Subscribed);
    cache.setState(M2::Complete);
  }

  std::string folder;
  std::string channel;
  std::unique_ptr<M2Client> client;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, size_t updateBytes, size_t peak, size_t kept) {
  state.counters["update_bytes"] = static_cast<double>(updateBytes);
  state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(updateBytes);
  state.counters["kept_per_byte"] = static_cast<double>(kept) / static_cast<double>(updateBytes);
}

// The JSON parse of the update's bytes, nothing else: the least any
// handling of the update can hold.
void BM_BareJsonParse(benchmark::State& state) {
  const std::string json = updateJson("vantor:x:attributes", static_cast<size_t>(state.range(0)),
                                      static_cast<int>(state.range(1)), 1);
  size_t peak = 0;
  for (auto _ : state) {
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
    benchmark::DoNotOptimize(node.get());
    peak = std::max(peak, peakBytes.load() - base);
  }
  report(state, json.size(), peak, 0);
}
// 4 MiB of each shape (the counters are per byte, so the size matters little).
BENCHMARK(BM_BareJsonParse)
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 1})
    ->Args({4 << 20, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The update's wire bytes in socket-sized reads through the reader and the
// client, up to the delta waiting for the dispatch thread, which then takes it.
void BM_UpdateFromTheWire(benchmark::State& state) {
  Fixture& f = fixture();
  M2MsgHandler& dispatch = *M2MsgHandler::getInstance();
  size_t peak = 0;
  size_t kept = 0;
  size_t updateBytes = 0;
  int variant = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string wire = "update 7 " +
                       updateJson(f.channel, static_cast<size_t>(state.range(0)),
                                  static_cast<int>(state.range(1)), ++variant) +
                       "\n";
    updateBytes = wire.size();
    Drain::all(dispatch);
    f.client->getCache()->update(f.channel, *bench_support::object(R"({"managed":true,"peer_id":1})"), "1",
                                 false);
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    state.ResumeTiming();

    M2MessageReader reader;
    for (size_t at = 0; at < wire.size(); at += 4095) {
      reader.read(wire.data() + at, static_cast<unsigned>(std::min<size_t>(4095, wire.size() - at)));
      while (M2Message* next = reader.getNext()) {
        std::unique_ptr<M2Message> message(next);
        f.client->handlePollResponse(message.get());
      }
    }
    if (Drain::all(dispatch) == 0) state.SkipWithError("the update posted no delta");

    state.PauseTiming();
    peak = std::max(peak, peakBytes.load() - base);
    kept = liveBytes.load() > base ? liveBytes.load() - base : 0;
    state.ResumeTiming();
  }
  report(state, updateBytes, peak, kept);
}
BENCHMARK(BM_UpdateFromTheWire)
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 1})
    ->Args({4 << 20, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The whole configuration the daemon is sent after the update: the cache's
// view of every channel as one "config" line to the daemon's plug-in. The
// second argument picks the way: 0 copies the view as a tree and writes the
// tree, 1 is the cache's own send, which writes the store into the line.
void BM_FullConfigToTheDaemon(benchmark::State& state) {
  Fixture& f = fixture();
  M2::M2Cache& cache = *f.client->getCache();
  const std::string json =
      updateJson(f.channel, static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)), 1);
  {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
    cache.update(f.channel, *node->asObject()->getObjectValue("data"), "2", true);
  }
  size_t peak = 0;
  for (auto _ : state) {
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    if (state.range(2) == 0) {
      std::unique_ptr<JsonHash> policy(cache.getPolicyConfig());
      if (!policy) state.SkipWithError("no configuration");
      HipConfigFifoWriter::getInstance()->sendConfig(policy.get(), "full");
    } else {
      cache.sendPolicyConfig("full");
    }
    peak = std::max(peak, peakBytes.load() - base);
  }
  report(state, json.size(), peak, 0);
}
BENCHMARK(BM_FullConfigToTheDaemon)
    ->Args({4 << 20, 0, 0})
    ->Args({4 << 20, 0, 1})
    ->Args({4 << 20, 2, 0})
    ->Args({4 << 20, 2, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
