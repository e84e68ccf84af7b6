// The plug-in object: its recursive lock and the thread check behind the
// "lock" arguments, the singleton made by whichever flat call comes first,
// and the answers of the flat queries while nothing is configured.
#include "util/cfg-qvl/HipConfigPlugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ScopedEnv.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"

namespace {

using velomar::test::ScopedEnv;
using velomar::test::TempDir;

std::vector<std::string> assertTexts;
void recordAssert(const char*, unsigned, const char* text) {
  assertTexts.emplace_back(text);
}

// Reports broken invariants into assertTexts for one scope.
class RecordAsserts {
 public:
  RecordAsserts() {
    assertTexts.clear();
    setAssertFailure(recordAssert);
  }
  ~RecordAsserts() { setAssertFailure(nullptr); }
};

bool lockedElsewhere(HipConfigPlugin::Lock& lock) {
  bool locked = true;
  std::thread other([&] { locked = lock.isLockedByThisThread(); });
  other.join();
  return locked;
}

TEST(PluginLock, RecursiveAndOnlyTheOutermostHolderCounts) {
  HipConfigPlugin::Lock lock;
  EXPECT_FALSE(lock.isLockedByThisThread());
  std::unique_lock outer(lock);
  EXPECT_TRUE(lock.isLockedByThisThread());
  EXPECT_FALSE(lockedElsewhere(lock)) << "another thread does not hold it";
  {
    std::unique_lock inner(lock);  // the same thread again: no deadlock
    EXPECT_TRUE(lock.isLockedByThisThread());
  }
  // The inner unlock cleared the flag although the outer lock still holds.
  EXPECT_FALSE(lock.isLockedByThisThread());
  auto tryElsewhere = [&] {
    bool took = false;
    std::thread other([&] {
      if (!lock.try_lock()) return;
      took = true;
      lock.unlock();
    });
    other.join();
    return took;
  };
  EXPECT_FALSE(tryElsewhere()) << "still held by the outer lock";
  outer.unlock();
  EXPECT_TRUE(tryElsewhere());
  EXPECT_FALSE(lock.isLockedByThisThread());
}

TEST(PluginLock, UnlockingWhatIsNotHeldThrows) {
  HipConfigPlugin::Lock lock;
  std::unique_lock guard(lock, std::defer_lock);
  try {
    guard.unlock();
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPERM);
  }
}

// The "lock" argument: true takes the lock, false requires the caller to
// hold it and reports a caller that does not.
TEST(PluginLock, LockFalseWithoutTheLockIsReported) {
  HipConfigPlugin* plugin = HipConfigPlugin::getInstance();
  const in6_addr hit{};
  sockaddr_in6 out[2];
  RecordAsserts asserts;

  EXPECT_EQ(hipcfg_getLlipsByVantor(&hit, out, 2, true), 0);
  EXPECT_TRUE(assertTexts.empty());

  EXPECT_EQ(hipcfg_getLlipsByVantor(&hit, out, 2, false), 0);
  EXPECT_EQ(assertTexts, std::vector<std::string>{"hipcfgmap_rwlock.isLockedByThisThread()"});

  assertTexts.clear();
  {
    std::unique_lock held(plugin->hipcfgmap_rwlock);
    EXPECT_EQ(hipcfg_getLlipsByVantor(&hit, out, 2, false), 0);
    EXPECT_TRUE(assertTexts.empty()) << "the caller holds it";
    // Held by this thread, not by the one asking.
    std::thread other([&] { hipcfg_getLlipsByVantor(&hit, out, 2, false); });
    other.join();
  }
  EXPECT_EQ(assertTexts, std::vector<std::string>{"hipcfgmap_rwlock.isLockedByThisThread()"});
  EXPECT_FALSE(plugin->hipcfgmap_rwlock.isLockedByThisThread());
}

// The plug-in lives until exit, and other cases of the program make it and
// change its members (and the device ID it copied): this one needs a
// process in which it is not made yet.
TEST(PluginFlat, FirstFlatCallMakesThePluginWithItsInitialMembers) {
  if (velomar::test::rerunAlone()) return;
  // Not hipcfg_init: the data plane may ask first.
  EXPECT_EQ(hipcfg_allowed_peers(nullptr, nullptr), 0);
  HipConfigPlugin* plugin = HipConfigPlugin::getInstance();
  EXPECT_EQ(hipcfg_get_instance(), plugin);
  qvl::ScopedLock guard(plugin->hipcfgmap_rwlock);
  EXPECT_EQ(plugin->my_uid, DeviceUtils::getQTF_UID());
  EXPECT_FALSE(plugin->my_hit.isValid());
  EXPECT_FALSE(plugin->my_lsi.isValid());
  EXPECT_EQ(plugin->overlay_config, nullptr);
  EXPECT_EQ(plugin->ha_role, -1);
  EXPECT_FALSE(plugin->ha_active);
  EXPECT_FALSE(plugin->config_changed);
  {
    qvl::ScopedLock tables(plugin->mac_tables_lock);
    EXPECT_EQ(plugin->max_macs, 4096u);
    EXPECT_EQ(plugin->mac_max_age, 14'400'000'000);
  }
  EXPECT_GT(plugin->last_save_check, 0);
  EXPECT_EQ(plugin->last_sweep, 0);
  EXPECT_EQ(hipcfg_getMyHostId(), nullptr) << "no identity before loading";
  // Writes to a closed pipe fail instead of ending the process.
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// With no overlay model every peer is unknown and nothing is new.
TEST(PluginFlat, QueriesBeforeAnyConfigurationAnswerAsForUnknownPeers) {
  // The probe calls write the state file "relays": into a folder of the test's own.
  TempDir dir("flat");
  ScopedEnv state("QVL_STATE_DIR", dir.path().c_str());
  DeviceUtils::resetCachedVars();
  in6_addr hit{};
  hit.s6_addr[0] = 0x20;
  hit.s6_addr[1] = 0x01;
  hit.s6_addr[15] = 7;
  sockaddr_in6 local{};
  sockaddr_in6 remote{};
  sockaddr_in6 elsewhere{};
  elsewhere.sin6_family = AF_INET6;
  elsewhere.sin6_port = htons(10500);
  relay_sockaddr_pair* noPairs = nullptr;
  struct Case {
    const char* call;
    std::function<int()> run;
    int expected;
  };
  const Case cases[] = {
      {"hipcfg_allowed_peers", [&] { return hipcfg_allowed_peers(&hit, &hit); }, 0},
      {"hipcfg_getPeerNode", [&] { return hipcfg_getPeerNode(nullptr, &hit); }, -1},
      {"hipcfg_verifyPublicKey", [&] { return hipcfg_verifyPublicKey(&hit, nullptr); }, 0},
      {"hipcfg_peerHitToPubKey", [&] { return hipcfg_peerHitToPubKey(&hit) == nullptr ? 0 : 1; }, 0},
      {"hipcfg_relay_allowed", [&] { return hipcfg_relay_allowed(&hit, &hit); }, 0},
      {"hipcfg_relay_client_allowed", [&] { return hipcfg_relay_client_allowed(&hit); }, 0},
      {"hipcfg_isRelay", [] { return hipcfg_isRelay(); }, 0},
      {"hipcfg_getBestPeerRelayAddrs", [&] { return hipcfg_getBestPeerRelayAddrs(&hit, noPairs, 0); }, -1},
      {"hipcfg_getPeerRelayAddrs", [&] { return hipcfg_getPeerRelayAddrs(&hit, noPairs, 0); }, -1},
      {"hipcfg_checkPeerRelayChanges", [&] { return hipcfg_checkPeerRelayChanges(&hit, 1); }, 0},
      {"hipcfg_getLlipsByVantor", [&] { return hipcfg_getLlipsByVantor(&hit, &local, 1, true); }, 0},
      // Probes are kept whatever the model: a new path, then an answer from
      // where nothing was probed.
      {"hipcfg_probeSent", [&] { return hipcfg_probeSent(&hit, &local, &remote, 5); }, -1},
      {"hipcfg_probeReceived", [&] { return hipcfg_probeReceived(&hit, &local, &elsewhere, 5); }, -1},
      {"hipcfg_notifyProbeReceived",
       [&] { return hipcfg_notifyProbeReceived(&hit, &local, &remote, "ok", -1); }, 0},
      {"hipcfg_getFailoverHIT", [&] { return hipcfg_getFailoverHIT(&hit); }, 0},
      {"hipcfg_getUpdatedUauthToken", [] { return hipcfg_getUpdatedUauthToken(nullptr); }, 0},
      // Non-zero would have the protocol thread keep the token.
      {"hipcfg_validateReceivedUauthToken",
       [] { return hipcfg_validateReceivedUauthToken(nullptr, nullptr); }, 0},
      {"hipcfg_setUnderlayIpAddress", [] { return hipcfg_setUnderlayIpAddress("10.0.0.1"); }, 0},
      {"hipcfg_saStatsNewReport: an empty report",
       [] {
         SAStatsReport* r = hipcfg_saStatsNewReport();
         const int empty = r != nullptr && r->message().stats_size() == 0 ? 1 : 0;
         hipcfg_saStatsFinalize(r);
         return empty;
       },
       1},
      {"hipcfg_getUdpPort", [] { return hipcfg_getUdpPort(); }, 0},
      {"hipcfg_reconnect_dirigon", [] { return hipcfg_reconnect_dirigon(); }, 1},
      {"hipcfg_ping_per_tunnel_dns", [] { return hipcfg_ping_per_tunnel_dns(); }, 1},
      {"hipcfg_dns_up_down_update", [] { return hipcfg_dns_up_down_update(); }, 1},
      {"hipcfg_get_vlan_to_hit_map", [] { return hipcfg_get_vlan_to_hit_map() == nullptr ? 0 : 1; }, 0},
      {"hipcfg_get_hit_to_vlan_map", [] { return hipcfg_get_hit_to_vlan_map() == nullptr ? 0 : 1; }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;

  // Lists come back empty, with nothing to free.
  in6_addr* hits = reinterpret_cast<in6_addr*>(&local);
  int count = 5;
  EXPECT_EQ(hipcfg_getMyRelays(&hits, &count), 0);
  EXPECT_EQ(hits, nullptr);
  EXPECT_EQ(count, 0);
  count = 5;
  EXPECT_EQ(hipcfg_getAutoConnectPeers(&hits, &count), 0);
  EXPECT_EQ(count, 0);
  // No selection yet: nothing new, and what the caller passed stays.
  lm_addr_info* selection = reinterpret_cast<lm_addr_info*>(&local);
  count = 5;
  EXPECT_EQ(hipcfg_selectUnderlay(&selection, &count, 0), 0);
  EXPECT_EQ(selection, reinterpret_cast<lm_addr_info*>(&local));
  EXPECT_EQ(count, 5);
  int configured = 7;
  int active = 7;
  EXPECT_EQ(hipcfg_getHAState(&configured, &active), 1) << "always 1; the answer is in the two flags";
  EXPECT_EQ(configured, 0);
  EXPECT_EQ(active, 0);
  // Every frame is dropped while there is no policy.
  const policy_check_result result = hipcfg_checkPacketPolicy(nullptr, 1);
  EXPECT_EQ(result.action, DROP);
  EXPECT_FALSE(result.cached);
}

}  // namespace
