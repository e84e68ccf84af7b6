/*
 * Checks the files through which a device keeps its settings and state: the main configuration
 * chosen by product type, the hip options, the manager's connection state, reset and diagnostic
 * markers, firmware records, the reader FIFO and the restoring of the IP configuration. Most tests
 * put a file into the fixture's folder, call DeviceUtils and compare the answer, the file or the
 * captured log lines. Some answers are kept once read while others follow the file at each call,
 * so a reset between cases matters for some tests only. Environment variables can point the reset
 * marker and the firmware files elsewhere.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using device_test::DeviceFolderTest;
using device_test::DeviceProbe;
using device_test::findLine;
using velomar::test::ScopedEnv;

using MainConfigTest = DeviceFolderTest;

// The vantor types share one file, and "yrd" uses rvmp.conf, while the type "rvmp" itself has no
// file and gives an empty path.
TEST_F(MainConfigTest, FileFollowsTheProductType) {
  struct Case {
    const char* type;
    const char* file;
  };
  const Case cases[] = {{"vantor", "vantor.conf"},
                        {"vantor_app", "vantor.conf"},
                        {"vantor_app_corvane", "vantor.conf"},
                        {"yrd", "rvmp.conf"},
                        {"ln", "ln.conf"},
                        {"rvmp", nullptr}};
  for (const Case& c : cases) {
    // The reset has to come before the type is set, as it forgets the cached product facts.
    DeviceUtils::resetCachedVars();
    DeviceProbe::setProductType(c.type);
    EXPECT_EQ(DeviceUtils::getDefaultConfigFullName(), c.file ? path(c.file) : "") << c.type;
  }
  // The last row leaves the type "rvmp" in place, so there is no file to use: writing fails and
  // reading gives an empty value.
  EXPECT_FALSE(DeviceUtils::setVantorConfigValue("k", "v"));
  EXPECT_EQ(DeviceUtils::getVantorConfigValue("k"), "");
}

// A new key goes to the end of the file, and the comment line above the old one stays. The map
// holds only the settings, without the comment.
TEST_F(MainConfigTest, ValuesAreReadAndWritten) {
  write("vantor.conf", "# settings\nlog_level=debug\n");
  EXPECT_EQ(DeviceUtils::getVantorConfigValue("log_level"), "debug");
  EXPECT_TRUE(DeviceUtils::setVantorConfigValue("dirigon_api_version", "2"));
  std::map<std::string, std::string> values;
  ASSERT_TRUE(DeviceUtils::getVantorConfig(values, '='));
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"dirigon_api_version", "2"}, {"log_level", "debug"}}));
  EXPECT_EQ(velomar::test::readFile(path("vantor.conf")),
            "# settings\nlog_level=debug\ndirigon_api_version=2\n");
}

// A line break in a key or value would end the line early and turn the rest into a setting of its
// own, here key_treatment=password. Both break characters are refused, and the file must stay as
// it was.
TEST_F(MainConfigTest, LineBreaksAreRefused) {
  const std::string before = "log_level=debug\n";
  write("vantor.conf", before);
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {{"log_level", "info\nkey_treatment=password"},
                        {"log_level", "info\rkey_treatment=password"},
                        {"x\nkey_treatment", "password"}};
  GlobalCapture capture;
  for (const Case& c : cases) {
    EXPECT_FALSE(DeviceUtils::setVantorConfigValue(c.key, c.value)) << c.value;
  }
  EXPECT_EQ(velomar::test::readFile(path("vantor.conf")), before);
  EXPECT_FALSE(shouldEncryptKey());
  EXPECT_NE(findLine(capture.lines, "refusing configuration value with a line break"), nullptr);
}

// The interval is the number at the start of the value: "30s" gives 30, " -5" gives -5 and "+7"
// gives 7. Without a number the defaults 60 and 0 apply, and 99999999999 is capped at 2147483647,
// the largest 32-bit int.
TEST_F(MainConfigTest, HipOptions) {
  struct Case {
    const char* hipConf;  // null: no file
    int autoconnect;
    int relayProbe;
  };
  const Case cases[] = {
      {nullptr, 60, 0},
      {"other=1\n", 60, 0},
      {"peer_autoconnect_interval=\nrelay_probe_interval=30s\n", 60, 30},
      {"peer_autoconnect_interval= -5\nrelay_probe_interval=+7\n", -5, 7},
      {"peer_autoconnect_interval=off\nrelay_probe_interval=never\n", 60, 0},
      {"peer_autoconnect_interval=99999999999\n", 2147483647, 0},
  };
  for (const Case& c : cases) {
    ::unlink(path("hip.conf").c_str());
    if (c.hipConf != nullptr) write("hip.conf", c.hipConf);
    JsonHash out;
    // An entry already in the object must still be there after the options are added, which the
    // last check of the loop confirms.
    out.add("other", 1);
    DeviceUtils::getHipOptions(out);
    const JsonHash* options = out.getObjectValue("hip_options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->toString(), "{\"peer_autoconnect_interval\":" + std::to_string(c.autoconnect) +
                                       ",\"relay_probe_interval\":" + std::to_string(c.relayProbe) + "}")
        << (c.hipConf ? c.hipConf : "no file");
    EXPECT_EQ(out.getIntValue("other"), 1);
  }
}

using DeviceStateTest = DeviceFolderTest;

// Counts the lines that begin with the text, each comparison adding 0 or 1, for tests where a
// message may appear only once.
int countDeviceStateLines(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const CapturedLine& l : lines) n += l.content.rfind(text, 0) == 0;
  return n;
}

// The state is read at each call, so the rows need no reset. A last line without a newline counts
// here, unlike in the device ID file.
TEST_F(DeviceStateTest, ManagerConnected) {
  struct Case {
    const char* content;  // null: no file
    bool expected;
  };
  const Case cases[] = {{nullptr, false},
                        {"map.connected=false\n", false},
                        {"map.connected=true\n", true},
                        {"a=b\nmap.connected=true", true}};
  ::mkdir(path("state").c_str(), 0755);
  for (const Case& c : cases) {
    ::unlink(path("state/map.state").c_str());
    if (c.content != nullptr) write("state/map.state", c.content);
    EXPECT_EQ(DeviceUtils::checkMAPConnected(), c.expected) << (c.content ? c.content : "no file");
  }
  // A positive state file in the configuration folder must not serve as a substitute when the one
  // in the state folder is gone.
  write("map.state", "map.connected=true\n");
  ::unlink(path("state/map.state").c_str());
  EXPECT_FALSE(DeviceUtils::checkMAPConnected()) << "read from the state folder only";
}

// The file's existence is the request, so an empty one is enough. When FACTORY_RESET_FILE is set,
// its path replaces the usual one: the factory_reset file written before no longer counts.
TEST_F(DeviceStateTest, FactoryResetRequest) {
  ScopedEnv env("FACTORY_RESET_FILE", nullptr);
  EXPECT_FALSE(DeviceUtils::checkFactoryReset());
  write("factory_reset", "");
  EXPECT_TRUE(DeviceUtils::checkFactoryReset());
  env.set(path("elsewhere").c_str());
  EXPECT_FALSE(DeviceUtils::checkFactoryReset());
  write("elsewhere", "");
  EXPECT_TRUE(DeviceUtils::checkFactoryReset());
}

TEST_F(DeviceStateTest, DiagModeAndPlatformConfig) {
  const std::string dir = dir_.path();
  // Diagnostic mode looks for "diag" in the working directory. The directory is changed in a child
  // so that the other tests keep theirs.
  device_test::inChild([&] {
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    EXPECT_FALSE(DeviceUtils::inDiagMode());
    ASSERT_EQ(::mkdir("diag", 0755), 0);
    EXPECT_TRUE(DeviceUtils::inDiagMode());
  });
  EXPECT_FALSE(DeviceUtils::havePlatformConfig());
  write("platform.json", "{}");
  EXPECT_TRUE(DeviceUtils::havePlatformConfig());
}

// A missing revision is not kept, so the file is found once it appears, but a revision that was
// read stays even when the file changes.
TEST_F(DeviceStateTest, FirmwareRevisionIsKeptOnceRead) {
  ScopedEnv env("FIRMWARE_REV_FILE", nullptr);
  // The expected line is written at debug level, so the level is raised before the calls and set
  // back after the check.
  deviceutils_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEBUG);
  GlobalCapture capture;
  EXPECT_EQ(DeviceUtils::getFirmwareRev(), "");
  EXPECT_EQ(DeviceUtils::getFirmwareRev(), "");
  // A device without a firmware image has no revision file: no error, and
  // said once however often it is asked.
  const CapturedLine* missing = findLine(capture.lines, "Unable to read firmware revision file");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->level, QVL_LOGLEVEL_DEBUG);
  EXPECT_EQ(countDeviceStateLines(capture.lines, "Unable to read firmware revision file"), 1);
  deviceutils_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEFAULT);
  write("firmware_revision", "4.0.2-1234\n");
  EXPECT_EQ(DeviceUtils::getFirmwareRev(), "4.0.2-1234");
  write("firmware_revision", "changed\n");
  EXPECT_EQ(DeviceUtils::getFirmwareRev(), "4.0.2-1234");

  // Without this reset the kept 4.0.2-1234 would be returned and the path from the environment
  // never looked at. The file there has no line break, which does not stop it from being read.
  DeviceUtils::resetCachedVars();
  env.set(write("rev", "from-env").c_str());
  EXPECT_EQ(DeviceUtils::getFirmwareRev(), "from-env");
  EXPECT_EQ(DeviceUtils::getPersistFirmwareRev(), "");
  EXPECT_EQ(DeviceUtils::getSerialNumber(), "");
}

// The date is the text before the first "=", so "2024-05-01=a=b" gives 2024-05-01. A record with
// no "=" or with nothing in front of it has no date, which is logged differently from a record
// that cannot be read.
TEST_F(DeviceStateTest, FirmwareInstallDate) {
  struct Case {
    const char* content;  // null: no file
    const char* date;
    const char* message;
  };
  const Case cases[] = {
      {"2024-05-01=ok\nmore\n", "2024-05-01", "DeviceUtils: firmware installation date"},
      {"2024-05-01=a=b", "2024-05-01", "DeviceUtils: firmware installation date"},
      {"2024-05-01\n", "", "no installation date found in firmware install record"},
      {"=ok\n", "", "no installation date found in firmware install record"},
      {"", "", "no installation date found in firmware install record"},
      {nullptr, "", "Unable to read firmware install record"},
  };
  ScopedEnv env("FIRMWARE_INSTALL_FILE", path("record").c_str());
  deviceutils_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEBUG);
  for (const Case& c : cases) {
    DeviceUtils::resetCachedVars();
    ::unlink(path("record").c_str());
    if (c.content != nullptr) write("record", c.content);
    GlobalCapture capture;
    EXPECT_EQ(DeviceUtils::getFirmwareInstallDate(), c.date) << (c.content ? c.content : "no file");
    const CapturedLine* line = findLine(capture.lines, c.message);
    ASSERT_NE(line, nullptr) << (c.content ? c.content : "no file");
    // Asking again about a missing record gives the same empty date but no second message.
    if (c.content == nullptr) {
      EXPECT_EQ(line->level, QVL_LOGLEVEL_DEBUG);
      EXPECT_EQ(DeviceUtils::getFirmwareInstallDate(), "");
      EXPECT_EQ(countDeviceStateLines(capture.lines, c.message), 1);
    }
  }
  deviceutils_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEFAULT);
}

// The stale entry must be gone, so the list is replaced and not extended. Comparing vectors also
// fixes the order, so a new file has to be entered at the same position here.
TEST(DeviceEssentialFiles, ReplacesTheList) {
  std::vector<std::string> out{"stale"};
  DeviceUtils::getEssentialConfigFiles(out);
  const std::vector<std::string> expected{"device_id",
                                          "device.key",
                                          "device.pem",
                                          "vantor.conf",
                                          "mapconfig.static",
                                          "mapconfig.cached",
                                          "serialnumber",
                                          "keystore",
                                          "firmware_install_record",
                                          "platform.json",
                                          "ports",
                                          "m2_cache",
                                          "Kavrid-Product-CA-Chain.pem",
                                          "ca-certs",
                                          "system"};
  EXPECT_EQ(out, expected);
}

using ReaderFifoTest = DeviceFolderTest;

// Anything already at the path counts as success and is left alone, even a plain file. A caller
// therefore cannot conclude from 0 that a FIFO is there.
TEST_F(ReaderFifoTest, CreatesKeepsOrReports) {
  const std::string fifo = path("hipconfig-fifo");
  EXPECT_EQ(DeviceUtils::createReaderFifo(fifo), 0);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const std::string plain = write("plain", "keep");
  EXPECT_EQ(DeviceUtils::createReaderFifo(plain), 0);
  EXPECT_EQ(velomar::test::readFile(plain), "keep");

  GlobalCapture capture;
  // The parent folder does not exist, so creation fails, and the result code also goes into the
  // log line.
  EXPECT_EQ(DeviceUtils::createReaderFifo(path("missing/fifo")), -1);
  const CapturedLine* line = findLine(capture.lines, "createReaderFifo: failed to create named pipe");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("rc=-1"), std::string::npos) << line->content;
}

// The space, semicolon and quote belong to the file name. A shell that split the path would run
// "touch injected", so the FIFO must carry the exact name and no file called "injected" may
// appear.
TEST_F(ReaderFifoTest, PathIsOneShellWord) {
  const std::string fifo = path("a b;touch injected;'x");
  EXPECT_EQ(DeviceUtils::createReaderFifo(fifo), 0);
  EXPECT_TRUE(FileUtils::fifoExists(fifo));
  const std::string dir = dir_.path();
  device_test::inChild([&] {
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    EXPECT_FALSE(FileUtils::fileExists("injected"));
  });
  EXPECT_FALSE(FileUtils::fileExists(path("injected")));
}

// Restoring removes the ports and platform files on a gateway distribution only. OpenWrt and an
// unlisted name such as Arch both leave them in place.
TEST(RestoreIPConfigTest, ResetsPortsOnGatewayHostsOnly) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* osRelease;
    bool removed;
  };
  const Case cases[] = {{"NAME=\"Ubuntu\"\n", true}, {"NAME=OpenWrt\n", false}, {"NAME=Arch\n", false}};
  for (const Case& c : cases) {
    velomar::test::runInPrivateMounts(
        [&] {
          // There is no fixture behind this test, so each case makes its own folder, points the
          // configuration there and resets the cached facts itself, before and after.
          velomar::test::TempDir dir("restore");
          ScopedEnv env("QVL_CONFIG_DIR", dir.path().c_str());
          DeviceUtils::resetCachedVars();
          std::ofstream("/etc/os-release") << c.osRelease;
          // The ports entry is a symbolic link, and the check looks at its target: the link has to
          // be followed and the real file removed, not just the link.
          const std::string target = dir.write("ports.real", "port1\n");
          ASSERT_EQ(::symlink(target.c_str(), dir.file("ports").c_str()), 0);
          dir.write("platform.json", "{}");
          DeviceUtils::restoreIPConfig();
          EXPECT_EQ(FileUtils::fileExists(target), !c.removed) << c.osRelease;
          EXPECT_EQ(FileUtils::fileExists(dir.file("platform.json")), !c.removed) << c.osRelease;
          DeviceUtils::resetCachedVars();
        },
        {{"/etc"}});
  }
}

}  // namespace
