// Where the daemon's working files go.
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TempDir.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

class WorkingDirTest : public ::testing::Test {
 protected:
  WorkingDirTest() {
    if (const char* old = getenv("QVL_CONFIG_DIR")) saved_ = old;
    hadOld_ = getenv("QVL_CONFIG_DIR") != nullptr;
  }
  ~WorkingDirTest() override {
    if (hadOld_)
      setenv("QVL_CONFIG_DIR", saved_.c_str(), 1);
    else
      unsetenv("QVL_CONFIG_DIR");
  }
  std::string saved_;
  bool hadOld_;
};

TEST_F(WorkingDirTest, TheConfigurationFolderNamesItsMainFile) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"/data/cfg", "/data/cfg/vantor.conf"}, {"/data/cfg/", "/data/cfg/vantor.conf"}, {"", "/vantor.conf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("QVL_CONFIG_DIR", c.value, 1);
    EXPECT_EQ(DeviceUtils::determineWorkingDir(), c.want);
  }
}

TEST_F(WorkingDirTest, OtherwiseTheWorkingFolderIsLogged) {
  unsetenv("QVL_CONFIG_DIR");
  velomar::test::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto src = BasicLog::make_logsource_instance("vncommon");
  src->set_log_level(QVL_LOGLEVEL_TRACE);
  std::string found;
  size_t lines;
  {
    GlobalCapture capture;
    found = DeviceUtils::determineWorkingDir();
    lines = capture.lines.size();
    if (lines) EXPECT_NE(capture.lines[0].content.find("found working dir: dir=" + found), std::string::npos);
  }
  src->set_log_level(QVL_LOGLEVEL_DEFAULT);
  EXPECT_EQ(chdir(cwd), 0);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(found, std::string(real) + "/");
  EXPECT_EQ(lines, 1u);
}

}  // namespace
