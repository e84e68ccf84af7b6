// The policy cache with the flow exporter as its listener: each cache event
// gives the flow records the manager expects.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ManualClock.h"
#include "proto/m2_message_pb.pb.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/PolicyCache.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

using namespace velomar::test;

namespace {

PolicyKey flowKey(int host) {
  PolicyKey k;
  k.pg_id = 2;
  k.ethertype = htons(0x0800);
  k.ip_src = IPAddress(std::string("10.0.0.1"));
  k.ip_dst = IPAddress("10.0.0." + std::to_string(host));
  return k;
}

TEST(PolicyCacheFlows, EachCacheEventGivesItsRecords) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::mutex mutex;
  std::vector<std::string> sent;
  std::unique_ptr<FlowExporter> exporter(
      FlowExporter::make([&](const std::string&, const std::string& params) {
        std::lock_guard lock(mutex);
        sent.push_back(params);
        return true;
      }));
  // Declared after the exporter, so it is destroyed first and its listener can't call into an
  // exporter that is gone.
  PolicyCache cache({[&](PolicyCache::Element& e, bool evicted) { exporter->addFlow(e, evicted); }});
  cache.initialize(100);
  const int64_t start = clock.monotonicTicks();

  // "F<id>" a new flow with its packets, "E<id>"/"U<id>" an EVICTED/FLOW update.
  const auto records = [&] {
    // Each call flushes the exporter, decodes only the last batch and empties sent, so a result
    // holds the records since the call before. Updates are listed ahead of flows, which puts E0
    // before F1 below whatever their order in time.
    exporter->send(true);
    std::lock_guard lock(mutex);
    std::vector<std::string> got;
    if (sent.empty()) return got;
    JsonMessage params(sent.back());
    sent.clear();
    std::vector<unsigned char> raw;
    const std::string data = params.getStringValue("data");
    CryptoUtils::qvl_base64Decode(data.data(), data.size(), raw);
    OverlayFlows batch;
    EXPECT_TRUE(batch.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    for (const auto& u : batch.flow_updates())
      got.push_back((u.state() == OverlayFlowUpdate::EVICTED ? "E" : "U") + std::to_string(u.flow_id()));
    for (const auto& f : batch.flows()) {
      got.push_back("F" + std::to_string(f.flow_id()) + "/" + std::to_string(f.pkts()) + "/" +
                    std::to_string(f.state()));
      EXPECT_EQ(f.created_at(), start);
    }
    return got;
  };

  PolicyEntry first;
  first.action = TX_PG_ROUTED;
  first.pg_id = 3;
  first.created_at = first.last_seen = start;
  first.pkts = 1;
  first.bytes = 60;
  {
    // _add leaves the locking to its caller.
    qvl::ScopedLock guard(cache.lock);
    ASSERT_TRUE(cache._add(flowKey(2), first));
  }
  EXPECT_EQ(records(), (std::vector<std::string>{"F0/1/5"}));

  policy_check_result r{};
  clock.advance(1'000'000);
  // Raises the packet count to 2, which shows only in the record after the next decision.
  cache.lookup(flowKey(2), clock.monotonicTicks(), 60, r);
  EXPECT_EQ(records(), (std::vector<std::string>{})) << "a cached frame makes no record itself";

  PolicyEntry redecided;
  redecided.action = TX_PG;
  redecided.pg_id = 3;
  // The new decision carries no counters or creation time, yet F1 reports 2 packets, 1 from the
  // first entry and 1 from the lookup, and the check inside records still finds start: update
  // takes them over from the old entry.
  ASSERT_TRUE(cache.update(flowKey(2), redecided, false));
  EXPECT_EQ(records(), (std::vector<std::string>{"E0", "F1/2/4"}))
      << "new flow id, counters and creation kept";

  clock.advance(1'000'000);
  cache.lookup(flowKey(2), clock.monotonicTicks(), 60, r);
  clock.advance(1);
  cache.expire(clock.monotonicTicks());
  EXPECT_EQ(records(), (std::vector<std::string>{"U1"}))
      << "alive at the sweep with a packet since the last send";
  // The same sweep at the same time gives nothing now, as the send in between has used up the
  // packet that made flow 1 worth an update.
  cache.expire(clock.monotonicTicks());
  EXPECT_EQ(records(), (std::vector<std::string>{})) << "no packet since: no update";

  // The address is the flow's destination. The record that ends is id 1, since id 0 was closed by
  // the new decision.
  cache.remove(IPAddress(std::string("10.0.0.2")));
  EXPECT_EQ(records(), (std::vector<std::string>{"E1"}));
}

}  // namespace
