// The user token between two protocol engines joined by in-memory queues,
// with the real plug-in at both ends of it: the initiator a takes the own
// token as its protocol thread does each second and sends it in an UPDATE;
// the responder b asks the plug-in to verify it (the manager's certificate
// "rvmp.pem" is the test manager's) and keeps it with the association.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SavedDaemonCalls.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "protocol/HipEngines.h"
#include "protocol/hip_main.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "util/cfg-qvl/UAuthTokenFixture.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace velomar::test {
namespace {

const char kOwnUidUAuthTokenUpdate[] = "QTF@61937#A1B2C3";
const char kUidA[] = "QTF@61937#P20";

std::string hitTextUAuthTokenUpdate(const in6_addr& hit) {
  return IPAddress(hit).toString();
}

class TokenEngines : public TwoEngines {
 protected:
  TokenEngines()
      : config_("QVL_CONFIG_DIR", dir_.path().c_str()),
        state_("QVL_STATE_DIR", dir_.path().c_str()),
        run_("QVL_RUN_DIR", dir_.path().c_str()) {
    DeviceUtils::resetCachedVars();
    dir_.write("device_id", "A1B2C3\n");
    dir_.write("rvmp.pem", uauthtest::pki().manager().certPem());
    uauthtest::clearTokens();
  }
  void SetUp() override {
    TwoEngines::SetUp();
    make();
    hip_plugin_for_tests().validate_uauth_token = hipcfg_validateReceivedUauthToken;
    hip_plugin_for_tests().hipcfg_getUpdatedUauthToken = hipcfg_getUpdatedUauthToken;
    configure();
    ASSERT_NE(a().begin(b()), nullptr);
    pump();
    ASSERT_NE(b().association(a()), nullptr);
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
  }
  void TearDown() override {
    HipConfigPlugin* p = HipConfigPlugin::getInstance();
    {
      qvl::ScopedLock guard(p->hipcfgmap_rwlock);
      p->overlay_config.reset();
    }
    uauthtest::clearTokens();
    TwoEngines::TearDown();
    DeviceUtils::resetCachedVars();
  }

  // The local peer 12, a as peer 20 with user authentication, b as peer 30.
  void configure() {
    const std::string channels =
        std::string("{\"vantor:") + kOwnUidUAuthTokenUpdate +
        ":attributes\": {\"peer_id\": 12, \"managed\": true}, \"system::attributes\": {}, "
        "\"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
        kOwnUidUAuthTokenUpdate +
        "\", \"enabled\": true, \"hit\": \"2001:10::12\", \"lsi\": \"1.0.0.12\"}, "
        "\"peer:20:attributes\": {\"name\": \"p20\", \"vantor_uid\": \"" +
        kUidA + "\", \"enabled\": true, \"hit\": \"" + hitTextUAuthTokenUpdate(a().hit()) +
        "\", \"lsi\": \"1.0.0.20\", \"user_auth\": {\"enabled\": true}}, "
        "\"peer:30:attributes\": {\"name\": \"p30\", \"vantor_uid\": \"QTF@61937#P30\", \"enabled\": true, "
        "\"hit\": \"" +
        hitTextUAuthTokenUpdate(b().hit()) + "\", \"lsi\": \"1.0.0.30\"}}";
    ConfigMsgHandler handler(*HipConfigPlugin::getInstance());
    JsonMessage message(R"({"msg":"config","type":"full","config":)" + channels + "}");
    handler.handle(&message);
    qvl::ScopedLock guard(HipConfigPlugin::getInstance()->hipcfgmap_rwlock);
    ASSERT_TRUE(HipConfigPlugin::getInstance()->overlay_config);
  }

  // The agent hands the plug-in a's token, issued for `hit`.
  std::string signIn(const std::string& hit) {
    const int64_t now = qvl::currentClock().wallTicks() / 1'000'000;
    const std::string token = uauthtest::tokenJson("alice", hit, now, 600);
    const std::string signature = uauthtest::sign(token);
    JsonHash data;
    data.add("success", true);
    data.add("username", "alice");
    data.add("token", token);
    data.add("signature", signature);
    ConfigMsgHandler handler(*HipConfigPlugin::getInstance());
    JsonMessage message(R"({"msg":"user_auth_token","data":)" + data.toString() + "}");
    handler.handle(&message);
    return uauthtest::wireForm(token, signature);
  }

  // a's once-a-second step: a new own token goes to its associations.
  void tick() {
    a().use();
    const hip_plugin_calls& out = hip_plugin();
    if (out.hipcfg_getUpdatedUauthToken(&a().pt()->uauth) != 0)
      hip_send_uauth_token_all_associations(a().pt(), static_cast<uint64_t>(get_monotonic_time()));
  }

  static std::string bytes(const qvl_uauth_token& t) {
    return t.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t.data), t.length);
  }

  TempDir dir_{"uauth"};
  ScopedEnv config_;
  ScopedEnv state_;
  ScopedEnv run_;
};

TEST_F(TokenEngines, TheReceiverKeepsAVerifiedToken) {
  const std::string form = signIn(hitTextUAuthTokenUpdate(a().hit()));
  tick();
  EXPECT_EQ(bytes(a().pt()->uauth), form) << "the protocol thread holds the own token";
  const std::vector<uint8_t> carried = pump();
  EXPECT_NE(std::find(carried.begin(), carried.end(), HIP_UPDATE), carried.end());

  // The decrypted form, followed by the cipher's block padding.
  const _hip_assoc* kept = b().association(a());
  const std::string held = bytes(kept->uauth);
  EXPECT_EQ(held.substr(0, form.size()), form);
  EXPECT_LT(held.size(), form.size() + 16);
  if (kept->stats != nullptr) {
    EXPECT_EQ(kept->stats->uauth_valid, 1);
  }
  EXPECT_TRUE(SerializebleUAuthToken::isUAuthOkayForPeer(kUidA));
  EXPECT_EQ("1\n" + SerializebleUAuthToken::basicTokenInfo(kUidA) + "\n",
            form.substr(0, form.find('\n', 2) + 1));

  // Nothing new: the next second sends nothing.
  tick();
  EXPECT_TRUE(a().outbound().empty());
}

TEST_F(TokenEngines, ATokenIssuedForAnotherDeviceIsNotKept) {
  signIn(hitTextUAuthTokenUpdate(b().hit()));
  tick();
  pump();
  const _hip_assoc* kept = b().association(a());
  EXPECT_EQ(kept->uauth.data, nullptr);
  if (kept->stats != nullptr) {
    EXPECT_EQ(kept->stats->uauth_valid, 0);
  }
  EXPECT_FALSE(SerializebleUAuthToken::isUAuthOkayForPeer(kUidA));
}

}  // namespace
}  // namespace velomar::test
