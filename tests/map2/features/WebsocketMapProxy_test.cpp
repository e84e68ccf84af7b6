// The websocket proxy's relay table and choice: relays from the manager list
// and from peers, the scan over relay addresses, underlays and relays with a
// scripted resolver, the underlay choice, and the ring of session rows.
#include "map2/features/WebsocketMapProxyFeature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ManualClock.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using Impl = WebsocketMapProxyFeaturePluggableImpl;

struct Resolution {
  std::string host;
  std::string iface;
};

// Names resolve per (host, interface); IP literals resolve to themselves.
class WsProxyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Impl::Environment env;
    env.resolve = [this](const std::string& name, std::vector<IPAddress>& out, unsigned short family,
                         const std::string& iface, const IPAddress*) {
      out.clear();
      calls.push_back({name, iface});
      const IPAddress literal(name);
      if (literal.isValid()) {
        if (family == 0 || literal.addressFamily() == family) out.push_back(literal);
        return true;
      }
      auto found = names.find(name + "@" + iface);
      if (found == names.end()) return false;
      for (const std::string& text : found->second) {
        const IPAddress ip(text);
        if (family == 0 || ip.addressFamily() == family) out.push_back(ip);
      }
      return true;
    };
    env.setting = [this](const char* key) { return settings[key]; };
    // As a relay the device never listens: these tests need no listener.
    env.isRelay = [] { return true; };
    proxy.setEnvironment(env);
  }

  void underlays(const std::string& json) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
    ASSERT_NE(node, nullptr);
    proxy.selectUnderlay(*node->cast<JsonArray>());
  }

  void peer(long id, const std::string& json) {
    JsonHash data;
    ASSERT_TRUE(JsonUtil::parse(json, data));
    proxy.m2Updated(M2Utils::makePeerAttributesChannel(static_cast<int>(id)), &data);
  }

  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& entry : proxy.proxiesSnapshot()) out.push_back(entry.url);
    return out;
  }

  const Impl::Proxy* find(const std::vector<Impl::Proxy>& all, const std::string& url) {
    for (const auto& entry : all)
      if (entry.url == url) return &entry;
    return nullptr;
  }

  // The scan compares against the monotonic clock: each scan at a new time.
  void tick() { clock.advance(1000); }

  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, std::string> settings;
  std::vector<Resolution> calls;
  Impl proxy;
};

TEST_F(WsProxyTable, NoProxyKnownAnswersEmpty) {
  GlobalCapture capture;
  EXPECT_EQ(proxy.getActiveProxy(), "");
  EXPECT_EQ(proxy.getActiveProxyURI(), "");
  const auto source = proxy.getActiveProxySourceAddr();
  EXPECT_EQ(source.first, "");
  EXPECT_FALSE(source.second.isValid());
  EXPECT_TRUE(proxy.getProxy("test") == Impl::NOPROXY);
  bool logged = false;
  for (const auto& line : capture.lines)
    logged |= line.content.find("WebsocketMapProxy::getProxy no interface and proxy available") !=
              std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(WsProxyTable, UrlsAreStoredLowerCasedWithTheirPort) {
  struct Case {
    std::string url;
    std::string stored;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"WSS://Relay.Example:8443/Path", "wss://relay.example:8443/path", "relay.example", 8443},
      {"wss://relay.example", "wss://relay.example", "relay.example", 443},
      {"wss://relay.example:70000", "wss://relay.example:70000", "relay.example", 443},
      {"not a url", "not a url", "", 443},
  };
  for (const Case& c : cases) {
    Impl fresh;
    fresh.setEnvironment({nullptr, nullptr, [] { return true; }});
    fresh.addProxyAddress(c.url);
    const auto all = fresh.proxiesSnapshot();
    ASSERT_EQ(all.size(), 1u) << c.url;
    EXPECT_EQ(all[0].url, c.stored);
    EXPECT_EQ(all[0].host, c.host) << c.url;
    EXPECT_EQ(all[0].port, c.port) << c.url;
  }
}

TEST_F(WsProxyTable, ActiveProxyNamesHostPortAndSource) {
  names["relay.example@eth0"] = {"192.0.2.10"};
  underlays(R"([{"ip": "10.0.0.2/24", "iface": "eth0"}])");
  proxy.addProxyAddress("wss://Relay.Example");
  EXPECT_EQ(proxy.getActiveProxy(), "relay.example");
  EXPECT_EQ(proxy.getActiveProxyURI(), "wss://relay.example:443");
  const auto source = proxy.getActiveProxySourceAddr();
  EXPECT_EQ(source.first, "eth0");
  EXPECT_EQ(source.second, IPAddress("10.0.0.2"));
  const auto choice = proxy.getProxy("test");
  EXPECT_EQ(std::get<2>(choice), IPAddress("192.0.2.10"));
}

TEST_F(WsProxyTable, AnonymousAdditionsAreCountedAndSurvivePeerRemoval) {
  proxy.addProxyAddress("wss://r.example");
  proxy.addProxyAddress("wss://R.example");
  auto all = proxy.proxiesSnapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].anonymous_refs, 2);
  peer(7, R"({"relay_wss": "wss://r.example"})");
  EXPECT_EQ(proxy.proxiesSnapshot()[0].peer_id, 7);
  peer(7, R"({"relay_wss": ""})");
  all = proxy.proxiesSnapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].peer_id, 0);
}

TEST_F(WsProxyTable, PeerRelaysComeAndGo) {
  peer(7, R"({"relay_wss": "wss://a.example"})");
  peer(7, R"({"relay_wss": "wss://b.example"})");
  // Both carry the peer; an empty relay removes the first in table order.
  EXPECT_EQ(urls(), (std::vector<std::string>{"wss://a.example", "wss://b.example"}));
  peer(7, R"({"relay_wss": ""})");
  EXPECT_EQ(urls(), (std::vector<std::string>{"wss://b.example"}));
  peer(7, R"({})");
  EXPECT_TRUE(urls().empty());
}

TEST_F(WsProxyTable, SecondPeerWithTheSameUrlIsRefused) {
  GlobalCapture capture;
  peer(7, R"({"relay_wss": "wss://a.example", "underlay_ips": [{"ip": "192.0.2.1"}]})");
  peer(8, R"({"relay_wss": "wss://a.example", "underlay_ips": [{"ip": "192.0.2.99"}]})");
  const auto all = proxy.proxiesSnapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].peer_id, 7);
  EXPECT_EQ(all[0].peer_ips, (std::vector<IPAddress>{IPAddress("192.0.2.1")}));
  bool warned = false;
  for (const auto& line : capture.lines)
    warned |=
        line.content.find("WebsocketMapProxy multiple peers with same WebSocket URL") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(WsProxyTable, PeerAddressesStandInForAnUnresolvedHost) {
  underlays(R"([{"ip": "10.0.0.2", "iface": "eth0"}])");
  peer(7, R"({"relay_wss": "wss://nowhere.example",
             "underlay_ips": [{"ip": "2001:db8::1"}, {"ip": "bogus"}, {"ip": "192.0.2.5"}]})");
  const auto choice = proxy.getProxy("test");
  EXPECT_EQ(std::get<0>(choice), "nowhere.example");
  // Only the address of the underlay's family.
  EXPECT_EQ(std::get<2>(choice), IPAddress("192.0.2.5"));
  const auto all = proxy.proxiesSnapshot();
  EXPECT_EQ(all[0].peer_ips.size(), 2u);
}

TEST_F(WsProxyTable, ScanWalksAddressesThenUnderlaysThenProxies) {
  GlobalCapture capture;
  names["p1.example@u1"] = {"192.0.2.1", "192.0.2.2"};
  underlays(R"([{"ip": "10.0.0.1", "iface": "u1"}, {"ip": "10.0.1.1", "iface": "u2"}])");
  proxy.addProxyAddress("wss://p1.example");
  proxy.addProxyAddress("wss://p2.example");
  EXPECT_EQ(std::get<2>(proxy.getProxy("test")), IPAddress("192.0.2.1"));
  tick();
  proxy.nextProxy("test");
  // The next address of the same relay and underlay, without resolving.
  calls.clear();
  EXPECT_EQ(std::get<2>(proxy.getProxy("test")), IPAddress("192.0.2.2"));
  EXPECT_TRUE(calls.empty());
  // Past the last address: (p1, u2), (p2, u1), (p2, u2), then back at p1.
  names["p2.example@u2"] = {"192.0.2.20"};
  tick();
  proxy.nextProxy("test");
  std::vector<std::string> order;
  for (const auto& call : calls) order.push_back(call.host + "@" + call.iface);
  EXPECT_EQ(order, (std::vector<std::string>{"p1.example@u2", "p2.example@u1", "p2.example@u2"}));
  const auto choice = proxy.getProxy("test");
  EXPECT_EQ(std::get<0>(choice), "p2.example");
  EXPECT_EQ(std::get<2>(choice), IPAddress("192.0.2.20"));
  EXPECT_EQ(std::get<3>(choice), "u2");

  // Nothing resolves any longer: the scan stops on coming back to p2.
  names.clear();
  calls.clear();
  capture.lines.clear();
  tick();
  proxy.nextProxy("test");
  order.clear();
  for (const auto& call : calls) order.push_back(call.host + "@" + call.iface);
  EXPECT_EQ(order, (std::vector<std::string>{"p1.example@u1", "p1.example@u2"}));
  bool noticed = false;
  for (const auto& line : capture.lines)
    noticed |= line.content.find("scanned the whole proxy list, no usable proxy") != std::string::npos;
  EXPECT_TRUE(noticed);
}

TEST_F(WsProxyTable, ProxyWithoutCurrentAddressScansInsteadOfReadingPastTheEnd) {
  names["p1.example@u1"] = {"192.0.2.1"};
  underlays(R"([{"ip": "10.0.0.1", "iface": "u1"}])");
  proxy.addProxyAddress("wss://p1.example");
  EXPECT_EQ(std::get<2>(proxy.getProxy("test")), IPAddress("192.0.2.1"));
  names.clear();
  tick();
  proxy.nextProxy("test");
  // The scan found nothing; the entry's address list is empty.
  tick();
  EXPECT_TRUE(proxy.getProxy("test") == Impl::NOPROXY);
  names["p1.example@u1"] = {"192.0.2.7"};
  tick();
  EXPECT_EQ(std::get<2>(proxy.getProxy("test")), IPAddress("192.0.2.7"));
}

TEST_F(WsProxyTable, UnderlayChangeKeepsOrRestartsTheChoice) {
  names["p1.example@u1"] = {"192.0.2.1", "192.0.2.2"};
  names["p1.example@u3"] = {"192.0.2.3"};
  underlays(R"([{"ip": "10.0.0.1/24", "iface": "u1"}])");
  proxy.addProxyAddress("wss://p1.example");
  proxy.getProxy("test");
  tick();
  proxy.nextProxy("test");
  EXPECT_EQ(std::get<2>(proxy.getProxy("test")), IPAddress("192.0.2.2"));
  // The current pair is still there: nothing moves.
  underlays(R"([{"ip": "10.0.2.1", "iface": "u2"}, {"ip": "10.0.0.1", "iface": "u1"}])");
  auto choice = proxy.getProxy("test");
  EXPECT_EQ(std::get<2>(choice), IPAddress("192.0.2.2"));
  EXPECT_EQ(std::get<3>(choice), "u1");
  // It is gone: the relay is resolved again on the first new underlay.
  underlays(R"([{"ip": "10.0.3.1", "iface": "u3"}])");
  tick();
  choice = proxy.getProxy("test");
  EXPECT_EQ(std::get<2>(choice), IPAddress("192.0.2.3"));
  EXPECT_EQ(std::get<3>(choice), "u3");
}

TEST_F(WsProxyTable, HttpProxyIsResolvedPerUnderlay) {
  names["p1.example@u1"] = {"192.0.2.1"};
  names["squid.example@u1"] = {"198.51.100.8"};
  settings["http_proxy"] = "http://squid.example:3128";
  underlays(R"([{"ip": "10.0.0.1", "iface": "u1"}])");
  proxy.addProxyAddress("wss://p1.example");
  EXPECT_EQ(std::get<5>(proxy.getProxy("test")), "http://198.51.100.8:3128/");
  // A literal needs no resolution: the client's own setting serves it.
  EXPECT_EQ(proxy.resolveHttpProxyUrl("http://198.51.100.9:3128", "u1", IPAddress("10.0.0.1")), "");
  EXPECT_EQ(proxy.resolveHttpProxyUrl("http://unknown.example:3128", "u1", IPAddress("10.0.0.1")), "");
}

TEST(WsProxyStats, TextColumnsArePaddedOrFilledWithoutTerminator) {
  Impl::Session::Stats stats;
  EXPECT_STREQ(stats.state, "NEW");
  EXPECT_EQ(stats.closed_at, 0);
  stats.setLocalInterface("eth0");
  EXPECT_EQ(std::string(stats.iface, 4), "eth0");
  for (size_t i = 4; i < sizeof(stats.iface); ++i) EXPECT_EQ(stats.iface[i], 0);
  stats.setLocalInterface(std::string(20, 'x'));
  EXPECT_EQ(std::string(stats.iface, sizeof(stats.iface)), std::string(16, 'x'));
  // Nothing written past the column.
  EXPECT_EQ(stats.client_addr[0], 0);
}

TEST_F(WsProxyTable, SessionRingReusesTheOldestRow) {
  auto first = proxy.next_session_stats();
  EXPECT_EQ(first->seq, 1u);
  EXPECT_STREQ(first->state, "NEW");
  first->bytes_tx = 5;
  for (int i = 2; i <= 128; ++i) proxy.next_session_stats();
  EXPECT_EQ(proxy.ringSize(), 128u);
  auto reused = proxy.next_session_stats();
  EXPECT_EQ(proxy.ringSize(), 128u);
  EXPECT_EQ(reused->seq, 129u);
  EXPECT_STREQ(reused->state, "");
  // The oldest row itself, wiped.
  EXPECT_EQ(first->seq, 129u);
  EXPECT_EQ(first->bytes_tx, 0u);
}

TEST_F(WsProxyTable, SessionRingReusesRowsOlderThanAnHourBeforeGrowing) {
  auto first = proxy.next_session_stats();
  auto second = proxy.next_session_stats();
  EXPECT_EQ(proxy.ringSize(), 2u);
  clock.stepWall(3600LL * 1'000'000);
  auto third = proxy.next_session_stats();
  EXPECT_EQ(proxy.ringSize(), 2u);
  EXPECT_EQ(first->seq, 3u);
  EXPECT_EQ(third->seq, 3u);
  auto fourth = proxy.next_session_stats();
  EXPECT_EQ(second->seq, 4u);
  // Both rows are young now: the ring grows.
  proxy.next_session_stats();
  EXPECT_EQ(proxy.ringSize(), 3u);
}

// The watch over a local client while frames arrive past its queue's limit:
// frame pieces of 4 KiB, after each the client takes `taken` bytes every
// `every` pieces (none after piece `until`, when given) and the clock moves
// `micros`; the first verdict that ends the session and the queue then
// (every piece taken: the queue at the end).
struct DrainCase {
  const char* name;
  size_t taken;
  size_t every;
  size_t until;
  int64_t micros;
  // Quiet time before the first piece, the queue left at 200 KiB.
  int64_t quietFirst;
  size_t total;
  Impl::Session::DrainWatch::Verdict want;
  size_t queuedFrom;
  size_t queuedTo;
};

TEST(WsProxyDrainWatch, EndsOnlyAClientThatStopsOrFallsFarBehind) {
  using Watch = Impl::Session::DrainWatch;
  using Session = Impl::Session;
  using enum Watch::Verdict;
  constexpr size_t kPiece = 4096;
  constexpr size_t kLimit = Session::kQueueLimit;
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kStalled = kLimit + Session::kStalledBytes;
  constexpr size_t kCap = kLimit + Session::kDrainingOverLimit;
  const DrainCase cases[] = {
      // As fast as it comes, or half of it: frames of many MiB are taken whole.
      {"keeps up", kPiece, 1, 0, 1, 0, 200 * kMiB, kTake, 0, kLimit},
      {"half as fast", kPiece, 2, 0, 1, 0, 48 * kMiB, kTake, 24 * kMiB, 25 * kMiB},
      // Nothing for 4.5 s at a time, then all of it.
      {"in bursts", 2 * kMiB, 512, 0, 9000, 0, 64 * kMiB, kTake, 0, 3 * kMiB},
      // An hour's quiet below the limit is no stall once a frame takes the
      // queue past it before the client's first read.
      {"quiet before", 32 * kPiece, 32, 0, 1, 3'600'000'000, 16 * kMiB, kTake, 0, kLimit + 32 * kPiece},
      // Never: 4 MiB past the limit from a fast relay, 5 s from a slow one.
      {"never, fast relay", 0, 1, 0, 1, 0, 64 * kMiB, kStopped, kStalled, kStalled + 2 * kPiece},
      {"never, slow relay", 0, 1, 0, 1'000'000, 0, 64 * kMiB, kStopped, kLimit, kLimit + 7 * kPiece},
      // A socket that is not read takes a little now and then: no read.
      {"a trickle", 3 * kPiece, 512, 0, 1, 0, 64 * kMiB, kStopped, kStalled - 16 * kPiece,
       kStalled + 2 * kPiece},
      // Read for a while, then not: the cap or 5 s, whichever first.
      {"stops, fast relay", kPiece, 2, 4096, 1, 0, 200 * kMiB, kStopped, kCap, kCap + kPiece},
      // (8 MiB queued, then 5 s of 4 KiB a millisecond.)
      {"stops, slow relay", kPiece, 2, 4096, 1000, 0, 200 * kMiB, kStopped, kLimit + 27 * kMiB,
       kLimit + 28 * kMiB},
      // It reads, but a tenth of what comes: the cap ends it.
      {"a tenth", kPiece, 10, 0, 1, 0, 200 * kMiB, kTooSlow, kCap, kCap + kPiece},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    int64_t now = 1'000'000'000;
    size_t queued = 200 * 1024;
    watch.taken(0, queued, now);
    now += c.quietFirst;
    Watch::Verdict verdict = kTake;
    for (size_t arrived = 0, piece = 1; arrived < c.total; arrived += kPiece, ++piece) {
      queued += kPiece;
      verdict = watch.arrived(kPiece, queued, now);
      if (verdict != kTake) break;
      if (c.taken != 0 && piece % c.every == 0 && (c.until == 0 || piece <= c.until)) {
        const size_t n = std::min(queued, c.taken);
        queued -= n;
        watch.taken(n, queued, now);
      }
      now += c.micros;
    }
    EXPECT_EQ(verdict, c.want);
    EXPECT_GE(queued, c.queuedFrom);
    EXPECT_LE(queued, c.queuedTo);
  }
}

// The watch on the clock with nothing arriving: a frame left the queue
// 1 MiB past its limit at 0, then the client takes `taken` bytes every
// `every` microseconds from `from` until `until`; when idle() first ends
// the session (-1: not in a minute).
struct IdleCase {
  const char* name;
  size_t taken;
  int64_t every;
  int64_t from;
  int64_t until;
  int64_t want;
};

TEST(WsProxyDrainWatch, OnTheClockEndsAClientThatTookTooLittleIn5s) {
  using Watch = Impl::Session::DrainWatch;
  using Session = Impl::Session;
  constexpr int64_t kSecond = 1'000'000;
  constexpr int64_t kStall = Session::kStallMicros;
  constexpr int64_t kTick = 10'000;
  const IdleCase cases[] = {
      {"never reads", 0, kSecond, 0, 0, kStall},
      // The frame whole and the relay paused after its first 64 KiB.
      {"64 KiB, then nothing", Session::kReadStep, kSecond, kTick, kTick, kTick + kStall},
      {"a trickle: 8 KiB a second", 8192, kSecond, kSecond, 60 * kSecond, kStall},
      {"16 KiB a second", 16384, kSecond, kSecond, 60 * kSecond, -1},
      {"reads for 10 s, then stops", 32768, kSecond / 2, kSecond / 2, 10 * kSecond, 10 * kSecond + kStall},
      // All of it at once: the queue back within its limit, nothing to watch.
      {"drains it", 4u << 20, kSecond, kSecond, kSecond, -1},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    const int64_t start = 1'000'000'000;
    size_t queued = Session::kQueueLimit + (1u << 20);
    EXPECT_EQ(watch.arrived(queued, queued, start), Watch::Verdict::kTake);
    int64_t ended = -1;
    for (int64_t at = 0; at <= 60 * kSecond && ended < 0; at += kTick) {
      const int64_t now = start + at;
      if (c.taken != 0 && at >= c.from && at <= c.until && (at - c.from) % c.every == 0) {
        const size_t n = std::min(queued, c.taken);
        queued -= n;
        watch.taken(n, queued, now);
      }
      if (watch.idle(now) == Watch::Verdict::kStopped) {
        ended = at;
        // The time the check is woken for.
        EXPECT_EQ(watch.stallsAt(), now);
      } else {
        EXPECT_TRUE(watch.stallsAt() == 0 || watch.stallsAt() > now);
      }
    }
    EXPECT_EQ(ended, c.want);
  }
}

}  // namespace
