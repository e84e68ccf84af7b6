// Memory of one large manager update: the peak of the heap while the update
// goes from the socket's bytes through the reader, the message, the cache
// and the delta posted for the features, and what stays once it is handled,
// beside the peak of parsing the same JSON bytes alone. Counters are bytes
// per byte of the update ("peak_per_byte", "kept_per_byte").
//
// BM_WholeAgentPath takes the update the way a session's bytes go on a
// running device: the manager's frame in TLS records, read in the
// connection's chunks into its receive step (the reader, the client, the
// cache, the agent's listeners of the channel, the deltas), the workers
// handling what was queued for the features and the daemon's configuration
// plug-in, then the cache's delayed round (the models, the policy to the
// plug-in, the overlay view to the features, the cache file) and the
// workers again; then a small update of the same channel the same way. The
// cache holds the test manager's site (bench/update_memory_live.sh measures
// the same updates on the real executable), and each channel gets the
// member its handlers read: a device entry, a policy, the other peer's
// attributes. Besides the heap it reports the process's resident memory:
// its peak above the level before ("rss_peak_per_byte") and what stays
// above that level once the channel holds small data again
// ("rss_after_small_mb").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BenchPlugin.h"
#include "M2BenchSupport.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/UpdateType.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/DirigonConnection.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2MessageReader.h"
#include "map2/feature/M2Listener.h"
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "map2/features/WebsocketMapProxyFeature.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/HeapTrim.h"
#include "vantor-common/qvl-basic/time/Clock.h"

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

// The site the whole path runs in: what the test manager (tools/testmgr)
// serves device "a" of its two-device site, as bench/update_memory_live.sh
// runs it. The device is peer 17, its host 10.250.0.1 in group 1; group 2
// holds both hosts; policy "p1" joins the groups on overlay 1; peer 18 is
// the other device.
constexpr long kOtherPeer = 18;
const char* const kOwnHit = "2001:1f:7a05:13e3:e61d:b0db:2373:23ae";
const char* const kOtherHit = "2001:16:5324:976a:800b:4a64:d8ee:5b92";

std::string peerAttributes(const std::string& uid, const char* hit, const char* lsi, const char* underlay) {
  return R"({"vantor_uid":")" + uid + R"(","hit":")" + hit + R"(","lsi":")" + lsi +
         R"(","enabled":true,"underlay_ips":[{"ip":")" + underlay + R"(","priority":1}]})";
}

std::vector<std::pair<std::string, std::string>> siteChannels(const std::string& uid) {
  const std::string own = "vantor:" + uid + ":";
  return {
      {own + "attributes",
       R"({"managed":true,"peer_id":17,"name":"dev-a","advanced_networking":{"overlay_mtu":1400}})"},
      {own + "notify", "{}"},
      {own + "publish", "{}"},
      {own + "devices", R"({"d1":{"dg":[1],"ip":"10.250.0.1/32"}})"},
      {own + "policy", R"({"p1":{"device_groups":[1,2],"overlay":1}})"},
      {"system::attributes", R"({"version":"9.9.9"})"},
      {"device_group:2:attributes",
       R"({"m1":{"peer_id":17,"ip":"10.250.0.1/32"},"m2":{"peer_id":18,"ip":"10.250.0.2/32"}})"},
      {"overlay:1:attributes", R"({"name":"site","enabled":true})"},
      {"peer:17:attributes", peerAttributes(uid, kOwnHit, "1.115.35.174", "172.31.250.1")},
      {"peer:18:attributes", peerAttributes("QTF@bench-2", kOtherHit, "1.238.91.146", "172.31.250.2")},
  };
}

// The three channels of the whole path and the member each large update
// adds to the site's data (bench/update_memory_live.sh sends the same): a
// device entry, a policy, the other peer's attributes. The string is the
// entry's "name", which the models keep; the list of numbers is the member
// the handlers read as one: the device's groups, the policy's groups, the
// peer's underlay entries.
enum Channel { kDevices = 0, kPolicy = 1, kPeer = 2 };

std::string channelName(int channel, const std::string& uid) {
  switch (channel) {
    case kDevices:
      return "vantor:" + uid + ":devices";
    case kPolicy:
      return "vantor:" + uid + ":policy";
    default:
      return "peer:" + std::to_string(kOtherPeer) + ":attributes";
  }
}

// The update's data: the site's own (shape < 0), or with the large member,
// one string of `bytes` (shape 2) or a list of `bytes` of numbers (shape 3):
// the site's groups first, then 10 to 99 again and again, no group a policy
// names.
std::string channelData(int channel, int shape, size_t bytes, int variant) {
  std::vector<std::pair<std::string, std::string>> members;
  std::string entry, listKey;
  switch (channel) {
    case kDevices:
      members = {{"dg", "[1]"}, {"ip", R"("10.250.0.1/32")"}};
      entry = "d1";
      listKey = "dg";
      break;
    case kPolicy:
      members = {{"device_groups", "[1,2]"}, {"overlay", "1"}};
      entry = "p1";
      listKey = "device_groups";
      break;
    default:
      members = {{"enabled", "true"}, {"underlay_ips", R"([{"ip":"172.31.250.2","priority":1}])"}};
      listKey = "underlay_ips";
      break;
  }
  if (shape < 0) {
    // The large member as the site had it: the manager merges an update's members.
    if (channel == kPeer) members.emplace_back("name", "null");
  } else {
    const std::string key = shape == 2 ? "name" : listKey;
    std::string value;
    value.reserve(bytes + 8);
    if (shape == 2) {
      value.append(1, '"').append(bytes, static_cast<char>('A' + variant % 26)).append(1, '"');
    } else {
      value = "[";
      for (const auto& [name, had] : members)
        if (name == key && channel != kPeer) value += had.substr(1, had.size() - 2);
      for (int i = 0; value.size() < bytes; ++i) {
        if (value.size() > 1) value += ',';
        value += std::to_string(10 + (i + variant) % 90);
      }
      value += ']';
    }
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
    members.emplace_back(key, std::move(value));
  }
  std::string text = "{";
  for (const auto& [name, value] : members) text += (text.size() > 1 ? ",\"" : "\"") + name + "\":" + value;
  text += '}';
  return entry.empty() ? text : "{\"" + entry + "\":" + text + "}";
}

// The manager's frame of an update: its head and the JSON, members sorted
// as the test manager writes them.
std::string updateFrame(const std::string& channel, const std::string& data, int variant) {
  return "update 9000" + std::to_string(variant) + " bench-session {\"channel\":\"" + channel +
         "\",\"data\":" + data + ",\"marker\":\"m" + std::to_string(variant) + "\"}\n";
}

// The process's clock, moved by the benchmark: the cache's delayed round
// and the workers' idle give-back come when it says, with no real wait.
class BenchClock final : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override { return mono_.load(); }
  int64_t wallTicks() const override { return wall_.load(); }
  void sleepMicros(int64_t micros) const override { advance(micros); }
  void advance(int64_t micros) const {
    mono_ += micros;
    wall_ += micros;
  }

 private:
  mutable std::atomic<int64_t> mono_{1'000'000'000};
  mutable std::atomic<int64_t> wall_{1'700'000'000'000'000};
};

BenchClock& benchClock() {
  static BenchClock* clock = [] {
    auto* c = new BenchClock;
    qvl::setClock(c);
    return c;
  }();
  return *clock;
}

// The agent's listeners of peer attributes, as their features subscribe
// them when they start: the network monitor's and the relay proxy's.
struct Listeners {
  Listeners() {
    M2Listener::subscribe(&monitor, "peer", "", "attributes", "underlay_ips");
    M2Listener::subscribe(&proxy, "peer", "", "attributes", "relay_wss");
    M2Listener::subscribe(&proxy, "peer", "", "attributes", "underlay_ips");
  }
  NetworkMonitorFeaturePluggableImpl monitor;
  WebsocketMapProxyFeaturePluggableImpl proxy;
};

// The messages the last pass gave the daemon and the features: a pass
// that gave none took a shorter path than the agent's.
size_t daemonMessages = 0, featureMessages = 0;

// What "m2mh" and "plugin-mh" do with what is queued for them.
void runWorkers() {
  M2MsgHandler& dispatch = *M2MsgHandler::getInstance();
  for (JsonMessage* m : Drain::take(dispatch)) {
    std::unique_ptr<JsonMessage> owned(m);
    dispatch.handle(owned.get());
    ++featureMessages;
  }
  daemonMessages += theDaemon().run();
}

// One frame the way a session's bytes go: TLS records of 16 KiB, each read
// in chunks of the connection's read size into "m2conn"'s receive step (the
// reader, the client, the cache, the listeners, the deltas posted); then
// the workers take the deltas; the manager answers the subscriptions the
// update asked for; the cache's delayed round (the models, the policy to the
// daemon, the overlay view to the features, the cache file) comes 2 s
// later, and the workers take what it sent.
void throughTheAgent(const std::string& frame) {
  Fixture& f = fixture();
  daemonMessages = featureMessages = 0;
  {
    M2Connection connection(f.client.get());
    constexpr size_t kRecord = 16384;
    char chunk[DirigonConnection::kReadChunk];
    for (size_t record = 0; record < frame.size(); record += kRecord) {
      const size_t end = std::min(frame.size(), record + kRecord);
      for (size_t at = record; at < end; at += sizeof chunk) {
        const size_t n = std::min(sizeof chunk, end - at);
        std::memcpy(chunk, frame.data() + at, n);
        connection.handlePollData(chunk, static_cast<unsigned>(n));
      }
    }
  }
  runWorkers();
  M2::M2Cache& cache = *f.client->getCache();
  std::set<std::string> wanted;
  cache.calculateDynamicChannels(wanted);
  for (const std::string& channel : wanted)
    f.client->getSubscriptionTracker()->setSubscriptionStatus(channel, M2::Subscribed);
  cache.setState(M2::Complete);
  benchClock().advance(3'000'000);
  cache.doDelayed();
  runWorkers();
}

// The site in the cache, every channel subscribed, its first delayed round
// run: the models and the daemon's configuration hold the site.
void installSite() {
  Fixture& f = fixture();
  benchClock();
  // As the daemon does at start.
  qvl::mapLargeBlocks();
  static Listeners* listeners = new Listeners;
  (void)listeners;
  M2::M2Cache& cache = *f.client->getCache();
  for (const auto& [channel, data] : siteChannels(DeviceUtils::getQTF_UID())) {
    cache.update(channel, *bench_support::object(data), "1", false);
    f.client->getSubscriptionTracker()->setSubscriptionStatus(channel, M2::Subscribed);
  }
  cache.setState(M2::Complete);
  cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_SAVE, true);
  runWorkers();
}

void BM_WholeAgentPath(benchmark::State& state) {
  installSite();
  const int channel = static_cast<int>(state.range(0));
  const int shape = static_cast<int>(state.range(2));
  const std::string name = channelName(channel, DeviceUtils::getQTF_UID());
  const std::string cacheFile = DeviceUtils::getConfigPath("m2_cache");
  size_t peak = 0, kept = 0, rssPeak = 0, updateBytes = 0;
  double rssAfter = 0;
  int variant = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The channel holds its small data, the heap is given back: the level before.
    throughTheAgent(updateFrame(name, channelData(channel, -1, 0, 0), ++variant));
    malloc_trim(0);
    const size_t levelHeap = liveBytes.load();
    const size_t levelRss = statusKb("VmRSS") * 1024;
    // The frame's bytes are the socket's, read a chunk at a time: they are
    // in the level the peak is measured from.
    ++variant;
    std::string frame =
        updateFrame(name, channelData(channel, shape, static_cast<size_t>(state.range(1)), variant), variant);
    updateBytes = frame.size();
    const size_t rssBefore = statusKb("VmRSS") * 1024;
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    resetRssPeak();
    state.ResumeTiming();

    throughTheAgent(frame);

    state.PauseTiming();
    state.counters["daemon_msgs"] = static_cast<double>(daemonMessages);
    state.counters["feature_msgs"] = static_cast<double>(featureMessages);
    peak = std::max(peak, peakBytes.load() - base);
    rssPeak = std::max(rssPeak, statusKb("VmHWM") * 1024 - rssBefore);
    // The cache file holds the update: the delayed round wrote it.
    if (FileUtils::getFileSize(cacheFile) < static_cast<int64_t>(updateBytes * 9 / 10))
      state.SkipWithError("the cache file does not hold the update");
    std::string().swap(frame);
    throughTheAgent(updateFrame(name, channelData(channel, -1, 0, 0), ++variant));
    // The workers go idle, a second after their last look at the heap.
    benchClock().advance(1'100'000);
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
// The shapes at the sizes a hostile manager was seen to send, one 50 MB
// string and a 10 MB list of numbers, on each channel: {channel, bytes,
// shape}. Under a sanitizer (the CTest smoke run, whose allocator makes the
// figures meaningless) a tenth of that: the counters are per byte.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define M2_UPDATE_MEMORY_SMALL 1
#endif
#endif
#ifdef M2_UPDATE_MEMORY_SMALL
constexpr long kStringBytes = 5 << 20, kListBytes = 1 << 20;
#else
constexpr long kStringBytes = 50 << 20, kListBytes = 10 << 20;
#endif
BENCHMARK(BM_WholeAgentPath)
    ->ArgNames({"channel", "bytes", "shape"})
    ->Args({kDevices, kStringBytes, 2})
    ->Args({kDevices, kListBytes, 3})
    ->Args({kPolicy, kStringBytes, 2})
    ->Args({kPolicy, kListBytes, 3})
    ->Args({kPeer, kStringBytes, 2})
    ->Args({kPeer, kListBytes, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
