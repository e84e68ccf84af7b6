// Linked into each test program itself, not through the support library, so
// its registration is never dropped by the linker.
#include "ProcessEnvironment.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "TempDir.h"
#include "ThreadRecord.h"

namespace velomar::test {

void ProcessEnvironment::SetUp() {
  if (std::getenv("QVL_LOCK_DIR") != nullptr) return;
  char pattern[] = "/tmp/velomar-locks-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  lockFolder_ = pattern;
  ::setenv("QVL_LOCK_DIR", pattern, 1);
}

void ProcessEnvironment::TearDown() {
  if (!lockFolder_.empty()) removeTree(lockFolder_);
}

namespace {

size_t liveThreads() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A case that started a thread, or ended while one runs (a worker it shares
// with earlier cases of the process, which a process of its own would have
// started), records its suite.
class ThreadListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = threadsStarted(); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (threadsStarted() == before_ && liveThreads() <= 1) return;
    if (recorded_.insert(info.test_suite_name()).second) recordThreadedSuite(info.test_suite_name());
  }

 private:
  unsigned long before_ = 0;
  std::set<std::string> recorded_;
};

// What a case may not leave on the host: a namespace under one of the fixed
// names the product gives its port groups' namespaces (tests name theirs
// uniquely, and make the product's inside their private mounts). A mount
// left below a test folder fails its case when the folder goes (TempDir).
std::set<std::string> hostLeftovers() {
  std::set<std::string> found;
  if (!inHostMountNamespace()) return found;
  static const std::regex productNamespace("ovl[0-9]+");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/run/netns", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::regex_match(name, productNamespace)) found.insert("network namespace " + name);
  }
  return found;
}

// Only said, not failed: programs run side by side under CTest, so the
// case that sees one appear may not be the one that made it.
class HostLeftoverListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = hostLeftovers(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    for (const std::string& left : hostLeftovers())
      if (before_.count(left) == 0)
        std::fprintf(stderr, "note: a %s appeared on the host during %s.%s\n", left.c_str(),
                     info.test_suite_name(), info.name());
  }

 private:
  std::set<std::string> before_;
};

::testing::Environment* registerEnvironment() {
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (const char* folder = std::getenv("VELOMAR_THREAD_RECORD"); folder != nullptr && *folder != '\0')
    listeners.Append(new ThreadListener);
  // Ahead of the printer, so that the case it fails is printed as failed.
  ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new HostLeftoverListener);
  if (printer != nullptr) listeners.Append(printer);
  return ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);
}

// GoogleTest owns and deletes them.
[[maybe_unused]] ::testing::Environment* const registered = registerEnvironment();
}  // namespace

}  // namespace velomar::test
