// A monitor's definition, its first run, and the event bookkeeping of a
// run: a problem is published only once it outlasts the event seconds, with
// one uid until "repaired".
#include "map2/monitor/Monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ManualClock.h"
#include "MonitorTestSupport.h"
#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// One second in clock ticks, which are microseconds.
constexpr int64_t kSec = 1'000'000;

std::unique_ptr<JsonNode> json(const char* text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After a
  // parse error the caller gets null.
  EXPECT_TRUE(node) << text;
  return node;
}

// Each case builds a monitor from one definition and checks every field, so a bad member must
// leave the others at their defaults. A missing freq_s and one of 0 both read back as a period of
// 0, but only the second disables the monitor. The value 99999999999 does not fit 32 bits and must
// stop at UINT32_MAX instead of wrapping, just as -7 must not turn into a huge period.
TEST(MonitorDefinition, MembersDefaultsAndThePeriodThreshold) {
  struct Case {
    const char* json;
    std::string type;
    bool internal, enabled;
    uint32_t repeat, event;
  };
  const Case cases[] = {
      {R"({"ident":"a","internal":true,"enabled":true,"params":{"freq_s":30,"event_s":90}})", "a", true, true,
       30, 90},
      {R"({"ident":"b"})", "b", false, true, 0, 0},
      {R"({"ident":"c","params":{"freq_s":5}})", "c", false, true, 5, 0},
      // 4 seconds or less disables the monitor and keeps no period.
      {R"({"ident":"d","params":{"freq_s":4}})", "d", false, false, 0, 0},
      {R"({"ident":"d","params":{"freq_s":0}})", "d", false, false, 0, 0},
      {R"({"ident":"d","params":{"freq_s":-7}})", "d", false, false, 0, 0},
      // Not a number: ignored.
      {R"({"ident":"e","params":{"freq_s":"60","event_s":"9"}})", "e", false, true, 0, 0},
      {R"({"ident":"f","enabled":false,"params":{"freq_s":60}})", "f", false, false, 60, 0},
      {R"({"ident":"g","params":{"freq_s":99999999999}})", "g", false, true, UINT32_MAX, 0},
      {R"([1,2])", "", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    auto node = json(c.json);
    Monitor m("id-1", node.get());
    EXPECT_EQ(m.getId(), "id-1") << c.json;
    EXPECT_EQ(m.getType(), c.type) << c.json;
    EXPECT_EQ(m.isInternal(), c.internal) << c.json;
    EXPECT_EQ(m.isEnabled(), c.enabled) << c.json;
    EXPECT_EQ(m.getRepeatSecs(), c.repeat) << c.json;
    EXPECT_EQ(m.getEventSecs(), c.event) << c.json;
    EXPECT_TRUE(m.isValid()) << c.json;
    // The definition is kept as it came: where freq_s is -7 the config still says -7, while the
    // period reads 0.
    EXPECT_EQ(m.getConfig().toString(), node->toString()) << c.json;
  }
}

TEST(MonitorDefinition, AnUpdateKeepsWhatItDoesNotSayAndEndsTheProblem) {
  auto first = json(R"({"ident":"a","internal":true,"params":{"freq_s":30,"event_s":90}})");
  Monitor m("x", first.get());
  m.setEvent();
  m.setMessageSent(true);
  // Makes sure there is a uid to lose, or the check for an empty one after the update would prove
  // nothing.
  ASSERT_FALSE(m.getEventUid().empty());

  // Nothing in this definition may change a field: the ident is empty, internal is not read again,
  // freq_s is text and event_s is missing.
  auto second = json(R"({"ident":"","internal":false,"params":{"freq_s":"fast"}})");
  m.updateConfig(second.get());
  EXPECT_EQ(m.getType(), "a") << "an empty ident keeps the type";
  EXPECT_TRUE(m.isInternal()) << "read at construction only";
  EXPECT_EQ(m.getRepeatSecs(), 30u);
  EXPECT_EQ(m.getEventSecs(), 90u);
  EXPECT_TRUE(m.getEventUid().empty());
  EXPECT_FALSE(m.getMessageSent());
  // The stored config is replaced as a whole even so. It now says "fast", while the period in use
  // is still 30.
  EXPECT_EQ(m.getConfig().toString(), second->toString());

  auto third = json(R"({"ident":"b","enabled":false,"params":{"freq_s":12}})");
  m.updateConfig(third.get());
  EXPECT_EQ(m.getType(), "b");
  EXPECT_FALSE(m.isEnabled());
  EXPECT_EQ(m.getRepeatSecs(), 12u);
}

TEST(MonitorDefinition, FirstRunsAreSpreadOverThePeriod) {
  ManualClock clock;
  // The clock has to be installed before a monitor is built, because the constructor works out the
  // first run from the current time.
  ScopedClock installed(clock);
  const int64_t now = clock.monotonicTicks();
  auto periodic = json(R"({"ident":"p","params":{"freq_s":60}})");
  std::set<int64_t> offsets;
  for (int i = 0; i < 20; i++) {
    Monitor m("m" + std::to_string(i), periodic.get());
    const int64_t next = m.getNextRun() - now;
    EXPECT_GE(next, 1 * kSec);
    EXPECT_LE(next, 60 * kSec);
    EXPECT_EQ(next % kSec, 0);
    // The set drops equal offsets. Two monitors may share one, so the test asks only for more than
    // one distinct value among the 20.
    offsets.insert(next);
  }
  EXPECT_GT(offsets.size(), 1u) << "monitors made together start at their own offsets";

  auto once = json(R"({"ident":"p"})");
  Monitor due("due", once.get());
  EXPECT_EQ(due.getNextRun(), now) << "without a period the monitor is due at once";
  // With a period of 0 the next run is the last run plus nothing, so it can lie in the past, here
  // by 10 s.
  due.setLastRun(now - 10 * kSec);
  EXPECT_EQ(due.getNextRun(), now - 10 * kSec);
}

TEST(MonitorDefinition, RunNowMakesTheLastRunTheNextOne) {
  ManualClock clock;
  ScopedClock installed(clock);
  auto d = json(R"({"ident":"p","params":{"freq_s":30}})");
  Monitor m("m", d.get());
  // Gives the period a known start. Without it the first run would fall at the monitor's own
  // offset and the sums below would not be exact.
  m.setLastRun(clock.monotonicTicks());
  EXPECT_EQ(m.getNextRun(), clock.monotonicTicks() + 30 * kSec);
  // Leaves the last run alone and only drops the 30 s from the sum, which is why clearRunNow can
  // bring the old time back.
  m.runNow();
  EXPECT_EQ(m.getNextRun(), clock.monotonicTicks());
  m.clearRunNow();
  EXPECT_EQ(m.getNextRun(), clock.monotonicTicks() + 30 * kSec);
}

// A run whose status the test sets.
class StatusRun : public RunConfiguration {
 public:
  // The status is set at construction, so update() can follow without exec ever being called.
  StatusRun(Monitor* m, std::string status) : RunConfiguration(m->getId()) { status_ = std::move(status); }
  void exec() override {}
};

// Applies one run with the given status as the feature does.
bool applyRun(Monitor& m, const std::string& status) {
  // Each call uses a fresh run, so whatever lasts from one run to the next, such as the uid and
  // the time first seen, has to come from the monitor.
  StatusRun run(&m, status);
  run.update(&m);
  // Has meaning only after update(), which compares the status with what the monitor remembers.
  if (!run.needPublish()) return false;
  run.sendEvent(&m);
  return true;
}

// Time since the problem was first seen, by run: 0, 10 and 15 s stay silent, 16 and 26 s publish,
// and the repair comes at 36 s.
TEST(MonitorEvents, AProblemIsPublishedOnlyAfterTheEventSecondsWithOneUidUntilRepaired) {
  ManualClock clock;
  ScopedClock installed(clock);
  // Must exist before the first run, as events reach the test only through the publisher it
  // installs.
  montest::EventRecorder recorder;
  auto d = json(R"({"ident":"p","params":{"freq_s":10,"event_s":15}})");
  Monitor m("uplink-check", d.get());

  EXPECT_FALSE(applyRun(m, "no_route")) << "first seen";
  // Copied now, because the repair empties the monitor's uid and the published events are compared
  // with it afterwards.
  const std::string uid = m.getEventUid();
  ASSERT_EQ(uid.size(), 16u);
  EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos);
  clock.advance(10 * kSec);
  EXPECT_FALSE(applyRun(m, "no_route")) << "10 s is not longer than 15 s";
  clock.advance(5 * kSec);
  EXPECT_FALSE(applyRun(m, "no_route")) << "15 s is not longer than 15 s";
  EXPECT_TRUE(recorder.snapshot().empty());
  clock.advance(1 * kSec);
  // 16 s is longer than 15 s. The status differs from the earlier runs, yet it counts as the same
  // problem: uid and initial time stay those of the first "no_route".
  EXPECT_TRUE(applyRun(m, "rtt_exceeded"));
  EXPECT_TRUE(m.getMessageSent());
  clock.advance(10 * kSec);
  EXPECT_TRUE(applyRun(m, "rtt_exceeded")) << "every later run of the problem publishes again";
  clock.advance(10 * kSec);
  EXPECT_TRUE(applyRun(m, "repaired"));
  EXPECT_TRUE(m.getEventUid().empty()) << "the repair ends the problem";
  EXPECT_EQ(m.getLastStatus(), "repaired");

  const auto published = recorder.snapshot();
  // Has to stop the test on a mismatch, since the loop uses the same index for the three expected
  // statuses.
  ASSERT_EQ(published.size(), 3u);
  const std::string channel = M2Utils::makeVantorChannel("yrd_publish");
  const char* statuses[] = {"rtt_exceeded", "rtt_exceeded", "repaired"};
  for (size_t i = 0; i < published.size(); i++) {
    EXPECT_EQ(published[i].channel, channel);
    EXPECT_EQ(published[i].flags, 1);
    std::unique_ptr<JsonNode> message(JsonUtil::parse(published[i].message));
    ASSERT_TRUE(message);
    const JsonNode* event = message->get("monitored_event");
    ASSERT_TRUE(event != nullptr) << published[i].message;
    EXPECT_EQ(message->toString().find("monitored_event"), 2u) << "the only member";
    EXPECT_EQ(event->getStringValue("event_monitor_id"), "uplink-check");
    EXPECT_EQ(event->getStringValue("event_uid"), uid);
    EXPECT_EQ(event->getStringValue("status"), statuses[i]);
    EXPECT_EQ(event->getStringValue("initial_time"), "2023-11-14T22:13:20Z") << "when it was first seen";
  }
  std::unique_ptr<JsonNode> last(JsonUtil::parse(published.back().message));
  // The steps of 10, 5, 1, 10 and 10 s add up to 36, and 22:13:20 plus 36 s is 22:13:56.
  EXPECT_EQ(last->get("monitored_event")->getStringValue("event_time"), "2023-11-14T22:13:56Z");

  clock.advance(10 * kSec);
  EXPECT_FALSE(applyRun(m, "no_route"));
  EXPECT_NE(m.getEventUid(), uid) << "the next problem gets a new uid";
  clock.advance(1 * kSec);
  // This problem was 1 s old and never announced, so it ends silently and the count below stays at
  // 3.
  EXPECT_FALSE(applyRun(m, "")) << "an empty status ends it without an event";
  EXPECT_TRUE(m.getEventUid().empty());
  EXPECT_EQ(recorder.snapshot().size(), 3u);
}

// Zero event seconds still do not publish a status at first sight. The clock stands still for the
// first three runs, and the empty status between the two failures ends the first problem, so the
// second failure starts anew.
TEST(MonitorEvents, WithZeroEventSecondsTheSecondFailingRunPublishes) {
  ManualClock clock;
  ScopedClock installed(clock);
  montest::EventRecorder recorder;
  auto d = json(R"({"ident":"p","params":{"freq_s":5}})");
  Monitor m("m", d.get());
  EXPECT_FALSE(applyRun(m, "timed_out")) << "a status seen in one run only is never published";
  EXPECT_FALSE(applyRun(m, "")) << "gone at the next run";
  EXPECT_FALSE(applyRun(m, "timed_out"));
  // The problem must be older than the limit, and 0 s is not longer than 0 s. After this step 1 s
  // is.
  clock.advance(1 * kSec);
  EXPECT_TRUE(applyRun(m, "timed_out"));
  EXPECT_EQ(recorder.snapshot().size(), 1u);
}

// Calls sendEvent directly, without update() or needPublish(), on a monitor built from no
// definition. Having no open problem, it must neither publish nor be marked as having sent a
// message.
TEST(MonitorEvents, WithoutAnEventNothingIsSent) {
  montest::EventRecorder recorder;
  Monitor m("m", nullptr);
  StatusRun run(&m, "");
  run.sendEvent(&m);
  EXPECT_TRUE(recorder.snapshot().empty());
  EXPECT_FALSE(m.getMessageSent());
}

}  // namespace
