// Two protocol engines joined by in-memory queues ask the real plug-in
// whether they may talk and whose keys are right: the plug-in is configured
// with a "full" message naming both as peers, their keys in its
// "peer_public_keys" folder; the plug-in speaks for the responder b. The
// engines ask through the calls start-up installs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "protocol/HipEngines.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_cfg_hooks.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace velomar::test {
namespace {

const char kOwnUid[] = "QTF@61937#A1B2C3";

std::string publicPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string hitText(const in6_addr& hit) {
  return IPAddress(hit).toString();
}

class PluginEngines : public TwoEngines {
 protected:
  PluginEngines()
      : config_("QVL_CONFIG_DIR", dir_.path().c_str()),
        state_("QVL_STATE_DIR", dir_.path().c_str()),
        run_("QVL_RUN_DIR", dir_.path().c_str()) {
    DeviceUtils::resetCachedVars();
    dir_.write("device_id", "A1B2C3\n");
  }
  void SetUp() override {
    TwoEngines::SetUp();
    make();
    // As start-up installs them; the engines' fixture restores its own.
    hip_install_plugin_calls();
  }
  void TearDown() override {
    HipConfigPlugin* p = HipConfigPlugin::getInstance();
    {
      qvl::ScopedLock guard(p->hipcfgmap_rwlock);
      p->overlay_config.reset();
      p->peer_keys.clear();
      p->my_hit = IPAddress();
    }
    TwoEngines::TearDown();
    DeviceUtils::resetCachedVars();
  }

  void writeKey(const in6_addr& hit, EVP_PKEY* key) {
    const std::string path = M2Utils::makePeerPublicKeyPath(hitText(hit));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << publicPem(key);
  }

  // The local peer 12 and the two engines as peers 20 (a) and 30 (b), as
  // the agent hands a full configuration to the plug-in's handler.
  void configure() {
    std::string channels = std::string("{\"vantor:") + kOwnUid +
                           ":attributes\": {\"peer_id\": 12, \"managed\": true}, \"system::attributes\": {}, "
                           "\"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
                           kOwnUid +
                           "\", \"enabled\": true, \"hit\": \"2001:10::12\", \"lsi\": \"1.0.0.12\"}";
    const std::pair<int, const HipEngine*> peers[] = {{20, &a()}, {30, &b()}};
    for (const auto& [id, e] : peers) {
      const std::string n = std::to_string(id);
      channels += ", \"peer:" + n + ":attributes\": {\"name\": \"p" + n +
                  "\", \"vantor_uid\": \"QTF@61937#P" + n + "\", \"enabled\": true, \"hit\": \"" +
                  hitText(e->hit()) + "\", \"lsi\": \"1.0.0." + n + "\"}";
    }
    channels += "}";
    // The plug-in speaks for b, the responder: its own HIT is b's.
    {
      qvl::ScopedLock guard(HipConfigPlugin::getInstance()->hipcfgmap_rwlock);
      HipConfigPlugin::getInstance()->my_hit = IPAddress(b().hit());
    }
    ConfigMsgHandler handler(*HipConfigPlugin::getInstance());
    JsonMessage message(R"({"msg":"config","type":"full","config":)" + channels + "}");
    handler.handle(&message);
    qvl::ScopedLock guard(HipConfigPlugin::getInstance()->hipcfgmap_rwlock);
    ASSERT_TRUE(HipConfigPlugin::getInstance()->overlay_config);
  }

  TempDir dir_{"dev"};
  ScopedEnv config_;
  ScopedEnv state_;
  ScopedEnv run_;
};

TEST_F(PluginEngines, ExchangeCompletesWithTheConfiguredKeys) {
  writeKey(a().hit(), a().identity()->key);
  writeKey(b().hit(), b().identity()->key);
  configure();

  _hi_node* node = create_new_hi_node();
  ASSERT_EQ(hipcfg_getPeerNode(node, &b().hit()), 0);
  EXPECT_EQ(std::string(node->name, static_cast<size_t>(node->name_len)), "QTF@61937#P30");
  free_hi_node(node);

  ASSERT_NE(a().begin(b()), nullptr);
  EXPECT_EQ(pump(), (std::vector<uint8_t>{HIP_I1, HIP_R1, HIP_I2, HIP_R2}));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0}));
  ASSERT_NE(a().association(b()), nullptr);
  ASSERT_NE(b().association(a()), nullptr);
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  EXPECT_EQ(b().association(a())->state, R2_SENT);
  EXPECT_EQ(a().association(b())->spi_out, b().association(a())->spi_in);
}

TEST_F(PluginEngines, AKeyOtherThanTheConfiguredOneIsRefused) {
  writeKey(a().hit(), a().identity()->key);
  // The plug-in expects another key for b's HIT than the one b signs with.
  HipHost other;
  writeKey(b().hit(), other.id->key);
  configure();
  GlobalCapture lines;

  ASSERT_NE(a().begin(b()), nullptr);
  EXPECT_EQ(pump(), (std::vector<uint8_t>{HIP_I1, HIP_R1})) << "no I2 for a responder with the wrong key";
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1], 0);
  EXPECT_EQ(a().association(b())->state, I1_SENT);
  bool warned = false;
  for (const CapturedLine& l : lines.lines)
    warned = warned || l.content.find("verifyPublicKey - keys do not match") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(PluginEngines, PeersTheModelDoesNotNameMayNotStartAnExchange) {
  writeKey(a().hit(), a().identity()->key);
  writeKey(b().hit(), b().identity()->key);
  configure();
  HipEngine stranger("gamma", "10.1.0.3", 3);
  stranger.knows(b());
  b().knows(stranger);
  ASSERT_NE(stranger.begin(b()), nullptr);
  std::vector<EnginePacket> i1 = stranger.outbound();
  ASSERT_EQ(i1.size(), 1u);
  b().receive(i1[0]);
  EXPECT_TRUE(b().outbound().empty()) << "no R1 for an I1 from an unknown HIT";

  // The configured peer a gets its R1.
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> fromA = a().outbound();
  ASSERT_EQ(fromA.size(), 1u);
  b().receive(fromA[0]);
  const std::vector<EnginePacket> r1 = b().outbound();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].type, HIP_R1);
}

// The engine reports probes with the socket address it has, IPv4 ones in a
// sockaddr_in; the plug-in keeps the path with both addresses and ports.
TEST_F(PluginEngines, ProbesOverIPv4ReachTheRelayHistory) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(10500);
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.1", &local.sin_addr), 1);
  sockaddr_in relay = local;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &relay.sin_addr), 1);
  const in6_addr hit = a().hit();
  HipConfigPlugin* p = HipConfigPlugin::getInstance();
  {
    qvl::ScopedLock guard(p->hipcfgmap_rwlock);
    p->relay_probes.clear();
  }

  hip_plugin().probe_sent(&hit, reinterpret_cast<const sockaddr*>(&local),
                          reinterpret_cast<const sockaddr*>(&relay), 1'000'000);
  hip_plugin().probe_received(&hit, reinterpret_cast<const sockaddr*>(&local),
                              reinterpret_cast<const sockaddr*>(&relay), 1'020'000);

  qvl::ScopedLock guard(p->hipcfgmap_rwlock);
  ASSERT_EQ(p->relay_probes.paths().size(), 1u);
  const auto& [key, data] = *p->relay_probes.paths().begin();
  EXPECT_EQ(key.hit, IPAddress(hit));
  EXPECT_EQ(key.local_addr.toString(), "10.0.0.1:10500");
  EXPECT_EQ(key.relay_addr.toString(), "192.0.2.7:10500");
  EXPECT_EQ(data.last_tx, 0) << "answered";
  EXPECT_GT(data.score, 0.0f);
  p->relay_probes.clear();
}

}  // namespace
}  // namespace velomar::test
