// hip.conf: defaults, the settings pass over the command line, and the file
// with its range checks.
#include "util/hip_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// Matches by substring and at whatever level the line was logged, so a caller may pass just the
// telling part of a message. Where the level matters, the tests below compare l.level themselves.
bool loggedHipConf(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Stands in for reading a file: the text is split at '=' into values, the settings go back to
// their defaults, then the values are applied. HCNF is shared by the whole process, so without the
// reset a value from an earlier case would show through wherever a test expects the default to be
// kept.
void applyText(const std::string& text) {
  ConfigUtils::Values values;
  std::istringstream in(text);
  // ASSERT leaves only this helper. If the text can't be parsed, the caller runs on with the HCNF
  // it had before, so later failures in the same test may just follow from this one.
  ASSERT_TRUE(ConfigUtils::getConfig(in, values, '='));
  hip_conf_set_defaults();
  hip_conf_apply(values);
}

// HCNF.lsi_prefix holds the address in network byte order, and inet_ntop turns it into dotted text
// that a test can compare. If the conversion failed, the result would stay empty and match no
// expected address.
std::string lsiPrefix() {
  char out[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &HCNF.lsi_prefix, out, sizeof out);
  return out;
}

TEST(HipConf, DefaultsStandWithoutAFile) {
  hip_conf_set_defaults();
  EXPECT_EQ(HCNF.max_hits, 1024u);
  EXPECT_EQ(HCNF.cookie_difficulty, 10u);
  EXPECT_EQ(HCNF.cookie_lifetime, 39u);
  EXPECT_EQ(HCNF.packet_timeout, 2u);
  EXPECT_EQ(HCNF.max_retries, 2u);
  EXPECT_EQ(HCNF.sa_lifetime, 28800u);
  EXPECT_EQ(HCNF.loc_lifetime, 1800u);
  EXPECT_EQ(HCNF.send_hi_name, 1);
  EXPECT_EQ(HCNF.dh_group, 4);
  EXPECT_EQ(HCNF.r1_lifetime, 300u);
  EXPECT_EQ(HCNF.failure_timeout, 7u);
  EXPECT_EQ(HCNF.msl, 5u);
  EXPECT_EQ(HCNF.ual, 600u);
  EXPECT_EQ(HCNF.icmp_timeout, 3u);
  EXPECT_EQ(HCNF.unknown_spi_timeout, 180u);
  // A transform list ends at its first 0, so a 0 in slot 0 means that no transform is configured.
  EXPECT_EQ(HCNF.hip_transforms[0], 0);
  EXPECT_EQ(HCNF.esp_transforms[0], 0);
  EXPECT_EQ(HCNF.enable_xdp, 1);
  EXPECT_EQ(HCNF.master_interface, nullptr);
  EXPECT_EQ(HCNF.keep_alive_interval, 75u);
  EXPECT_EQ(HCNF.relay_keep_alive_interval, 15u);
  EXPECT_EQ(HCNF.relay_probe_interval, 30u);
  EXPECT_EQ(HCNF.relay_handoff_interval, 300u);
  EXPECT_EQ(HCNF.dp_watchdog_check_interval, 10u);
  EXPECT_EQ(HCNF.udp_port, 10500);
  EXPECT_EQ(HCNF.overlay_mtu, 65535);
  // This 0 holds only until settings are applied: hip_conf_apply turns it into -1 when num_cores
  // is absent, as the first file case shows.
  EXPECT_EQ(HCNF.num_cores, 0);
  EXPECT_EQ(lsiPrefix(), "1.0.0.0");
  EXPECT_EQ(HCNF.sa_stats_window, 300u);
  // Kept as a power of two, not as a size: 6 stands for 64. The file gives the size itself, so
  // policy_drops_hashsz=1024 is stored as 10.
  EXPECT_EQ(HCNF.policy_drops_hashsz, 6u);
  EXPECT_EQ(HCNF.policy_cache_sweep_interval, 300u);
  EXPECT_EQ(HCNF.conf_filename[0], '\0');
  EXPECT_EQ(OPT.daemon, 0);
  EXPECT_EQ(OPT.no_retransmit, 0);
}

// One settings text with its expected outcome. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores. check runs after the text was applied
// and reads HCNF directly.
struct FileCase {
  const char* name;
  const char* text;
  std::function<void()> check;
  const char* warning;  // logged, or null for none of the range warnings
};

// Lets the test framework print a case by its name in failure messages instead of dumping the
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FileCase& c) {
  return os << c.name;
}

class HipConfFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(HipConfFile, AppliesWithRangeChecks) {
  const FileCase& c = GetParam();
  // Has to exist before applyText runs, since the warnings are logged while the values are being
  // applied.
  GlobalCapture capture;
  applyText(c.text);
  c.check();
  if (c.warning != nullptr) {
    EXPECT_TRUE(loggedHipConf(capture.lines, c.warning)) << c.warning;
  } else {
    // "nvalid" without its first letter catches both "Invalid" and "invalid", as the dh_group
    // message is spelled in lower case and the others are not. "after its number" catches the typo
    // warning, which contains neither word.
    for (const auto& l : capture.lines) {
      EXPECT_EQ(l.content.find("nvalid"), std::string::npos) << l.content;
      EXPECT_EQ(l.content.find("after its number"), std::string::npos) << l.content;
    }
  }
}

// Refused values end in one of two ways. The relay probe, relay handoff and peer autoconnect
// intervals drop to 0, so a probe interval of 3 does not fall back to 30. The other refused
// numbers keep their default, so udp_port=70000 leaves 10500. Limits are tried from both sides
// where they matter: autoconnect 5 gives 0 and 6 stays, a sweep of 59 is refused and 60 taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, HipConfFile,
    ::testing::Values(
        FileCase{"num_cores_absent_gives_minus_one", "max_hits=5\n",
                 [] {
                   // The default is 0, so -1 can only come from applying a text that lacks the
                   // key. max_hits shows that the rest of the text was still applied.
                   EXPECT_EQ(HCNF.num_cores, -1);
                   EXPECT_EQ(HCNF.max_hits, 5u);
                 },
                 nullptr},
        FileCase{"num_cores_given", "num_cores=4\n", [] { EXPECT_EQ(HCNF.num_cores, 4); }, nullptr},
        FileCase{"dh_group_7_keeps_4", "dh_group=7\n", [] { EXPECT_EQ(HCNF.dh_group, 4); },
                 "util/hip_conf: invalid dh_group \"7\", ignoring"},
        FileCase{"dh_group_word_keeps_4", "dh_group=five\n", [] { EXPECT_EQ(HCNF.dh_group, 4); },
                 "invalid dh_group \"five\""},
        FileCase{"dh_group_5", "dh_group=5\n", [] { EXPECT_EQ(HCNF.dh_group, 5); }, nullptr},
        // The accepted range is 3 to 6: its ends and the values just past them.
        FileCase{"dh_group_2_keeps_4", "dh_group=2\n", [] { EXPECT_EQ(HCNF.dh_group, 4); },
                 "util/hip_conf: invalid dh_group \"2\", ignoring"},
        FileCase{"dh_group_3", "dh_group=3\n", [] { EXPECT_EQ(HCNF.dh_group, 3); }, nullptr},
        FileCase{"dh_group_6", "dh_group=6\n", [] { EXPECT_EQ(HCNF.dh_group, 6); }, nullptr},
        FileCase{"relay_probe_3_becomes_0", "relay_probe_interval=3\n",
                 [] { EXPECT_EQ(HCNF.relay_probe_interval, 0u); },
                 "read_conf_file(): Invalid relay probe interval '3'"},
        FileCase{"relay_probe_1_becomes_0", "relay_probe_interval=1\n",
                 [] { EXPECT_EQ(HCNF.relay_probe_interval, 0u); }, "Invalid relay probe interval '1'"},
        FileCase{"relay_probe_0_disables", "relay_probe_interval=0\nrelay_handoff_interval=0\n",
                 [] {
                   // Zero is accepted as "off" for both intervals without a warning. The rule that
                   // the handoff must be greater than the probe is not applied here, though 0 is
                   // not above 0.
                   EXPECT_EQ(HCNF.relay_probe_interval, 0u);
                   EXPECT_EQ(HCNF.relay_handoff_interval, 0u);
                 },
                 nullptr},
        FileCase{"handoff_equal_to_probe_becomes_0", "relay_probe_interval=30\nrelay_handoff_interval=30\n",
                 [] { EXPECT_EQ(HCNF.relay_handoff_interval, 0u); },
                 "read_conf_file(): Invalid relay handoff interval '30'"},
        FileCase{"handoff_above_probe_stays", "relay_probe_interval=30\nrelay_handoff_interval=31\n",
                 [] { EXPECT_EQ(HCNF.relay_handoff_interval, 31u); }, nullptr},
        FileCase{"autoconnect_5_becomes_0", "peer_autoconnect_interval=5\n",
                 [] { EXPECT_EQ(HCNF.peer_autoconnect_interval, 0u); },
                 "read_conf_file(): Invalid peer autoconnect interval '5'"},
        FileCase{"autoconnect_6_stays", "peer_autoconnect_interval=6\n",
                 [] { EXPECT_EQ(HCNF.peer_autoconnect_interval, 6u); }, nullptr},
        FileCase{"hashsz_1024_gives_10", "policy_drops_hashsz=1024\n",
                 [] { EXPECT_EQ(HCNF.policy_drops_hashsz, 10u); }, nullptr},
        FileCase{"hashsz_1_gives_0", "policy_drops_hashsz=1\n",
                 [] { EXPECT_EQ(HCNF.policy_drops_hashsz, 0u); }, nullptr},
        FileCase{"hashsz_1000_refused", "policy_drops_hashsz=1000\n",
                 [] { EXPECT_EQ(HCNF.policy_drops_hashsz, 6u); },
                 "read_conf_file(): Invalid policy drops hash size '1000' (Must be a power of 2.)"},
        FileCase{"sweep_59_refused", "policy_cache_sweep_interval=59\n",
                 [] { EXPECT_EQ(HCNF.policy_cache_sweep_interval, 300u); },
                 "Invalid policy cache sweep interval '59' (Must be between 60 and 14400 seconds)"},
        FileCase{"sweep_14401_refused", "policy_cache_sweep_interval=14401\n",
                 [] { EXPECT_EQ(HCNF.policy_cache_sweep_interval, 300u); },
                 "Invalid policy cache sweep interval '14401'"},
        FileCase{"sweep_60_accepted", "policy_cache_sweep_interval=60\n",
                 [] { EXPECT_EQ(HCNF.policy_cache_sweep_interval, 60u); }, nullptr},
        FileCase{"sweep_14400_accepted", "policy_cache_sweep_interval=14400\n",
                 [] { EXPECT_EQ(HCNF.policy_cache_sweep_interval, 14400u); }, nullptr},
        FileCase{"lsi_prefix_10", "lsi_prefix=10.0.0.0\n", [] { EXPECT_EQ(lsiPrefix(), "10.0.0.0"); },
                 nullptr},
        FileCase{"lsi_prefix_not_8_bit_stored", "lsi_prefix=10.1.0.0\n",
                 [] { EXPECT_EQ(lsiPrefix(), "10.1.0.0"); },
                 "LSI prefix not an 8-bit network address 10.1.0.0"},
        FileCase{"lsi_prefix_bad_keeps_old", "lsi_prefix=10.1\n", [] { EXPECT_EQ(lsiPrefix(), "1.0.0.0"); },
                 "Invalid LSI prefix address '10.1'"},
        FileCase{"only_yes_is_true",
                 "send_hi_name=true\ndisable_notify=yes\nenable_xdp=Yes\nenable_broadcast=yesterday\n"
                 "disable_udp=1\n",
                 [] {
                   // The comparison is case-sensitive and does not need the whole word:
                   // "yesterday" counts as true, while "Yes", "true" and "1" count as false.
                   // send_hi_name and enable_xdp are 1 by default, so their 0 shows that an
                   // unrecognised value switches a setting off and does not leave it alone.
                   EXPECT_EQ(HCNF.send_hi_name, 0);
                   EXPECT_EQ(HCNF.disable_notify, 1);
                   EXPECT_EQ(HCNF.enable_xdp, 0);
                   EXPECT_EQ(HCNF.enable_broadcast, 1);
                   EXPECT_EQ(HCNF.disable_udp, 0);
                 },
                 nullptr},
        FileCase{"send_hi_name_no", "send_hi_name=no\n", [] { EXPECT_EQ(HCNF.send_hi_name, 0); }, nullptr},
        FileCase{"transforms_in_order", "esp_sa_transforms=5,3\nhip_sa_transforms=1, 2 ,3\n",
                 [] {
                   // The order in the file is kept, as 5 before 3 shows, and the slot after the
                   // last number is 0. Blanks around a number in the list are allowed, so "1, 2
                   // ,3" gives 1, 2 and 3.
                   EXPECT_EQ(HCNF.esp_transforms[0], 5);
                   EXPECT_EQ(HCNF.esp_transforms[1], 3);
                   EXPECT_EQ(HCNF.esp_transforms[2], 0);
                   EXPECT_EQ(HCNF.hip_transforms[1], 2);
                   EXPECT_EQ(HCNF.hip_transforms[2], 3);
                 },
                 nullptr},
        FileCase{"at_most_13_transforms", "esp_sa_transforms=1,2,3,4,5,6,7,8,9,10,11,12,13,14\n",
                 [] { EXPECT_EQ(HCNF.esp_transforms[12], 13); }, nullptr},
        // The leading number is read, but a typo after it is named.
        FileCase{"leading_number_kept", "cookie_difficulty=12abc\n",
                 [] { EXPECT_EQ(HCNF.cookie_difficulty, 12u); },
                 "read_conf_file(): hip.conf: cookie_difficulty '12abc' has characters after its number: "
                 "read as 12"},
        FileCase{"letter_o_in_a_port", "udp_port=1O500\n", [] { EXPECT_EQ(HCNF.udp_port, 1); },
                 "hip.conf: udp_port '1O500' has characters after its number: read as 1"},
        FileCase{"blanks_after_a_number_are_no_typo", "udp_port=10501 \t\n",
                 [] { EXPECT_EQ(HCNF.udp_port, 10501); }, nullptr},
        FileCase{"word_for_a_number_keeps_the_default", "max_retries=abc\n",
                 [] { EXPECT_EQ(HCNF.max_retries, 2u); },
                 "read_conf_file(): Invalid max_retries 'abc' (not a number), keeping 2"},
        FileCase{
            "number_too_large_keeps_the_default", "sa_lifetime=99999999999999999999\n",
            [] { EXPECT_EQ(HCNF.sa_lifetime, 28800u); },
            "read_conf_file(): Invalid sa_lifetime '99999999999999999999' (not a number), keeping 28800"},
        FileCase{"port_out_of_range_keeps_the_default", "udp_port=70000\n",
                 [] { EXPECT_EQ(HCNF.udp_port, 10500); },
                 "read_conf_file(): Invalid udp_port '70000' (out of range), keeping 10500"},
        FileCase{"negative_keep_alive_keeps_the_default", "keep_alive_interval=-5\n",
                 [] { EXPECT_EQ(HCNF.keep_alive_interval, 75u); },
                 "read_conf_file(): Invalid keep_alive_interval '-5' (out of range), keeping 75"},
        FileCase{"negative_relay_keep_alive_keeps_the_default", "relay_keep_alive_interval=-1\n",
                 [] { EXPECT_EQ(HCNF.relay_keep_alive_interval, 15u); },
                 "read_conf_file(): Invalid relay_keep_alive_interval '-1' (out of range), keeping 15"},
        FileCase{"mtu_word_keeps_the_default", "overlay_mtu=abc\n",
                 [] { EXPECT_EQ(HCNF.overlay_mtu, 65535); },
                 "read_conf_file(): Invalid overlay_mtu 'abc' (not a number), keeping 65535"},
        FileCase{"bad_transform_list_keeps_what_came_before", "hip_sa_transforms=1,x\n",
                 [] {
                   // The list is stored number by number: 1 is already in slot 0 when "x" is
                   // refused, and slot 1 stays 0 to end the list.
                   EXPECT_EQ(HCNF.hip_transforms[0], 1);
                   EXPECT_EQ(HCNF.hip_transforms[1], 0);
                 },
                 "read_conf_file(): Invalid hip_sa_transforms '1,x' (not a list of numbers), keeping 1"},
        FileCase{"unknown_key_is_named", "udp_prot=20000\n", [] { EXPECT_EQ(HCNF.udp_port, 10500); },
                 "read_conf_file(): Unknown key 'udp_prot' (value '20000') ignored"},
        FileCase{"ports_and_mtu", "udp_port=20000\noverlay_mtu=1400\nmaster_interface=eth1\n",
                 [] {
                   // Three keys of different kinds in one text, to show that they are applied side
                   // by side.
                   EXPECT_EQ(HCNF.udp_port, 20000);
                   EXPECT_EQ(HCNF.overlay_mtu, 1400);
                   // The pointer is null by default, so it is checked before its text. ASSERT
                   // leaves only this lambda, and the caller still goes on to check the log.
                   ASSERT_NE(HCNF.master_interface, nullptr);
                   EXPECT_STREQ(HCNF.master_interface, "eth1");
                 },
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// One warning per bad entry, none for a good file.
TEST(HipConf, EachBadEntryIsWarnedOnce) {
  GlobalCapture capture;
  // Three entries are bad: a port out of range, a word for a number and an unknown key. max_hits=5
  // is good and must not add a fourth warning.
  applyText("udp_port=70000\noverlay_mtu=abc\nbogus=1\nmax_hits=5\n");
  int warnings = 0;
  for (const auto& l : capture.lines)
    if (l.level == QVL_LOGLEVEL_WARN) ++warnings;
  EXPECT_EQ(warnings, 3);
  // Created after the first text was applied, so those three warnings are not among the lines
  // checked below.
  GlobalCapture clean;
  applyText("hip_sa_transforms=1,3\nesp_sa_transforms=5\nudp_port=10501\nnum_cores=2\n");
  for (const auto& l : clean.lines) EXPECT_NE(l.level, QVL_LOGLEVEL_WARN) << l.content;
}

// Stray keys: the first ten (in key order) named, the rest counted in one
// line, so a file of many does not fill the log at every start.
TEST(HipConf, ManyUnknownKeysAreNamedThenCounted) {
  // The sizes sit on both sides of the limit: 10 are all named with no summary line, 11 give ten
  // names and "1 more", and 200000 give ten names and "199990 more".
  for (const size_t stray : {size_t{10}, size_t{11}, size_t{200000}}) {
    SCOPED_TRACE(stray);
    std::string text = "max_hits=5\n";
    char key[32];
    for (size_t i = 0; i < stray; ++i) {
      // The zero padding makes key order the same as number order. Without it "stray10" would sort
      // before "stray2", and the first ten named would not be 0 to 9. Six digits are enough for
      // the highest index, 199999.
      std::snprintf(key, sizeof key, "stray%06zu", i);
      text += std::string(key) + "=v\n";
    }
    GlobalCapture capture;
    applyText(text);
    std::vector<std::string> warnings;
    for (const auto& l : capture.lines)
      if (l.level == QVL_LOGLEVEL_WARN) warnings.push_back(l.content);
    const size_t named = std::min<size_t>(stray, 10);
    // ASSERT and not EXPECT, because the loop below indexes warnings and back() needs at least one
    // entry.
    ASSERT_EQ(warnings.size(), named + (stray > named ? 1 : 0));
    for (size_t i = 0; i < named; ++i) {
      std::snprintf(key, sizeof key, "stray%06zu", i);
      EXPECT_EQ(warnings[i], std::string("read_conf_file(): Unknown key '") + key + "' (value 'v') ignored");
    }
    if (stray > named)
      EXPECT_EQ(warnings.back(), "read_conf_file(): " + std::to_string(stray - named) +
                                     " more unknown keys ignored (only the first 10 are named)");
    // A known key still takes effect, however many stray ones surround it.
    EXPECT_EQ(HCNF.max_hits, 5u);
  }
}

TEST(HipConf, NoTransformIsLoggedClearly) {
  GlobalCapture capture;
  // Only the ESP list is given, so the check must fail and blame the HIP list alone.
  applyText("esp_sa_transforms=5\n");
  EXPECT_FALSE(hip_conf_check_transforms());
  EXPECT_TRUE(loggedHipConf(capture.lines, "No HIP transform configured (hip_sa_transforms in hip.conf)"));
  EXPECT_FALSE(loggedHipConf(capture.lines, "No ESP transform configured"));
  // Both lists are given again because applyText resets the settings first, which drops the ESP
  // list set above.
  applyText("esp_sa_transforms=5\nhip_sa_transforms=1\n");
  EXPECT_TRUE(hip_conf_check_transforms());
}

TEST(HipConf, ReadsTheFileThatConfNames) {
  velomar::test::TempDir dir("hipconf");
  // The commented-out line would change dh_group to 3 if it were read, so the 6 expected below
  // proves that it is skipped. The last line shows that blanks around '=' and quotes around the
  // value are stripped before the number is read.
  const std::string path = dir.write("my.conf", "dh_group=6\n# dh_group=3\nkeep_alive_interval = \"20\"\n");
  hip_conf_set_defaults();
  char buffer[HIP_CONF_FILENAME];
  // locate_config_file gets the path through this buffer, which is then handed to read_conf_file,
  // so it is filled anew before each lookup.
  std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
  EXPECT_EQ(locate_config_file(buffer, sizeof buffer, "hip.conf"), 0);
  EXPECT_EQ(read_conf_file(buffer), 0);
  EXPECT_EQ(HCNF.dh_group, 6);
  EXPECT_EQ(HCNF.keep_alive_interval, 20u);
  EXPECT_EQ(HCNF.num_cores, -1);

  std::snprintf(buffer, sizeof buffer, "%s", dir.file("missing.conf").c_str());
  EXPECT_EQ(locate_config_file(buffer, sizeof buffer, "hip.conf"), -1);
  // Reading reports the missing file by itself too, without relying on the lookup having been made
  // first.
  EXPECT_EQ(read_conf_file(dir.file("missing.conf").c_str()), -1);
  std::snprintf(buffer, sizeof buffer, "%s", dir.path().c_str());
  EXPECT_EQ(locate_config_file(buffer, sizeof buffer, "hip.conf"), -1);  // a folder is no settings file
}

// Builds an argv for the parser. The pointers lead into the strings of words, so words must
// outlive the result and stay unchanged while it is used. The closing null is what a real argv has
// after its last argument; it is not counted, so callers pass words.size() as argc.
std::vector<char*> args(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

TEST(HipConf, SettingsPassTakesItsOptions) {
  // Mixes plain flags with options that take a value. If a value such as "20000" or "2" were taken
  // for an option of its own, parsing would not get through to the final "-q", whose effect is
  // checked below.
  std::vector<std::string> words{"hip",   "-nr",         "-dx", "-p", "20000",
                                 "-conf", "/x/hip.conf", "-nc", "2",  "-q"};
  auto argv = args(words);
  hip_conf_set_defaults();
  // The log level belongs to the whole process and "-q" changes it. It is saved here and put back
  // at the end, so that later tests don't run with the quieter level. The checks in between are
  // EXPECT, so a failing one does not skip the restore.
  const qvl_loglevel before = get_default_loglevel();
  hip_conf_parse_options(static_cast<int>(words.size()), argv.data());
  EXPECT_EQ(OPT.no_retransmit, 1);
  EXPECT_EQ(OPT.daemon, 1);
  EXPECT_STREQ(HCNF.conf_filename, "/x/hip.conf");
  EXPECT_EQ(get_default_loglevel(), QVL_LOGLEVEL_ERROR);
  set_default_loglevel(before);
}

class HipConfUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

// The parser ends the process on a command line it does not accept, so a return from it would fail
// this test.
TEST_P(HipConfUsage, EndsInTheUsage) {
  // A copy, since the parameter is const and args needs strings it can point into as writable
  // text.
  std::vector<std::string> words = GetParam();
  auto argv = args(words);
  // The statement runs in a child process, so the exit does not end the test run and the settings
  // changed there do not reach other tests. The exit code must be 0, as for a normal end; the
  // empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(
      {
        hip_conf_set_defaults();
        hip_conf_parse_options(static_cast<int>(words.size()), argv.data());
      },
      ::testing::ExitedWithCode(0), "");
}

// Two kinds of command line: options the pass does not take, and "-conf" or "-p" standing last
// without the value they need. "-v -p" shows that a good option before it does not hide the
// missing value.
INSTANTIATE_TEST_SUITE_P(
    Options, HipConfUsage,
    ::testing::Values(std::vector<std::string>{"hip", "-t", "1"}, std::vector<std::string>{"hip", "-r1"},
                      std::vector<std::string>{"hip", "-g"}, std::vector<std::string>{"hip", "-noevp"},
                      std::vector<std::string>{"hip", "-conf"}, std::vector<std::string>{"hip", "-v", "-p"}));

}  // namespace
