// The flow exporter: the records each policy-cache event produces, peer ids
// from the model, the rule that keeps idle live flows quiet, sending (also
// over the real local socket), and the batch taken out before the sending.
#include "util/cfg-qvl/FlowExporter.h"
#include "AgentSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Background.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "proto/M2ReportNotification.h"
#include "support/ManualClock.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using Element = std::pair<const PolicyKey, PolicyEntry>;

// Start of the manual clock and the usual creation and last-seen time of a flow. Expected times
// are written as offsets from it, such as kStart + 200.
constexpr int64_t kStart = 1'000'000'000;

// "::" gives the all-zero address, the default peer in ipv4Key().
in6_addr hitOf(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

IPAddress ipFlowExporter(const char* text) {
  return IPAddress(std::string(text));
}

std::string bytesOf(const IPAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes()), a.addrLength());
}

std::string macBytesFlowExporter(const char* text) {
  return MACAddress(std::string(text)).toByteString();
}

// Collects what the exporter sends, decoded.
class Sent {
 public:
  // The returned function keeps a pointer to this object, so the tests declare Sent before the
  // exporter and it is destroyed after it. `answer` is what the exporter hears about the delivery;
  // the notification is recorded either way.
  FlowExporter::Notifier notifier(bool answer = true) {
    return [this, answer](const std::string& method, const std::string& params) {
      // Both lists grow under one lock, so index i means the same notification in each.
      std::lock_guard lock(mutex_);
      methods_.push_back(method);
      texts_.push_back(params);
      return answer;
    };
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return texts_.size();
  }
  // Returns a copy, so nothing refers to the list once the lock is gone. An index that was not
  // sent throws instead of reading past the end.
  std::string method(size_t i) {
    std::lock_guard lock(mutex_);
    return methods_.at(i);
  }
  std::string text(size_t i) {
    std::lock_guard lock(mutex_);
    return texts_.at(i);
  }
  // Undoes the wire form step by step: the "data" member of the JSON text, then base64, then the
  // protobuf message. The lock is taken inside text(); holding it here as well would deadlock,
  // since the mutex is not recursive. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  OverlayFlows batch(size_t i) {
    JsonMessage params(text(i));
    OverlayFlows flows;
    std::vector<unsigned char> raw;
    const std::string data = params.getStringValue("data");
    EXPECT_GT(CryptoUtils::qvl_base64Decode(data.data(), data.size(), raw), 0u);
    EXPECT_TRUE(flows.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    return flows;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> methods_;
  std::vector<std::string> texts_;
};

// A key of an IPv4 flow from port group `pg` (or from peer `hit` when pg is -1).
PolicyKey ipv4Key(int pg, const char* peer = "::") {
  PolicyKey key;
  key.pg_id = pg;
  // `peer` counts for port group -1 alone; with another group the key keeps its default HIT.
  if (pg == -1) key.hit = hitOf(peer);
  key.mac_src = MACAddress(std::string("02:00:00:00:00:01"));
  key.mac_dst = MACAddress(std::string("02:00:00:00:00:02"));
  // The key holds the EtherType in network byte order, while the records are expected to have it
  // in host order, as in 0x800.
  key.ethertype = htons(0x0800);
  key.ip_src = ipFlowExporter("10.1.0.5");
  key.ip_dst = ipFlowExporter("10.2.0.9");
  return key;
}

// Creation and last packet fall on the same moment, and the export fields keep their defaults, so
// the exporter sees a flow it has not reported yet.
PolicyEntry entryOf(policy_check_result_action action, int64_t seen, uint64_t pkts = 1, uint64_t bytes = 60) {
  PolicyEntry e;
  e.action = action;
  e.created_at = seen;
  e.last_seen = seen;
  e.pkts = pkts;
  e.bytes = bytes;
  return e;
}

// A model whose local peer (id 1) and peers 7 and 9 have HITs; peer 9 shares
// its active HIT with peer 7 through its HA partner.
std::shared_ptr<M2OverlayConfig> modelWithPeers() {
  auto config = std::make_shared<M2OverlayConfig>("local-uid", "2001:10::1", "1.0.0.1");
  config->localPeer->id = 1;
  // Returns the peer so that the caller can go on to give it an HA part.
  auto add = [&](int64_t id, const char* hit, const char* lsi) {
    auto peer = std::make_shared<M2Peer>("uid" + std::to_string(id), hit, lsi);
    peer->id = id;
    config->peersById[id] = peer;
    return peer;
  };
  // Peer 9 is put in before peer 3, yet the test of shared HITs expects peer 3 to win the HIT they
  // share. The result therefore must not follow the order of these calls.
  add(9, "2001:10::9", "1.0.0.9");
  add(7, "2001:10::7", "1.0.0.7");
  // With an HA part the peer is looked up by its HA HIT: the shared-HIT test expects 2001:10::3,
  // its own HIT, to give no peer id.
  add(3, "2001:10::3", "1.0.0.3")->ha = std::make_unique<M2PeerHA>();
  config->peersById[3]->ha->hit = ipFlowExporter("2001:10::9");  // its HA HIT is peer 9's
  add(4, "2001:10::1", "1.0.0.4");                               // the local peer's HIT
  return config;
}

// One flow and the record expected for it. The source side comes from the key and the destination
// side from the entry; on each side it is either a peer id or a link id.
struct NewFlowCase {
  const char* what;
  PolicyKey key;
  PolicyEntry entry;
  // Expected fields; -1: unset (0 on the wire).
  int64_t src_peer_id, src_link_id, dst_peer_id, dst_link_id;
  int state;
  int ethertype;
  // Whether the record has its two socket parts at all. They can be there with an empty address.
  bool socks;
  std::string src_ip, dst_ip;
  std::vector<uint32_t> vlans;
};

std::vector<NewFlowCase> newFlowCases() {
  std::vector<NewFlowCase> cases;
  {
    // The way out: port group 2 of the key becomes the source link, and the entry's HIT 2001:10::7
    // becomes destination peer 7.
    PolicyEntry e = entryOf(TX_HIT, kStart, 3, 180);
    e.hit = hitOf("2001:10::7");
    e.src_device_id = 11;
    e.dst_device_id = 12;
    cases.push_back({"port group 2 to a known peer",
                     ipv4Key(2),
                     e,
                     -1,
                     2,
                     7,
                     -1,
                     TX_HIT,
                     0x800,
                     true,
                     bytesOf(ipFlowExporter("10.1.0.5")),
                     bytesOf(ipFlowExporter("10.2.0.9")),
                     {}});
  }
  {
    // The way in: the HIT in the key becomes source peer 7, and the entry's port group becomes
    // destination link 5.
    PolicyEntry e = entryOf(TX_PG, kStart);
    e.pg_id = 5;
    cases.push_back({"peer to port group 5",
                     ipv4Key(-1, "2001:10::7"),
                     e,
                     7,
                     -1,
                     -1,
                     5,
                     TX_PG,
                     0x800,
                     true,
                     bytesOf(ipFlowExporter("10.1.0.5")),
                     bytesOf(ipFlowExporter("10.2.0.9")),
                     {}});
  }
  {
    // A HIT without a peer in the model leaves the id unset but must not keep the flow from being
    // reported.
    PolicyEntry e = entryOf(TX_HIT_ROUTED, kStart);
    e.hit = hitOf("2001:10::77");
    cases.push_back({"peer HITs the model does not know",
                     ipv4Key(-1, "2001:10::66"),
                     e,
                     -1,
                     -1,
                     -1,
                     -1,
                     TX_HIT_ROUTED,
                     0x800,
                     true,
                     bytesOf(ipFlowExporter("10.1.0.5")),
                     bytesOf(ipFlowExporter("10.2.0.9")),
                     {}});
  }
  {
    // ARP is not IP, yet its two addresses still go into the socket parts. The VLAN id comes out
    // as a list of one tag; the cases that leave it alone expect an empty list.
    PolicyKey k = ipv4Key(1);
    k.ethertype = htons(0x0806);
    k.ip_src = ipFlowExporter("10.1.0.1");
    k.ip_dst = ipFlowExporter("10.1.0.2");
    k.addr_resolution = 1;
    k.vlan_id = 100;
    cases.push_back({"ARP in VLAN 100",
                     k,
                     entryOf(TX_FLOOD_LOCAL, kStart),
                     -1,
                     1,
                     -1,
                     -1,
                     TX_FLOOD_LOCAL,
                     0x806,
                     true,
                     bytesOf(ipFlowExporter("10.1.0.1")),
                     bytesOf(ipFlowExporter("10.1.0.2")),
                     {100}});
  }
  {
    // Neither IP nor ARP, so both socket parts must be missing, not just empty.
    PolicyKey k = ipv4Key(1);
    k.ethertype = htons(0x88cc);
    k.ip_src = IPAddress();
    k.ip_dst = IPAddress();
    cases.push_back(
        {"another EtherType", k, entryOf(DROP, kStart), -1, 1, -1, -1, DROP, 0x88cc, false, "", "", {}});
  }
  {
    // In contrast to the case before, the destination part must be there although its address is
    // empty.
    PolicyKey k = ipv4Key(1);
    k.ip_dst = IPAddress();
    cases.push_back({"no destination address",
                     k,
                     entryOf(TX_FLOOD_LOCAL_AND_REMOTE, kStart),
                     -1,
                     1,
                     -1,
                     -1,
                     TX_FLOOD_LOCAL_AND_REMOTE,
                     0x800,
                     true,
                     bytesOf(ipFlowExporter("10.1.0.5")),
                     "",
                     {}});
  }
  {
    // Port group 0 is a real group, unlike -1, but on the wire it reads the same as an unset link.
    // Action 9 must come out as state 0 instead of being passed on.
    PolicyKey k = ipv4Key(0);
    k.ip_src = ipFlowExporter("fd00::5");
    k.ip_dst = ipFlowExporter("fd00::9");
    k.ethertype = htons(0x86dd);
    cases.push_back({"IPv6 from port group 0, action out of range",
                     k,
                     entryOf(static_cast<policy_check_result_action>(9), kStart),
                     -1,
                     0,
                     -1,
                     -1,
                     0,
                     0x86dd,
                     true,
                     bytesOf(ipFlowExporter("fd00::5")),
                     bytesOf(ipFlowExporter("fd00::9")),
                     {}});
  }
  return cases;
}

TEST(FlowExporter, NewFlowRecordsCarryKeyEntryAndPeerIds) {
  ManualClock clock(kStart);
  ScopedClock installed(clock);
  Sent sent;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier()));
  // Has to come before the flows are added, since peer ids are looked up at that time and not when
  // the batch is sent.
  exporter->updatePeers(modelWithPeers());
  const auto cases = newFlowCases();
  std::vector<Element> elements;
  elements.reserve(cases.size());
  for (const auto& c : cases) elements.emplace_back(c.key, c.entry);
  // Taken by reference because addFlow() writes the flow id and the export count back into the
  // entry, which the loop below checks.
  for (auto& e : elements) exporter->addFlow(e, false);
  exporter->send(false);

  ASSERT_EQ(sent.count(), 1u);
  EXPECT_EQ(sent.method(0), "overlay_flows");
  const OverlayFlows batch = sent.batch(0);
  // The loop below indexes the flows by case, so a wrong number must end the test here.
  ASSERT_EQ(batch.flows_size(), int(cases.size()));
  EXPECT_EQ(batch.flow_updates_size(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const NewFlowCase& c = cases[i];
    const OverlayFlow& f = batch.flows(int(i));
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.flow_id(), i) << "ids count from 0";
    EXPECT_EQ(elements[i].second.flow_id, int32_t(i));
    EXPECT_EQ(elements[i].second.export_count, 1);
    EXPECT_EQ(f.created_at(), kStart);
    EXPECT_EQ(f.timestamp(), kStart);
    EXPECT_EQ(int(f.state()), c.state);
    EXPECT_EQ(f.ethertype(), c.ethertype);
    // An unset number reads as 0 in protobuf, so the table's -1 is turned into 0 before comparing.
    EXPECT_EQ(f.src_peer_id(), c.src_peer_id == -1 ? 0 : c.src_peer_id);
    EXPECT_EQ(f.src_link_id(), c.src_link_id == -1 ? 0 : c.src_link_id);
    EXPECT_EQ(f.dst_peer_id(), c.dst_peer_id == -1 ? 0 : c.dst_peer_id);
    EXPECT_EQ(f.dst_link_id(), c.dst_link_id == -1 ? 0 : c.dst_link_id);
    EXPECT_EQ(f.src_device_id(), c.entry.src_device_id);
    EXPECT_EQ(f.dst_device_id(), c.entry.dst_device_id);
    EXPECT_EQ(f.has_src_sock(), c.socks);
    EXPECT_EQ(f.has_dst_sock(), c.socks);
    // Also fine for the case without socket parts: protobuf then hands out a default message,
    // whose address is empty.
    EXPECT_EQ(f.src_sock().ip(), c.src_ip);
    EXPECT_EQ(f.dst_sock().ip(), c.dst_ip);
    EXPECT_EQ(f.src_sock().l4(), 0u);
    EXPECT_EQ(f.src_mac(), macBytesFlowExporter("02:00:00:00:00:01"));
    EXPECT_EQ(f.dst_mac(), macBytesFlowExporter("02:00:00:00:00:02"));
    EXPECT_EQ(f.pkts(), c.entry.pkts.load());
    EXPECT_EQ(f.bytes(), c.entry.bytes.load());
    EXPECT_EQ(std::vector<uint32_t>(f.vlan_tags().begin(), f.vlan_tags().end()), c.vlans);
    // Fields the exporter is expected to leave unset.
    EXPECT_EQ(f.ip_proto(), 0u);
    EXPECT_FALSE(f.has_nat_in_src_sock());
  }
}

// The params text: {"data": "<base64>"} with one blank after the colon.
TEST(FlowExporter, ParamsTextAndNothingSentForAnEmptyBatch) {
  Sent sent;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier()));
  // An empty batch must send nothing, whether the send is periodic or not.
  exporter->send(true);
  exporter->send(false);
  EXPECT_EQ(sent.count(), 0u);
  Element e(ipv4Key(2), entryOf(DROP, kStart));
  exporter->addFlow(e, false);
  exporter->send(false);
  ASSERT_EQ(sent.count(), 1u);
  const std::string text = sent.text(0);
  // rfind() with position 0 can match at the start alone, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("{\"data\": \"", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  // The wanted blank is at index 8, after the colon, so the search starts just behind it at 9.
  EXPECT_EQ(text.find(' ', 9), std::string::npos) << "one blank only";
  exporter->send(false);
  EXPECT_EQ(sent.count(), 1u) << "the batch went with the first send";
}

// One flow through the cache's events, in order: the records each adds to
// the batch, and the flow ids they carry.
TEST(FlowExporter, RecordsOfEachCacheEvent) {
  ManualClock clock(kStart);
  ScopedClock installed(clock);
  Sent sent;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier()));
  Element flow(ipv4Key(2), entryOf(TX_PG, kStart));
  Element other(ipv4Key(3), entryOf(TX_PG, kStart));
  // The steps change the entry through this reference, as the cache would while the flow lives.
  PolicyEntry& e = flow.second;

  struct Step {
    const char* event;
    std::function<void()> act;
    // The batch sent right after: "U<id>" a FLOW update, "E<id>" an EVICTED
    // update, then "F<id>" a new flow; empty: nothing was sent.
    std::vector<std::string> records;
  };
  // Each step builds on the state left by those before, so their order matters. Flow ids are
  // handed out once: 0 and 1 go to the two new entries, 2 to the first flow when it is reported
  // anew, and 3 to the flow that ends unreported.
  const std::vector<Step> steps = {
      {"new entry", [&] { exporter->addFlow(flow, false); }, {"F0"}},
      {"second new entry",
       [&] {
         // The clock moves on, so the periodic send after this step sets the mark to kStart + 5.
         // The first flow, last seen at kStart, is then idle and the sweep two steps later stays
         // quiet.
         clock.advance(5);
         exporter->addFlow(other, false);
       },
       {"F1"}},
      {"periodic send of nothing", [] {}, {}},
      {"sweep, no packet since the periodic send", [&] { exporter->addFlow(flow, false); }, {}},
      {"sweep after one packet",
       [&] {
         // Now equal to the mark of kStart + 5, which is enough for the flow to be reported again.
         e.last_seen = get_monotonic_time();
         e.pkts += 1;
         e.bytes += 40;
         exporter->addFlow(flow, false);
       },
       {"U0"}},
      {"decision replaced",
       [&] {
         // The order of a replacement: end the old record while the entry still has its id, then
         // change the action, then set the export count to 0 so that the next call makes a new
         // record with a new id.
         exporter->addFlow(flow, true);
         e.action = TX_PG_ROUTED;
         e.export_count = 0;
         exporter->addFlow(flow, false);
       },
       {"E0", "F2"}},
      {"removal of an idle exported flow",
       [&] {
         // The flow is now far behind the mark. That silences updates of live flows, but its end
         // must still be reported.
         clock.advance(1'000'000);
         exporter->addFlow(flow, true);
       },
       {"E2"}},
      {"a never exported flow ends",
       [&] {
         // Nothing was reported about this flow yet, so its end gives one full record and no
         // eviction update.
         Element fresh(ipv4Key(4), entryOf(DROP, kStart));
         exporter->addFlow(fresh, true);
       },
       {"F3"}},
  };
  size_t sends = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    // A periodic send before each step marks the time live flows must beat.
    exporter->send(true);
    // Counted after the leading send, so what follows is due to the step alone. This count is also
    // the index of the batch the step may produce.
    sends = sent.count();
    step.act();
    // Empties the batch, so nothing is left over for the next step. If it has content, it also
    // moves the mark to the present time.
    exporter->send(true);
    if (step.records.empty()) {
      EXPECT_EQ(sent.count(), sends);
      continue;
    }
    ASSERT_EQ(sent.count(), sends + 1);
    const OverlayFlows batch = sent.batch(sends);
    std::vector<std::string> got;
    // Updates and new flows are separate lists in a batch, so "E0" comes before "F2" whatever the
    // order in which they were added.
    for (const auto& u : batch.flow_updates())
      got.push_back((u.state() == OverlayFlowUpdate::EVICTED ? "E" : "U") + std::to_string(u.flow_id()));
    for (const auto& f : batch.flows()) got.push_back("F" + std::to_string(f.flow_id()));
    EXPECT_EQ(got, step.records);
  }
  // The update carries the counters and last-seen time of the flow.
  const OverlayFlows swept = sent.batch(2);
  // Batches are counted by notifications and not by steps: the two quiet steps sent none, so index
  // 2 is the sweep after one packet.
  ASSERT_EQ(swept.flow_updates_size(), 1);
  // From the start values of 1 packet and 60 bytes, the step added 1 and 40.
  EXPECT_EQ(swept.flow_updates(0).pkts(), 2u);
  EXPECT_EQ(swept.flow_updates(0).bytes(), 100u);
  EXPECT_EQ(swept.flow_updates(0).timestamp(), kStart + 5);
  // The new record after the replaced decision keeps the counters so far.
  const OverlayFlows replaced = sent.batch(3);
  ASSERT_EQ(replaced.flows_size(), 1);
  EXPECT_EQ(replaced.flows(0).pkts(), 2u);
  EXPECT_EQ(int(replaced.flows(0).state()), TX_PG_ROUTED);
  // Set to 0 by the replacement, then 1 for the new record and 2 for the eviction.
  EXPECT_EQ(e.export_count, 2);
}

// A send that is not periodic leaves the mark where it was.
TEST(FlowExporter, OnlyAPeriodicSendWithContentMovesTheMark) {
  ManualClock clock(kStart);
  ScopedClock installed(clock);
  Sent sent;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier()));
  Element flow(ipv4Key(2), entryOf(TX_PG, kStart));
  exporter->addFlow(flow, false);
  clock.advance(100);
  // Sends the new flow at kStart + 100 but sets no mark. Had it done so, the flow last seen at
  // kStart would be idle and the next call would add nothing.
  exporter->send(false);
  exporter->addFlow(flow, false);  // no packet since kStart, but no periodic send yet
  clock.advance(100);
  exporter->send(true);  // has the update: the mark moves to kStart + 200
  ASSERT_EQ(sent.count(), 2u);
  EXPECT_EQ(sent.batch(1).flow_updates_size(), 1);
  clock.advance(100);
  // Runs at kStart + 300 with nothing to send.
  exporter->send(true);                  // empty: the mark stays
  flow.second.last_seen = kStart + 200;  // a packet at the mark counts
  exporter->addFlow(flow, false);
  exporter->send(false);
  // Had the empty send moved the mark to kStart + 300, a packet at kStart + 200 would be too old
  // and this third notification would be missing.
  ASSERT_EQ(sent.count(), 3u);
  EXPECT_EQ(sent.batch(2).flow_updates_size(), 1);
}

TEST(FlowExporter, TheFirstPeerEnteredKeepsASharedHitAndAnEmptyModelClearsThem) {
  Sent sent;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier()));
  exporter->updatePeers(modelWithPeers());
  struct Case {
    const char* hit;
    int64_t id;
  };
  // 2001:10::1: the local peer (1) before peer 4; 2001:10::9: peer 3's HA
  // HIT, entered before peer 9.
  const Case cases[] = {{"2001:10::1", 1}, {"2001:10::9", 3}, {"2001:10::7", 7}, {"2001:10::3", 0}};
  std::vector<Element> flows;
  flows.reserve(std::size(cases));
  for (const Case& c : cases) flows.emplace_back(ipv4Key(-1, c.hit), entryOf(DROP, kStart));
  for (auto& f : flows) exporter->addFlow(f, false);
  // Clears the model between adding and sending. The four flows must still carry their ids, while
  // the one added next gets none.
  exporter->updatePeers(nullptr);
  Element unknown(ipv4Key(-1, "2001:10::7"), entryOf(DROP, kStart));
  exporter->addFlow(unknown, false);
  exporter->send(false);
  const OverlayFlows batch = sent.batch(0);
  // The four cases and the flow added after the model was cleared.
  ASSERT_EQ(batch.flows_size(), int(std::size(cases)) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(batch.flows(int(i)).src_peer_id(), cases[i].id) << cases[i].hit;
  EXPECT_EQ(batch.flows(int(std::size(cases))).src_peer_id(), 0) << "no model, no peer ids";
}

TEST(FlowExporter, AFailedNotificationLosesItsBatch) {
  Sent sent;
  // The notifier answers false, which tells the exporter that the delivery failed.
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make(sent.notifier(false)));
  Element flow(ipv4Key(2), entryOf(DROP, kStart));
  exporter->addFlow(flow, false);
  exporter->send(false);
  // The batch was taken out before the first attempt and is not put back, so there is nothing left
  // to send.
  exporter->send(false);
  EXPECT_EQ(sent.count(), 1u) << "not sent again";
}

// The listener runs inside the cache's exclusive lock: it must not wait for
// a notification that is being sent.
TEST(FlowExporterConcurrency, AddingFlowsNeverWaitsForASendInProgress) {
  // `sending` tells the test that the notifier is running, and `added` tells the notifier that
  // addFlow() has returned. Together they force the second flow to be added in the middle of a
  // send.
  std::promise<void> sending;
  std::promise<void> added;
  std::future<void> addedDone = added.get_future();
  // Written on the sender's thread and read after join(), which orders the two, so no atomic is
  // needed.
  bool addedWhileSending = false;
  std::unique_ptr<FlowExporter> exporter(FlowExporter::make([&](const std::string&, const std::string&) {
    // A promise can be set once; a second notification would throw, so the test sends a single
    // time.
    sending.set_value();
    // The wait has a limit so that an exporter that holds its lock while sending fails the test
    // instead of hanging it: addFlow() would block, the wait would run out after 30 seconds and
    // the flag would stay false.
    addedWhileSending = addedDone.wait_for(30s) == std::future_status::ready;
    return true;
  }));
  Element first(ipv4Key(2), entryOf(DROP, kStart));
  Element second(ipv4Key(3), entryOf(DROP, kStart));
  exporter->addFlow(first, false);
  std::thread sender([&] { exporter->send(false); });
  // Without this wait the second flow could be added before the send has begun, and the test would
  // prove nothing.
  sending.get_future().wait();
  exporter->addFlow(second, false);
  added.set_value();
  sender.join();
  EXPECT_TRUE(addedWhileSending);
  // The flow got the next id although the first batch was still on its way.
  EXPECT_EQ(second.second.flow_id, 1);
}

// The process's exporter reaches the agent's local server; the agent's
// reader of report notifications decodes the batch.
TEST(FlowExporterNotification, OverlayFlowsReachTheAgentsSocket) {
  VELOMAR_REQUIRE_ROOT();
  // The checks inside are in a function of their own, so a failed ASSERT leaves this body and not
  // the whole test.
  velomar::test::runInPrivateMounts([] {
    // Comes first because the server's socket belongs to the current profile.
    velomar::test::useProfile();

    // Declared ahead of the binding and the server so that both outlive the callback that uses
    // them.
    std::mutex mutex;
    std::vector<std::unique_ptr<M2MessagePB>> received;
    JsonRpcDispatcher::Binding binding("overlay_flows", [&](JsonRpcMessage* m) {
      // Decoded before taking the lock, which then covers just the push and does not hold up the
      // polling below.
      auto report = M2ReportNotification::receive("overlay_flows", m->getObjectValue("params"), 42);
      std::lock_guard lock(mutex);
      received.push_back(std::move(report));
    });
    JsonRpcServer server(plugintest::kAgentSocket);
    ASSERT_TRUE(server.listen());
    // The exporter does not send a failed batch again, so the server must take connections before
    // anything is sent.
    ASSERT_TRUE(velomar::test::waitFor(plugintest::agentSocketListening, 30s));

    // Made without a notifier, the exporter uses its own way to the socket, which is what this
    // test is about.
    std::unique_ptr<FlowExporter> exporter(FlowExporter::make());
    Element flow(ipv4Key(2), entryOf(TX_PG, kStart, 4, 400));
    exporter->addFlow(flow, false);
    exporter->send(false);
    // The callback runs on the server's side, so the report may arrive after send() has returned.
    ASSERT_TRUE(velomar::test::waitFor(
        [&] {
          std::lock_guard lock(mutex);
          return !received.empty();
        },
        30s));
    // Once the server is down no callback can add to the list while the checks read it.
    server.shutdownAndWait();
    std::lock_guard lock(mutex);
    // The decoder hands back a pointer, which has to be checked before it is used.
    ASSERT_NE(received[0], nullptr);
    ASSERT_TRUE(received[0]->has_overlay_flows());
    const OverlayFlows& flows = received[0]->overlay_flows();
    ASSERT_EQ(flows.flows_size(), 1);
    EXPECT_EQ(flows.flows(0).src_link_id(), 2);
    EXPECT_EQ(flows.flows(0).pkts(), 4u);
    EXPECT_EQ(flows.flows(0).bytes(), 400u);
  });
}

}  // namespace
