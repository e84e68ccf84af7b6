// The harness keeps tests away from the host's fixed system paths.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "PrivateMounts.h"
#include "Root.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using velomar::test::readFile;
using velomar::test::runInPrivateMounts;

TEST(PrivateMounts, WritesStayInsideTheChild) {
  VELOMAR_REQUIRE_ROOT();
  const std::string marker = "velomar-selftest-" + std::to_string(getpid());
  std::set<std::string> hostRun;
  for (const auto& e : fs::directory_iterator("/run")) hostRun.insert(e.path().filename());
  runInPrivateMounts([&] {
    for (const std::string dir : {"/opt/qvl", "/var/run", "/tmp/lock"}) {
      ASSERT_TRUE(fs::is_directory(dir)) << dir;
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(hostRun.count(e.path().filename())) << e.path() << " came from the host";
      std::ofstream(dir + "/" + marker) << "x";
      EXPECT_EQ(readFile(dir + "/" + marker), "x") << dir;
    }
    EXPECT_NE(readFile("/etc/iproute2/rt_tables").find("254\tmain"), std::string::npos);
    std::ofstream("/etc/iproute2/rt_tables", std::ios::app) << "77\t" << marker << "\n";
    EXPECT_NE(readFile("/etc/iproute2/rt_tables").find(marker), std::string::npos);
  });
  for (const std::string dir : {"/opt/qvl", "/var/run", "/tmp/lock"})
    EXPECT_FALSE(fs::exists(dir + "/" + marker)) << dir << " leaked to the host";
  EXPECT_EQ(readFile("/etc/iproute2/rt_tables").find(marker), std::string::npos);
}

TEST(PrivateMounts, ExtraFoldersAreCovered) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TempDir tmp("pm");
  tmp.write("host-file", "host");
  runInPrivateMounts([&] { EXPECT_FALSE(fs::exists(tmp.file("host-file"))); }, {.extraTmpfs = {tmp.path()}});
  EXPECT_EQ(readFile(tmp.file("host-file")), "host");
}

TEST(PrivateMounts, ChildOutcomeReachesTheParent) {
  VELOMAR_REQUIRE_ROOT();
  using velomar::test::runInPrivateMountsStatus;
  EXPECT_EQ(runInPrivateMountsStatus([] {}), 0);
  EXPECT_EQ(runInPrivateMountsStatus([] { ADD_FAILURE() << "expected failure"; }), 1);
  EXPECT_EQ(runInPrivateMountsStatus([] { throw std::runtime_error("expected exception"); }), 2);
  EXPECT_EQ(runInPrivateMountsStatus([] { raise(SIGKILL); }), 128 + SIGKILL);
}
