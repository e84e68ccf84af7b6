// The HIP tunnel monitor over rows of "hip_assoc_events" in this process's
// statistics segment, read back through the public view; the peers come
// from the configuration cache.
#include "map2/monitor/HipTunnelMonitor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "support/ManualClock.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// The local HIT put into each event row; only the peer's side varies between rows.
const char kLocal[] = "2001:10::1";

// The text has to be a valid IPv6 literal, as the result of the conversion is not looked at.
in6_addr hit(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Stores the peer under a key such as "peer:17:attributes". The HIT is pasted into the JSON text
// as it is, so it must not contain characters that need escaping.
void cachePeer(long id, const std::string& hitText) {
  std::unique_ptr<JsonNode> data(JsonUtil::parse(R"({"hit":")" + hitText + "\"}"));
  M2Client::getInstance()->getCache()->update("peer:" + std::to_string(id) + ":attributes",
                                              *static_cast<JsonHash*>(data.get()), "m1", false);
}

class HipTunnel : public ::testing::Test {
 protected:
  // Peers 17 and 18 are ordinary, 19 is cached without a HIT and 20 is the local peer. The cache
  // is shared by the whole process, so the entries are written again before each test.
  void SetUp() override {
    cachePeer(17, "2001:10::17");
    cachePeer(18, "2001:10::18");
    cachePeer(19, "");
    cachePeer(20, "2001:10::20");
    M2Client::getInstance()->getCache()->setLocalPeerID(20);
  }
  // The table outlives the test, so each test lets go of its own rows here.
  void TearDown() override { rows.clear(); }

  // A new event row with the next sequence number.
  void event(const char* peer, uint32_t code, uint32_t reason, uint64_t at = 0) {
    hip_assoc_event e{};
    e.pid = 1;
    e.id = static_cast<uint32_t>(rows.size());
    // Numbers rise without gaps unless a test moves seq itself, which is how the lost-rows test
    // fakes missing events.
    e.seq = ++seq;
    e.timestamp = at != 0 ? at : static_cast<uint64_t>(clock.monotonicTicks());
    e.local_hit = hit(kLocal);
    e.peer_hit = hit(peer);
    e.event = code;
    e.reason = reason;
    rows.emplace_back(table(), &e);
  }

  // One run with its result applied; the event built, as text ("" when none).
  std::unique_ptr<JsonHash> runJson(HipTunnelMonitor& monitor) {
    HipTunnelRunConfiguration config(&monitor);
    config.exec();
    config.update(&monitor);
    EXPECT_EQ(config.needPublish(), config.getEvent() != nullptr);
    // The event belongs to the configuration, which ends with this function; the caller gets a
    // copy of its own.
    return std::unique_ptr<JsonHash>(config.getEvent() != nullptr ? config.getEvent()->clone() : nullptr);
  }
  std::string run(HipTunnelMonitor& monitor) {
    std::unique_ptr<JsonHash> e = runJson(monitor);
    return e ? e->toString() : "";
  }
  std::unique_ptr<HipTunnelMonitor> monitor(const std::string& params = "{}") {
    std::unique_ptr<JsonNode> def(JsonUtil::parse(R"({"ident":"tunnels","params":)" + params + "}"));
    return std::make_unique<HipTunnelMonitor>("tun1", def.get());
  }

  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
  // A segment holds a table once: made by the first test, kept to exit.
  static tmstat::table<hip_assoc_event>& table() {
    // Never deleted on purpose: the static pointer keeps the one table alive across all tests of
    // the process.
    static auto* t = new tmstat::table<hip_assoc_event>(tmstat::Singleton::getSegment(), "hip_assoc_events",
                                                        hip_assoc_event_cols);
    return *t;
  }
  std::vector<tmstat::row<hip_assoc_event>> rows;
  // Shared by all tests like the table, so the numbers go on rising from one test to the next
  // instead of starting over.
  static inline uint32_t seq = 0;
};

TEST_F(HipTunnel, EventsBeforeTheFirstRunAreNeverReportedLaterOnesAre) {
  event("2001:10::17", 1, 4);
  auto m = monitor();
  EXPECT_EQ(m->getRepeatSecs(), 5u);
  EXPECT_EQ(m->getEventSecs(), 0xFFFFFFFFu);
  // The first run only takes note of what is already there; the row written before it is passed
  // over for good.
  EXPECT_EQ(run(*m), "");
  event("2001:10::17", 2, 7);
  std::unique_ptr<JsonHash> e = runJson(*m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getStringValue("status"), "tunnel_down");
  EXPECT_EQ(e->getStringValue("peer_id"), "17");
  EXPECT_EQ(e->getStringValue("event_monitor_id"), "tun1");
  EXPECT_EQ(e->get("reasons")->toString(), "[7]");
  EXPECT_EQ(run(*m), "") << "a row is reported once";
}

TEST_F(HipTunnel, ARunOfOneKindSharesItsUidAndCarriesEveryReason) {
  auto m = monitor();
  // A run with nothing to report, needed first: rows written before a monitor's first run would
  // never be reported.
  run(*m);
  const uint64_t t0 = static_cast<uint64_t>(clock.monotonicTicks());
  event("2001:10::17", 1, 3, t0);
  // Ticks are microseconds, so this event comes 61 seconds after the first, which moves 22:13:20
  // to the 22:14:21 expected below.
  event("2001:10::17", 1, 5, t0 + 61'000'000);
  event("2001:10::17", 2, 9, t0 + 62'000'000);
  event("2001:10::18", 1, 1, t0 + 63'000'000);
  std::unique_ptr<JsonHash> e = runJson(*m);
  ASSERT_TRUE(e);
  const JsonArray* more = e->getArrayValue("more_events");
  ASSERT_NE(more, nullptr) << e->toString();
  ASSERT_EQ(more->size(), 3u) << e->toString();
  auto at = [&](unsigned i) { return static_cast<const JsonHash*>((*more)[i]); };
  EXPECT_EQ(e->get("reasons")->toString(), "[3]");
  // Reasons pile up while the peer's state stays the same: the first event carries [3], the second
  // both. The down event then starts afresh with [9] and a new uid.
  EXPECT_EQ(at(0)->get("reasons")->toString(), "[3,5]");
  EXPECT_EQ(at(0)->getStringValue("event_uid"), e->getStringValue("event_uid"));
  EXPECT_EQ(e->getStringValue("event_uid").size(), 16u);
  // The earliest and the latest event of the run.
  EXPECT_EQ(at(0)->getStringValue("initial_time"), "2023-11-14T22:13:20");
  EXPECT_EQ(at(0)->getStringValue("event_time"), "2023-11-14T22:14:21");
  EXPECT_EQ(at(1)->getStringValue("status"), "tunnel_down");
  EXPECT_NE(at(1)->getStringValue("event_uid"), e->getStringValue("event_uid"));
  EXPECT_EQ(at(1)->get("reasons")->toString(), "[9]");
  // Peer 18 is tracked separately, so its up event does not continue the one of peer 17.
  EXPECT_EQ(at(2)->getStringValue("peer_id"), "18");
  const std::string downUid = at(1)->getStringValue("event_uid");

  // The tunnel's table lives in the monitor: the next "down" continues the
  // uid, an unreported code ends it.
  event("2001:10::17", 2, 10);
  e = runJson(*m);
  EXPECT_EQ(e->getStringValue("event_uid"), downUid);
  // The reason from the earlier run is still there, although that run's configuration is gone.
  EXPECT_EQ(e->get("reasons")->toString(), "[9,10]");
  // Code 3 yields no event of its own but still breaks the sequence, so the next down gets a new
  // uid and only its own reason.
  event("2001:10::17", 3, 0);
  EXPECT_EQ(run(*m), "");
  event("2001:10::17", 2, 11);
  std::unique_ptr<JsonHash> after = runJson(*m);
  EXPECT_NE(after->getStringValue("event_uid"), e->getStringValue("event_uid"));
  EXPECT_EQ(after->get("reasons")->toString(), "[11]");
}

// Each case writes the same four rows: peer 17 with reason 3, and 18, 19 and 20 with reason 4.
// Peer 19 is never reported as it has no HIT to match, and the local peer 20 only when it is
// named. Against wrapping: 4294967300 is 2^32 + 4, -4294967292 is -2^32 + 4 and 4294967299 is 2^32
// + 3.
TEST_F(HipTunnel, WhichPeersAndReasonsAreReported) {
  struct Case {
    const char* name;
    const char* params;
    std::vector<std::string> peers;  // peer ids reported, in row order
  };
  const Case cases[] = {
      {"every cached peer with a HIT but the local one", "{}", {"17", "18"}},
      {"the watched peers", R"({"hipservice_ids":[18,19,20]})", {"18", "20"}},
      {"only included reasons; the exclusion is then unused",
       R"({"include_reasons":[3],"exclude_reasons":[3]})",
       {"17"}},
      {"excluded reasons", R"({"exclude_reasons":[3]})", {"18"}},
      // Reasons no event can have: passed over, neither the end of the
      // monitor nor wrapped onto reason 4.
      {"excluded reasons beside one past any integer",
       R"({"exclude_reasons":[99999999999999999999,3]})",
       {"18"}},
      {"exclusions that only wrap onto a reason",
       R"({"exclude_reasons":[4294967300,-4294967292]})",
       {"17", "18"}},
      {"included reasons beside one past any integer",
       R"({"include_reasons":[99999999999999999999,4]})",
       {"18"}},
      {"an inclusion of reasons no event has", R"({"include_reasons":[-1,4294967299]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = monitor(c.params);
    // Rows of the earlier cases are still in the table; this run puts them behind the new monitor
    // so that only the four below count.
    run(*m);
    event("2001:10::17", 1, 3);
    event("2001:10::18", 1, 4);
    event("2001:10::19", 1, 4);
    event("2001:10::20", 1, 4);
    std::unique_ptr<JsonHash> e = runJson(*m);
    std::vector<std::string> peers;
    if (e) {
      peers.push_back(e->getStringValue("peer_id"));
      if (const JsonArray* more = e->getArrayValue("more_events"))
        for (const JsonNode* n : *more) peers.push_back(n->getStringValue("peer_id"));
    }
    EXPECT_EQ(peers, c.peers);
  }
}

TEST_F(HipTunnel, LostRowsAreWarnedAndTheRestProcessed) {
  auto m = monitor();
  run(*m);
  const uint32_t before = seq;
  // Tells the monitor which number it saw last, so that the jump has a known starting point.
  m->setMaxSeq(before);
  // Skips 19 numbers; event() then adds one more, so the row carries before + 20.
  seq += 19;
  event("2001:10::17", 1, 2);
  // Set up just before the run so that it catches the warning. All three parts have to be found in
  // the same line.
  GlobalCapture log;
  const std::string e = run(*m);
  EXPECT_NE(e.find("tunnel_up"), std::string::npos);
  bool warned = false;
  for (const CapturedLine& line : log.snapshot())
    warned |= line.content.find("HipTunnelMonitor missed some hip_assoc_events") != std::string::npos &&
              line.content.find("previous_seq=" + std::to_string(before)) != std::string::npos &&
              line.content.find("next_seen_seq=" + std::to_string(before + 20)) != std::string::npos;
  EXPECT_TRUE(warned);
}

// The class is checked twice, when a run is set up and again when its result is applied, since the
// two calls may be given different monitors.
TEST_F(HipTunnel, AMonitorOfAnotherClassIsRefused) {
  Monitor plain("tun2", nullptr);
  EXPECT_THROW(HipTunnelRunConfiguration config(&plain), std::invalid_argument);
  auto m = monitor();
  HipTunnelRunConfiguration config(m.get());
  EXPECT_THROW(config.update(&plain), std::invalid_argument);
}

}  // namespace
