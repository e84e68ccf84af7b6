// The dispatch thread's tests: the recording features with the agent service
// that lists them, a device folder of the test's own, a client whose cache
// and connection the handlers reach, and a dispatcher whose messages the
// test runs on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/RecordingFeatures.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/M2Connection.h"
#include "map2/service/HipService.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace dispatchtest {

// A model without a cloud-metadata command or a fixed wireless interface.
inline constexpr const char* kPlainModel = "VTEST-1";

// Product facts a build or the host would fix, set as a test needs them.
struct Product : DeviceUtils {
  // Not empty: an empty model is read again from the built-in definition.
  static void setModel(const std::string& name) {
    getModel();
    model = name;
  }
  static void setCapabilities(const std::set<std::string>& names) { capabilities = names; }
};

// The recording features, then the agent service that lists them; once per
// program, as the agent does it once per process.
inline void startService() {
  installFeatures();
  HipService::create();
}

inline std::unique_ptr<JsonNode> json(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  return node;
}

// Stand-ins for the product's scripts: each records its arguments, one per
// line, in "<name>.args" next to it and ends with the status given.
class ScriptStubs {
 public:
  ScriptStubs() : dir("scripts") { OSUtils::setScriptRoot(dir.path()); }
  ~ScriptStubs() { OSUtils::setScriptRoot(std::string()); }

  // `body` runs after the arguments are recorded.
  void install(const std::string& installed, int status, const std::string& body = "") {
    const std::string path = dir.path() + installed;
    const std::string folder = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + folder + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir.write(installed.substr(1),
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n" + body +
                  "\nexit " + std::to_string(status) + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string args(const std::string& installed) const {
    return velomar::test::readFile(dir.path() + installed + ".args");
  }
  bool ran(const std::string& installed) const {
    return ::access((dir.path() + installed + ".args").c_str(), F_OK) == 0;
  }

  velomar::test::TempDir dir;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startService();
    Product::setModel(kPlainModel);
    Product::setCapabilities({"none"});
    M2Client::setInstance(&client);
    Calls::take();
  }
  void TearDown() override {
    // Some handlers start the connection: it must be stopped before it goes.
    client.getConnection()->disconnect(2);
    M2Client::setInstance(nullptr);
    Calls::take();
  }

  void delta(const std::string& text) {
    auto node = json(text);
    handler.handleDeltaConfig(node.get());
  }
  void message(const std::string& text) {
    JsonMessage m(text);
    handler.handle(&m);
  }
  std::string attributes() const { return "vantor:" + DeviceUtils::getQTF_UID() + ":attributes"; }
  std::string channel(const std::string& suffix) const {
    return "vantor:" + DeviceUtils::getQTF_UID() + ":" + suffix;
  }

  conntest::DeviceFolder folder;
  conntest::LogLines log;
  M2Client client;
  M2MsgHandler handler;
};

}  // namespace dispatchtest
