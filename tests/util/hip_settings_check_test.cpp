// The start-up's warnings about settings that are not what they look like.
#include "util/hip_settings_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ScopedEnv;
using velomar::test::TempDir;

struct SettingsCase {
  const char* name;
  const char* vantorConf;
  mode_t keyMode;                   // device.key's mode
  mode_t passphraseMode;            // keystore_passphrase's mode (0: no file)
  std::vector<std::string> warned;  // each a part of one WARNING line; none when empty
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
  return os << c.name;
}

class SettingsWarnings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsWarnings, NameWhatIsNotWhatItLooksLike) {
  const SettingsCase& c = GetParam();
  TempDir dir("settings");
  ScopedEnv config("QVL_CONFIG_DIR", dir.path().c_str());
  DeviceUtils::resetPaths();
  dir.write("vantor.conf", c.vantorConf);
  ::chmod(dir.write("device.key", "key").c_str(), c.keyMode);
  if (c.passphraseMode != 0) ::chmod(dir.write("keystore_passphrase", "phrase").c_str(), c.passphraseMode);

  GlobalCapture capture;
  ::testing::internal::CaptureStderr();
  hip_warn_settings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  DeviceUtils::resetPaths();

  std::vector<std::string> warnings;
  for (const auto& l : capture.lines)
    if (l.level == QVL_LOGLEVEL_WARN) warnings.push_back(l.content);
  ASSERT_EQ(warnings.size(), c.warned.size()) << (warnings.empty() ? "" : warnings[0]);
  for (size_t i = 0; i < c.warned.size(); ++i) {
    EXPECT_NE(warnings[i].find(c.warned[i]), std::string::npos) << warnings[i];
    // While the log goes nowhere (no logger set up here), each is on
    // standard error as well.
    EXPECT_NE(err.find(warnings[i]), std::string::npos) << err;
  }
  if (c.warned.empty()) EXPECT_EQ(err, "");
}

const std::string kConf = "/vantor.conf: ";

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
