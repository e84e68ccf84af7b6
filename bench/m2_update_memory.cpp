// Memory of one large manager update: the peak of the heap while the update
// goes from the socket's bytes through the reader, the message, the cache
// and the delta posted for the features, and what stays once it is handled,
// beside the peak of parsing the same JSON bytes alone. Counters are bytes
// per byte of the update ("peak_per_byte", "kept_per_byte").
//
// BM_WholeAgentPath takes the update the whole way the running agent does:
// the wire, the cache, the delta for the features, the delayed round (the
// overlay model, the features' view, the policy configuration line to the
// daemon) and the daemon's configuration plug-in loading that line; then a
// small update of the same channel the same way. Besides the heap it reports
// the process's resident memory: its peak above the level before
// ("rss_peak_per_byte") and what stays above that level once the channel
// holds small data again ("rss_after_small_mb").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "BenchPlugin.h"
#include "M2BenchSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/UpdateType.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2MessageReader.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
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
// hostile or broken manager may send; or a list of that size of small
// numbers (shape 3), the most nodes a byte of JSON can make.
std::string updateJson(const std::string& channel, size_t bytes, int shape, int variant) {
  if (shape == 3) {
    std::string numbers;
    numbers.reserve(bytes + 8);
    for (int i = 0; numbers.size() < bytes; ++i) {
      if (i > 0) numbers += ',';
      numbers += std::to_string((i + variant) % 100);
    }
    return R"({"channel":")" + channel + R"(","marker":"m)" + std::to_string(variant) +
           R"(","data":{"bulk":[)" + numbers + "]}}";
  }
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
    ->Args({4 << 20, 3})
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
    ->Args({4 << 20, 3})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The whole configuration the daemon is sent after the update: the cache's
// view of every channel as one "config" message to the daemon's plug-in
// (dropped here, as no plug-in has started yet). The second argument picks
// the way: 0 takes the view from the cache and sends that, which copies it
// again; 1 is the cache's own send, which copies the store's view once and
// hands that tree over.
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

struct Daemon {
  Daemon() : handler(plugin) { HipConfigMsgDirectWriter::setConfigMsgHandler(&handler); }
  // What "plugin-mh" would do with the lines queued so far.
  size_t run() {
    size_t n = 0;
    for (JsonMessage* m : Drain::take(handler)) {
      std::unique_ptr<JsonMessage> owned(m);
      handler.handle(owned.get());
      ++n;
    }
    return n;
  }
  BenchPlugin plugin;
  ConfigMsgHandler handler;
};

Daemon& theDaemon() {
  fixture();
  static Daemon* d = new Daemon;
  return *d;
}

size_t statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoul(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// The peak of resident memory starts again from what is resident now.
void resetRssPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The update's bytes through the connection's reader and the client, the
// features' delta taken, the delayed round run, and the daemon's lines
// handled.
// The messages the last pass gave the daemon and the features: a pass
// that gave none took a shorter path than the agent's.
size_t daemonMessages = 0, featureMessages = 0;

void throughTheAgent(const std::string& wire) {
  Fixture& f = fixture();
  M2MsgHandler& dispatch = *M2MsgHandler::getInstance();
  {
    // The connection's receive step, as "m2conn" runs it on each read.
    M2Connection connection(f.client.get());
    char chunk[4095];
    for (size_t at = 0; at < wire.size(); at += sizeof chunk) {
      const size_t n = std::min(sizeof chunk, wire.size() - at);
      std::memcpy(chunk, wire.data() + at, n);
      connection.handlePollData(chunk, static_cast<unsigned>(n));
    }
  }
  featureMessages = Drain::all(dispatch);
  daemonMessages = theDaemon().run();
  // The manager answers the subscriptions the update asked for; then the
  // delayed round runs.
  M2::M2Cache& cache = *f.client->getCache();
  std::set<std::string> wanted;
  cache.calculateDynamicChannels(wanted);
  for (const std::string& channel : wanted)
    f.client->getSubscriptionTracker()->setSubscriptionStatus(channel, M2::Subscribed);
  cache.setState(M2::Complete);
  cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
  featureMessages += Drain::all(dispatch);
  daemonMessages += theDaemon().run();
}

// A devices entry whose "ip" is one string of the size (shape 2), or whose
// "tags" are a list of that size of small numbers (shape 3).
std::string devicesWire(const std::string& channel, size_t bytes, int shape, int variant) {
  std::string value;
  if (shape == 2) {
    value = '"' + std::string(bytes, static_cast<char>('A' + variant % 26)) + '"';
  } else {
    value.reserve(bytes + 8);
    value = "[";
    for (int i = 0; value.size() < bytes; ++i) {
      if (i > 0) value += ',';
      value += std::to_string((i + variant) % 100);
    }
    value += ']';
  }
  const char* key = shape == 2 ? "ip" : "tags";
  return "update 7 {\"channel\":\"" + channel + "\",\"marker\":\"m" + std::to_string(variant) +
         "\",\"data\":{\"1\":{\"name\":\"cam\",\"" + key + "\":" + value + "}}}\n";
}

void BM_WholeAgentPath(benchmark::State& state) {
  Fixture& f = fixture();
  theDaemon();
  // The benchmarks before left their large data in the attributes channel.
  f.client->getCache()->update(f.channel, *bench_support::object(R"({"managed":true,"peer_id":1})"), "1",
                               false);
  const std::string channel = M2Utils::makeVantorChannel("devices");
  f.client->getSubscriptionTracker()->setSubscriptionStatus(channel, M2::Subscribed);
  const auto small = [&](int variant) {
    return "update 7 {\"channel\":\"" + channel + "\",\"marker\":\"s" + std::to_string(variant) +
           "\",\"data\":{\"1\":{\"name\":\"cam\",\"ip\":\"10.1.0." + std::to_string(variant % 250 + 1) +
           "\"}}}\n";
  };
  size_t peak = 0, kept = 0, rssPeak = 0, updateBytes = 0;
  double rssAfter = 0;
  int variant = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The channel holds small data, the heap is given back: the level before.
    throughTheAgent(small(++variant));
    malloc_trim(0);
    const size_t levelHeap = liveBytes.load();
    const size_t levelRss = statusKb("VmRSS") * 1024;
    // The wire's bytes are the socket's, read 4 KiB at a time: they are in
    // the level the peak is measured from.
    std::string wire = devicesWire(channel, static_cast<size_t>(state.range(0)),
                                   static_cast<int>(state.range(1)), ++variant);
    updateBytes = wire.size();
    const size_t rssBefore = statusKb("VmRSS") * 1024;
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    resetRssPeak();
    state.ResumeTiming();

    throughTheAgent(wire);

    state.PauseTiming();
    state.counters["daemon_msgs"] = static_cast<double>(daemonMessages);
    state.counters["feature_msgs"] = static_cast<double>(featureMessages);
    peak = std::max(peak, peakBytes.load() - base);
    rssPeak = std::max(rssPeak, statusKb("VmHWM") * 1024 - rssBefore);
    std::string().swap(wire);
    throughTheAgent(small(++variant));
    // The workers go idle, later than their last look at the heap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    M2MsgHandler::getInstance()->idle();
    theDaemon().handler.idle();
    kept = liveBytes.load() > levelHeap ? liveBytes.load() - levelHeap : 0;
    rssAfter = (static_cast<double>(statusKb("VmRSS")) * 1024 - static_cast<double>(levelRss)) / 1048576.0;
    state.ResumeTiming();
  }
  report(state, updateBytes, peak, kept);
  state.counters["rss_peak_per_byte"] = static_cast<double>(rssPeak) / static_cast<double>(updateBytes);
  state.counters["rss_after_small_mb"] = rssAfter;
}
// The two shapes at the sizes a hostile manager was seen to send: one 50 MB
// "ip", and a 10 MB list of small numbers.
BENCHMARK(BM_WholeAgentPath)
    ->Args({50 << 20, 2})
    ->Args({10 << 20, 3})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
