// The management client's tests: test features that record what the client
// tells them, the agent service they are listed in, a client whose
// connection tests can drive, and the queues of the dispatch thread and the
// daemon's plug-in, which no thread empties here.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/ManagerTestSupport.h"
#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/PortGroup.h"
#include "map2/service/HipService.h"
#include "support/Background.h"
#include "support/ManualClock.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace clienttest {

using conntest::feature;
using namespace std::chrono_literals;

// Counts the lifecycle calls and status publications it gets.
class TestNetworkMonitor : public NetworkMonitorFeaturePluggable {
 public:
  void reloadMonitors() override {}
  void clearMonitors() override {}
  void subscribe(const std::string&,
                 const std::function<void(const std::string&, int, unsigned int, const std::string&)>&,
                 unsigned int) override {}
  void unsubscribe(const std::string&) override {}
  void doPeriodic(const std::string&) override {}
  void connected() override { ++connects; }
  void disconnected() override { ++disconnects; }
  void publishStatus() override { ++statusPublished; }
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> statusPublished{0};
};

class TestPlatform : public PlatformFeaturePluggable {
 public:
  void publishConfig() override { ++configPublished; }
  bool setPlatformFromCloudAttributes(const std::string& attributes) override {
    std::lock_guard lock(mutex);
    cloudAttributes.push_back(attributes);
    return true;
  }
  std::vector<std::string> takenCloudAttributes() {
    std::lock_guard lock(mutex);
    return std::exchange(cloudAttributes, {});
  }
  // The overlay port group it answers for (none unless a test sets one).
  int getDefaultOverlayPortGroup() override {
    std::lock_guard lock(mutex);
    return overlayGroupId;
  }
  bool getPortGroup(int id, std::shared_ptr<PortGroup>& out) override {
    std::lock_guard lock(mutex);
    if (!overlayGroup || id != overlayGroupId) return false;
    out = overlayGroup;
    return true;
  }
  void setOverlayGroup(int id, std::shared_ptr<PortGroup> group) {
    std::lock_guard lock(mutex);
    overlayGroupId = id;
    overlayGroup = std::move(group);
  }
  std::atomic<int> configPublished{0};
  std::mutex mutex;
  std::vector<std::string> cloudAttributes;
  int overlayGroupId = 0;
  std::shared_ptr<PortGroup> overlayGroup;
};

// Keeps the subtype and "misc" column of every event record handed over.
class TestEvents : public EventLoggingFeaturePluggable {
 public:
  void addEvent(VLEvent::Event* event) override {
    std::unique_ptr<VLEvent::Event> owned(event);
    std::unique_ptr<JsonHash> json(owned->asJson());
    std::lock_guard lock(mutex);
    seen.push_back(owned->subtype() + " " + json->getStringValue(VLEvent::Event::columnName(VLEvent::misc)));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// The test features, then the agent service that lists them; once per
// program, as the agent does it once per process.
inline void startService() {
  feature<TestNetworkMonitor>();
  feature<TestPlatform>();
  feature<TestEvents>();
  HipService::create();
}

// The real client over a connection the tests may inspect; counts sessions.
class Client : public M2Client {
 public:
  Client() : M2Client([](M2Client* self) { return new conntest::TestConnection(self); }) {}

  conntest::TestConnection& conn() { return *static_cast<conntest::TestConnection*>(getConnection()); }

  void connected(const M2Message* reply, const bool* managed) override {
    M2Client::connected(reply, managed);
    {
      std::lock_guard lock(mutex);
      ++sessions;
    }
    cv.notify_all();
  }
  bool waitSessions(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return sessions >= n; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  int sessions = 0;
};

using velomar::test::eventually;

// What the client posted to the dispatch thread, as "<msg>[ <type>] <config>".
inline std::vector<std::string> dispatched() {
  std::vector<std::string> out;
  for (const auto& m : cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance())) {
    const std::string name = m->getStringValue("msg");
    if (name != "config") {
      out.push_back(name.empty() || name == "run_async" ? "job " + m->getStringValue("tag") : name);
      continue;
    }
    const JsonNode* config = m->get("config");
    out.push_back("config " + m->getStringValue("type") + " " +
                  (config != nullptr ? config->toString() : ""));
  }
  return out;
}

// What the daemon's plug-in was sent, as "<msg>[ <type> <config>]".
inline std::vector<std::string> toDaemon(cacheupdatetest::PluginQueue& plugin) {
  std::vector<std::string> out;
  for (const auto& m : cacheupdatetest::QueuedMessages::take(plugin)) {
    const std::string name = m->getStringValue("msg");
    const JsonNode* config = m->get("config");
    out.push_back(name == "config" && config != nullptr
                      ? name + " " + m->getStringValue("type") + " " + config->toString()
                      : name);
  }
  return out;
}

// A client of its own against a test manager of its own, on a clock the
// test moves: the device folder, the manager listening on loopback and the
// client configured to reach it.
class ClientFixture : public ::testing::Test {
 protected:
  // Installs the device under the pass phrase, starts the service (then
  // runs `withService`, for features of the test's own) and makes the
  // manager and the client.
  void startClient(const char* passPhrase, const std::function<void()>& withService = {}) {
    velomar::testmgr::TestPki::shared().installDevice(folder.dir.path(), passPhrase);
    startService();
    if (withService) withService();
    device.uid = DeviceUtils::getQTF_UID();
    newManager({});
    makeClient();
  }
  void makeClient() {
    client = std::make_unique<Client>();
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
  }
  void dropClient() {
    if (!client) return;
    client->conn().disconnect(2);
    M2Client::setInstance(nullptr);
    client.reset();
  }
  void newManager(const velomar::testmgr::SessionPolicy& policy) {
    mgr = std::make_unique<velomar::testmgr::TestManager>();
    mgr->setSessionPolicy(policy);
    device.install(*mgr);
    const auto& listener = mgr->listen({});
    folder.dir.write("mapconfig.static",
                     "map_uri=https://127.0.0.1:" + std::to_string(listener.port()) + "\n");
  }
  // Moves the clock a second at a time until pred holds (back-off waits).
  bool driveUntil(const std::function<bool()>& pred, int maxSeconds = 400) {
    for (int i = 0; i < maxSeconds; ++i) {
      if (eventually(pred, 30ms)) return true;
      clock.advance(1'000'000);
    }
    return eventually(pred);
  }

  conntest::DeviceFolder folder;
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scopedClock{clock};
  cacheupdatetest::PluginQueue plugin;
  conntest::LogLines log;
  velomar::testmgr::ManagedDevice device;
  std::unique_ptr<velomar::testmgr::TestManager> mgr;
  std::unique_ptr<Client> client;
};

}  // namespace clienttest
