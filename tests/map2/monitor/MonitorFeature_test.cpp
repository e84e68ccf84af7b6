// The scheduler "monman" and its workers, driven one pass at a time by a
// gated clock: due monitors, run-now, enable and disable, removal, the
// worker limit, results of removed monitors, HA standby, the "mm" file,
// stopping while a run finishes, and runs that cannot be made or fail.
#include "map2/monitor/MonitorFeature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "MonitorTestSupport.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using montest::feature;
using montest::Probes;
using montest::ProbeScript;
using montest::view;
using velomar::test::waitFor;

// Blank lines are kept as empty strings, which the state file test relies on when it picks lines
// by position. A file that cannot be opened gives an empty list.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test runs the one shared feature under a clock that moves only when told to. The tests show
// a tick to be worth one second: a monitor with a period of 5 runs again five ticks after its last
// result.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probes are shared by all tests, so run counts and scripts left over from the previous
    // one have to go first.
    Probes::get().reset();
    montest::registerTestTypes();
    // The clock is in place before start() can create the feature's threads, so they never run on
    // real time.
    installed = std::make_unique<velomar::test::ScopedClock>(clock);
    DeviceUtils::resetPaths();
  }
  void TearDown() override {
    // The order matters: blocked runs are let go, then the gate is opened, and only then can
    // destroy() wait for the threads to end. The clock is taken out last because those threads may
    // use it until then.
    Probes::get().release();
    clock.open();
    feature().destroy();
    installed.reset();
    DeviceUtils::resetPaths();
  }
  // Not part of SetUp(), so that a test can first install a log capture, a recorder or an
  // environment variable and choose its settings.
  void start(const FeatureBase::Settings& settings = {}) { feature().initialize(settings, nullptr); }

  // The parsed definition lives only for this call. With runNow the monitor is due at the next
  // tick; without it, the first run of a monitor with a period is spread at random, so tests that
  // count such runs pass true.
  static void define(const std::string& id, const std::string& definition, bool runNow = false) {
    std::unique_ptr<JsonNode> node(JsonUtil::parse(definition));
    ASSERT_TRUE(node) << definition;
    if (runNow) {
      feature().updateAndRunMonitor(id, node.get());
    } else {
      feature().updateMonitor(id, node.get());
    }
  }
  // Every dispatched run has been applied and its worker is idle again.
  static bool settled() {
    // Returns false if a run or a worker is still busy after 20 seconds, so a hang shows up as a
    // failed assertion.
    return waitFor(
        [] {
          for (const auto& m : feature().monitors())
            if (m.running) return false;
          return feature().busyWorkers().empty();
        },
        20s);
  }
  // One pass of "monman", then wait for its runs to be applied.
  void tickAndSettle(int n = 1) {
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(clock.tick());
      // Settling after every tick keeps the counts exact: a monitor still running at the next tick
      // would miss it, and the number of runs would depend on timing.
      ASSERT_TRUE(settled());
    }
  }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : feature().monitors()) out.push_back(m.id);
    return out;
  }

  // Declared before the guard that installs it, so it is destroyed after the guard.
  montest::GatedClock clock;
  std::unique_ptr<velomar::test::ScopedClock> installed;
};

TEST_F(SchedulerTest, APeriodicMonitorRunsEveryPeriodAndOneWithoutAPeriodAtEveryTick) {
  start();
  define("every5", R"({"ident":"probe","params":{"freq_s":5}})", true);
  define("always", R"({"ident":"probe"})");
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("every5"), 1) << "updateAndRunMonitor runs it at the next tick";
  EXPECT_EQ(Probes::get().runs("always"), 1) << "no period: due at construction";
  // Ticks 2 to 5. At tick 5 only four seconds have passed since the result of tick 1, so "every5"
  // is not due yet.
  tickAndSettle(4);
  EXPECT_EQ(Probes::get().runs("every5"), 1);
  EXPECT_EQ(Probes::get().runs("always"), 5) << "due again at every tick after each result";
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("every5"), 2) << "5 seconds after the last result";
  // Ticks 7 to 11: the third run falls on tick 11, five seconds after the one at tick 6.
  tickAndSettle(5);
  EXPECT_EQ(Probes::get().runs("every5"), 3);
}

TEST_F(SchedulerTest, RunNowAndEnableOnlyActOnAnEnabledIdleMonitor) {
  start();
  define("m", R"({"ident":"probe","params":{"freq_s":60}})", true);
  tickAndSettle();
  ASSERT_EQ(Probes::get().runs("m"), 1);

  feature().runNow("m");
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("m"), 2) << "run-now in the middle of the period";

  feature().enableMonitor("m", false);
  feature().runNow("m");
  // 61 ticks are more than the 60 second period, so a schedule that still counted for the disabled
  // monitor would have shown itself.
  tickAndSettle(61);
  EXPECT_EQ(Probes::get().runs("m"), 2) << "a disabled monitor neither runs now nor on schedule";
  // The only monitor is disabled, so there is no next event at all.
  EXPECT_FALSE(feature().nextEvent().has_value());

  feature().enableMonitor("m", true);
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("m"), 3) << "enabling runs it at once";
  feature().enableMonitor("m", true);
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("m"), 3) << "enabling an enabled monitor changes nothing";

  // While it runs, run-now is ignored: the result does not bring an extra run.
  Probes::get().script("m", ProbeScript{"", true});
  feature().runNow("m");
  ASSERT_TRUE(clock.tick());
  // Makes sure the run has really begun; before that, runNow() would meet an idle monitor and
  // prove nothing.
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 1; }, 20s));
  feature().runNow("m");
  feature().enableMonitor("m", false);
  // Enabling normally brings a run at once, as shown above, but not while one is still under way.
  // The total is therefore 4: the three earlier runs and this blocked one.
  feature().enableMonitor("m", true);
  Probes::get().release();
  ASSERT_TRUE(settled());
  tickAndSettle(2);
  EXPECT_EQ(Probes::get().runs("m"), 4);

  // Unknown ids are ignored and do not create a monitor.
  feature().runNow("nobody");
  feature().enableMonitor("nobody", true);
  EXPECT_EQ(ids(), std::vector<std::string>{"m"});
}

// Both monitorIds() and factoryReset() spare the monitors marked internal, even when the list does
// not name them. clearAll() looks only at the id's prefix and removes internal ones too.
TEST_F(SchedulerTest, RemovalKeepsInternalMonitorsUnlessClearedByPrefix) {
  start();
  define("lm_linkstat", R"({"ident":"probe","internal":true,"params":{"freq_s":60}})");
  define("lm_ping-1-v4", R"({"ident":"probe","internal":true,"params":{"freq_s":60}})");
  define("77", R"({"ident":"probe","params":{"freq_s":60}})");
  define("chan-2", R"({"ident":"probe","params":{"freq_s":60}})");
  define("chan-3", R"({"ident":"probe","params":{"freq_s":60}})");
  // No factory is registered for this type, so no monitor is made and the id is missing from the
  // list below.
  define("unknown", R"({"ident":"nobody-registered-this"})");
  EXPECT_EQ(ids(), (std::vector<std::string>{"77", "chan-2", "chan-3", "lm_linkstat", "lm_ping-1-v4"}));

  // One entry is a number and one a string; both are matched against the ids as text. "chan-2" is
  // in neither form and is removed.
  std::unique_ptr<JsonNode> keep(JsonUtil::parseArray(R"([77, "chan-3"])"));
  feature().monitorIds(keep->asArray());
  EXPECT_EQ(ids(), (std::vector<std::string>{"77", "chan-3", "lm_linkstat", "lm_ping-1-v4"}))
      << "numbers count by their text";
  feature().monitorIds(nullptr);
  EXPECT_EQ(ids().size(), 4u) << "no list changes nothing";
  feature().factoryReset();
  EXPECT_EQ(ids(), (std::vector<std::string>{"lm_linkstat", "lm_ping-1-v4"}));
  // "lm_p" matches "lm_ping-1-v4" but not "lm_linkstat". The empty prefix further down matches
  // every id.
  feature().clearAll("lm_p");
  EXPECT_EQ(ids(), std::vector<std::string>{"lm_linkstat"});
  feature().clearAll("");
  EXPECT_TRUE(ids().empty());
}

TEST_F(SchedulerTest, AnUpdateThatDisablesTheMonitorStopsItsRuns) {
  start();
  define("m", R"({"ident":"probe"})");
  tickAndSettle();
  ASSERT_EQ(Probes::get().runs("m"), 1);
  // Neither definition has an "enabled" entry. The new monitor was enabled without one, but
  // updating the existing monitor this way leaves it disabled.
  define("m", R"({"ident":"probe","params":{"freq_s":3}})");
  // Three ticks are enough for both schedules: the old one was due at every tick, the new period
  // is 3 seconds.
  tickAndSettle(3);
  EXPECT_EQ(Probes::get().runs("m"), 1);
  EXPECT_FALSE(view("m").enabled);
}

TEST_F(SchedulerTest, WithEveryWorkerBusyADueMonitorIsSkippedAndRunsOnceOneIsFree) {
  GlobalCapture log;
  start();
  // One monitor more than the default limit of 16 workers. The two-digit ids make text order the
  // same as number order, so "m17" is the one left without a worker.
  for (int i = 1; i <= 17; i++) {
    char id[8];
    snprintf(id, sizeof(id), "m%02d", i);
    Probes::get().script(id, ProbeScript{"", true});
    define(id, R"({"ident":"probe","params":{"freq_s":600}})", true);
  }
  ASSERT_TRUE(clock.tick());
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 16; }, 20s));
  EXPECT_EQ(feature().busyWorkers().size(), 16u);
  EXPECT_FALSE(view("m17").running);
  bool warned = false;
  for (const auto& line : log.snapshot()) {
    if (line.content.find("max number of threads exhausted for running monitors - will skip monitor") !=
            std::string::npos &&
        line.content.find("m17") != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);

  // The skipped monitor is still due, but all 16 workers are still blocked, so this pass cannot
  // start it either.
  ASSERT_TRUE(clock.tick());
  EXPECT_FALSE(view("m17").running) << "still no worker";
  // Replaces the blocking script before the others are released, so that "m17" can finish by
  // itself once it gets a worker.
  Probes::get().script("m17", ProbeScript{});
  Probes::get().release();
  ASSERT_TRUE(settled());
  tickAndSettle();
  // Two passes went by without a worker, yet there is one run: a skipped pass is not made up for
  // later.
  EXPECT_EQ(Probes::get().runs("m17"), 1);
  EXPECT_EQ(feature().idleWorkers().size() + feature().busyWorkers().size(), 16u)
      << "the 17th worker is never made";
}

// Twelve blocked runs force twelve workers into being. That many are needed to tell text order
// from number order, in which "monitor-2" would come second.
TEST_F(SchedulerTest, IdleWorkersAreHandedOutInNameOrder) {
  start();
  for (int i = 1; i <= 12; i++) {
    char id[8];
    snprintf(id, sizeof(id), "m%02d", i);
    Probes::get().script(id, ProbeScript{"", true});
    define(id, R"({"ident":"probe","params":{"freq_s":600}})", true);
  }
  ASSERT_TRUE(clock.tick());
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 12; }, 20s));
  Probes::get().release();
  ASSERT_TRUE(settled());
  ASSERT_EQ(feature().idleWorkers().size(), 12u);

  // Clears the first round's scripts and counts, so that blocked() counts only the five runs
  // started below. The period of 600 seconds keeps the other seven monitors out of this pass.
  Probes::get().reset();
  for (const char* id : {"m01", "m02", "m03", "m04", "m05"}) {
    Probes::get().script(id, ProbeScript{"", true});
    feature().runNow(id);
  }
  ASSERT_TRUE(clock.tick());
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 5; }, 20s));
  std::vector<std::string> busy = feature().busyWorkers();
  // In text order "monitor-10" to "monitor-12" sort before "monitor-2", so these are the first
  // five of the twelve idle workers.
  EXPECT_EQ(busy,
            (std::vector<std::string>{"monitor-1", "monitor-10", "monitor-11", "monitor-12", "monitor-2"}));
  Probes::get().release();
  ASSERT_TRUE(settled());
}

TEST_F(SchedulerTest, AResultForARemovedMonitorIsDropped) {
  GlobalCapture log;
  start();
  Probes::get().script("gone", ProbeScript{"no_route", true});
  define("gone", R"({"ident":"probe"})");
  ASSERT_TRUE(clock.tick());
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 1; }, 20s));
  // Removes the monitor while its run is still blocked, so the result arrives for an id that no
  // longer exists.
  feature().clearAll("gone");
  Probes::get().release();
  ASSERT_TRUE(waitFor([] { return feature().busyWorkers().empty(); }, 20s));
  bool dropped = false;
  for (const auto& line : log.snapshot())
    if (line.content.find("monitor not found - dropping result") != std::string::npos &&
        line.content.find("gone") != std::string::npos)
      dropped = true;
  EXPECT_TRUE(dropped);
  // Dropping the result does not cost the worker: it goes back to the idle list.
  EXPECT_EQ(feature().idleWorkers().size(), 1u);
}

TEST_F(SchedulerTest, InHaStandbyOnlyInternalMonitorsRun) {
  start();
  define("internal", R"({"ident":"probe","internal":true})");
  define("channel", R"({"ident":"probe"})");
  tickAndSettle();
  ASSERT_EQ(Probes::get().runs("channel"), 1);

  feature().runModeChanged(0, RUN_MODE_HA_SECONDARY);
  tickAndSettle(3);
  // One run before the change and one at each of the three standby ticks, while "channel" stays at
  // its single run.
  EXPECT_EQ(Probes::get().runs("internal"), 4);
  EXPECT_EQ(Probes::get().runs("channel"), 1);

  feature().runModeChanged(RUN_MODE_HA_SECONDARY, RUN_MODE_HA_SECONDARY | RUN_MODE_HA_ACTIVE);
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("channel"), 2) << "active again from the next tick";

  // Both changes come before the next tick, so that pass sees only the last mode, primary without
  // the active bit.
  feature().runModeChanged(0, 0x1);
  feature().runModeChanged(0, RUN_MODE_HA_PRIMARY);
  tickAndSettle();
  EXPECT_EQ(Probes::get().runs("channel"), 2) << "primary without active is standby too";
}

TEST_F(SchedulerTest, TheStateFileShowsTheScheduleAndEveryMonitor) {
  velomar::test::TempDir dir("mm");
  // The state directory is taken from the environment, so the paths have to be reset after the
  // variable is set and before the feature starts.
  velomar::test::ScopedEnv state("QVL_STATE_DIR", dir.path().c_str());
  DeviceUtils::resetPaths();
  start({{"mm.debug", "true"}, {"max_monitor_threads", "3"}});
  define("b-int", R"({"ident":"probe","internal":true,"params":{"freq_s":30}})", true);
  define("a-off", R"({"ident":"probe","enabled":false,"params":{"freq_s":10}})");
  tickAndSettle();
  // Five seconds after the run of "b-int" at the first tick, so the file should show last_run=5s
  // and, with a period of 30, next_run=25s.
  tickAndSettle(5);
  feature().externalize();
  std::vector<std::string> lines = readLines(dir.path() + "/mm");
  // a-off's first run was spread at random: only its form is fixed.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[13].rfind("a-off.last_run=", 0), 0u);
  EXPECT_EQ(lines[14].rfind("a-off.next_run=", 0), 0u);
  lines[13] = lines[14] = "";
  // next_pending is the 25 seconds of "b-int", because the disabled "a-off" does not count for the
  // schedule. The monitors are listed by id, not in the order they were defined.
  EXPECT_EQ(lines, (std::vector<std::string>{"running=true",
                                             "suspended=false",
                                             "next_pending=25s",
                                             "num_monitors=2",
                                             "threads_active=0",
                                             "threads_idle=1",
                                             "max_threads=3",
                                             "",
                                             "a-off.valid=true",
                                             "a-off.enabled=false",
                                             "a-off.running=false",
                                             "a-off.internal=false",
                                             "a-off.freq=10s",
                                             "",
                                             "",
                                             "",
                                             "b-int.valid=true",
                                             "b-int.enabled=true",
                                             "b-int.running=false",
                                             "b-int.internal=true",
                                             "b-int.freq=30s",
                                             "b-int.last_run=5s",
                                             "b-int.next_run=25s"}));

  // Written by the schedule itself while the debug switch is on.
  feature().enableMonitor("b-int", false);
  lines = readLines(dir.path() + "/mm");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "next_pending=invalid") << "every monitor disabled";
}

TEST_F(SchedulerTest, StopWaitsForARunningWorkerWithoutHoldingTheFeature) {
  start();
  Probes::get().script("slow", ProbeScript{"no_route", true});
  define("slow", R"({"ident":"probe"})");
  ASSERT_TRUE(clock.tick());
  ASSERT_TRUE(waitFor([] { return Probes::get().blocked() == 1; }, 20s));

  // Lets the scheduler thread go, so the blocked worker is all that stop() still has to wait for.
  clock.open();
  // Runs on its own thread because stop() does not return before the release further down, which
  // this thread has to make.
  auto stopping = std::async(std::launch::async, [] { feature().stop(); });
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "the run is still under way";
  // The feature stays usable meanwhile: the worker will need its mutex.
  auto query = std::async(std::launch::async, [] { return feature().monitors().size(); });
  ASSERT_EQ(query.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(query.get(), 1u);
  Probes::get().release();
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  const auto m = view("slow");
  EXPECT_FALSE(m.running) << "the finished run was applied";
  EXPECT_EQ(m.lastStatus, "no_route");
  EXPECT_TRUE(feature().isShutdown());
}

// Four ways for a run to go wrong, with a single worker: a type that gives no run, a factory that
// throws, a run that throws while executing, and a run that is not valid. None of them may leave
// its monitor marked as running or use up the worker.
TEST_F(SchedulerTest, RunsThatCannotBeMadeOrThrowEndAndTheSchedulerGoesOn) {
  GlobalCapture log;
  start({{"max_monitor_threads", "1"}});
  define("a-norun", R"({"ident":"norun","params":{"freq_s":30}})", true);
  define("b-throwing", R"({"ident":"throwing","params":{"freq_s":30}})", true);
  Probes::get().script("c-failing", ProbeScript{"", false, true});
  define("c-failing", R"({"ident":"probe"})");
  Probes::get().script("d-invalid", ProbeScript{"never", false, false, true});
  define("d-invalid", R"({"ident":"probe"})");
  tickAndSettle();
  // One worker served them all, in id order, within one pass.
  for (const char* id : {"a-norun", "b-throwing", "c-failing", "d-invalid"})
    EXPECT_FALSE(view(id).running) << id;
  EXPECT_EQ(Probes::get().runs("c-failing"), 1);
  EXPECT_EQ(Probes::get().runs("d-invalid"), 0) << "an invalid run is not executed";
  EXPECT_EQ(feature().idleWorkers(), std::vector<std::string>{"monitor-1"});
  tickAndSettle();
  // "c-failing" has no period, so it is due again at the very next tick in spite of the exception.
  EXPECT_EQ(Probes::get().runs("c-failing"), 2) << "a run that threw does not stop the next";

  int unsupported = 0, cannotMake = 0, failed = 0;
  for (const auto& line : log.snapshot()) {
    if (line.content.find("unsupported monitor type") != std::string::npos) unsupported++;
    if (line.content.find("cannot make the monitor's run configuration") != std::string::npos &&
        line.content.find("no tunnel for this monitor") != std::string::npos)
      cannotMake++;
    if (line.content.find("monitor run failed") != std::string::npos) failed++;
  }
  EXPECT_EQ(unsupported, 1) << "tried again only after its period, not at every tick";
  EXPECT_EQ(cannotMake, 1);
  // "c-failing" once in each of the two ticks. The other three monitors do not add to this
  // message.
  EXPECT_EQ(failed, 2);
  // Makes 31 ticks in all, so the 30 seconds of "a-norun" are over and it is tried again; that
  // attempt too must not leave it running.
  tickAndSettle(29);
  EXPECT_FALSE(view("a-norun").running);
}

// A problem is published only once it is older than event_s, then again at each run while it
// lasts. The repair goes out under the same event uid, and the next problem gets a new one.
TEST_F(SchedulerTest, AProblemReachesTheManagerThroughTheScheduler) {
  montest::EventRecorder recorder;
  start();
  Probes::get().script("uplink", ProbeScript{"no_route"});
  define("uplink", R"({"ident":"probe","params":{"event_s":2}})");
  // The problem is first seen at tick 1, so at tick 3 it is exactly 2 seconds old. Tick 4 brings
  // the first message and tick 5 the second.
  tickAndSettle(3);
  EXPECT_TRUE(recorder.snapshot().empty()) << "2 seconds old is not older than 2 seconds";
  tickAndSettle();
  ASSERT_EQ(recorder.snapshot().size(), 1u);
  tickAndSettle();
  Probes::get().script("uplink", ProbeScript{"repaired"});
  tickAndSettle();
  Probes::get().script("uplink", ProbeScript{"no_route"});
  // Ticks 7 to 11. The new problem begins at tick 7 and is older than 2 seconds only at ticks 10
  // and 11, which adds two messages to the two before and the repair: five in all.
  tickAndSettle(5);
  const auto published = recorder.snapshot();
  ASSERT_EQ(published.size(), 5u);
  std::vector<std::string> uids, statuses;
  for (const auto& p : published) {
    std::unique_ptr<JsonNode> message(JsonUtil::parse(p.message));
    ASSERT_TRUE(message);
    uids.push_back(message->get("monitored_event")->getStringValue("event_uid"));
    statuses.push_back(message->get("monitored_event")->getStringValue("status"));
    EXPECT_EQ(p.channel, M2Utils::makeVantorChannel("yrd_publish"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"no_route", "no_route", "repaired", "no_route", "no_route"}));
  EXPECT_EQ(uids[0], uids[1]);
  EXPECT_EQ(uids[1], uids[2]);
  EXPECT_NE(uids[2], uids[3]) << "a new problem after the repair";
  EXPECT_EQ(uids[3], uids[4]);
  EXPECT_TRUE(view("uplink").eventUid == uids[4]);
}

// The whole text has to be a decimal number that fits 32 bits. 4294967295 is the largest accepted
// and one more falls back to 16 with a warning, as do a sign, trailing letters and an empty value.
// 0 is taken as it stands.
TEST(MonitorSettings, TheWorkerLimitIsADecimalNumberOrTheDefault) {
  struct Case {
    const char* value;  // null: absent
    uint32_t expected;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, 16, false},     {"8", 8, false},  {"0", 0, false},   {"4294967295", 4294967295u, false},
      {"abc", 16, true},        {"-1", 16, true}, {"12x", 16, true}, {"", 16, true},
      {"4294967296", 16, true},
  };
  montest::GatedClock clock;
  velomar::test::ScopedClock installed(clock);
  for (const Case& c : cases) {
    // A new capture for each case, so a warning from an earlier value cannot be counted for a
    // later one.
    GlobalCapture log;
    FeatureBase::Settings settings;
    // A null value leaves the key out, which gives the default silently; an empty text is a
    // setting that is present and gets a warning.
    if (c.value != nullptr) settings["max_monitor_threads"] = c.value;
    feature().initialize(settings, nullptr);
    EXPECT_EQ(feature().maxThreads(), c.expected) << (c.value ? c.value : "absent");
    bool warned = false;
    for (const auto& line : log.snapshot())
      if (line.level == QVL_LOGLEVEL_WARN && line.content.find("max_monitor_threads") != std::string::npos)
        warned = true;
    EXPECT_EQ(warned, c.warned) << (c.value ? c.value : "absent");
    clock.open();
    // The feature is shared, so it is taken down after each value and the next initialize() starts
    // from a stopped one.
    feature().destroy();
  }
}

}  // namespace
