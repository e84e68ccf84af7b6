// The harness neither deletes through a mount nor forks beside running threads.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "PrivateMounts.h"
#include "Root.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using velomar::test::forkAlone;
using velomar::test::mountsUnder;
using velomar::test::readFile;
using velomar::test::removeTree;
using velomar::test::runInPrivateMounts;
using velomar::test::TempDir;

// A folder bound inside the tree to remove (as a namespace's sysfs is) keeps
// its files: the mount is taken off, never emptied. A point with two mounts
// stacked on it is cleared as well.
TEST(RemoveTree, TakesMountsOffInsteadOfEmptyingThem) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TempDir outside("bound");
    outside.write("keep", "kept");
    TempDir tree("tree");
    tree.write("state/ns/own", "x");
    const std::string bound = tree.path() + "/state/ns/sys";
    const std::string stacked = tree.path() + "/state/ns/stack";
    fs::create_directories(bound);
    fs::create_directories(stacked);
    ASSERT_EQ(::mount(outside.path().c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", stacked.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", stacked.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mountsUnder(tree.path()).size(), 3u);

    EXPECT_TRUE(removeTree(tree.path()));
    EXPECT_FALSE(fs::exists(tree.path()));
    EXPECT_TRUE(mountsUnder(tree.path()).empty());
    EXPECT_EQ(readFile(outside.file("keep")), "kept");
  });
}

// In a private mount namespace a mount left under a test folder dies with
// the namespace: the folder goes quietly. In the host's it is a fault of
// the test, which fails.
TEST(RemoveTree, AMountLeftInTheHostsNamespaceFailsTheTest) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_FALSE(velomar::test::inHostMountNamespace());
    std::string path;
    {
      TempDir dir("leftmount");
      path = dir.path();
      fs::create_directories(dir.file("sys"));
      ASSERT_EQ(::mount("tmpfs", dir.file("sys").c_str(), "tmpfs", 0, nullptr), 0);
    }
    EXPECT_FALSE(fs::exists(path));
  });
  if (!velomar::test::inHostMountNamespace()) GTEST_SKIP() << "not in the host's mount namespace";
  std::string path;
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir dir("leftmount");
        path = dir.path();
        fs::create_directories(dir.file("sys"));
        ASSERT_EQ(::mount("tmpfs", dir.file("sys").c_str(), "tmpfs", 0, nullptr), 0);
      },
      "a mount was left in the host's mount namespace");
  EXPECT_FALSE(fs::exists(path)) << "taken off and removed all the same";
}

TEST(ForkAlone, RefusedWhileAnotherThreadRunsAndNamesIt) {
  std::promise<void> release;
  std::thread other([done = release.get_future()]() mutable { done.wait(); });
  EXPECT_EQ(pthread_setname_np(other.native_handle(), "hygiene-other"), 0);
  pid_t pid = 0;
  int error = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        pid = forkAlone();
        error = errno;
      },
      "hygiene-other");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(error, EDEADLK);
  release.set_value();
  other.join();

  pid = forkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(7);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// The kernel may list a thread for a moment after its join returns: a fork
// right after a join is not refused for it.
TEST(ForkAlone, NoThreadRightAfterAJoin) {
  for (int round = 0; round < 20000; ++round) {
    std::thread([] {}).join();
    const std::vector<std::string> others = velomar::test::otherThreads();
    ASSERT_TRUE(others.empty()) << "round " << round << ": " << others.front();
  }
}

// Started beside a running thread, a program is spawned: it runs, and one
// that cannot be started ends as a failed exec would.
TEST(Run, StartsProgramsWhileOtherThreadsRun) {
  std::promise<void> release;
  std::thread other([done = release.get_future()]() mutable { done.wait(); });
  const velomar::test::RunResult echo = velomar::test::run({"sh", "-c", "echo out; echo err >&2; exit 4"});
  const velomar::test::RunResult missing = velomar::test::run({"/nonexistent/velomar-program"});
  release.set_value();
  other.join();
  EXPECT_EQ(echo.exitCode, 4);
  EXPECT_EQ(echo.out, "out\n");
  EXPECT_EQ(echo.err, "err\n");
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_NE(missing.err.find("exec /nonexistent/velomar-program"), std::string::npos) << missing.err;
}
