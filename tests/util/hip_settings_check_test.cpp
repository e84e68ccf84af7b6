// The start-up's warnings about settings that are not what they look like.
#include "util/hip_settings_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// One row of the table: the files put into a fresh profile directory and the warnings that must
// come out of it. The order of `warned` counts, since the test compares warning i with entry i and
// also demands that the numbers agree.
struct SettingsCase {
  const char* name;
  const char* vantorConf;
  mode_t keyMode;                   // device.key's mode
  mode_t passphraseMode;            // keystore_passphrase's mode (0: no file)
  std::vector<std::string> warned;  // each a part of one WARNING line; none when empty
};

// Google Test prints the parameter through this operator. The table below has no name generator,
// so its tests are only numbered, and this is what tells a reader which row failed.
std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
  return os << c.name;
}

// An empty fixture that only carries the parameter. Its tests are registered as
// "Cases/SettingsWarnings", which keeps them apart from the plain TESTs further down that use the
// suite name SettingsWarnings without a fixture.
class SettingsWarnings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsWarnings, NameWhatIsNotWhatItLooksLike) {
  const SettingsCase& c = GetParam();
  TempDir dir("settings");
  ScopedEnv config("QVL_CONFIG_DIR", dir.path().c_str());
  // Has to follow the change of QVL_CONFIG_DIR and come before the check, so that the check looks
  // in this temporary profile and not in paths worked out earlier.
  DeviceUtils::resetPaths();
  dir.write("vantor.conf", c.vantorConf);
  ::chmod(dir.write("device.key", "key").c_str(), c.keyMode);
  // Mode 0 leaves the file out altogether. Rows with 0 therefore also show that a missing pass
  // phrase file draws no warning: "a_misspelt_key" expects exactly one line, the one about its
  // key.
  if (c.passphraseMode != 0) ::chmod(dir.write("keystore_passphrase", "phrase").c_str(), c.passphraseMode);

  GlobalCapture capture;
  ::testing::internal::CaptureStderr();
  hip_warn_settings();
  // Fetching the text also ends the redirection. It is done before the first ASSERT, which could
  // return early and leave standard error captured for the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  DeviceUtils::resetPaths();

  // Lines of other levels are dropped, so the check may log them without upsetting the comparison
  // by position.
  std::vector<std::string> warnings;
  for (const auto& l : capture.lines)
    if (l.level == QVL_LOGLEVEL_WARN) warnings.push_back(l.content);
  // Fatal on purpose: the loop below uses one index for both lists. The first warning is printed
  // because it usually explains a surplus line.
  ASSERT_EQ(warnings.size(), c.warned.size()) << (warnings.empty() ? "" : warnings[0]);
  for (size_t i = 0; i < c.warned.size(); ++i) {
    EXPECT_NE(warnings[i].find(c.warned[i]), std::string::npos) << warnings[i];
    // While the log goes nowhere (no logger set up here), each is on
    // standard error as well.
    EXPECT_NE(err.find(warnings[i]), std::string::npos) << err;
  }
  // A clean profile must be silent on standard error too, whatever the level of a line.
  if (c.warned.empty()) EXPECT_EQ(err, "");
}

// Matched in the middle of a line, because the directory in front of the file name is a temporary
// one that changes from run to run.
const std::string kConf = "/vantor.conf: ";

// Level words are taken in either case, and "warning" passes although the message lists only WARN.
// A program prefix is accepted on log_level but does not make other keys known. For the files, the
// permission bits of group and others decide: 0644, 0640 and 0604 leave 044, 040 and 004 and are
// warned about, while 0400 and 0600 leave nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsWarnings,
    ::testing::Values(
        SettingsCase{"all_known",
                     "log_dest=hip.log\nlog_level=notice\nhipd.log_level=DEBUG\nvnm2.log_level=warning\n",
                     0600,
                     0600,
                     {}},
        SettingsCase{"a_misspelt_key",
                     "log_dset=hip.log\n",
                     0600,
                     0,
                     {kConf + "unknown key 'log_dset' (value 'hip.log') ignored"}},
        SettingsCase{"a_program_prefix_on_a_key_it_does_not_take",
                     "hipd.log_dset=x\nvnm2.device_ip=1.2.3.4\n",
                     0600,
                     0,
                     {"unknown key 'hipd.log_dset'", "unknown key 'vnm2.device_ip'"}},
        SettingsCase{
            "a_level_word_that_is_none",
            "log_level=inof\n",
            0600,
            0,
            {kConf + "log_level 'inof' is no level name (TRACE, DEBUG, INFO, NOTICE, WARN, ERROR, FATAL): "
                     "using INFO"}},
        SettingsCase{"a_program_level_that_is_none",
                     "hipd.log_level=verbose\n",
                     0600,
                     0,
                     {"hipd.log_level 'verbose' is no level name"}},
        SettingsCase{"blanks_around_a_level", "log_level= WARN \n", 0600, 0, {}},
        SettingsCase{"a_key_others_can_read",
                     "",
                     0644,
                     0,
                     {"/device.key can be read by others than its owner (mode 0644): chmod 600 "}},
        SettingsCase{"a_key_the_group_can_read", "", 0640, 0, {"(mode 0640)"}},
        SettingsCase{"a_pass_phrase_others_can_read",
                     "",
                     0600,
                     0604,
                     {"/keystore_passphrase can be read by others than its owner (mode 0604)"}},
        SettingsCase{"owner_only_modes", "", 0400, 0600, {}}));

}  // namespace

namespace {

// Both outputs of one and the same call, so that a test can compare them line by line.
struct SettingsRun {
  std::vector<std::string> warnings;  // logged
  std::string err;                    // standard error
};

// The check over `vantor` as the profile's "vantor.conf", with the log set
// up nowhere (so its lines go to standard error as well).
SettingsRun checkSettings(const std::string& vantor) {
  // The key gets mode 0600 and no pass phrase file is written, so the text of vantor.conf is the
  // only thing that can cause a warning. The result holds copies, as the directory and the
  // environment setting end with this function.
  TempDir dir("settings");
  ScopedEnv config("QVL_CONFIG_DIR", dir.path().c_str());
  DeviceUtils::resetPaths();
  dir.write("vantor.conf", vantor);
  ::chmod(dir.write("device.key", "key").c_str(), 0600);
  GlobalCapture capture;
  ::testing::internal::CaptureStderr();
  hip_warn_settings();
  SettingsRun run;
  run.err = ::testing::internal::GetCapturedStderr();
  DeviceUtils::resetPaths();
  for (const auto& l : capture.lines)
    if (l.level == QVL_LOGLEVEL_WARN) run.warnings.push_back(l.content);
  return run;
}

// Splits at newlines. The newline that ends the text adds no empty last entry: for "a\nb\n" the
// starts are 0 and 2, and the next one, 4, equals the size and ends the loop. Text without a final
// newline still yields its last line.
std::vector<std::string> stderrLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

}  // namespace

// However many stray keys the file holds, the first ten (in key order) are
// named and the rest counted in one line, in the log and on standard error.
TEST(SettingsWarnings, ManyUnknownKeysAreNamedThenCounted) {
  // Exactly the limit, one past it, and a file far too large to list. The expected numbers of
  // warnings are 10, 11 and 11; the last line of the second run counts 1 more key, that of the
  // third 199990.
  for (const size_t stray : {size_t{10}, size_t{11}, size_t{200000}}) {
    SCOPED_TRACE(stray);
    std::string vantor = "log_level=INFO\n";
    char key[32];
    for (size_t i = 0; i < stray; ++i) {
      // Six digits with leading zeros make key order the same as the order of writing. Without
      // them "stray10" would sort before "stray2" and the names expected below would be the wrong
      // ones.
      std::snprintf(key, sizeof key, "stray%06zu", i);
      vantor += std::string(key) + "=v\n";
    }
    const SettingsRun run = checkSettings(vantor);
    // The limit comes from the header, but the sizes above and the words "first 10" below are
    // written out, so a change of the constant needs changes here as well.
    const size_t named = std::min(stray, kUnknownKeysNamed);
    ASSERT_EQ(run.warnings.size(), named + (stray > named ? 1 : 0));
    for (size_t i = 0; i < named; ++i) {
      std::snprintf(key, sizeof key, "stray%06zu", i);
      EXPECT_NE(run.warnings[i].find(kConf + "unknown key '" + key + "' (value 'v') ignored"),
                std::string::npos)
          << run.warnings[i];
    }
    // At exactly ten keys there is no count line, not one that says 0. Where there is one, it
    // comes last, after the named keys.
    if (stray > named) {
      const std::string count =
          kConf + std::to_string(stray - named) + " more unknown keys ignored (only the first 10 are named)";
      EXPECT_NE(run.warnings.back().find(count), std::string::npos) << run.warnings.back();
    }
    const std::vector<std::string> err = stderrLines(run.err);
    // The failure text is cut to 2,000 characters, because a check that named every key would
    // otherwise print 200,000 lines here.
    ASSERT_EQ(err.size(), run.warnings.size()) << run.err.substr(0, 2000);
    // A full comparison, not a search: standard error carries the logged text behind "hip: " and
    // nothing else.
    for (size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i], "hip: " + run.warnings[i]);
  }
}

// A value's terminal controls (clear the screen, set the window's title)
// and bytes past ASCII reach standard error escaped as the log file
// escapes them: blanks and '?', the line's length kept.
TEST(SettingsWarnings, StandardErrorGetsNoControlBytes) {
  const SettingsRun run =
      checkSettings("log_dset=\x1b[2J\x1b]0;owned\x07 caf\xc3\xa9\x7f\nlog_level=\x1b[31mred\n");
  ASSERT_EQ(run.warnings.size(), 2u) << run.err;
  const std::vector<std::string> err = stderrLines(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_NE(err[0].find(kConf + "unknown key 'log_dset' (value ' [2J ]0;owned  caf\?\?\?') ignored"),
            std::string::npos)
      << err[0];
  // The blank after the opening quote stands for the ESC byte; the file has no space there.
  EXPECT_NE(err[1].find(kConf + "log_level ' [31mred' is no level name"), std::string::npos) << err[1];
  for (const char c : run.err) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes the range test
    // and the printed number right.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << static_cast<int>(b);
  }
}
