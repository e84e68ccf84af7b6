// The overlay flow table on a clock the test moves: batches from the daemon,
// full reports once per interval, a device's first activity flow reported
// at once, updates and evictions at full reports, and the "FLOWLOG" lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "proto/M2ReportNotification.h"
#include "proto/m2_message_pb.pb.h"
#include "support/ManualClock.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

// Exercises the overlay flow table in Map2ProtoBufFeatureCommon through a subclass that captures
// outgoing messages, so that a test can compare what would have been sent. Builders make flows and
// updates, batch() packs them into the JSON params that handleOverlayFlows decodes, and ids()
// reduces the captured reports to short strings. The fixture holds the state the tests share: a
// manual clock, a client whose cache knows the local peer, the captured log and one feature
// object. Reporting has to be enabled before a batch is stored, and a full report needs the clock
// to be moved on. This accessor reads the table, the activity counts and the interval under the
// feature's own mutex.
struct Map2ProtoBufFlowsAccess {
  static size_t tableSize(Map2ProtoBufFeatureCommon& f) {
    qvl::ScopedLock lock(f.flowMutex);
    return f.flowTable.size();
  }
  // A device without an entry reads as 0, the same as an entry whose count is 0. The lookup uses
  // find, so that reading a count does not insert one.
  static uint32_t activity(Map2ProtoBufFeatureCommon& f, int64_t device) {
    qvl::ScopedLock lock(f.flowMutex);
    const auto it = f.deviceActivity.find(device);
    return it == f.deviceActivity.end() ? 0 : it->second;
  }
  static uint32_t interval(Map2ProtoBufFeatureCommon& f) {
    qvl::ScopedLock lock(f.flowMutex);
    return f.activity.reportInterval;
  }
};

namespace {

using AccessMap2ProtoBufFlows = Map2ProtoBufFlowsAccess;
using cacheupdatetest::QueuedMessages;

// Clock ticks are microseconds, so 300 * this constant is a five-minute interval. Reported times
// are ticks divided by 1000.
constexpr int64_t kSecondMap2ProtoBufFlows = 1'000'000;
// SetUp also spells this number out in the cache key "peer:17:attributes", so the two have to
// change together.
constexpr int64_t kPeerMap2ProtoBufFlows = 17;
const char kLsi[] = "1.0.0.17";

// Callers dereference the result directly, so it is not null: text that fails to parse fails the
// test and yields an empty hash, and valid JSON that is not an object yields an empty hash without
// a failure. The cast is reached only after asObject() has confirmed the type, and release() hands
// the node to the returned pointer.
std::unique_ptr<JsonHash> objectMap2ProtoBufFlows(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// Keeps what it would send.
class Flows : public Map2ProtoBufFeatureCommon {
 public:
  // Takes ownership of the raw pointer. The lock is needed because one test publishes from two
  // threads.
  void publishOrBufferProtobuf(M2MessagePB* message) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(message);
  }
  // Leaves the list empty, so each call returns just the messages captured since the one before. A
  // test also calls it to discard reports it does not care about.
  std::vector<std::unique_ptr<M2MessagePB>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
  std::mutex mutex;
  std::vector<std::unique_ptr<M2MessagePB>> sent;
};

// Derived from the same LSI that SetUp stores for the local peer, so a flow carrying these bytes
// has the device's own MAC.
std::string ownMac() {
  return IPUtils::QVLMAC(IPAddress(std::string(kLsi))).toByteString();
}

// The defaults give a reportable flow: device 7, peers 40 and 41, 3 packets and 300 bytes. Passing
// 0 packets makes a flow that stays in the table unreported, and source device 0 makes one that
// does not count as activity.
OverlayFlow flow(uint32_t id, int64_t srcDevice = 7, uint64_t pkts = 3,
                 OverlayFlow_State state = OverlayFlow_State_TX_HIT) {
  OverlayFlow f;
  f.set_flow_id(id);
  f.set_src_device_id(srcDevice);
  f.set_dst_device_id(8);
  f.set_src_peer_id(40);
  f.set_dst_peer_id(41);
  f.set_pkts(pkts);
  f.set_bytes(pkts * 100);
  f.set_state(state);
  f.set_ethertype(0x800);
  return f;
}

// Bytes follow the same 100-per-packet rule as flow(), so update(1, 3) repeats the counters of a
// default flow and brings nothing new, while update(1, 4) does.
OverlayFlowUpdate update(uint32_t id, uint64_t pkts, bool evicted = false) {
  OverlayFlowUpdate u;
  u.set_flow_id(id);
  u.set_pkts(pkts);
  u.set_bytes(pkts * 100);
  u.set_state(evicted ? OverlayFlowUpdate_State_EVICTED : OverlayFlowUpdate_State_FLOW);
  return u;
}

// Goes through the serialized form instead of handing over the objects, so the tests also cover
// the handler's decoding.
std::unique_ptr<JsonHash> batch(const std::vector<OverlayFlow>& flows,
                                const std::vector<OverlayFlowUpdate>& updates = {}) {
  OverlayFlows b;
  for (const OverlayFlow& f : flows) *b.add_flows() = f;
  for (const OverlayFlowUpdate& u : updates) *b.add_flow_updates() = u;
  return objectMap2ProtoBufFlows(M2ReportNotification::params(b));
}

// The flow ids of the flows and updates of each report sent, as
// "f1 f2 u3" per report (the table's order is a hash map's).
std::vector<std::string> ids(const std::vector<std::unique_ptr<M2MessagePB>>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    std::vector<uint32_t> flows, updates;
    for (const OverlayFlow& f : r->overlay_flows().flows()) flows.push_back(f.flow_id());
    for (const OverlayFlowUpdate& u : r->overlay_flows().flow_updates()) updates.push_back(u.flow_id());
    // Flows and updates are sorted apart and flows are written first: a report with flow 3 and
    // update 2 reads "f3 u2" whatever order the message holds them in.
    std::sort(flows.begin(), flows.end());
    std::sort(updates.begin(), updates.end());
    std::string s;
    for (uint32_t id : flows) s += (s.empty() ? "f" : " f") + std::to_string(id);
    for (uint32_t id : updates) s += (s.empty() ? "u" : " u") + std::to_string(id);
    // A report with neither flows nor updates would show up as an empty string. That differs from
    // no report at all, which leaves the vector empty, and the tests that expect Strings{} rely on
    // this.
    out.push_back(s);
  }
  return out;
}

using Strings = std::vector<std::string>;

class FlowTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instance is a raw pointer to a member of this fixture, so TearDown resets it before the
    // member is destroyed.
    M2Client::setInstance(&agent);
    agent.getCache()->update(
        M2Utils::makeVantorChannel("attributes"),
        *objectMap2ProtoBufFlows(R"({"peer_id":)" + std::to_string(kPeerMap2ProtoBufFlows) + "}"), "m1",
        false);
    agent.getCache()->update("peer:17:attributes",
                             *objectMap2ProtoBufFlows(std::string(R"({"lsi":")") + kLsi + "\"}"), "m1",
                             false);
    agent.getCache()->setLocalPeerID(kPeerMap2ProtoBufFlows);
  }
  void TearDown() override {
    // The handler is a singleton that outlives the test, so jobs still queued on it are dropped
    // before they could reach the next test with a pointer to a destroyed object.
    QueuedMessages::take(*M2MsgHandler::getInstance());
    // Delayed reports of this test's object must not outlive it.
    clock.advance(100'000 * kSecondMap2ProtoBufFlows);
    // The jump of 100,000 s lies far beyond the 300 s intervals used here, so reports still
    // pending are due and run now, while both the feature object and the client instance exist.
    DelayedFunction::run();
    M2Client::setInstance(nullptr);
  }
  // Uses the same JSON settings path as a real configuration. Calling it again replaces the
  // interval.
  void enable(Flows& f, int seconds = 300) {
    f.configureActivityReporting(
        *objectMap2ProtoBufFlows(R"({"enabled":true,"seconds":)" + std::to_string(seconds) + "}"));
  }
  // Runs the jobs posted to the dispatch thread; how many there were.
  size_t runPosted() {
    // The result is the growth of the delayed-function list, not the number of jobs run: a job
    // that schedules nothing counts as 0. Tests use it to see whether a batch scheduled a full
    // report.
    const size_t before = DelayedFunction::pendingCount();
    QueuedMessages::runJobs(*M2MsgHandler::getInstance());
    return DelayedFunction::pendingCount() - before;
  }

  conntest::DeviceFolder folder;
  // Declared before scopedClock, which refers to it, and so destroyed after it. Its starting time
  // is late enough that the first batch after enable() gets a full report; the first test uses
  // clocks of its own to check that limit.
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  conntest::LogLines log;
  M2Client agent{M2Client::ConnectionFactory()};
  // Declared last, so it is destroyed first, while the client, log and clock it may use still
  // exist.
  Flows flows;
};

TEST_F(FlowTable, ABatchIsIgnoredUntilAnIntervalIsSetAndTheFirstReportIsFullOnce295SecondsHaveRun) {
  struct Case {
    int64_t uptime;
    int reported;
  };
  // Due when the clock is within 5 s of the interval's end.
  for (const Case& k :
       {Case{295 * kSecondMap2ProtoBufFlows, 1}, Case{295 * kSecondMap2ProtoBufFlows + 1, 2}}) {
    // With a 300 s interval and a 5 s margin the limit is 295 s, and it is exclusive: at exactly
    // 295 s only the first of the two flows goes out, one microsecond later both do.
    SCOPED_TRACE(k.uptime);
    velomar::test::ManualClock early(k.uptime);
    velomar::test::ScopedClock scoped{early};
    Flows f;
    // Sent before enable(), this batch has to be dropped and not stored for later, or the table
    // would hold two flows already.
    f.handleOverlayFlows(*batch({flow(1, 7), flow(2, 7)}));
    EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(f), 0u);
    enable(f);
    f.handleOverlayFlows(*batch({flow(1, 7), flow(2, 7)}));
    // Before that only the device's first activity flow goes out.
    const auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->overlay_flows().flows_size(), k.reported);
    // The feature object lives for one pass of the loop. A job queued for its delayed report has
    // to be dropped before the object is destroyed.
    QueuedMessages::take(*M2MsgHandler::getInstance());
  }
  // The clocks made inside the loop are gone by now, and TearDown still needs a working one, so
  // the fixture's clock is put back.
  qvl::setClock(&clock);
}

// A "device_activity" whose interval is unusable turns reporting off
// instead of an interval of 2^32-1 seconds.
TEST_F(FlowTable, AnIntervalThatIsMissingNotANumberOrNegativeTurnsReportingOff) {
  struct Case {
    const char* settings;
    uint32_t interval;
    // True when reporting is asked for but "seconds" cannot be used. Settings that leave reporting
    // disabled give interval 0 without the log line.
    bool noted;
  };
  for (const Case& k :
       {Case{R"({"enabled":true,"seconds":300})", 300, false}, Case{R"({"enabled":true})", 0, true},
        Case{R"({"enabled":true,"seconds":"300"})", 0, true},
        Case{R"({"enabled":true,"seconds":-5})", 0, true},
        Case{R"({"enabled":false,"seconds":300})", 0, false}, Case{R"({"seconds":300})", 0, false}}) {
    SCOPED_TRACE(k.settings);
    // Starts from a working interval of 300, so that a 0 afterwards comes from the settings under
    // test and not from the initial state.
    enable(flows);
    log.clear();
    flows.configureActivityReporting(*objectMap2ProtoBufFlows(k.settings));
    EXPECT_EQ(AccessMap2ProtoBufFlows::interval(flows), k.interval);
    EXPECT_EQ(log.has("Invalid overlay device flows interval, reporting off"), k.noted);
  }
}

TEST_F(FlowTable, TheDevicesOwnMacIsEmptiedAndAZeroPeerIdFilled) {
  enable(flows);
  OverlayFlow f = flow(1);
  f.set_src_mac(ownMac());
  f.set_dst_mac(ownMac());
  f.set_src_peer_id(0);
  f.set_dst_peer_id(0);
  // The control: its foreign source MAC and its peer ids 40 and 41 have to come through unchanged.
  // Its destination MAC is not set, which is why the loop below can expect an empty one for both
  // flows.
  OverlayFlow g = flow(2);
  // The explicit length is needed because the bytes contain zeros; without it the string would end
  // after the first byte.
  const std::string other("\x02\x00\x00\x00\x00\x01", 6);
  g.set_src_mac(other);
  flows.handleOverlayFlows(*batch({f, g}));
  const auto sent = flows.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->id(), static_cast<uint64_t>(kPeerMap2ProtoBufFlows));
  ASSERT_EQ(sent[0]->overlay_flows().flows_size(), 2);
  for (const OverlayFlow& out : sent[0]->overlay_flows().flows()) {
    SCOPED_TRACE(out.flow_id());
    EXPECT_EQ(out.dst_mac(), "");
    EXPECT_EQ(out.src_mac(), out.flow_id() == 1 ? "" : other);
    EXPECT_EQ(out.src_peer_id(), out.flow_id() == 1 ? kPeerMap2ProtoBufFlows : 40);
    EXPECT_EQ(out.dst_peer_id(), out.flow_id() == 1 ? kPeerMap2ProtoBufFlows : 41);
  }
}

TEST_F(FlowTable, AFlowIdFarFromTheLastClearsTheTable) {
  struct Case {
    std::vector<uint32_t> ids;
    size_t kept;
  };
  // Going from 11 back to 5 clears the table and leaves just flow 5. Going from 10 to 70,000 is a
  // step of 69,990 and clears it too, while 10 to 65,546 is exactly 65,536 and still keeps both.
  for (const Case& k : {Case{{10, 11, 5}, 1}, Case{{10, 70'000}, 1}, Case{{10, 65'546}, 2}}) {
    SCOPED_TRACE(k.ids.back());
    Flows f;
    enable(f);
    log.clear();
    // Flows without packets stay unreported in the table.
    for (uint32_t id : k.ids) f.handleOverlayFlows(*batch({flow(id, 7, 0)}));
    EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(f), k.kept);
    EXPECT_EQ(log.count("Map2ProtoBufFeatureCommon::handleOverlayFlows flow id reset, clearing flow table"),
              k.kept == 1 ? 1 : 0);
  }
}

TEST_F(FlowTable, ARepeatedFlowIdKeepsTheStoredFlow) {
  enable(flows);
  flows.handleOverlayFlows(*batch({flow(1, 7, 3)}));
  ASSERT_EQ(ids(flows.take()), Strings{"f1"});
  // A whole interval has passed, so the next batch triggers a full report. An empty result then
  // means that the repeat was ignored, not that it was put off.
  clock.advance(300 * kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({flow(1, 7, 90)}));
  EXPECT_EQ(ids(flows.take()), Strings{}) << "reported again";
  EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(flows), 1u);
  // Its counters are still the first ones: an update with fewer packets
  // than the repeat is reported.
  clock.advance(300 * kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({}, {update(1, 4)}));
  EXPECT_EQ(ids(flows.take()), Strings{"u1"});
}

// Between full reports only a flow that brings its device's count of live
// activity flows to 1 goes out; the rest wait for one scheduled report.
TEST_F(FlowTable, ADevicesFirstActivityFlowIsReportedAtOnceAndTheRestInOneScheduledFullReport) {
  enable(flows);
  // This takes the first full report and sets the start of the interval; the times below count
  // from here.
  flows.handleOverlayFlows(*batch({flow(1, 0)}));  // no device: not activity
  ASSERT_EQ(ids(flows.take()), Strings{"f1"});
  EXPECT_EQ(runPosted(), 0u);

  clock.advance(10 * kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({flow(2, 7)}));
  EXPECT_EQ(ids(flows.take()), Strings{"f2"});
  // The full report is due 300 s after the last one, and 10 s have gone by, which leaves 290.
  EXPECT_TRUE(log.shows("send_time_s=290"));
  EXPECT_EQ(runPosted(), 1u);
  clock.advance(10 * kSecondMap2ProtoBufFlows);
  // At 20 s, flow 3 is the second one for device 7 and waits, while flow 4 is the first for device
  // 9 and goes out at once.
  flows.handleOverlayFlows(*batch({flow(3, 7), flow(4, 9)}, {update(2, 50)}));
  EXPECT_EQ(ids(flows.take()), Strings{"f4"}) << "updates wait for the full report";
  EXPECT_EQ(AccessMap2ProtoBufFlows::activity(flows, 7), 2u);
  EXPECT_EQ(AccessMap2ProtoBufFlows::activity(flows, 9), 1u);
  EXPECT_EQ(runPosted(), 0u) << "a second report scheduled";
  // 20 + 279 = 299 s, one second short of the scheduled report, so running the delayed functions
  // has no effect yet.
  clock.advance(279 * kSecondMap2ProtoBufFlows);
  DelayedFunction::run();
  EXPECT_EQ(ids(flows.take()), Strings{});
  clock.advance(kSecondMap2ProtoBufFlows);
  DelayedFunction::run();
  EXPECT_EQ(ids(flows.take()), Strings{"f3 u2"});
  // Each flow counted once, however many passes found it unreported.
  EXPECT_EQ(AccessMap2ProtoBufFlows::activity(flows, 7), 2u);
  EXPECT_TRUE(log.shows("action=TX_HIT"));
  // With everything reported, the delayed report does not schedule another.
  EXPECT_EQ(DelayedFunction::pendingCount(), 0u);
  EXPECT_EQ(log.count("Map2ProtoBufFeatureCommon::doPublishOverlayFlows"), 1);
}

// Times leave as wall-clock milliseconds.
TEST_F(FlowTable, ReportedTimesAreWallClockMilliseconds) {
  enable(flows);
  // Both clocks are read at the same instant, because the handler gets monotonic stamps and the
  // report has to carry the wall time of the same moment.
  const int64_t mono = clock.monotonicTicks();
  const int64_t wall = clock.wallTicks();
  OverlayFlow f = flow(1);
  // The odd 999 microseconds make the order of the steps visible. If the wall time is a whole
  // millisecond, converting first and dividing afterwards gives 5001 ms back, whereas dividing the
  // age by itself would give 5000.
  f.set_created_at(mono - 5 * kSecondMap2ProtoBufFlows - 999);
  f.set_timestamp(mono - kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({f}));
  auto sent = flows.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->overlay_flows().flows(0).created_at(),
            (wall - 5 * kSecondMap2ProtoBufFlows - 999) / 1000);
  EXPECT_EQ(sent[0]->overlay_flows().flows(0).timestamp(), (wall - kSecondMap2ProtoBufFlows) / 1000);

  clock.advance(300 * kSecondMap2ProtoBufFlows);
  OverlayFlowUpdate u = update(1, 9);
  u.set_timestamp(clock.monotonicTicks() - 2 * kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({}, {u}));
  sent = flows.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->overlay_flows().flow_updates(0).timestamp(),
            (clock.wallTicks() - 2 * kSecondMap2ProtoBufFlows) / 1000);

  // A stamp no clock gives stops at the range's end.
  OverlayFlow odd = flow(2);
  // Moving such a stamp to wall time by plain addition could overflow a signed 64-bit value. The
  // result is expected to stop at the maximum, which is then divided by 1000 like any other time.
  odd.set_created_at(INT64_MAX - 1);
  odd.set_timestamp(INT64_MAX);
  clock.advance(300 * kSecondMap2ProtoBufFlows);
  flows.handleOverlayFlows(*batch({odd}));
  sent = flows.take();
  ASSERT_EQ(sent.size(), 1u);
  int seen = 0;
  for (const OverlayFlow& out : sent[0]->overlay_flows().flows()) {
    if (out.flow_id() != 2) continue;
    ++seen;
    EXPECT_EQ(out.created_at(), INT64_MAX / 1000);
    EXPECT_EQ(out.timestamp(), INT64_MAX / 1000);
  }
  // Without this count the test would pass even if flow 2 were absent from the report and the loop
  // checked nothing.
  EXPECT_EQ(seen, 1);
}

TEST_F(FlowTable, AnEvictionIsReportedAtTheFullReportAndItsEntryRemovedInTheSamePass) {
  enable(flows);
  flows.handleOverlayFlows(*batch({flow(1, 7), flow(2, 7)}));
  ASSERT_EQ(ids(flows.take()), Strings{"f1 f2"});
  EXPECT_EQ(AccessMap2ProtoBufFlows::activity(flows, 7), 2u);
  clock.advance(10 * kSecondMap2ProtoBufFlows);
  // An eviction is not urgent: 10 s into the interval nothing is sent, and the entry stays so that
  // the full report can still describe it.
  flows.handleOverlayFlows(*batch({}, {update(1, 3, true)}));
  EXPECT_EQ(ids(flows.take()), Strings{});
  EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(flows), 2u);
  clock.advance(290 * kSecondMap2ProtoBufFlows);
  // 10 + 290 s complete the interval. The pass is called directly, so it depends neither on a new
  // batch nor on the delayed job.
  flows.publishFlows(clock.monotonicTicks());
  // Same packet count, but evicted: still reported.
  EXPECT_EQ(ids(flows.take()), Strings{"u1"});
  EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(flows), 1u);
  // Removing the entry also lowers its device's count, here from 2 to 1. If it did not, the
  // device's next flow after all its others had gone would not count as a first one.
  EXPECT_EQ(AccessMap2ProtoBufFlows::activity(flows, 7), 1u);
  EXPECT_TRUE(log.shows("action=EVICTED"));
  EXPECT_EQ(log.count("Deleting evicted overlay flow"), 1);
}

TEST_F(FlowTable, APassWithNothingToReportSendsNothing) {
  enable(flows);
  flows.handleOverlayFlows(*batch({flow(1, 7)}));
  ASSERT_EQ(flows.take().size(), 1u);
  clock.advance(300 * kSecondMap2ProtoBufFlows);
  log.clear();
  // The stored flow already has 3 packets, so this known update is accepted but gives the full
  // report nothing to carry.
  flows.handleOverlayFlows(*batch({}, {update(1, 3)}));  // no new packets
  EXPECT_TRUE(flows.take().empty());
  EXPECT_TRUE(log.has("Skip sending empty overlay flows"));
  EXPECT_EQ(log.count("Map2ProtoBufFeatureCommon::handleOverlayFlows ignoring unknown flow update"), 0);
  flows.handleOverlayFlows(*batch({}, {update(99, 3)}));
  EXPECT_EQ(log.count("Map2ProtoBufFeatureCommon::handleOverlayFlows ignoring unknown flow update"), 1);
}

TEST_F(FlowTable, WhileThePeerIdIsUnknownPassesAreSkippedAndTheTableKept) {
  // 0 stands for a peer id that is not known yet. It replaces the one from SetUp.
  agent.getCache()->setLocalPeerID(0);
  enable(flows);
  flows.handleOverlayFlows(*batch({flow(1, 7)}));
  EXPECT_TRUE(flows.take().empty());
  EXPECT_EQ(log.count("publishFlows peer ID is not yet known, dropping update"), 1);
  EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(flows), 1u);
  agent.getCache()->setLocalPeerID(kPeerMap2ProtoBufFlows);
  // The clock has not moved since the skipped pass, yet the flow goes out now. Skipping must
  // therefore leave the flow marked as unreported.
  flows.publishFlows(clock.monotonicTicks());
  const auto sent = flows.take();
  ASSERT_EQ(ids(sent), Strings{"f1"});
  EXPECT_EQ(sent[0]->id(), static_cast<uint64_t>(kPeerMap2ProtoBufFlows));
}

TEST_F(FlowTable, ABatchThatDoesNotDecodeChangesNothing) {
  struct Case {
    const char* params;
    // Null for params that are ignored without a log line; otherwise the text expected once, at
    // notice level.
    const char* notice;
  };
  // Reporting is on, so the empty table below is due to the failed decoding and not to a missing
  // interval.
  enable(flows);
  for (const Case& k : {Case{R"({"data":""})", nullptr}, Case{R"({})", nullptr},
                        Case{R"({"data":"not base64!"})", "Invalid base64"},
                        Case{R"({"data":"/////w=="})", "Invalid protobuf message"}}) {
    SCOPED_TRACE(k.params);
    log.clear();
    flows.handleOverlayFlows(*objectMap2ProtoBufFlows(k.params));
    EXPECT_EQ(AccessMap2ProtoBufFlows::tableSize(flows), 0u);
    EXPECT_TRUE(flows.take().empty());
    if (k.notice == nullptr) {
      EXPECT_FALSE(log.has("Invalid")) << "logged";
    } else {
      EXPECT_EQ(log.count(k.notice), 1);
      EXPECT_EQ(log.level(k.notice), QVL_LOGLEVEL_NOTICE);
    }
  }
}

// "FLOWLOG" lines at the level "logging" sets.
TEST_F(FlowTable, FlowLogLinesShowTheFlowKeyActionAgeAndCountsAtTheConfiguredLevel) {
  struct Case {
    const char* logging;
    const char* system;  // the manager's "system::attributes" syslog setting
    qvl_loglevel level;
  };
  // Without a setting the level is trace, and a name that is not recognized gives info. "system"
  // takes the level from the manager's attributes and falls back to trace when they hold none.
  for (const Case& k : {Case{R"({})", nullptr, QVL_LOGLEVEL_TRACE},
                        Case{R"({"overlay_activity_level":"info"})", nullptr, QVL_LOGLEVEL_INFO},
                        Case{R"({"overlay_activity_level":"system"})", "warn", QVL_LOGLEVEL_WARN},
                        Case{R"({"overlay_activity_level":"system"})", nullptr, QVL_LOGLEVEL_TRACE},
                        Case{R"({"overlay_activity_level":"nonsense"})", nullptr, QVL_LOGLEVEL_INFO}}) {
    SCOPED_TRACE(k.logging);
    // Written in every case, also when there is no system level, so that "warn" from the third
    // case is not still in effect in the fourth.
    agent.getCache()->update(
        "system::attributes",
        *objectMap2ProtoBufFlows(k.system ? std::string(R"({"syslog":{"overlay_activity_level":")") +
                                                k.system + "\"}}"
                                          : std::string("{}")),
        "m1", false);
    Flows f;
    f.configureOverlayActivityLogging(*objectMap2ProtoBufFlows(k.logging));
    enable(f);
    log.clear();
    OverlayFlow v6 = flow(1, 7, 12, OverlayFlow_State_TX_PG);
    v6.set_src_link_id(-3);
    v6.set_ethertype(0x86dd);
    v6.set_src_mac(std::string("\x02\x00\x00\x00\x00\x01", 6));
    // An address that is not six bytes long has to appear as all zeros in the line instead of
    // being read past its end.
    v6.set_dst_mac(std::string("\x02\x00\x00", 3));  // malformed
    v6.mutable_src_sock()->set_ip(IPAddress(std::string("fd00::1")).toByteString());
    v6.mutable_dst_sock()->set_ip(IPAddress(std::string("fd00::2")).toByteString());
    // One microsecond short of 61 s, so an age of 60 shows that the seconds are cut off and not
    // rounded.
    v6.set_created_at(clock.monotonicTicks() - 61 * kSecondMap2ProtoBufFlows + 1);
    f.handleOverlayFlows(*batch({v6}));
    EXPECT_EQ(log.level("FLOWLOG"), k.level);
    EXPECT_EQ(log.line("FLOWLOG"),
              "FLOWLOG: flow_key=[-3, 40, 02:00:00:00:00:01, 00:00:00:00:00:00, 0, 0x86dd, fd00::1, fd00::2] "
              "action=TX_PG age=60 packets=12 bytes=1200");
    f.take();
  }
}

// Batches on one thread, configuration and the delayed report on another:
// the table, the counts and the settings are shared. Reporting stays on, so
// every flow enters the table; once a last full report has run, each flow
// went out exactly once.
TEST_F(FlowTable, BatchesConfigurationAndReportsFromTwoThreads) {
  enable(flows, 300);
  std::atomic<bool> stop{false};
  std::thread config([&] {
    for (int i = 0; !stop; ++i) {
      // Both intervals keep reporting on. A value that turned it off would let batches be dropped,
      // and the final list could then lack some ids.
      enable(flows, i % 2 == 0 ? 300 : 5);
      flows.configureOverlayActivityLogging(
          *objectMap2ProtoBufFlows(R"({"overlay_activity_level":"debug"})"));
      flows.doPublishOverlayFlows();
    }
  });
  // The ids rise by one, so the table is not reset along the way. Each batch also updates the flow
  // before it and evicts that one when id is divisible by 3, so batch 3 evicts flow 2. Devices run
  // from 0 to 4, and device 0 covers flows that are not activity.
  for (uint32_t id = 1; id <= 300; ++id)
    flows.handleOverlayFlows(*batch({flow(id, id % 5)}, {update(id - 1, 9, id % 3 == 0)}));
  stop = true;
  // The thread uses this object and its settings, so it has to be finished before the interval is
  // fixed and the reports are counted.
  config.join();
  // Two full reports: the first takes what is left, the second nothing new.
  enable(flows, 5);
  for (int i = 0; i < 2; ++i) {
    // With a 5 s interval and the 5 s margin, 10 s are enough to make each of these passes a full
    // report.
    clock.advance(10 * kSecondMap2ProtoBufFlows);
    flows.doPublishOverlayFlows();
  }
  std::vector<uint32_t> reported;
  for (const auto& r : flows.take())
    for (const OverlayFlow& f : r->overlay_flows().flows()) reported.push_back(f.flow_id());
  std::sort(reported.begin(), reported.end());
  std::vector<uint32_t> expected(300);
  std::iota(expected.begin(), expected.end(), 1u);
  // Comparing the sorted list with 1 to 300 catches both a flow that was lost and one that was
  // sent twice.
  EXPECT_EQ(reported, expected);
}

}  // namespace

// The object handlers own what they are handed: sent, or freed (ASan would
// report a leak) on every other path.
using TelemetryHandlers = FlowTable;

// The alias gives these tests a suite name of their own while they keep the fixture's client, log
// and peer setup.
TEST_F(TelemetryHandlers, ObjectsAreSentWithThePeerIdOrFreedWhenEmptyOrThePeerIsUnknown) {
  struct Case {
    const char* what;
    // Allocates a message, adds two entries if filled is true, and gives the raw pointer away; the
    // lambda must not touch it afterwards.
    std::function<void(Flows&, bool filled)> hand;
    // Checks that the right member of the sent message is set and that both entries arrived.
    std::function<bool(const M2MessagePB&)> member;
    const char* unknownPeer;
    const char* empty;
  };
  const std::vector<Case> cases = {
      {"traffic stats",
       [](Flows& f, bool filled) {
         auto* m = new TStats;
         if (filled) m->add_stats(), m->add_stats();
         f.handleTrafficStats(m);
       },
       [](const M2MessagePB& m) { return m.has_traffic_stats() && m.traffic_stats().stats_size() == 2; },
       "handleTrafficStats peer ID is not yet known, dropping traffic stats update",
       "Not sending empty traffic stats"},
      {"vantor data",
       [](Flows& f, bool filled) {
         auto* m = new VantorData;
         if (filled) m->add_stats(), m->add_stats();
         f.handleVantorData(m);
       },
       [](const M2MessagePB& m) { return m.has_vantor_data() && m.vantor_data().stats_size() == 2; },
       "handleVantorData peer ID is not yet known, dropping vantor data update",
       "Not sending empty vantor data"},
      {"health messages",
       [](Flows& f, bool filled) {
         auto* m = new HealthMessages;
         if (filled) m->add_messages(), m->add_messages();
         f.handleHealthMessages(m);
       },
       [](const M2MessagePB& m) {
         return m.has_health_messages() && m.health_messages().messages_size() == 2;
       },
       "handleHealthMessages peer ID is not yet known, dropping health messages update",
       "Not sending empty health messages"},
      {"device infos",
       [](Flows& f, bool filled) {
         auto* m = new DeviceDiscoveryInfos;
         if (filled) m->add_infos(), m->add_infos();
         f.handleDeviceDiscoveryInfos(m);
       },
       [](const M2MessagePB& m) { return m.has_device_infos() && m.device_infos().infos_size() == 2; },
       "handleDeviceDiscoveryInfos peer ID is not yet known, dropping device infos update",
       "Not sending empty device infos"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    agent.getCache()->setLocalPeerID(0);
    Flows f;
    log.clear();
    // A filled message with the peer unknown, so the missing peer id is the one reason to drop it.
    // The next step reverses this: the peer is known and the message is empty.
    k.hand(f, true);
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(log.level(k.unknownPeer), QVL_LOGLEVEL_WARN);
    agent.getCache()->setLocalPeerID(kPeerMap2ProtoBufFlows);
    k.hand(f, false);
    EXPECT_TRUE(f.take().empty());
    // An empty message is routine and logged at debug level, while losing data for want of a peer
    // id is a warning.
    EXPECT_EQ(log.level(k.empty), QVL_LOGLEVEL_DEBUG);
    k.hand(f, true);
    const auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->id(), static_cast<uint64_t>(kPeerMap2ProtoBufFlows));
    EXPECT_TRUE(k.member(*sent[0]));
  }
}
