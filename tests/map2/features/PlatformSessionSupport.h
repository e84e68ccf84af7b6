// The platform feature with a session to a test manager of its own, on a
// clock the test moves: the device folder, the manager on loopback and the
// real client connected to it. The dispatch thread does not run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "support/ManualClock.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/conn/M2Utils.h"

class PlatformSessionTest : public ::testing::Test {
 protected:
  explicit PlatformSessionTest(const char* passPhrase) : passPhrase_(passPhrase) {}

  void SetUp() override {
    PlatformFeaturePluggableImpl_ementation.setRegistred();
    velomar::testmgr::TestPki::shared().installDevice(folder.dir.path(), passPhrase_);
    device.uid = DeviceUtils::getQTF_UID();
    device.install(mgr);
    const auto& listener = mgr.listen({});
    folder.dir.write("mapconfig.static",
                     "map_uri=https://127.0.0.1:" + std::to_string(listener.port()) + "\n");
    client = std::make_unique<clienttest::Client>();
    M2Client::setInstance(client.get());
    client->conn().configure({{"m2_message_timeout", "3600"}, {"m2_connect_timeout", "10"}});
    client->conn().connect();
    ASSERT_TRUE(client->waitSessions(1));
  }
  void TearDown() override {
    client->conn().disconnect(2);
    M2Client::setInstance(nullptr);
    client.reset();
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
  }
  // Whether a publication on "yrd_publish" had `member`.
  static bool publishes(const velomar::testmgr::WireMessage& m, const std::string& member) {
    return m.json.contains("data") && m.json["data"].contains(member);
  }
  // The data of the last publication on "yrd_publish" that has `member`.
  velomar::testmgr::Json published(const std::string& member) {
    const auto sent = mgr.waitFor(
        {.verb = "publish",
         .channel = M2Utils::makeVantorChannel("yrd_publish"),
         .pred = [member](const velomar::testmgr::WireMessage& m) { return publishes(m, member); }});
    return sent ? sent->json["data"][member] : velomar::testmgr::Json();
  }

  const char* passPhrase_;
  conntest::DeviceFolder folder;
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock scoped{clock};
  cacheupdatetest::PluginQueue plugin;
  conntest::LogLines log;
  velomar::testmgr::ManagedDevice device;
  velomar::testmgr::TestManager mgr;
  std::unique_ptr<clienttest::Client> client;
};
