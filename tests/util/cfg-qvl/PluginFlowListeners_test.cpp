// The plug-in's policy cache tells its two listeners, the flow exporter and
// the learned MAC tables, of every flow; learning a source address has the
// cache decide the routed flows towards it again. Locks: plug-in, cache,
// then the exporter's mutex or the tables' lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/m2_message_pb.pb.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

constexpr int64_t kNowPluginFlowListeners = 50'000'000'000;

class Plugin : public HipConfigPlugin {
 public:
  // The cache is sized here so that a test can put flows into it at once; 1000 leaves room for the
  // largest set of keys used below, the 200 of the concurrency test.
  Plugin() { policy_cache.initialize(1000); }
};

// Spreads the low 24 bits of n over the last three bytes, so numbers below 2^24 give distinct
// addresses: 999 is 0x3e7 and becomes 02:00:00:00:03:e7. The leading 0x02 marks a locally
// administered unicast address.
MACAddress macNoPluginFlowListeners(uint32_t n) {
  const unsigned char b[6] = {0x02, 0x00, 0x00, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return MACAddress(b);
}

in6_addr hitOfPluginFlowListeners(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Port group, source MAC and destination address are all that can differ between two keys; two
// flows of one test must therefore differ in at least one of them, or the second replaces the
// first.
PolicyKey keyOf(int pg, const MACAddress& src, const char* dst) {
  PolicyKey key;
  key.pg_id = pg;
  key.mac_src = src;
  key.mac_dst = macNoPluginFlowListeners(999);
  key.ethertype = htons(0x0800);
  key.ip_src = IPAddress(std::string("10.9.0.1"));
  key.ip_dst = IPAddress(std::string(dst));
  return key;
}

// Creation and last use share one time, so that time is what the listeners see as the flow's age.
PolicyEntry entryOfPluginFlowListeners(policy_check_result_action action, int pg, int64_t seen) {
  PolicyEntry e;
  e.action = action;
  e.pg_id = pg;
  e.created_at = seen;
  e.last_seen = seen;
  e.pkts = 1;
  e.bytes = 60;
  return e;
}

TEST(PluginFlowListeners, CacheEventsReachTheExporterAndTheMacTables) {
  Plugin plugin;
  std::vector<std::string> sent;
  // The exporter the plug-in came with is freed before its pointer is overwritten. The new one
  // hands its parameters to the lambda, which keeps them in `sent` and reports success.
  delete plugin.flow_exporter;
  plugin.flow_exporter = FlowExporter::make([&](const std::string&, const std::string& params) {
    sent.push_back(params);
    return true;
  });
  {
    // The guard ends with this block because the update below tells the MAC tables, and that
    // listener takes the same lock while the cache's lock is held.
    qvl::ScopedLock guard(plugin.mac_tables_lock);
    // Port group 2 and MAC 1 are also the key's pg_id and mac_src. The entry starts 50 ticks older
    // than the flow, so a changed time can only come from the cache's event.
    plugin.local_macs[{2, macNoPluginFlowListeners(1)}] = kNowPluginFlowListeners;
  }

  const PolicyKey key = keyOf(2, macNoPluginFlowListeners(1), "10.2.0.9");
  ASSERT_TRUE(plugin.policy_cache.update(
      key, entryOfPluginFlowListeners(TX_PG, 5, kNowPluginFlowListeners + 50), true));
  {
    qvl::ScopedLock guard(plugin.mac_tables_lock);
    EXPECT_EQ(plugin.local_macs.at({2, macNoPluginFlowListeners(1)}), kNowPluginFlowListeners + 50)
        << "the cached flow aged its source address";
  }
  // The same key with another action counts as a new flow for the exporter: flow 0 (TX_PG) is
  // reported evicted and flow 1 (TX_PG_ROUTED) takes its place.
  ASSERT_TRUE(plugin.policy_cache.update(
      key, entryOfPluginFlowListeners(TX_PG_ROUTED, 5, kNowPluginFlowListeners), false));
  // One entry goes although there were two updates, since both used one key. Its removal is what
  // evicts flow 1.
  EXPECT_EQ(plugin.policy_cache.remove(IPAddress(std::string("10.2.0.9"))), 1);
  plugin.flow_exporter->send(false);

  ASSERT_EQ(sent.size(), 1u);
  JsonMessage params(sent[0]);
  const std::string data = params.getStringValue("data");
  // The batch travels as base64 of the serialised protobuf message in the "data" member, so it is
  // decoded in two steps.
  std::vector<unsigned char> raw;
  ASSERT_GT(CryptoUtils::qvl_base64Decode(data.data(), data.size(), raw), 0u);
  OverlayFlows batch;
  ASSERT_TRUE(batch.ParseFromArray(raw.data(), int(raw.size())));
  ASSERT_EQ(batch.flows_size(), 2);
  EXPECT_EQ(batch.flows(0).flow_id(), 0u);
  EXPECT_EQ(int(batch.flows(0).state()), TX_PG);
  EXPECT_EQ(batch.flows(1).flow_id(), 1u);
  EXPECT_EQ(int(batch.flows(1).state()), TX_PG_ROUTED);
  EXPECT_EQ(batch.flows(1).dst_link_id(), 5);
  ASSERT_EQ(batch.flow_updates_size(), 2);
  EXPECT_EQ(batch.flow_updates(0).flow_id(), 0u);
  EXPECT_EQ(batch.flow_updates(0).state(), OverlayFlowUpdate::EVICTED);
  EXPECT_EQ(batch.flow_updates(1).flow_id(), 1u);
  EXPECT_EQ(batch.flow_updates(1).state(), OverlayFlowUpdate::EVICTED);
}

TEST(PluginFlowListeners, ANewSourceAddressEndsOnlyTheRoutedFlowsTowardsIt) {
  Plugin plugin;
  const in6_addr peer = hitOfPluginFlowListeners("2001:10::5");
  struct Flow {
    const char* what;
    PolicyKey key;
    PolicyEntry entry;
    bool stays;
  };
  PolicyEntry toPeer = entryOfPluginFlowListeners(TX_HIT_ROUTED, 0, kNowPluginFlowListeners);
  toPeer.hit = peer;
  PolicyEntry toOtherPeer = toPeer;
  toOtherPeer.hit = hitOfPluginFlowListeners("2001:10::6");
  // Source MACs 1 to 6 keep the six keys apart where port group and destination repeat. Each row
  // that stays misses one condition for removal: a routed action, the right port group or peer, or
  // the learned address.
  const std::vector<Flow> flows = {
      {"routed to port group 3", keyOf(1, macNoPluginFlowListeners(1), "10.0.0.1"),
       entryOfPluginFlowListeners(TX_PG_ROUTED, 3, kNowPluginFlowListeners), false},
      {"switched to port group 3", keyOf(1, macNoPluginFlowListeners(2), "10.0.0.1"),
       entryOfPluginFlowListeners(TX_PG, 3, kNowPluginFlowListeners), true},
      {"routed to port group 4", keyOf(1, macNoPluginFlowListeners(3), "10.0.0.1"),
       entryOfPluginFlowListeners(TX_PG_ROUTED, 4, kNowPluginFlowListeners), true},
      {"routed to port group 3, other address", keyOf(1, macNoPluginFlowListeners(4), "10.0.0.2"),
       entryOfPluginFlowListeners(TX_PG_ROUTED, 3, kNowPluginFlowListeners), true},
      {"routed to the peer", keyOf(1, macNoPluginFlowListeners(5), "10.0.0.7"), toPeer, false},
      {"routed to another peer", keyOf(1, macNoPluginFlowListeners(6), "10.0.0.7"), toOtherPeer, true},
  };
  for (const Flow& f : flows) ASSERT_TRUE(plugin.policy_cache.update(f.key, f.entry, true)) << f.what;

  plugin.learnLocalMac(3, macNoPluginFlowListeners(100), IPAddress(std::string("10.0.0.1")),
                       kNowPluginFlowListeners);
  plugin.learnRemoteMac(peer, macNoPluginFlowListeners(101), IPAddress(std::string("10.0.0.7")),
                        kNowPluginFlowListeners);
  // The cache is asked through its log output, which is exactly this text for a key it does not
  // hold.
  auto cached = [&](const PolicyKey& key) {
    std::ostringstream out;
    plugin.policy_cache.logEntry(key, out);
    return out.str() != "entry not found";
  };
  for (const Flow& f : flows) EXPECT_EQ(cached(f.key), f.stays) << f.what;

  // An address seen again forgets nothing.
  ASSERT_TRUE(plugin.policy_cache.update(flows[0].key, flows[0].entry, true));
  // Port group, MAC and address are as before and just the time is one tick later, so the flow put
  // back above has to survive.
  plugin.learnLocalMac(3, macNoPluginFlowListeners(100), IPAddress(std::string("10.0.0.1")),
                       kNowPluginFlowListeners + 1);
  EXPECT_TRUE(cached(flows[0].key));
}

// Learning (plug-in lock, then the tables' lock, then the cache's lock)
// while the cache sweeps and re-decides (cache lock, then the listeners'
// locks) and the periodic pass sweeps the tables.
TEST(MacTablesConcurrency, LearningWhileTheCacheTellsItsListeners) {
  Plugin plugin;
  {
    qvl::ScopedLock tables(plugin.mac_tables_lock);
    plugin.max_macs = 64;
  }
  const in6_addr peer = hitOfPluginFlowListeners("2001:10::5");
  std::atomic<bool> done{false};
  std::thread learner([&] {
    // 200 is a multiple of 4, so n % 200 fixes n % 4: the loop yields 200 local and 200 remote
    // addresses, far more than the limit of 64, and repeats them 15 times.
    for (uint32_t n = 0; n < 3000; ++n) {
      qvl::ScopedLock guard(plugin.hipcfgmap_rwlock);
      plugin.learnLocalMac(int(n % 4), macNoPluginFlowListeners(n % 200), IPAddress(std::string("10.0.0.1")),
                           kNowPluginFlowListeners + n);
      plugin.learnRemoteMac(peer, macNoPluginFlowListeners(n % 200), IPAddress(std::string("10.0.0.2")),
                            kNowPluginFlowListeners + n);
    }
    // The learner ends by itself after its 3000 rounds; the other two threads run until they see
    // this flag.
    done = true;
  });
  std::thread cache([&] {
    for (uint32_t n = 0; !done; ++n) {
      const PolicyKey key = keyOf(int(n % 4), macNoPluginFlowListeners(n % 200), "10.0.0.1");
      // Odd n are routed to port group 3 and even n switched, so the learner's rounds on port
      // group 3 find flows to end while this thread adds them. The plug-in lock is not taken here.
      plugin.policy_cache.update(
          key, entryOfPluginFlowListeners(n % 2 ? TX_PG_ROUTED : TX_PG, 3, kNowPluginFlowListeners + n),
          true);
      // Every 50th round sweeps with a time about five hours ahead of the entries.
      if (n % 50 == 0) plugin.policy_cache.expire(kNowPluginFlowListeners + 5 * 3'600'000'000LL);
    }
  });
  std::thread sweeper([&] {
    while (!done) plugin.expireMacAddresses(kNowPluginFlowListeners);
  });
  learner.join();
  cache.join();
  sweeper.join();
  qvl::ScopedLock guard(plugin.mac_tables_lock);
  // The tables may overshoot the limit by a sixteenth: 64 * 17 / 16 is 68 addresses, local and
  // remote together.
  EXPECT_LE(plugin.local_macs.size() + plugin.remote_macs.size(), 64u * 17 / 16);
}

}  // namespace
