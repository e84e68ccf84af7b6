// The cache feature: registered under "M2Cache", its start-up job on the
// dispatch thread (after its timer is in place) and its 3-second timer that
// runs the cache's delayed update. The dispatch thread does not run here:
// the test runs its jobs, so every step is seen in order.
#include "map2/features/M2CacheFeature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/platform/NetManagerCache.h"
#include "support/ManualClock.h"

namespace {

using cachetest::obj;
using cachetest::own;
using cacheupdatetest::QueuedMessages;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// The clock's ticks are microseconds, so the timer's period is three million of them.
constexpr int64_t kSecondM2CacheFeature = 1'000'000;

// The dispatcher, the feature, the installed client and the network manager's view are shared by
// the whole process, so the constructor and destructor have to leave them clean for the next test.
class M2CacheFeatureTest : public cachetest::CacheFixture {
 protected:
  M2CacheFeatureTest() {
    // Messages left in the shared queue by an earlier test are dropped first, since the tests
    // below count what is queued.
    QueuedMessages::take(dispatcher);
    cache.initialize();
    M2Client::setInstance(&client);
  }
  ~M2CacheFeatureTest() override {
    // The order matters: the timer is withdrawn first, then the remaining jobs run while the
    // client they may reach is still installed. The client is uninstalled before it is destroyed
    // as a member.
    PluggablePeriodical::remove(&feature);
    setNetManagerCache(nullptr);
    QueuedMessages::runJobs(dispatcher);
    M2Client::setInstance(nullptr);
  }

  // Compares the object and not the name, so a timer of another feature does not count.
  bool timerRegistered() {
    for (const auto& [name, timed] : PluggablePeriodical::registered())
      if (timed == &feature) return true;
    return false;
  }

  ManualClock clock;
  ScopedClock scoped{clock};
  M2MsgHandler& dispatcher = *M2MsgHandler::getInstance();
  M2CacheFeaturePluggableImpl& feature = M2CacheFeaturePluggableImpl_ementation;
  // The feature reaches the cache through the installed client.
  M2Client client{[](M2Client*) -> M2Connection* { return nullptr; }};
  M2::M2Cache& cache = *client.getCache();
};

TEST_F(M2CacheFeatureTest, RegisteredUnderItsName) {
  EXPECT_EQ(FeatureBase::get("M2Cache"), &feature);
}

TEST_F(M2CacheFeatureTest, StartUpJobRunsTheHooksBuildsTheModelAndSendsTheInitialOverlay) {
  // The overlay is put in before the start, so the initial configuration has something to carry.
  cache.update("overlay:1:attributes", *obj(R"({"name":"corp"})"), "m", false);
  std::vector<std::string> seen;
  // The hook notes what exists at the moment it is called. Afterwards both the timer and the model
  // are there, so checking at the end would not show the order.
  cache.registerPreUpdateHook([&](int types) {
    seen.push_back("hook " + std::to_string(types) + (timerRegistered() ? " timer" : " no-timer") +
                   (cache.getM2OverlayConfig() ? " model" : " no-model"));
  });

  feature.initialize({}, nullptr);
  EXPECT_TRUE(seen.empty()) << "initialize only posts work";
  EXPECT_TRUE(QueuedMessages::runJobs(dispatcher).empty());

  // A single entry shows that the hook ran once, with the timer already registered and the overlay
  // model not yet built.
  EXPECT_EQ(seen, std::vector<std::string>{"hook 28 timer no-model"});
  EXPECT_NE(cache.getM2OverlayConfig(), nullptr);
  // Jobs are already done, so what is left in the queue is the one configuration message.
  const auto others = QueuedMessages::take(dispatcher);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(QueuedMessages::describe(*others[0]), "config initial");
  const JsonHash* config = others[0]->getObjectValue("config");
  ASSERT_NE(config, nullptr);
  EXPECT_NE(config->getObjectValue("overlay:1:attributes"), nullptr) << "forced on an incomplete cache";
}

// The network manager reads the device's own HIT, LSI and settings from
// the cache of whichever client is in force.
TEST_F(M2CacheFeatureTest, StartingMakesTheClientsCacheTheNetworkManagersView) {
  // Cleared so that a reader found below must come from initialize. No jobs are run in this test,
  // so initialize installs it directly.
  setNetManagerCache(nullptr);
  feature.initialize({}, nullptr);
  NetManagerCacheReader* reader = netManagerCache();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->getLocalLSI(AF_INET), "");

  // The address is found in two steps: the device's own attributes give peer_id 17, then
  // peer:17:attributes gives lsi for AF_INET and hit for AF_INET6.
  put(cache, own("attributes"), R"({"managed":true,"peer_id":17,"is_bypass_gateway":true})");
  put(cache, "peer:17:attributes", R"({"lsi":"1.0.0.17","hit":"2001:10::17"})");
  EXPECT_EQ(reader->getLocalLSI(AF_INET), "1.0.0.17");
  EXPECT_EQ(reader->getLocalLSI(AF_INET6), "2001:10::17");
  EXPECT_TRUE(reader->getBoolValue(own("attributes"), "is_bypass_gateway"));
  // A key that is not in the entry reads as false.
  EXPECT_FALSE(reader->getBoolValue(own("attributes"), "managed_elsewhere"));

  // The reader obtained earlier is kept while the client is exchanged. It answers from the new,
  // empty cache and so looks up the client at each call.
  M2Client other{[](M2Client*) -> M2Connection* { return nullptr; }};
  other.getCache()->initialize();
  M2Client::setInstance(&other);
  EXPECT_EQ(reader->getLocalLSI(AF_INET), "");
  // Besides checking the way back, this uninstalls the second client before it goes out of scope.
  M2Client::setInstance(&client);
  EXPECT_EQ(reader->getLocalLSI(AF_INET), "1.0.0.17");
}

TEST_F(M2CacheFeatureTest, ThreeSecondTimerRunsTheDelayedUpdate) {
  feature.initialize({}, nullptr);
  // Registering the timer is itself a posted job, so the timer exists after this call and not
  // before.
  QueuedMessages::runJobs(dispatcher);
  ASSERT_TRUE(timerRegistered());
  cache.setState(M2::Complete);

  // The first firing falls somewhere in the first period.
  cache.scheduleConfigUpdate(M2::UPDATE_SAVE, false);
  // A full period is sure to include the first firing, wherever in the period it falls.
  clock.advance(3 * kSecondM2CacheFeature);
  PluggablePeriodical::periodic();
  EXPECT_EQ(cache.pendingUpdateTypes(), 0);

  cache.scheduleConfigUpdate(M2::UPDATE_SAVE, false);
  // The last firing was at 3 seconds, so the next is due at 6. At 5 the update stays pending, and
  // one more second runs it.
  clock.advance(2 * kSecondM2CacheFeature);
  PluggablePeriodical::periodic();
  EXPECT_EQ(cache.pendingUpdateTypes(), M2::UPDATE_SAVE) << "due, but the timer is not";
  clock.advance(1 * kSecondM2CacheFeature);
  PluggablePeriodical::periodic();
  EXPECT_EQ(cache.pendingUpdateTypes(), 0);
}

TEST_F(M2CacheFeatureTest, AnyTimerNameRunsTheDelayedStepOnce) {
  cache.setState(M2::Complete);
  int runs = 0;
  cache.registerPreUpdateHook([&](int) { ++runs; });
  // The empty name, the class name and a foreign name must all act alike, so the step does not
  // depend on which timer called it.
  for (const char* name : {"", "M2CacheFeaturePluggableImpl", "other"}) {
    SCOPED_TRACE(name);
    runs = 0;
    cache.scheduleConfigUpdate(M2::UPDATE_OVERLAY, false);
    // Two seconds are enough for the scheduled update to come due. The timer is bypassed, since
    // doPeriodic is called directly.
    clock.advance(2 * kSecondM2CacheFeature);
    feature.doPeriodic(name);
    EXPECT_EQ(runs, 1);
    // The first call used up the pending update, so a second one at the same time finds nothing to
    // run.
    feature.doPeriodic(name);
    EXPECT_EQ(runs, 1);
    // An overlay update may leave messages in the shared queue, and they are dropped before the
    // next name is tried.
    QueuedMessages::take(dispatcher);
  }
}

}  // namespace
