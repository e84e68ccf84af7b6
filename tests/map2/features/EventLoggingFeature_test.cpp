// Raised events reach the telemetry feature on the dispatch thread "m2mh",
// in the order they were raised, from any thread; without the telemetry
// feature nothing blocks and the records are freed.
#include "map2/features/EventLoggingFeature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Background.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/JobQueue.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/Map2ProtoBufFeature.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::waitFor;

constexpr long kTime = 1'700'000'000'000'000;

// Stands in for the protobuf telemetry feature.
class TestTelemetry : public Map2ProtoBufFeaturePluggable {
 public:
  void handleVelomarEvent(VLEvent::Event* event) override {
    std::string thread;
    thread_getname(thread);
    std::lock_guard lock(mutex);
    received.push_back(event->subtype() + "@" + thread);
    delete event;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::vector<std::string> received;
};
TestTelemetry telemetry;

// A record that tells when it is destroyed.
class TrackedEvent : public VLEvent::Event {
 public:
  explicit TrackedEvent(std::atomic<bool>& destroyed)
      : Event(VelomarEvent_Type_map, "tracked", VelomarEvent_Severity_info, kTime), destroyed_(destroyed) {}
  ~TrackedEvent() override { destroyed_ = true; }

 private:
  std::atomic<bool>& destroyed_;
};

void flush(M2MsgHandler& handler) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  handler.runAsync("flush", [done](const JsonHash*) { done->set_value(); });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
}

void raise(const std::string& subtype) {
  PBEventBuilder(VelomarEvent_Type_system, subtype, VelomarEvent_Severity_info, kTime);
}

// Runs before the telemetry feature is enabled below (each test is also a
// process of its own under ctest).
TEST(EventLoggingFeature, WithoutTelemetryRaisingNeitherBlocksNorLeaks) {
  EventLoggingFeaturePluggableImpl_ementation.setRegistred();
  ASSERT_EQ(PluggableFeature<Map2ProtoBufFeatureInterface>::getFeatureIfEnabled(), nullptr);
  std::atomic<bool> destroyed{false};
  {
    // Raised while the dispatch thread is not even running.
    PBEventBuilder builder(VelomarEvent_Type_map, "tracked", VelomarEvent_Severity_info, kTime);
    delete builder.event;
    builder.event = new TrackedEvent(destroyed);
  }
  EXPECT_FALSE(destroyed.load()) << "handed to the dispatch thread, not dropped at once";
  M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
  dispatcher->start();
  flush(*dispatcher);
  dispatcher->stop();
  EXPECT_TRUE(destroyed.load()) << "the record nobody took was not freed";
  EXPECT_TRUE(telemetry.snapshot().empty());
}

TEST(EventLoggingFeature, EventsFromJobqAndM2mhReachTelemetryOnM2mhInOrder) {
  EventLoggingFeaturePluggableImpl_ementation.setRegistred();
  telemetry.setRegistred();
  M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
  JobQueue* jobs = JobQueue::getInstance();
  dispatcher->start();
  jobs->start();
  jobs->addJob(new AsyncJob(
      [dispatcher](AsyncJob*) {
        raise("from-jobq");
        dispatcher->runAsync("raise", [](const JsonHash*) { raise("from-m2mh"); });
      },
      "raise", nullptr));
  EXPECT_TRUE(waitFor([] { return telemetry.snapshot().size() >= 2; }, 30s));
  jobs->stop();
  dispatcher->stop();
  EXPECT_EQ(telemetry.snapshot(), (std::vector<std::string>{"from-jobq@m2mh", "from-m2mh@m2mh"}));
}

}  // namespace
