// The policy cache: cached lookups and their counters, additions and their
// conflicts, replaced decisions, the size limit and its trim, sweeps,
// removals, the JSON and state-file forms, and "policy_set_max_age" over a
// real local socket.
#include "util/cfg-qvl/PolicyCache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Listening.h"
#include "ManualClock.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

using namespace velomar::test;

namespace {

constexpr int64_t kSecond = 1'000'000;

in6_addr hitOfPolicyCache(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// A key from port group `pg` (or from a peer with -1) for 10.0.0.`host`.
PolicyKey key(int host, int pg = 1, const char* src = "10.0.0.1") {
  PolicyKey k;
  k.pg_id = pg;
  if (pg < 0) k.hit = hitOfPolicyCache("2001:10::1");
  k.mac_src = MACAddress(std::string("02:00:00:00:00:01"));
  k.mac_dst = MACAddress(std::string("02:00:00:00:00:02"));
  k.ethertype = htons(0x0800);
  k.ip_src = IPAddress(std::string(src));
  k.ip_dst = IPAddress("10.0.0." + std::to_string(host));
  return k;
}

// The target goes by action: pg for the TX_PG ones, hit for the TX_HIT ones. The flow counts as
// created and last seen at the same moment, and its counters stay at 0 unless a test sets them.
PolicyEntry entry(policy_check_result_action action, int64_t seen, int pg = 0, const char* hit = nullptr) {
  PolicyEntry e;
  e.action = action;
  e.pg_id = pg;
  if (hit) e.hit = hitOfPolicyCache(hit);
  e.created_at = seen;
  e.last_seen = seen;
  return e;
}

// What the listeners heard, one line per call: "+host", "-host", "=host"
// (alive at a sweep) by the key's last address byte.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> calls;
  // The first listener; marks an entry as "exported" like the exporter.
  PolicyCache::FlowListener listener() {
    // The cache passes a live element and the listener writes to it: export_count stays 0 until
    // the first call, so a first sighting gives + and a later one =. The lambda keeps a pointer to
    // this object, which must therefore outlive the cache.
    return [this](PolicyCache::Element& e, bool evicted) {
      const std::string host = std::to_string(e.first.ip_dst.bytes()[3]);
      std::lock_guard lock(mutex);
      if (evicted) {
        calls.push_back("-" + host);
      } else if (e.second.export_count == 0) {
        calls.push_back("+" + host);
        e.second.export_count = 1;
      } else {
        calls.push_back("=" + host);
      }
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(calls);
  }
};

// Takes the lock around _add and the two-argument expire, which expect the caller to hold it, and
// replaces the reading of available memory by a fixed text.
class TestCache : public PolicyCache {
 public:
  explicit TestCache(Heard& heard, std::string mem = "")
      : PolicyCache({heard.listener()}), mem_(std::move(mem)) {}
  bool add(const PolicyKey& k, const PolicyEntry& e) {
    qvl::ScopedLock guard(lock);
    return _add(k, e);
  }
  void trim(uint64_t count, int64_t cutoff) {
    qvl::ScopedLock guard(lock);
    expire(count, cutoff);
  }
  std::string memAvailableText() override { return mem_; }

 private:
  std::string mem_;
};

// State and configuration folders of the test's own.
struct Folders {
  // Runs after the members below are constructed, so the variables already point to the test's
  // folder when the paths are reset. The reset in the destructor keeps those paths from outliving
  // the folder.
  Folders() { DeviceUtils::resetPaths(); }
  ~Folders() { DeviceUtils::resetPaths(); }
  TempDir dir{"pcache"};
  ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
};

class PolicyCacheTest : public testing::Test {
 protected:
  ManualClock clock;
  ScopedClock scoped{clock};
  Heard heard;
  int64_t now() const { return clock.monotonicTicks(); }
};

// The return value sorts the answers: 0 for a cached DROP, 1 for a cached decision to send, -1 for
// a miss. The action then says whether pg_id or hit names the target.
TEST_F(PolicyCacheTest, CachedLookupsFillTheResultAndCount) {
  TestCache cache(heard);
  cache.initialize(100);
  ASSERT_TRUE(cache.add(key(2), entry(DROP, now())));
  ASSERT_TRUE(cache.add(key(3), entry(TX_PG, now(), 7)));
  ASSERT_TRUE(cache.add(key(4), entry(TX_HIT_ROUTED, now(), 0, "2001:10::9")));

  policy_check_result r{};
  EXPECT_EQ(cache.lookup(key(2), now() + 5, 60, r), 0);
  EXPECT_EQ(r.action, DROP);
  EXPECT_TRUE(r.cached);

  r = {};
  EXPECT_EQ(cache.lookup(key(3), now() + 6, 100, r), 1);
  EXPECT_EQ(r.action, TX_PG);
  EXPECT_EQ(r.pg_id, 7);
  EXPECT_TRUE(r.cached);

  r = {};
  EXPECT_EQ(cache.lookup(key(4), now() + 7, 100, r), 1);
  EXPECT_EQ(r.action, TX_HIT_ROUTED);
  const in6_addr peer = hitOfPolicyCache("2001:10::9");
  EXPECT_EQ(std::memcmp(&r.hit, &peer, 16), 0);

  r = {};
  EXPECT_EQ(cache.lookup(key(9), now(), 100, r), -1);
  EXPECT_FALSE(r.cached);

  // The counters went on under the shared lock.
  cache.lookup(key(3), now() + 8, 40, r);
  std::ostringstream dump;
  cache.toJson(dump);
  EXPECT_NE(
      dump.str().find("[1, \"::\", \"02:00:00:00:00:01\", \"02:00:00:00:00:02\", 0, \"0x800\", \"10.0.0.1\", "
                      "\"10.0.0.3\",0, 0, 0, 2, 140, \"TX_PG\", 7]"),
      std::string::npos)
      << dump.str();
}

TEST_F(PolicyCacheTest, RelatedFlowLookupWantsAPortGroupFlowFromAGroupAboveZero) {
  TestCache cache(heard);
  cache.initialize(100);
  cache.add(key(2, 0, "10.0.0.5"), entry(TX_PG, now(), 3));                 // entered on group 0
  cache.add(key(3, 4, "10.0.0.5"), entry(TX_HIT, now(), 0, "2001:10::9"));  // not to a group
  cache.add(key(4, 6, "10.0.0.5"), entry(TX_PG_ROUTED, now(), 2));
  struct Case {
    int dst;
    int ret;
    int pg;
  };
  for (const Case& c : {Case{2, -1, 0}, Case{3, -1, 0}, Case{4, 1, 6}, Case{5, -1, 0}}) {
    policy_check_result r{};
    EXPECT_EQ(
        cache.lookup(IPAddress(std::string("10.0.0.5")), IPAddress("10.0.0." + std::to_string(c.dst)), r),
        c.ret)
        << c.dst;
    if (c.ret == 1) {
      EXPECT_EQ(r.pg_id, c.pg);
      EXPECT_EQ(r.action, TX_PG_ROUTED);
      EXPECT_FALSE(r.cached);
    }
  }
}

TEST_F(PolicyCacheTest, AddingAPresentKeyIsRefusedAndLogged) {
  TestCache cache(heard);
  cache.initialize(100);
  ASSERT_TRUE(cache.add(key(2), entry(TX_PG, now(), 3)));
  heard.take();
  GlobalCapture capture;
  EXPECT_FALSE(cache.add(key(2), entry(DROP, now())));
  EXPECT_TRUE(heard.take().empty()) << "no listener hears a refused addition";
  policy_check_result r{};
  EXPECT_EQ(cache.lookup(key(2), now(), 1, r), 1);
  EXPECT_EQ(r.action, TX_PG) << "the existing decision stays";
  const auto lines = capture.snapshot();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.content.find("PolicyCache add conflict") != std::string::npos &&
           l.content.find("TX_PG, 3}") != std::string::npos && l.content.find("DROP}") != std::string::npos;
  }));
}

TEST_F(PolicyCacheTest, UpdateEndsTheFlowRecordAndStartsANewOne) {
  TestCache cache(heard);
  cache.initialize(100);
  PolicyEntry first = entry(TX_PG_ROUTED, now() - 5 * kSecond, 3);
  first.pkts = 4;
  first.bytes = 400;
  first.src_device_id = 11;
  first.flow_id = 21;
  ASSERT_TRUE(cache.add(key(2), first));
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"+2"}));

  // The new entry brings neither ids nor counters. The 4 packets and 400 bytes of the old one plus
  // the lookup of 100 bytes make the 5 and 500 expected below, and source device 11 stays.
  ASSERT_TRUE(cache.update(key(2), entry(TX_PG, 0, 5), false));
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"-2", "+2"})) << "old record ended, a new one started";
  policy_check_result r{};
  EXPECT_EQ(cache.lookup(key(2), now(), 100, r), 1);
  EXPECT_EQ(r.action, TX_PG);
  EXPECT_EQ(r.pg_id, 5);
  std::ostringstream text;
  cache.logEntry(key(2), text);
  // The third number is the time since the flow was last seen, so it is 0 right after the lookup
  // although the flow is 5 seconds old.
  EXPECT_EQ(text.str(), "{11, 0, 0, 5, 500, TX_PG, 5}") << "device ids and counters continue";

  // The last argument says what to do with a missing key: false refuses and tells no listener,
  // true adds it.
  EXPECT_FALSE(cache.update(key(3), entry(TX_PG, now(), 5), false));
  EXPECT_TRUE(heard.take().empty());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.update(key(3), entry(TX_PG, now(), 5), true));
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"+3"}));
  std::ostringstream missing;
  cache.logEntry(key(4), missing);
  EXPECT_EQ(missing.str(), "entry not found");
}

// The limit comes from the argument if it isn't 0, else from max_policy_cache if that reads as a
// count, else from the memory text. That text is in KiB and gives 10 entries per MiB, but at least
// 50: 2097152 is 2048 MiB and gives 20480; 3072 is 3 MiB, whose 30 is raised to 50. Text that is
// no number also ends at 50.
TEST(PolicyCacheLimit, InitializeFromArgumentSettingOrMemory) {
  struct Case {
    const char* name;
    uint64_t max;
    const char* conf;  // null: no vantor.conf
    const char* mem;
    uint64_t want;
  };
  const Case cases[] = {
      {"argument", 700, "max_policy_cache=1234\n", "2097152", 700},
      {"setting", 0, "max_policy_cache=1234\n", "2097152", 1234},
      {"empty_setting", 0, "max_policy_cache=\n", "2097152", 20480},
      {"setting_not_a_count", 0, "max_policy_cache=abc\n", "2097152", 20480},
      {"negative_setting", 0, "max_policy_cache=-5\n", "2097152", 20480},
      {"2048_mib", 0, nullptr, "2097152", 20480},
      {"3_mib", 0, nullptr, "3072", 50},
      {"nothing_printed", 0, nullptr, "", 50},
      {"zero", 0, nullptr, "0", 50},
      {"garbage", 0, "other=1\n", "none", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    if (c.conf) folders.dir.write("vantor.conf", c.conf);
    Heard heard;
    TestCache cache(heard, c.mem);
    EXPECT_EQ(cache.maxEntries(), 0u);
    cache.initialize(c.max);
    EXPECT_EQ(cache.maxEntries(), c.want);
    cache.initialize(99);
    EXPECT_EQ(cache.maxEntries(), c.want) << "set once";
  }
}

// With a limit of 16 the 17th addition trims nothing and the 18th trims
// back to 16: every idle entry goes, then the least recently used ones
// until two are gone.
TEST_F(PolicyCacheTest, TrimAtSeventeenSixteenths) {
  // The slack is one sixteenth of the limit: 16 + 16/16 = 17 is still allowed, and 18 leaves 2 to
  // remove. With one idle entry, that one goes and the least recently used makes the second. With
  // three, all of them go, more than needed, and 15 stay.
  struct Case {
    int idle;  // how many of the first entries are older than the maximum age
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {0, {"-1", "-2"}},
      {1, {"-1", "-2"}},
      {3, {"-1", "-2", "-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle);
    TestCache cache(heard);
    cache.initialize(16);
    // Entry n was last seen n seconds after the start; the idle ones 4 hours before.
    for (int n = 1; n <= 17; ++n) {
      // Idle entries lie one second beyond the maximum age. The others get a distinct time each,
      // rising with n, so which of them is the oldest is never in doubt.
      const int64_t seen = n <= c.idle ? now() - PolicyCache::kDefaultMaxAge - kSecond : now() + n * kSecond;
      ASSERT_TRUE(cache.add(key(n), entry(TX_PG, seen, 2)));
    }
    EXPECT_EQ(cache.size(), 17u);
    heard.take();
    ASSERT_TRUE(cache.add(key(18), entry(TX_PG, now() + 18 * kSecond, 2)));
    std::vector<std::string> calls = heard.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "+18");
    std::vector<std::string> removed;
    for (const std::string& s : calls)
      if (s[0] == '-') removed.push_back(s);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(cache.size(), 18 - c.removed.size());
    EXPECT_LE(cache.size(), 16u);
    policy_check_result r{};
    EXPECT_EQ(cache.lookup(key(18), now(), 1, r), 1) << "the newest entry stays";
  }
}

// With a limit of 0 the slack is 0 too, so a single entry already starts the trim. The addition
// itself still returns true, so a caller can't take that as proof that the flow is cached.
TEST_F(PolicyCacheTest, ALimitOfZeroRemovesEveryAdditionAtOnce) {
  TestCache cache(heard);  // not initialised: the limit is 0
  ASSERT_TRUE(cache.add(key(2), entry(TX_PG, now(), 2)));
  // Added, then (the trim's walk reports it alive first) evicted.
  const std::vector<std::string> calls = heard.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "+2");
  EXPECT_EQ(calls.back(), "-2");
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PolicyCacheTest, TrimTakesTheLeastRecentlyUsedWhateverTheTableOrder) {
  TestCache cache(heard);
  cache.initialize(1000);
  // Seen times in a scrambled order: 5 of 40 must go, the 5 oldest.
  for (int n = 1; n <= 40; ++n) cache.add(key(n), entry(TX_PG, now() + ((n * 17) % 40) * kSecond, 2));
  heard.take();
  // The oldest entry was seen at now(), after the cut-off, so none is idle and only the count of 5
  // removes entries.
  cache.trim(5, now() - kSecond);
  std::set<std::string> removed;
  for (const std::string& s : heard.take())
    if (s[0] == '-') removed.insert(s.substr(1));
  std::set<std::string> oldest;
  // 17 and 40 share no factor, so the 40 products leave each remainder from 0 to 39 once and no
  // two times are equal. The five lowest belong to hosts 40, 33, 26, 19 and 12.
  for (int n = 1; n <= 40; ++n)
    if ((n * 17) % 40 < 5) oldest.insert(std::to_string(n));
  EXPECT_EQ(removed, oldest);
  EXPECT_EQ(cache.size(), 35u);
}

TEST_F(PolicyCacheTest, SweepRemovesIdleFlowsAndReportsTheOthersAlive) {
  TestCache cache(heard);
  cache.initialize(100);
  cache.add(key(2), entry(TX_PG, now() - PolicyCache::kDefaultMaxAge - 1, 2));
  cache.add(key(3), entry(TX_PG, now() - PolicyCache::kDefaultMaxAge + 1, 2));
  cache.add(key(4), entry(DROP, now()));
  // Seen exactly at the cut-off: idle for max_age, not longer, so it stays.
  cache.add(key(5), entry(TX_PG, now() - PolicyCache::kDefaultMaxAge, 2));
  heard.take();
  cache.expire(now());
  std::vector<std::string> calls = heard.take();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"-2", "=3", "=4", "=5"}));
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(PolicyCacheTest, Removals) {
  // Entries by their last address byte.
  const auto fill = [&](TestCache& cache) {
    cache.initialize(100);
    cache.add(key(2, 1), entry(TX_PG, now(), 4));
    cache.add(key(3, 4), entry(TX_PG_ROUTED, now(), 1));
    cache.add(key(4, 5), entry(TX_HIT, now(), 0, "2001:10::9"));
    cache.add(key(5, -1, "10.0.0.2"), entry(TX_PG, now(), 4));
    cache.add(key(6, 4), entry(TX_HIT_ROUTED, now(), 0, "2001:10::9"));
    cache.add(key(7, 5), entry(TX_PG_ROUTED, now(), 4));
  };
  struct Case {
    const char* name;
    std::function<int(PolicyCache&)> remove;
    std::set<int> left;
  };
  // Its times are 0 and differ from those in the cache, so remove_ip_dst has to match by the
  // decision, here action and port group, and not by the whole entry.
  PolicyEntry routedTo4 = entry(TX_PG_ROUTED, 0, 4);
  const Case cases[] = {
      {"by_address",
       [](PolicyCache& c) { return c.remove(IPAddress(std::string("10.0.0.2"))); },
       {3, 4, 6, 7}},
      {"by_hit",
       [](PolicyCache& c) { return c.remove_hit(IPAddress(std::string("2001:10::9"))); },
       {2, 3, 5, 7}},
      {"by_ipv4_as_hit",
       [](PolicyCache& c) { return c.remove_hit(IPAddress(std::string("10.0.0.2"))); },
       {2, 3, 4, 5, 6, 7}},
      {"by_port_group", [](PolicyCache& c) { return c.remove(4); }, {4}},
      {"by_destination_decision",
       [routedTo4](PolicyCache& c) { return c.remove_ip_dst(IPAddress(std::string("10.0.0.7")), routedTo4); },
       {2, 3, 4, 5, 6}},
      {"by_destination_other_decision",
       [routedTo4](PolicyCache& c) { return c.remove_ip_dst(IPAddress(std::string("10.0.0.3")), routedTo4); },
       {2, 3, 4, 5, 6, 7}},
      {"by_predicate",
       [](PolicyCache& c) {
         return c.remove_if([](const PolicyCache::Element& e) { return e.first.pg_id == 5; });
       },
       {2, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCache cache(heard);
    fill(cache);
    heard.take();
    const int n = c.remove(cache);
    EXPECT_EQ(n, static_cast<int>(6 - c.left.size()));
    std::set<int> left;
    for (int host = 2; host <= 7; ++host) {
      policy_check_result r{};
      // A lookup needs the exact key, so the entry group and the source of each flow in fill are
      // rebuilt here; changing one means changing the other.
      const PolicyKey k = host == 5 ? key(5, -1, "10.0.0.2")
                                    : key(host, host == 2                ? 1
                                                : host == 3 || host == 6 ? 4
                                                                         : 5);
      // The lookup counts a packet but calls no listener, so what is taken from heard afterwards
      // is still only the removals.
      if (cache.lookup(k, now(), 1, r) != -1) left.insert(host);
    }
    EXPECT_EQ(left, c.left);
    std::vector<std::string> calls = heard.take();
    EXPECT_EQ(calls.size(), static_cast<size_t>(n)) << "each removed flow's record ends";
    for (const std::string& s : calls) EXPECT_EQ(s[0], '-');
  }

  TestCache cache(heard);
  fill(cache);
  heard.take();
  cache.clear();
  EXPECT_EQ(heard.take().size(), 6u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PolicyCacheTest, JsonForm) {
  TestCache cache(heard);
  cache.initialize(64);
  std::ostringstream empty;
  cache.toJson(empty);
  EXPECT_EQ(empty.str(), R"({"num_entries":0,"max_entries":64,"entries":[]})");

  // Two seconds before now gives the age of 2 in the row. The last field follows the action: a
  // quoted HIT here, a bare number for the port group of the second entry.
  PolicyEntry e = entry(TX_HIT, now() - 2 * kSecond, 0, "2001:10::9");
  e.src_device_id = 3;
  e.dst_device_id = 4;
  e.pkts = 5;
  e.bytes = 600;
  cache.add(key(2, -1), e);
  std::ostringstream one;
  cache.toJson(one);
  EXPECT_EQ(
      one.str(),
      R"({"num_entries":1,"max_entries":64,"entries":[[-1, "2001:10::1", "02:00:00:00:00:01", )"
      R"("02:00:00:00:00:02", 0, "0x800", "10.0.0.1", "10.0.0.2",3, 4, 2, 5, 600, "TX_HIT", "2001:10::9"]]})");
  cache.add(key(3), entry(TX_PG, now(), 6));
  std::ostringstream two;
  cache.toJson(two);
  EXPECT_NE(two.str().find(R"("10.0.0.3",0, 0, 0, 0, 0, "TX_PG", 6])"), std::string::npos) << two.str();
  EXPECT_NE(two.str().find(R"({"num_entries":2,)"), std::string::npos);
}

TEST_F(PolicyCacheTest, StateFileInTheStateFolderOnly) {
  Folders folders;
  TestCache cache(heard);
  cache.initialize(64);
  cache.add(key(2), entry(TX_PG, now() - 3 * kSecond, 6));
  ASSERT_TRUE(cache.externalize(""));
  EXPECT_EQ(readFile(folders.dir.file("policy_cache")),
            "Cache entries: 1 (Max entries: 64)\n"
            "[PGID, MACSRC, MACDST, VLANID, ETHERTYPE, IPSRC, IPDST] = {ACTION}\n"
            "[1, ::, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, 0x800, 10.0.0.1, 10.0.0.2] = {0, 0, 3, 0, 0, "
            "TX_PG, 6}\n");
  ASSERT_TRUE(cache.externalize("cache_dump"));
  EXPECT_EQ(readFile(folders.dir.file("cache_dump")), readFile(folders.dir.file("policy_cache")));

  // A name from a message or a request never leads out of the folder.
  TempDir outside("pcout");
  ::mkdir(folders.dir.file("sub").c_str(), 0755);
  // The folder sub exists, so sub/x is refused for its form and not for a missing folder. The name
  // with a zero byte needs its length given; built from the plain literal it would end after the a
  // and be an ordinary name.
  for (const std::string& name : {"../" + std::string("escaped"), outside.file("abs"), std::string("sub/x"),
                                  std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(cache.externalize(name)) << name;
  }
  EXPECT_EQ(readFile(folders.dir.path() + "/../escaped"), "");
  EXPECT_EQ(readFile(outside.file("abs")), "");
  EXPECT_EQ(readFile(folders.dir.file("sub/x")), "");

  // A file that cannot be opened is skipped.
  ::mkdir(folders.dir.file("taken").c_str(), 0755);
  EXPECT_FALSE(cache.externalize("taken"));
}

TEST(PolicySetMaxAge, OverTheLocalSocket) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ManualClock clock;
    ScopedClock scoped(clock);
    // The plug-in's cache holds the method's binding for the process.
    PolicyCache& cache = HipConfigPlugin::getInstance()->policy_cache;
    cache.initialize(100);
    TempDir dir("maxage");
    const std::string path = dir.file("velomar.sock");
    JsonRpcServer server(path);
    ASSERT_TRUE(server.listen());
    JsonRpcClient client(path);
    ASSERT_TRUE(velomar::test::connectOnceListening(client));

    struct Case {
      const char* params;
      const char* reply;  // the "result" or "error" member's text
    };
    // The order matters: the refusals come first, each compared with the age before it, and only
    // the last case changes it. 299 and 300 mark the edge, and a number given as a string is
    // refused.
    const Case cases[] = {
        {"null", R"({"code":-32602,"message":"params required"})"},
        {"[300]", R"({"code":-32602,"message":"params required"})"},
        {R"({})", R"x({"code":-32602,"message":"max_age must be at least 300 (in seconds)"})x"},
        {R"({"max_age":"900"})",
         R"x({"code":-32602,"message":"max_age must be at least 300 (in seconds)"})x"},
        {R"({"max_age":299})", R"x({"code":-32602,"message":"max_age must be at least 300 (in seconds)"})x"},
        {R"({"max_age":300})", "{}"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      const int64_t before = cache.maxAge();
      const int id = client.sendRequest("policy_set_max_age", c.params);
      ASSERT_GT(id, 0);
      std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, 30L * 1000 * 1000));
      ASSERT_NE(reply, nullptr);
      const JsonNode* result = reply->get("result");
      const JsonNode* error = reply->get("error");
      ASSERT_TRUE(result != nullptr || error != nullptr) << reply->toString();
      EXPECT_EQ((result ? result : error)->toString(), c.reply);
      if (error) {
        EXPECT_EQ(cache.maxAge(), before) << "unchanged after an error";
      }
    }
    EXPECT_EQ(cache.maxAge(), 300 * kSecond);
    server.shutdown();

    // Nothing is swept at once; the next sweep uses the new age.
    const int64_t now = clock.monotonicTicks();
    cache.clear();
    {
      qvl::ScopedLock guard(cache.lock);
      // Idle for 301 and 299 seconds, either side of the new limit of 300. Both are present until
      // the sweep, which removes flow 2.
      cache._add(key(2), entry(TX_PG, now - 301 * kSecond, 2));
      cache._add(key(3), entry(TX_PG, now - 299 * kSecond, 2));
    }
    EXPECT_EQ(cache.size(), 2u);
    cache.expire(now);
    EXPECT_EQ(cache.size(), 1u);
    policy_check_result r{};
    EXPECT_EQ(cache.lookup(key(3), now, 1, r), 1);
  });
}

// Workers count the same flows under the shared lock while another thread
// adds, re-decides, sweeps and removes under the exclusive one.
TEST(PolicyCacheConcurrency, CountersUnderConcurrentReaders) {
  Heard heard;
  TestCache cache(heard);
  cache.initialize(1000);
  for (int n = 1; n <= 4; ++n) cache.add(key(n), entry(TX_PG, 1, 2));
  constexpr int kWorkers = 4;
#ifdef VELOMAR_TSAN_BUILD
  constexpr int kFrames = 2000;
#else
  constexpr int kFrames = 20000;
#endif
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int n = 100;
    while (!stop.load()) {
      cache.add(key(n % 200 + 10), entry(DROP, 1));
      // Either decision sends, so the workers' lookups still return 1; a DROP here would give 0
      // and fail them. With false the call can only replace an entry.
      cache.update(key(1 + n % 4), entry(n % 2 ? TX_PG : TX_PG_ROUTED, 0, 2), false);
      cache.remove(IPAddress("10.0.0." + std::to_string((n + 100) % 200 + 10)));
      cache.expire(5);  // the four hot flows are never idle
      ++n;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        policy_check_result r{};
        EXPECT_EQ(cache.lookup(key(1 + (i + w) % 4), 10 + i, 100, r), 1);
      }
    });
  }
  // Workers first, so that the writer is active for as long as they count, and the writer before
  // the totals are read.
  for (std::thread& t : workers) t.join();
  stop = true;
  writer.join();
  uint64_t pkts = 0, bytes = 0;
  for (int n = 1; n <= 4; ++n) {
    std::ostringstream text;
    cache.logEntry(key(n), text);
    uint64_t src, dst, age, p, b;
    char c;
    // Reads source, destination, age, packets and bytes from the log form; c swallows the brace
    // and the commas.
    std::istringstream in(text.str());
    in >> c >> src >> c >> dst >> c >> age >> c >> p >> c >> b;
    pkts += p;
    bytes += b;
  }
  // Each lookup must count exactly once, also across replaced entries: 4 workers with 20000 frames
  // make 80000 packets and 8000000 bytes. An increment lost between threads, or dropped by an
  // update, would leave the sums short.
  EXPECT_EQ(pkts, static_cast<uint64_t>(kWorkers) * kFrames);
  EXPECT_EQ(bytes, static_cast<uint64_t>(kWorkers) * kFrames * 100);
}

}  // namespace
