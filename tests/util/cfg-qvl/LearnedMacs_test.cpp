// The learned MAC tables: learning and the sweep it starts past 17/16 of the
// limit, the proportional trim of the oldest, ageing, the refresh from
// cached flows, the JSON dump, and the tables' own lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ManualClock.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/mac_expire.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

using velomar::test::ManualClock;

constexpr int64_t kHour = 3'600'000'000;
constexpr int64_t kNow = 100 * kHour;

// The n-th address of a run, distinct for n below 2^24.
MACAddress macNo(uint32_t n) {
  const unsigned char b[6] = {0x02, 0x00, 0x00, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return MACAddress(b);
}

in6_addr hitOfLearnedMacs(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// A plug-in that records which cached flows learning asks to forget, and
// whether the tables' lock was free at that moment.
class MacPlugin : public HipConfigPlugin {
 public:
  struct Forget {
    std::string dst;
    policy_check_result_action action;
    int pg_id;
    std::string hit;
    bool tablesFree;
  };
  std::vector<Forget> forgets;
  bool checkLock = false;  // costs a thread per call

  // The tables, read and filled under their lock as the plug-in does.
  std::map<std::pair<int, MACAddress>, int64_t> locals() {
    qvl::ScopedLock guard(mac_tables_lock);
    return local_macs;
  }
  std::map<std::pair<in6_addr, MACAddress>, int64_t> remotes() {
    qvl::ScopedLock guard(mac_tables_lock);
    return remote_macs;
  }
  void putLocal(int pg_id, const MACAddress& mac, int64_t seen) {
    qvl::ScopedLock guard(mac_tables_lock);
    local_macs[{pg_id, mac}] = seen;
  }
  void putRemote(const in6_addr& hit, const MACAddress& mac, int64_t seen) {
    qvl::ScopedLock guard(mac_tables_lock);
    remote_macs[{hit, mac}] = seen;
  }
  void setMaxMacs(size_t n) {
    qvl::ScopedLock guard(mac_tables_lock);
    max_macs = n;
  }

 protected:
  void forgetRoutedFlowsTo(const IPAddress& dst, policy_check_result_action action, int pg_id,
                           const in6_addr& hit) override {
    bool tablesFree = !checkLock;
    if (checkLock) {
      std::thread other([&] {
        tablesFree = false;
        if (mac_tables_lock.try_lock()) {
          tablesFree = true;
          mac_tables_lock.unlock();
        }
      });
      other.join();
    }
    forgets.push_back({dst.toString(), action, pg_id, IPAddress(hit).toString(), tablesFree});
  }
};

TEST(LearnedMacs, LearningEntersRefreshesAndForgetsRoutedFlowsOutsideTheLock) {
  MacPlugin plugin;
  plugin.checkLock = true;
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  plugin.learnLocalMac(3, macNo(1), IPAddress(std::string("10.0.0.1")), kNow);
  plugin.learnRemoteMac(hit, macNo(2), IPAddress(std::string("10.0.0.2")), kNow);
  // Seen again later: refreshed, and no cached flow is dropped for it.
  plugin.learnLocalMac(3, macNo(1), IPAddress(std::string("10.0.0.1")), kNow + 5);
  plugin.learnRemoteMac(hit, macNo(2), IPAddress(std::string("10.0.0.2")), kNow + 7);

  EXPECT_EQ(plugin.locals(), (std::map<std::pair<int, MACAddress>, int64_t>{{{3, macNo(1)}, kNow + 5}}));
  EXPECT_EQ(plugin.remotes().at({hit, macNo(2)}), kNow + 7);
  EXPECT_EQ(plugin.remotes().size(), 1u);
  EXPECT_TRUE(plugin.isLocalMacKnown(3, macNo(1)));
  EXPECT_FALSE(plugin.isLocalMacKnown(4, macNo(1))) << "known on another port group only";
  EXPECT_TRUE(plugin.isRemoteMacKnown(hit, macNo(2)));
  EXPECT_FALSE(plugin.isRemoteMacKnown(hitOfLearnedMacs("2001:10::6"), macNo(2)));

  ASSERT_EQ(plugin.forgets.size(), 2u);
  EXPECT_EQ(plugin.forgets[0].dst, "10.0.0.1");
  EXPECT_EQ(plugin.forgets[0].action, TX_PG_ROUTED);
  EXPECT_EQ(plugin.forgets[0].pg_id, 3);
  EXPECT_EQ(plugin.forgets[1].dst, "10.0.0.2");
  EXPECT_EQ(plugin.forgets[1].action, TX_HIT_ROUTED);
  EXPECT_EQ(plugin.forgets[1].hit, "2001:10::5");
  for (const auto& f : plugin.forgets)
    EXPECT_TRUE(f.tablesFree) << "the cache is called with the tables' lock held";
}

// The 4,352nd address fits the 1/16 headroom; the 4,353rd starts a sweep that
// takes the tables back to the limit's share, oldest first.
TEST(LearnedMacs, TheAddressPastSeventeenSixteenthsStartsASweep) {
  MacPlugin plugin;
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  const IPAddress src(std::string("10.0.0.1"));
  for (uint32_t n = 0; n < 4352; ++n) {
    if (n % 2)
      plugin.learnRemoteMac(hit, macNo(n), src, kNow + n);
    else
      plugin.learnLocalMac(1, macNo(n), src, kNow + n);
  }
  EXPECT_EQ(plugin.locals().size() + plugin.remotes().size(), 4352u) << "no sweep yet";

  plugin.learnLocalMac(1, macNo(4352), src, kNow + 4352);
  // 2177 local and 2176 remote, 257 over the limit: 136 and 136 go.
  EXPECT_EQ(plugin.locals().size(), 2177u - 2177u * 257 / 4096);
  EXPECT_EQ(plugin.remotes().size(), 2176u - 2176u * 257 / 4096);
  EXPECT_FALSE(plugin.isLocalMacKnown(1, macNo(0))) << "the oldest went";
  EXPECT_FALSE(plugin.isRemoteMacKnown(hit, macNo(1)));
  EXPECT_TRUE(plugin.isLocalMacKnown(1, macNo(4352))) << "the newest stays";
}

// 4,000 local and 400 remote addresses, none aged: 296 and 29 of the oldest
// of each go. Times run against the key order so that key order is not age.
TEST(LearnedMacs, SweepOverTheLimitTrimsEachTableInProportion) {
  MacPlugin plugin;
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  for (uint32_t n = 0; n < 4000; ++n) plugin.putLocal(7, macNo(n), kNow - n);
  for (uint32_t n = 0; n < 400; ++n) plugin.putRemote(hit, macNo(n), kNow - 2 * n);

  plugin.expireMacAddresses(kNow);

  EXPECT_EQ(plugin.locals().size(), 4000u - 296);
  EXPECT_EQ(plugin.remotes().size(), 400u - 29);
  EXPECT_EQ(plugin.locals().begin()->first.second, macNo(0)) << "the youngest stay";
  EXPECT_EQ(plugin.locals().rbegin()->first.second, macNo(4000 - 296 - 1));
  EXPECT_EQ(plugin.remotes().rbegin()->first.second, macNo(400 - 29 - 1));
}

TEST(LearnedMacs, AddressesOlderThanFourHoursGoBelowTheLimitToo) {
  struct Case {
    int64_t age;
    bool kept;
  };
  const Case cases[] = {
      {0, true}, {4 * kHour - 1, true}, {4 * kHour, true}, {4 * kHour + 1, false}, {30 * kHour, false},
  };
  MacPlugin plugin;
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    plugin.putLocal(2, macNo(i), kNow - cases[i].age);
    plugin.putRemote(hit, macNo(i), kNow - cases[i].age);
  }
  plugin.expireMacAddresses(kNow);
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(plugin.isLocalMacKnown(2, macNo(i)), cases[i].kept) << "age " << cases[i].age;
    EXPECT_EQ(plugin.isRemoteMacKnown(hit, macNo(i)), cases[i].kept) << "age " << cases[i].age;
  }
}

TEST(LearnedMacs, TrimOfEquallyOldAddressesTakesTheSmallerKeysAndNoneWhenAskedForNone) {
  std::map<std::pair<int, MACAddress>, int64_t> table;
  for (uint32_t n = 0; n < 5; ++n) table[{1, macNo(n)}] = kNow;
  table[{0, macNo(9)}] = kNow + 1;  // smallest key, but younger
  EXPECT_EQ(expire_helper(table, 0, kNow), 0u) << "n = 0 and nothing aged";
  EXPECT_EQ(expire_helper(table, 2, kNow), 2u);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.count({1, macNo(0)}) + table.count({1, macNo(1)}), 0u);
  EXPECT_EQ(table.count({0, macNo(9)}), 1u);
  // Aged entries go first and do not count against n.
  table[{1, macNo(0)}] = kNow - 10;
  EXPECT_EQ(expire_helper(table, 1, kNow - 5), 2u);
  EXPECT_EQ(table.count({1, macNo(2)}), 0u);
}

TEST(LearnedMacs, ACachedFlowKeepsItsSourceAddressYoung) {
  struct Case {
    const char* what;
    int pg_id;  // -1: the flow came from the peer
    uint32_t mac;
    int64_t last_seen;
    int64_t localAfter;   // time of (2, mac 1); 0: absent
    int64_t remoteAfter;  // time of (hit, mac 1)
  };
  const Case cases[] = {
      {"later local flow", 2, 1, kNow + 50, kNow + 50, kNow},
      {"later peer flow", -1, 1, kNow + 50, kNow, kNow + 50},
      {"older flow leaves the time", 2, 1, kNow - 50, kNow, kNow},
      {"other port group", 3, 1, kNow + 50, kNow, kNow},
      {"unknown address is not added", 2, 9, kNow + 50, kNow, kNow},
  };
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  for (const Case& c : cases) {
    MacPlugin plugin;
    plugin.putLocal(2, macNo(1), kNow);
    plugin.putRemote(hit, macNo(1), kNow);
    // The cache's element: the key names where the flow entered.
    PolicyKey key;
    key.pg_id = c.pg_id;
    if (c.pg_id == -1) key.hit = hit;
    key.mac_src = macNo(c.mac);
    key.mac_dst = macNo(1000);
    PolicyEntry entry;
    entry.last_seen = c.last_seen;
    const std::pair<const PolicyKey, PolicyEntry> element(key, entry);
    plugin.updateMacAddressAge(element);
    EXPECT_EQ(plugin.locals().size(), 1u) << c.what;
    EXPECT_EQ(plugin.remotes().size(), 1u) << c.what;
    EXPECT_EQ(plugin.locals().at({2, macNo(1)}), c.localAfter) << c.what;
    EXPECT_EQ(plugin.remotes().at({hit, macNo(1)}), c.remoteAfter) << c.what;
  }
}

TEST(LearnedMacs, DumpListsPortGroupsThenPeersWithAgesInWholeSeconds) {
  ManualClock clock(kNow);
  velomar::test::ScopedClock installed(clock);
  MacPlugin plugin;
  std::ostringstream empty;
  plugin.macAddressesToJson(empty);
  EXPECT_EQ(empty.str(), "[]");

  plugin.putLocal(3, MACAddress(std::string("0A:1B:2C:3D:4E:5F")), kNow - 2'500'000);
  plugin.putLocal(1, macNo(7), kNow);
  plugin.putRemote(hitOfLearnedMacs("2001:10::5"), macNo(8), kNow - 61'000'000);
  std::ostringstream out;
  plugin.macAddressesToJson(out);
  EXPECT_EQ(out.str(),
            R"([{"mac":"02:00:00:00:00:07","age":0,"pg":1},{"mac":"0a:1b:2c:3d:4e:5f","age":2,"pg":3},)"
            R"({"mac":"02:00:00:00:00:08","age":61,"peer_hit":"2001:10::5"}])");

  plugin.expireMacAddresses(kNow + 5 * kHour);
  std::ostringstream emptied;
  plugin.macAddressesToJson(emptied);
  EXPECT_EQ(emptied.str(), "[]");
}

// Learning and its sweeps change the maps while cached flows age them and
// the dump reads them: the tables' own lock keeps each map whole.
TEST(MacTablesConcurrency, AgingFromCachedFlowsDuringLearningAndSweeps) {
  MacPlugin plugin;
  plugin.setMaxMacs(64);  // a sweep every few addresses
  const in6_addr hit = hitOfLearnedMacs("2001:10::5");
  const IPAddress src(std::string("10.0.0.1"));
  std::atomic<bool> done{false};
  std::thread learner([&] {
    for (uint32_t n = 0; n < 4000; ++n) {
      plugin.learnLocalMac(int(n % 3), macNo(n % 300), src, kNow + n);
      plugin.learnRemoteMac(hit, macNo(n % 300), src, kNow + n);
    }
    done = true;
  });
  std::thread ager([&] {
    for (uint32_t n = 0; !done; ++n) {
      plugin.updateMacAddressAge(int(n % 3), in6_addr{}, macNo(n % 300), kNow + 5000);
      plugin.updateMacAddressAge(-1, hit, macNo(n % 300), kNow + 5000);
    }
  });
  std::thread dumper([&] {
    while (!done) {
      std::ostringstream out;
      plugin.macAddressesToJson(out);
      EXPECT_EQ(out.str().front(), '[');
    }
  });
  learner.join();
  ager.join();
  dumper.join();
  EXPECT_LE(plugin.locals().size() + plugin.remotes().size(), 64u * 17 / 16);
}

}  // namespace
