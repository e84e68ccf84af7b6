// Loading at daemon start: the debugging switches, the wait for
// provisioning, the host identity from the device key or the HA pair's key,
// the files written, each failure; and the conversions of hipCfg.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "PluginDeviceFixture.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/os/run_state.h"

namespace {

using plugintest::countLogged;
using plugintest::kOwnUid;
using plugintest::unencryptedPem;

// A DSA key takes two rounds: the first context generates domain parameters with a 1024-bit p and
// a 160-bit q, the second draws a key pair from them. The parameters are freed here, and the
// returned pointer owns the key alone. The 1024 reappears as the name suffix "-1024" in the host
// identity test.
crypto_test::KeyPtr dsaKey() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return crypto_test::KeyPtr(key, EVP_PKEY_free);
}

// Asks CryptoUtils for the expected HIT, so the tests depend on no fixed address. The check is an
// EXPECT because a fatal gtest check can only leave a function that returns void.
IPAddress hitOfPluginLoad(EVP_PKEY* key) {
  in6_addr hit{};
  EXPECT_EQ(CryptoUtils::qvl_getHITFromPkey(key, hit), 0);
  return IPAddress(hit);
}

// The LSI the daemon's prefix octet and the HIT's last three bytes make.
std::string lsiOf(const IPAddress& hit, int octet) {
  // Bytes 13 to 15 are the last of the HIT's 16. A HIT ending in ab12:3456 has 0x12, 0x34 and 0x56
  // there, which with octet 10 gives 10.18.52.86.
  const uint8_t* b = hit.bytes();
  return std::to_string(octet) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
         std::to_string(b[15]);
}

std::string hostName() {
  char host[239];
  if (gethostname(host, sizeof host) != 0) return "default";
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set before the
  // buffer is turned into a string.
  host[sizeof host - 1] = '\0';
  return host;
}

class Load : public plugintest::PluginDeviceTest {
 protected:
  // The empty marker file is enough to count as provisioned. The device key is shared key 0, while
  // the HA tests use shared key 1, so the HIT shows which of the two was loaded.
  void provisionWithDeviceKey() {
    write("zerocert", "");
    write("device.key", unencryptedPem(crypto_test::sharedKey(0)));
  }
  // The role decides which of the two UID members holds this device's own UID; a text other than
  // "primary" puts it in the secondary one.
  void haPair(const std::string& role) {
    write("ha.conf", std::string(R"({"ha_id": "pair1", "primary_qtfuid": ")") +
                         (role == "primary" ? kOwnUid : "QTF@61937#OTHER") + R"(", "secondary_qtfuid": ")" +
                         (role == "primary" ? "QTF@61937#OTHER" : kOwnUid) + R"(", "pubkey": "HAPUB"})");
  }
};

TEST_F(Load, OnlyTheExactTextTrueTurnsADebugSwitchOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    write("vantor.conf",
          std::string("policy_debug=") + c.value + "\npolicy_debug_no_cache=" + c.value + "\n");
    // Each value gets a new plug-in: after the first case the switches are on, and a reused object
    // could not show whether a later value turns them off or merely leaves them alone.
    plugintest::DevicePlugin p;
    GlobalCapture lines;
    // Without a settings record loading stops right after the switches.
    EXPECT_EQ(p.loadCfg(nullptr), -1);
    EXPECT_EQ(p.policy_debug, c.on);
    EXPECT_EQ(p.policy_cache.debug, c.on);
    EXPECT_EQ(p.policy_debug_no_cache, c.on);
    EXPECT_EQ(countLogged(lines.lines, "*** POLICY CACHE IS OFF! USE FOR DEBUG PURPOSES ONLY! ***"),
              c.on ? 1 : 0);
    EXPECT_EQ(countLogged(lines.lines, "ERROR: HCNF not set"), 1);
  }
}

TEST_F(Load, ZerocertDeviceLoadsAtOnceWithTheDeviceKeysIdentity) {
  provisionWithDeviceKey();
  conf.lsi_prefix.s_addr = htonl(0x0a000000);  // 10/8: the LSI takes its octet
  const IPAddress hit = hitOfPluginLoad(crypto_test::sharedKey(0));
  const std::string lsi = lsiOf(hit, 10);

  ASSERT_EQ(plugin().loadCfg(&conf), 0);
  EXPECT_EQ(clock.sleeps(), 0) << "no wait for a provisioned device";
  // The loaded fields are shared with other threads, so they are read under the plug-in lock,
  // which stays held to the end of the test.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  EXPECT_EQ(hipCfg::_hcfg, &conf);
  EXPECT_EQ(plugin().my_uid, kOwnUid);
  EXPECT_EQ(plugin().my_hit, hit);
  EXPECT_EQ(plugin().my_lsi.toString(), lsi);
  EXPECT_EQ(DeviceUtils::getLSI(), lsi);

  const _hi_node* node = plugin().my_host_id;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(IPAddress(node->hit), hit);
  EXPECT_EQ(IPAddress(node->lsi).toString(), lsi);
  EXPECT_EQ(std::string(node->name), hit.toString()) << "the kept identity is named by its HIT";
  // The length counts the characters of the HIT text without the terminator.
  EXPECT_EQ(node->name_len, static_cast<int32_t>(hit.toString().size()));
  EXPECT_EQ(node->algorithm, HI_ALG_RSA);
  EXPECT_EQ(node->r1_gen_count, 10u);
  ASSERT_NE(node->key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(node->key, crypto_test::sharedKey(0)), 1) << "the private key itself";

  ASSERT_NE(plugin().overlay_config, nullptr);
  ASSERT_NE(plugin().overlay_config->localPeer, nullptr);
  EXPECT_EQ(plugin().overlay_config->localPeer->hit, hit);
  EXPECT_EQ(plugin().overlay_config->localPeer->ha, nullptr);
  // -1 is the role of a device outside an HA pair; members get 0 or 1, as the HA test below
  // expects.
  EXPECT_EQ(plugin().ha_role, -1);
  EXPECT_FALSE(plugin().config_changed);
  // The whole file is compared, so a standalone device must not get the _ha_mode and _ha_active
  // lines. The peers file is only searched for the lines that matter here.
  EXPECT_EQ(state("hip.state"),
            std::string("   _vnuid=") + kOwnUid + "\n   _HIT=" + hit.toString() + "\n   _LSI=" + lsi + "\n");
  const std::string peers = state("peers");
  EXPECT_NE(peers.find("local.vnuid=" + std::string(kOwnUid) + "\n"), std::string::npos) << peers;
  EXPECT_NE(peers.find("local.hit=" + hit.toString() + "\n"), std::string::npos) << peers;
  // Nothing but the local peer exists yet, and it is not part of the count.
  EXPECT_NE(peers.find("peers.count=0\ndevices.count=0\n"), std::string::npos) << peers;
}

// Unprovisioned: the device-ID check speaks on the first check and five
// attempts, then quietly; the marker file ends the wait.
TEST_F(Load, UnprovisionedDeviceWaitsUntilTheMarkerAppears) {
  // Only the marker is missing. With the key already in place, the load can succeed as soon as the
  // marker appears.
  write("device.key", unencryptedPem(crypto_test::sharedKey(0)));
  // The accessor is called once before the thread starts, so whatever a first call does happens on
  // this thread.
  plugin();
  // 99 is neither of the results expected from loadCfg (0 or -1), so reading it back means that
  // the call has not returned.
  std::atomic<int> rc{99};
  std::thread loader([&] { rc = plugin().loadCfg(&conf); });
  // Each attempt sleeps one second on the manual clock.
  while (clock.sleeps() < 12) std::this_thread::yield();
  EXPECT_EQ(rc.load(), 99) << "still waiting";
  write("zerocert", "");
  loader.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(countLogged(capture.lines, "Waiting for Velomar provisioning to complete ..."), 1);
  // One message from the first check and five from the attempts make 6. The wait had passed 12
  // sleeps before the marker was written, so a message on each attempt would have given more.
  EXPECT_EQ(countLogged(capture.lines, "Velomar is unprovisioned"), 6);
  {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    EXPECT_EQ(plugin().my_hit, hitOfPluginLoad(crypto_test::sharedKey(0)));
  }
  vn_set_g_state(0);
}

TEST_F(Load, StopWhileWaitingEndsTheLoadWithinASecond) {
  plugin();
  std::atomic<int> rc{99};
  std::thread loader([&] { rc = plugin().loadCfg(&conf); });
  while (clock.sleeps() < 3) std::this_thread::yield();
  vn_set_g_state(5);
  // Read after the state was set, so a sleep that the loader finishes in between only shortens the
  // measured span. At most one further one-second sleep, 1'000'000 ticks, may follow the stop.
  const int64_t stoppedAt = clock.monotonicTicks();
  loader.join();
  EXPECT_EQ(rc.load(), -1);
  EXPECT_LE(clock.monotonicTicks() - stoppedAt, 1'000'000);
  {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    // An abandoned wait leaves neither an identity nor a model behind.
    EXPECT_EQ(plugin().my_host_id, nullptr);
    EXPECT_EQ(plugin().overlay_config, nullptr);
  }
  // The state belongs to the process and outlives the test; left at 5, it would end the wait of a
  // later load too.
  vn_set_g_state(0);
}

// An HA member takes the pair's key; its local peer carries the same HIT
// and LSI as its HA block; "run_mode" decides whether it starts active.
TEST_F(Load, HaMemberTakesThePairsKeyAndItsActiveLine) {
  struct Case {
    const char* role;
    const char* runMode;  // null: no file
    int expectedRole;
    bool active;
  };
  // The mode counts only as a complete line "ha_active", wherever it stands in the file: second
  // after "standby" is enough, while a trailing space makes it a different text. Without the file
  // the member starts inactive. The role comes from ha.conf and does not depend on the mode.
  const Case cases[] = {
      {"primary", "ha_active\n", 0, true},
      {"secondary", "standby\nha_active\n", 1, true},
      {"primary", "ha_active \n", 0, false},
      {"secondary", nullptr, 1, false},
  };
  const IPAddress haHit = hitOfPluginLoad(crypto_test::sharedKey(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + (c.runMode ? c.runMode : "none"));
    provisionWithDeviceKey();
    write("ha.key", unencryptedPem(crypto_test::sharedKey(1)));
    haPair(c.role);
    ::unlink((dir_.path() + "/state/run_mode").c_str());
    // The file of the case before has been removed by now; otherwise the last case, meant to run
    // without one, would find the text of the third.
    if (c.runMode != nullptr) dir_.write("state/run_mode", c.runMode);
    plugintest::DevicePlugin p;
    ASSERT_EQ(p.loadCfg(&conf), 0);
    // Declared after the plug-in, so it is destroyed first and unlocks a mutex that still exists.
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    EXPECT_EQ(p.my_hit, haHit) << "not the device key's";
    EXPECT_EQ(p.ha_role, c.expectedRole);
    EXPECT_EQ(p.ha_active, c.active);
    const M2Peer& local = *p.overlay_config->localPeer;
    // Fatal, because the checks below read through this pointer.
    ASSERT_NE(local.ha, nullptr);
    EXPECT_EQ(local.getHAHit(), p.my_hit);
    EXPECT_EQ(local.getHALsi(), p.my_lsi);
    EXPECT_EQ(local.ha->pubkey, "HAPUB");
    const std::string st = state("hip.state");
    EXPECT_NE(st.find(std::string("   _ha_mode=") + c.role +
                      "\n   _ha_active=" + (c.active ? "true" : "false") + "\n"),
              std::string::npos)
        << st;
  }
}

TEST_F(Load, EachFailureIsLoggedAndEndsTheLoad) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* line;
  };
  // The cases fail at different depths: reading the device key, reading the pair's key, and
  // building an identity from a key that was read without trouble. The P-256 key reaches the last
  // step because only RSA and DSA keys make a host identity.
  const Case cases[] = {
      // The key's file and why it could not be used, in one line.
      {"no device key", [this] { write("zerocert", ""); }, "device.key: No such file or directory"},
      {"HA key missing",
       [this] {
         provisionWithDeviceKey();
         haPair("primary");
       },
       "ha.key: No such file or directory"},
      {"HA key of another type",
       [this] {
         provisionWithDeviceKey();
         haPair("primary");
         crypto_test::KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
         write("ha.key", unencryptedPem(ec.get()));
       },
       "Error creating host identity from public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty set of these files, so what the case before wrote cannot
    // change where the load fails.
    for (const char* f : {"zerocert", "device.key", "ha.conf", "ha.key"}) ::unlink(path(f).c_str());
    c.setUp();
    plugintest::DevicePlugin p;
    GlobalCapture lines;
    EXPECT_EQ(p.loadCfg(&conf), -1);
    EXPECT_EQ(countLogged(lines.lines, c.line), 1);
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    // In both HA cases the device key is usable, yet no identity is kept: a member whose pair key
    // fails does not fall back to its own.
    EXPECT_EQ(p.my_host_id, nullptr);
    EXPECT_EQ(p.overlay_config, nullptr);
  }
}

TEST_F(Load, InitLeavesTheHeartbeatAtTenAndTheOldPortGroupFileGone) {
  provisionWithDeviceKey();
  dir_.write("state/ovl_info", "pg.1.id=1\n");
  // hipcfg_init works on the process's plug-in and its static callback pointer, so it runs in the
  // child, apart from the tests that share this process.
  device_test::inChild([this] {
    // Any value other than 10 would do; it shows that the initialisation overwrites the setting.
    conf.vantor_heartbeat_time = 30;
    // Only the address of the table is compared, so a plain int can serve as one.
    int table = 0;
    EXPECT_EQ(hipcfg_init(&conf, &table), 0);
    EXPECT_EQ(conf.vantor_heartbeat_time, 10u) << "whatever hip.conf said";
    EXPECT_EQ(HipConfigPlugin::hipd_callbacks, &table);
    EXPECT_NE(::access((dir_.path() + "/state/ovl_info").c_str(), F_OK), 0);
    _hi_node* mine = hipcfg_getMyHostId();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(IPAddress(mine->hit), hitOfPluginLoad(crypto_test::sharedKey(0)));
    EXPECT_EQ(hipcfg_init(nullptr, nullptr), -1);
  });
}

TEST(HipCfgConversions, HexToBin) {
  struct Case {
    const char* text;
    // The most bytes to write. The text must be long enough for that many digit pairs, or the call
    // fails.
    int n;
    // The number of bytes written, which skipped pairs make smaller than n, or -1.
    int result;
    std::string bytes;
  };
  // Digits are taken in pairs after an optional "0x". With n=2, "zz01" has the two pairs it needs,
  // but "zz" yields nothing, so one byte, 0x01, comes out. "abc" works with n=1 because the lone
  // "c" is never reached.
  const Case cases[] = {
      {"0x0a1B", 2, 2, std::string("\x0a\x1b", 2)},
      {"abc", 2, -1, ""},  // the odd last digit pairs with the terminator
      {"abc", 1, 1, "\xab"},
      {"zz01", 2, 1, "\x01"},  // a pair that is no hex is skipped
      {"0102", 1, 1, "\x01"},  // at most n bytes
      {"01", 3, -1, ""},       // n beyond the text
      {"0x", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    char buffer[8] = {};
    EXPECT_EQ(hipCfg::hex_to_bin(c.text, buffer, c.n), c.result);
    if (c.result > 0) EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.result)), c.bytes);
  }
  char buffer[2];
  EXPECT_EQ(hipCfg::hex_to_bin(nullptr, buffer, 1), -1);
  EXPECT_EQ(hipCfg::hex_to_bin("00", nullptr, 1), -1);
}

TEST(HipCfgConversions, Hit2LsiTakesThePrefixOctetAndTheLastThreeBytes) {
  hip_conf conf{};
  // hit2lsi reads its prefix through this static pointer, which here refers to a local variable.
  // It has to be cleared before the test returns.
  hipCfg::_hcfg = &conf;
  in6_addr hit{};
  inet_pton(AF_INET6, "2001:10::ab12:3456", &hit);
  for (const auto& [prefix, expected] :
       {std::pair{0x01000000u, "1.18.52.86"}, std::pair{0x0a000000u, "10.18.52.86"}}) {
    // The pointer stays the same while the prefix behind it changes, so the second result also
    // shows that the prefix is read on each call. The HIT's last bytes 0x12, 0x34, 0x56 become
    // 18.52.86 both times.
    conf.lsi_prefix.s_addr = htonl(prefix);
    in_addr lsi{};
    EXPECT_EQ(hipCfg::hit2lsi(&lsi, &hit), 0);
    EXPECT_EQ(IPAddress(lsi).toString(), expected);
  }
  char text[INET6_ADDRSTRLEN];
  EXPECT_EQ(hipCfg::hit2hitstr(text, &hit), 0);
  EXPECT_STREQ(text, "2001:10::ab12:3456");
  hipCfg::_hcfg = nullptr;
}

TEST(HipCfgConversions, HostIdentityIsNamedAfterTheHostAndTheKeySize) {
  hip_conf conf{};
  conf.lsi_prefix.s_addr = htonl(0x01000000);
  hipCfg::_hcfg = &conf;
  crypto_test::KeyPtr dsa = dsaKey();
  crypto_test::KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    int result;
    uint8_t algorithm;
    std::string suffix;
  };
  // The suffix counts bytes for RSA, 2048 / 8 = 256, but bits for DSA, 1024. An EC key or none at
  // all gives -1 and leaves the algorithm unknown.
  const Case cases[] = {
      {"RSA 2048", crypto_test::sharedKey(0), 0, HI_ALG_RSA, "-256"},
      {"DSA", dsa.get(), 0, HI_ALG_DSA, "-1024"},
      {"EC", ec.get(), -1, HI_ALG_UNKNOWN, ""},
      {"none", nullptr, -1, HI_ALG_UNKNOWN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _hi_node node{};
    EXPECT_EQ(hipCfg::mkHIfromPkey(c.key, &node), c.result);
    EXPECT_EQ(node.algorithm, c.algorithm);
    if (c.result == 0) {
      EXPECT_EQ(std::string(node.name), hostName() + c.suffix);
      EXPECT_EQ(IPAddress(node.hit), hitOfPluginLoad(c.key));
      in6_addr viaNode{};
      EXPECT_EQ(hipCfg::hi_to_hit(&node, &viaNode), 0);
      EXPECT_EQ(IPAddress(viaNode), IPAddress(node.hit));
    }
    // The node's key is released separately from the one passed in, which keeps its owner. The
    // node started zeroed, and EVP_PKEY_free accepts null.
    EVP_PKEY_free(node.key);
  }
  EXPECT_EQ(hipCfg::hi_to_hit(nullptr, nullptr), -1);
  hipCfg::_hcfg = nullptr;
}

}  // namespace
