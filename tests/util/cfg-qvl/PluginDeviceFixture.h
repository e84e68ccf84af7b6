// A plug-in of the test's own in a device folder of the test's own (device
// ID A1B2C3, product "vantor"), with a settings record, a manual clock, and
// the actions that end the process recorded instead of taken.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ManualClock.h"
#include "PluginTestSupport.h"
#include "hip/hip_identity.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/crypto/CryptoFixture.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace plugintest {

inline const char* kOwnUid = "QTF@61937#A1B2C3";

class DevicePlugin : public HipConfigPlugin {
 public:
  int restarts = 0;
  int terminations = 0;
  void restartDaemon() override { ++restarts; }
  int terminateProcess() override {
    ++terminations;
    return 0;
  }
  void resetCleartextDns() override {}
  int neighbourFlushes = 0;
  void flushNeighbourCache() override { ++neighbourFlushes; }
  // The daemon owns the identity it takes; the tests take it back here.
  ~DevicePlugin() override {
    if (my_host_id != nullptr) {
      EVP_PKEY_free(my_host_id->key);
      std::free(my_host_id);
    }
  }
  // Everything the queue holds, as JSON texts, oldest first.
  std::vector<std::string> drainRequests() {
    std::vector<std::string> out;
    std::unique_ptr<JsonHash> taken[16];
    for (unsigned n; (n = hipd_queue->dequeue(taken, 16)) > 0;)
      for (unsigned i = 0; i < n; ++i) out.push_back(taken[i]->toString());
    return out;
  }
  using HipConfigPlugin::applyLocalAttributes;
};

inline std::string unencryptedPem(EVP_PKEY* key) {
  return crypto_test::pemOf(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline std::unique_ptr<JsonHash> json(const std::string& text) {
  auto h = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *h)) << text;
  return h;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int countLogged(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const CapturedLine& l : lines)
    if (l.content.find(text) != std::string::npos) ++n;
  return n;
}

class PluginDeviceTest : public crypto_test::CryptoDeviceTest {
 protected:
  PluginDeviceTest() {
    device_test::DeviceProbe::setProductType("vantor");
    previousLevel_ = plugin_detail::logsrc()->local_log_level();
    plugin_detail::logsrc()->set_log_level(QVL_LOGLEVEL_TRACE);
    qvl::setClock(&clock);
    conf.lsi_prefix.s_addr = htonl(0x01000000);
    conf.overlay_mtu = 0;
    conf.policy_cache_sweep_interval = 300;
    hipCfg::_hcfg = &conf;
    std::filesystem::create_directories(dir_.path() + "/state");
  }
  ~PluginDeviceTest() override {
    plugin_.reset();
    // What the plug-in sent the agent (its "user_auth" among them) waits in
    // the process-wide handler's queue, whose thread never runs here: a later
    // suite of this process would take it for its own.
    QueueTaker::take(*M2MsgHandler::getInstance());
    hipCfg::_hcfg = nullptr;
    qvl::setClock(nullptr);
    // Later suites in this process log at the level they found.
    plugin_detail::logsrc()->set_log_level(previousLevel_);
  }
  // Made on first use, after the test has set its files up.
  DevicePlugin& plugin() {
    if (!plugin_) plugin_ = std::make_unique<DevicePlugin>();
    return *plugin_;
  }
  std::string hipConf() const { return readText(path("hip.conf")); }
  std::string state(const std::string& name) const { return readText(dir_.path() + "/state/" + name); }

  velomar::test::ManualClock clock;
  hip_conf conf{};
  GlobalCapture capture;

 private:
  std::unique_ptr<DevicePlugin> plugin_;
  qvl_loglevel previousLevel_ = QVL_LOGLEVEL_DEFAULT;
};

}  // namespace plugintest
