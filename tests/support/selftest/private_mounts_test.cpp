// The harness keeps tests away from the host's fixed system paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Paths.h"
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

// A checkout below a covered folder (under /tmp, say) stays in sight: the
// body still runs what was built and reads the fixtures; the rest of the
// folder is covered.
TEST(PrivateMounts, TheTreesStayInSightUnderACoveredFolder) {
  VELOMAR_REQUIRE_ROOT();
  const fs::path tree = fs::path(velomar::test::hipBinary()).parent_path().parent_path();
  // The covered folder holds the build tree and something else of the host.
  const fs::path folder = tree.parent_path();
  const fs::path hostFile = folder / ("pm-host-" + std::to_string(getpid()));
  std::ofstream(hostFile) << "host";
  runInPrivateMounts(
      [&] {
        EXPECT_FALSE(fs::exists(hostFile));
        EXPECT_TRUE(fs::exists(velomar::test::hipBinary()));
        EXPECT_TRUE(fs::is_directory(velomar::test::testsSourceDir()));
      },
      {.extraTmpfs = {folder.string()}});
  EXPECT_EQ(readFile(hostFile.string()), "host");
  fs::remove(hostFile);
}

TEST(PrivateMounts, ChildOutcomeReachesTheParent) {
  VELOMAR_REQUIRE_ROOT();
  using velomar::test::runInPrivateMountsStatus;
  EXPECT_EQ(runInPrivateMountsStatus([] {}), 0);
  EXPECT_EQ(runInPrivateMountsStatus([] { ADD_FAILURE() << "expected failure"; }), 1);
  EXPECT_EQ(runInPrivateMountsStatus([] { throw std::runtime_error("expected exception"); }), 2);
  EXPECT_EQ(runInPrivateMountsStatus([] { raise(SIGKILL); }), 128 + SIGKILL);
}

// A body cut short (killed by its own deadline or the test's) has already
// shown its failures and its output: nothing waits in a buffer that dies
// with the child.
TEST(PrivateMounts, FailuresAndOutputShowEvenWhenTheChildIsKilled) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TempDir tmp("pm");
  const std::string log = tmp.file("stderr");
  // The child's standard output and error go to a file while it runs.
  std::fflush(nullptr);
  const int savedOut = ::dup(1);
  const int savedErr = ::dup(2);
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  ::dup2(file, 2);
  ::close(file);
  const int status = velomar::test::runInPrivateMountsStatus([] {
    std::printf("step one done");
    std::fprintf(stderr, "step two begun");
    ADD_FAILURE() << "the failure before the kill";
    raise(SIGKILL);
  });
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  EXPECT_EQ(status, 128 + SIGKILL);
  const std::string text = readFile(log);
  for (const std::string shown : {"step one done", "step two begun", "the failure before the kill"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " is missing from:\n" << text;
}
