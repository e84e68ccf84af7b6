// The HIP settings the manager changes, mirrored into "hip.conf": the port,
// the LSI prefix, the transforms, the local attributes of configuration
// messages, the master interface; the restarts they cause; the periodic
// save pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "PluginDeviceFixture.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using plugintest::countLogged;
using plugintest::json;
using plugintest::kOwnUid;

const std::string kHipConf =
    "# HIP daemon settings\n"
    "udp_port=10500\n"
    "lsi_prefix=1.0.0.0\n"
    "my_own_tuning=7 # kept by hand\n"
    "esp_sa_transforms=7,8,1\n"
    "hip_sa_transforms=7,8,1\n";

// Changes the first occurrence of from in a copy of text. from must occur: otherwise find gives
// npos and replace throws std::out_of_range, which fails the test rather than comparing against an
// unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

class Settings : public plugintest::PluginDeviceTest {
 protected:
  // gtest builds a new fixture for each test, so a test begins with this file; loops over cases
  // write it again themselves.
  Settings() { write("hip.conf", kHipConf); }
  // A configuration message's local attributes channel holding `body`.
  std::unique_ptr<JsonHash> local(const std::string& body) {
    // The key carries the device's own uid, as in {"vantor:<uid>:attributes": {...}}.
    return json(std::string("{\"vantor:") + kOwnUid + ":attributes\": " + body + "}");
  }
  // Applies body as a delta, not as a full configuration. The temporary hash lives until the call
  // returns, so the plug-in is only lent the pointer.
  void applyDelta(const std::string& body) { plugin().handleDeltaConfig(local(body).get(), false); }
};

// The result says whether the file changed, not whether the port is valid: "10500" is in range but
// gives false because the file already holds it. Text that is not purely a number, such as "12a"
// or " 80", leaves the file untouched, as does a number outside the range.
TEST_F(Settings, OnlyAPortFrom1To65535IsWritten) {
  struct Case {
    const char* port;
    bool written;
  };
  const Case cases[] = {
      {"10501", true},  {"1", true}, {"65535", true}, {"10500", false}, {"-1", false},   {"0", false},
      {"65536", false}, {"", false}, {"12a", false},  {" 80", false},   {"8\n0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("port '") + c.port + "'");
    // A port written by the previous case would otherwise remain, and replaced() would no longer
    // find "10500".
    write("hip.conf", kHipConf);
    EXPECT_EQ(plugin().setHIPPortConfig(c.port), c.written);
    EXPECT_EQ(hipConf(), c.written ? replaced(kHipConf, "10500", c.port) : kHipConf);
  }
  write("hip.conf", kHipConf);
  EXPECT_EQ(hipcfg_getUdpPort(), 10500);
}

// The handler restarts the daemon only for a port that was written; a
// message without "portnum" must not write "-1".
TEST_F(Settings, SetHipPortMessageRestartsOnlyForAWrittenPort) {
  // The handler works on the fixture's plug-in, so its effects show in that plug-in's restart
  // count and in the file.
  ConfigMsgHandler handler(plugin());
  struct Case {
    const char* message;
    int restarts;
    std::string file;
  };
  // Only the last message has a usable port that differs from the file: 10502 gives one restart
  // and a changed line. The others lack the port, repeat 10500 or exceed 65535, and must cause
  // neither.
  const Case cases[] = {
      {R"({"msg": "set_hip_port"})", 0, kHipConf},
      {R"({"msg": "set_hip_port", "portnum": 10500})", 0, kHipConf},
      {R"({"msg": "set_hip_port", "portnum": 70000})", 0, kHipConf},
      {R"({"msg": "set_hip_port", "portnum": 10502})", 1, replaced(kHipConf, "10500", "10502")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write("hip.conf", kHipConf);
    // The count adds up over calls, so each case has to start from zero.
    plugin().restarts = 0;
    // The message stays on the stack and is handled by a direct call, so the checks below can
    // follow at once without waiting for a handler thread.
    JsonMessage message(c.message);
    handler.handle(&message);
    EXPECT_EQ(plugin().restarts, c.restarts);
    EXPECT_EQ(hipConf(), c.file);
  }
}

// The argument is only the first octet; the file gets it with ".0.0.0" appended, so "10" becomes
// lsi_prefix=10.0.0.0. A leading zero as in "010", a second octet or a trailing line break is
// refused. A change restarts the daemon exactly once, and a refused or unchanged prefix does not.
TEST_F(Settings, LsiPrefixIsOneDecimalOctet) {
  struct Case {
    const char* prefix;
    const char* fileBefore;
    bool written;
  };
  const Case cases[] = {
      {"10", "1.0.0.0", true},   {"0", "1.0.0.0", true},     {"255", "1.0.0.0", true},
      {"10", "10.0.0.0", false}, {"", "1.0.0.0", false},     {"256", "1.0.0.0", false},
      {"010", "1.0.0.0", false}, {"10.1", "1.0.0.0", false}, {"-1", "1.0.0.0", false},
      {"a", "1.0.0.0", false},   {"1\n", "1.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("prefix '") + c.prefix + "'");
    const std::string before = replaced(kHipConf, "1.0.0.0", c.fileBefore);
    write("hip.conf", before);
    plugin().restarts = 0;
    EXPECT_EQ(plugin().setLSIPrefix(c.prefix), c.written);
    EXPECT_EQ(hipConf(),
              c.written ? replaced(before, c.fileBefore, std::string(c.prefix) + ".0.0.0") : before);
    EXPECT_EQ(plugin().restarts, c.written ? 1 : 0);
  }
}

// The real restart: the process ends with status 0 for its supervisor.
TEST_F(Settings, ARestartEndsTheProcessWithStatusZero) {
  // Calls the base class method directly, so that this plug-in really ends the process instead of
  // only counting a restart.
  struct RealRestart : plugintest::DevicePlugin {
    void restartDaemon() override { HipConfigPlugin::restartDaemon(); }
  };
  // The statement runs in a child process, so its exit leaves the test program alive. The child's
  // status 3 would show that setLSIPrefix returned instead of ending the process. The file it
  // wrote stays on disk, where the check below reads it.
  EXPECT_EXIT(
      {
        RealRestart p;
        p.setLSIPrefix("10");
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(hipConf(), replaced(kHipConf, "1.0.0.0", "10.0.0.0")) << "written before the end";
}

// A name selects two lists, one for ESP and one for HIP, which may differ in length:
// "aes256-sha256-z" gives 10,9,12,11 and 10,9. A change also updates the list in memory and queues
// one request to close the tunnels; a repeated name does none of this and returns false.
TEST_F(Settings, TransformNamesSelectTheirLists) {
  struct Case {
    const char* name;
    const char* esp;
    const char* hip;
  };
  const Case cases[] = {
      {"aes256-gcm-sha1", "11,12,7", "7,8,1"},
      {"ESP_AES128_CBC_HMAC_SHA1", "1,7,8", "1,7,8"},
      {"aes256-sha256-z", "10,9,12,11", "10,9"},
      {"null", "5", "5"},
      {"ESP_DEFLATE_AES256_GCM_HMAC_SHA256", "12,11,10,9", "10,9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("hip.conf", kHipConf);
    // Drops requests left by earlier steps, so the comparison below sees only those of this call.
    plugin().drainRequests();
    EXPECT_TRUE(plugin().setTransform(c.name));
    // Both keys are replaced separately because their old lists read the same. In the first case
    // the HIP list stays 7,8,1, so only the ESP line differs.
    EXPECT_EQ(hipConf(), replaced(replaced(kHipConf, "esp_sa_transforms=7,8,1",
                                           std::string("esp_sa_transforms=") + c.esp),
                                  "hip_sa_transforms=7,8,1", std::string("hip_sa_transforms=") + c.hip));
    EXPECT_EQ(plugin().drainRequests(), std::vector<std::string>{R"({"cmd":"close"})"}) << "all tunnels";
    std::string inMemory;
    // A zero ends the list in memory unless it fills the whole array, hence both loop conditions.
    // For 11,12,7 the loop builds "11,12,7" without a trailing comma.
    for (int i = 0; i < HIP_CONF_TRANSFORMS && conf.esp_transforms[i] != 0; ++i)
      inMemory += (i ? "," : "") + std::to_string(conf.esp_transforms[i]);
    EXPECT_EQ(inMemory, c.esp);
    // The same name again changes nothing.
    EXPECT_FALSE(plugin().setTransform(c.name));
    EXPECT_TRUE(plugin().drainRequests().empty());
  }
  write("hip.conf", kHipConf);
  // An unknown name falls back to the default lists 7,8,1. False here means that the file already
  // has them; it is no sign of a rejected name.
  EXPECT_FALSE(plugin().setTransform("no-such-suite")) << "the default lists are in the file already";
  EXPECT_EQ(hipConf(), kHipConf);
  EXPECT_TRUE(plugin().drainRequests().empty());
}

// One local attribute at a time, from a known in-memory value.
TEST_F(Settings, LocalAttributesTakeValidValuesOnly) {
  // before puts the global conf into its starting state and field reads the one member under test,
  // so a single loop can serve settings of different kinds.
  struct Case {
    const char* name;
    const char* body;
    std::function<void(hip_conf&)> before;
    std::function<uint32_t(const hip_conf&)> field;
    uint32_t expected;
    // The base file has none of these keys, so a written setting is expected as a new last line.
    const char* fileLine;  // "" for no change of the file
    std::vector<std::string> requests;
    const char* error;  // "" for none
  };
  auto autoconnect = [](const hip_conf& c) { return c.peer_autoconnect_interval; };
  auto mtu = [](const hip_conf& c) { return uint32_t{c.overlay_mtu}; };
  auto keepAlive = [](const hip_conf& c) { return c.keep_alive_interval; };
  auto ual = [](const hip_conf& c) { return c.ual; };
  auto probe = [](const hip_conf& c) { return c.relay_probe_interval; };
  auto none = [](hip_conf&) {};
  // Starting from 1400 lets the cases tell a raised MTU from a lowered one; from unset, 0, that
  // difference cannot be seen.
  auto mtu1400 = [](hip_conf& c) { c.overlay_mtu = 1400; };
  const std::string rekey = R"({"cmd":"rekey"})";
  const std::string mtuRequest = R"({"cmd":"update_overlay_mtu"})";
  // Most cases sit at a limit: autoconnect takes 0 and 15 but not 14 or 3601, while sa_timeout
  // refuses 0. Wrong types differ too: autoconnect as text is skipped silently, but an MTU as text
  // is logged as -1. An MTU set from unset, lowered from 1400 to 1300 or cleared by null queues a
  // request; raising it from 1400 to 1500 only stores the value. Changes of keep-alive and SA
  // timeout queue a rekey.
  const Case cases[] = {
      {"autoconnect 14",
       R"({"peer_autoconnect_interval": 14})",
       none,
       autoconnect,
       0,
       "",
       {},
       "Got invalid peer_autoconnect_interval (ignored).: interval=14"},
      {"autoconnect 15",
       R"({"peer_autoconnect_interval": 15})",
       none,
       autoconnect,
       15,
       "peer_autoconnect_interval=15",
       {},
       ""},
      {"autoconnect 0 is off",
       R"({"peer_autoconnect_interval": 0})",
       [](hip_conf& c) { c.peer_autoconnect_interval = 60; },
       autoconnect,
       0,
       "peer_autoconnect_interval=0",
       {},
       ""},
      {"autoconnect as text", R"({"peer_autoconnect_interval": "30"})", none, autoconnect, 0, "", {}, ""},
      {"autoconnect 3601",
       R"({"peer_autoconnect_interval": 3601})",
       none,
       autoconnect,
       0,
       "",
       {},
       "Got invalid peer_autoconnect_interval (ignored)."},
      {"probe interval 20",
       R"({"advanced_networking": {"relay_probe_interval": 20}})",
       none,
       probe,
       20,
       "relay_probe_interval=20",
       {},
       ""},
      {"advanced networking that is no object",
       R"({"advanced_networking": [1]})",
       none,
       probe,
       0,
       "",
       {},
       ""},
      {"mtu 1279",
       R"({"advanced_networking": {"overlay_mtu": 1279}})",
       none,
       mtu,
       0,
       "",
       {},
       "Got invalid overlay_mtu (ignored).: mtu=1279"},
      {"mtu 1280 from unset",
       R"({"advanced_networking": {"overlay_mtu": 1280}})",
       none,
       mtu,
       1280,
       "overlay_mtu=1280",
       {mtuRequest},
       ""},
      {"mtu 65536",
       R"({"advanced_networking": {"overlay_mtu": 65536}})",
       none,
       mtu,
       0,
       "",
       {},
       "Got invalid overlay_mtu (ignored)."},
      {"mtu as text",
       R"({"advanced_networking": {"overlay_mtu": "1400"}})",
       none,
       mtu,
       0,
       "",
       {},
       "Got invalid overlay_mtu (ignored).: mtu=-1"},
      {"mtu null after 1400",
       R"({"advanced_networking": {"overlay_mtu": null}})",
       mtu1400,
       mtu,
       0,
       "overlay_mtu=0",
       {mtuRequest},
       ""},
      {"mtu 1500 after 1400: no request",
       R"({"advanced_networking": {"overlay_mtu": 1500}})",
       mtu1400,
       mtu,
       1500,
       "overlay_mtu=1500",
       {},
       ""},
      {"mtu 1300 after 1400",
       R"({"advanced_networking": {"overlay_mtu": 1300}})",
       mtu1400,
       mtu,
       1300,
       "overlay_mtu=1300",
       {mtuRequest},
       ""},
      {"keep-alive 4",
       R"({"advanced_networking": {"hip_keep_alive": 4}})",
       none,
       keepAlive,
       0,
       "",
       {},
       "Got invalid hip_keep_alive interval (ignored)."},
      {"keep-alive 5 rekeys",
       R"({"advanced_networking": {"hip_keep_alive": 5}})",
       none,
       keepAlive,
       5,
       "keep_alive_interval=5",
       {rekey},
       ""},
      {"SA timeout 0 is no off",
       R"({"advanced_networking": {"sa_timeout": 0}})",
       none,
       ual,
       0,
       "",
       {},
       "Got invalid sa_timeout (ignored).: timeout=0"},
      {"SA timeout 600 rekeys",
       R"({"advanced_networking": {"sa_timeout": 600}})",
       none,
       ual,
       600,
       "ual=600",
       {rekey},
       ""},
      {"SA timeout beyond 64 bits",
       R"({"advanced_networking": {"sa_timeout": 99999999999999999999}})",
       none,
       ual,
       0,
       "",
       {},
       "Got invalid sa_timeout (ignored)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("hip.conf", kHipConf);
    // conf is global and keeps the values of the previous case, so it is cleared before the case's
    // own starting value is set.
    conf = hip_conf{};
    c.before(conf);
    plugin().drainRequests();
    // The capture starts after the preparation, so that only lines logged while the attribute is
    // applied are counted.
    GlobalCapture lines;
    applyDelta(c.body);
    EXPECT_EQ(c.field(conf), c.expected);
    // An empty fileLine starts with the terminating zero, so the test of its first character means
    // that no change is expected.
    EXPECT_EQ(hipConf(), *c.fileLine ? kHipConf + c.fileLine + "\n" : kHipConf);
    EXPECT_EQ(plugin().drainRequests(), c.requests);
    if (*c.error)
      EXPECT_EQ(countLogged(lines.lines, c.error), 1);
    else
      EXPECT_EQ(countLogged(lines.lines, "(ignored"), 0);
    // The count is not reset in this loop, so it covers the cases run so far: none of these
    // settings may restart the daemon.
    EXPECT_EQ(plugin().restarts, 0);
  }
}

// Reporting is on while the interval is not zero. Moving between zero and non-zero writes the file
// and restarts, but leaves the values in memory as they were: switching off from 300 and 30 still
// shows 300 and 30 afterwards. Other accepted changes, such as 300 to 600, take effect in memory
// without a restart.
TEST_F(Settings, SaStatsRestartsOnlyWhenReportingIsSwitched) {
  struct Case {
    const char* name;
    const char* body;
    uint32_t interval;  // in memory before
    uint32_t window;
    bool written;
    bool restart;
    uint32_t intervalAfter;
    uint32_t windowAfter;
  };
  // The lower limit of 20 for the window counts only while reporting is on: 10 is refused with
  // interval 300 but accepted with interval 0. A refused member also keeps the other one from
  // being written, as the first case shows.
  const Case cases[] = {
      {"window below 20 while on", R"({"interval": 300, "window": 10})", 0, 0, false, false, 0, 0},
      {"window below 20 while off", R"({"interval": 0, "window": 10})", 0, 0, true, false, 0, 10},
      {"switched on", R"({"interval": 300})", 0, 0, true, true, 0, 0},
      {"switched off", R"({"interval": 0})", 300, 30, true, true, 300, 30},
      {"interval changed while on", R"({"interval": 600})", 300, 30, true, false, 600, 30},
      {"unchanged", R"({"interval": 300, "window": 30})", 300, 30, false, false, 300, 30},
      {"window above 500", R"({"window": 501})", 300, 30, false, false, 300, 30},
      {"negative interval", R"({"interval": -5})", 300, 30, false, false, 300, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("hip.conf", kHipConf);
    conf = hip_conf{};
    conf.sa_stats_interval = c.interval;
    conf.sa_stats_window = c.window;
    plugin().restarts = 0;
    applyDelta(std::string(R"({"sa_stats": )") + c.body + "}");
    EXPECT_EQ(plugin().restarts, c.restart ? 1 : 0);
    EXPECT_EQ(conf.sa_stats_interval, c.intervalAfter);
    EXPECT_EQ(conf.sa_stats_window, c.windowAfter);
    if (c.written) {
      JsonHash stats;
      ASSERT_TRUE(JsonUtil::parse(c.body, stats));
      // The file receives both keys even if the message names only one; the missing one comes from
      // memory. For {"interval": 600} with 300 and 30 in memory, the lines are
      // sa_stats_interval=600 and sa_stats_window=30.
      const std::string interval =
          stats.get("interval") ? stats.get("interval")->getValue() : std::to_string(c.interval);
      const std::string window =
          stats.get("window") ? stats.get("window")->getValue() : std::to_string(c.window);
      EXPECT_EQ(hipConf(), kHipConf + "sa_stats_interval=" + interval + "\nsa_stats_window=" + window + "\n");
    } else {
      EXPECT_EQ(hipConf(), kHipConf);
    }
  }
}

// Settings of a full configuration apply too; its channels do not.
TEST_F(Settings, AFullConfigurationAppliesItsLocalAttributes) {
  plugin().handleDeltaConfig(local(R"({"peer_autoconnect_interval": 30})").get(), true);
  EXPECT_EQ(conf.peer_autoconnect_interval, 30u);
}

TEST_F(Settings, RewritingKeepsCommentsAndUnknownKeysInPlace) {
  const std::string file =
      "# managed in part by the plug-in\n"
      "\n"
      "my_own_tuning=7 # hand-made\n"
      "udp_port=10500\n"
      "#overlay_mtu=9000\n"
      "another_key=x\n";
  write("hip.conf", file);
  // One call carries both kinds of change: udp_port exists and is changed on its own line, while
  // ual is missing and goes to the end. The commented-out overlay_mtu line has to stay a comment.
  EXPECT_TRUE(plugin().updateHipConfFile({{"udp_port", "10600"}, {"ual", "900"}}));
  EXPECT_EQ(hipConf(), replaced(file, "udp_port=10500", "udp_port=10600") + "ual=900\n");
}

// The file holds one setting per line, so "eth0\nudp_port=1" as a value would add a second
// setting. A line feed or a carriage return makes the whole update fail with the file unchanged.
TEST_F(Settings, NoValueWithALineBreakReachesTheFile) {
  for (const char* value : {"eth0\nudp_port=1", "a\rb"}) {
    EXPECT_FALSE(plugin().updateHipConfFile("master_interface", value));
    EXPECT_EQ(hipConf(), kHipConf);
  }
  // The key is checked like the value, since a break there would split the line just the same.
  EXPECT_FALSE(plugin().updateHipConfFile("udp_port\nx", "1"));
  EXPECT_EQ(hipConf(), kHipConf);
}

// The name becomes part of the file, and taking it ends the process, so a bad name must do
// neither. Length is limited to 15 characters, the longest that Linux allows with its terminating
// zero: the name ending in "o" is taken, the one ending in "p" has 16 and is refused.
TEST_F(Settings, MasterInterfaceMustBeAnInterfaceName) {
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"eth1", true},
      {"wan.100", true},
      {"", false},
      {"eth 0", false},
      {"a/b", false},
      {"..", false},
      {"x\ny", false},
      {"eth0:1", false},
      {"abcdefghijklmnop", false},
      {"abcdefghijklmno", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.name + "'");
    write("hip.conf", kHipConf);
    plugin().terminations = 0;
    plugin().changeMasterInterface(c.name);
    EXPECT_EQ(plugin().terminations, c.taken ? 1 : 0);
    EXPECT_EQ(hipConf(), c.taken ? kHipConf + "master_interface=" + c.name + "\n" : kHipConf);
  }
}

TEST_F(Settings, AMasterInterfaceChangeEndsTheProcessWithSigterm) {
  // Uses the base class method, so that the signal is really sent and not merely counted.
  struct RealSignal : plugintest::DevicePlugin {
    int terminateProcess() override { return HipConfigPlugin::terminateProcess(); }
  };
  // The child waits in pause() so that it cannot finish normally before the signal arrives. The
  // setting it wrote survives it and is checked afterwards.
  EXPECT_EXIT(
      {
        RealSignal p;
        p.changeMasterInterface("eth1");
        ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(hipConf(), kHipConf + "master_interface=eth1\n");
}

TEST_F(Settings, SavePassRunsAtMostEveryTenSeconds) {
  // The test holds the plug-in's lock across the calls, so checkSaveConfig must not try to take it
  // exclusively itself.
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  // The HIT and LSI set here are the ones expected in hip.state after the pass.
  plugin().my_hit = IPAddress(std::string("2001:10::12"));
  plugin().my_lsi = IPAddress(std::string("1.0.0.12"));
  plugin().config_changed = true;
  plugin().checkSaveConfig();
  EXPECT_TRUE(plugin().config_changed) << "no pass before 10 s";
  // The test clock counts microseconds, so this is 10 s. The limit is strict: one further
  // microsecond is needed before the pass runs and clears config_changed.
  clock.advance(10'000'000);
  plugin().checkSaveConfig();
  EXPECT_TRUE(plugin().config_changed) << "10 s exactly is not more than 10 s";
  clock.advance(1);
  plugin().checkSaveConfig();
  EXPECT_FALSE(plugin().config_changed);
  EXPECT_EQ(state("hip.state"),
            std::string("   _vnuid=") + kOwnUid + "\n   _HIT=2001:10::12\n   _LSI=1.0.0.12\n");
  plugin().config_changed = true;
  // The interval starts again with the pass that ran: only 5 s have gone by since, so the new
  // change stays pending.
  clock.advance(5'000'000);
  plugin().checkSaveConfig();
  EXPECT_TRUE(plugin().config_changed) << "the second pass within 10 s does nothing";
}

}  // namespace
