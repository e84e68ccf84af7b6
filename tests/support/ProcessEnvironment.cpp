// Linked into each test program itself, not through the support library, so
// its registration is never dropped by the linker.
#include "ProcessEnvironment.h"

#include <stdlib.h>
#include <sys/single_threaded.h>

#include <cstdlib>
#include <filesystem>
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

// glibc clears the flag when the process starts its first thread and never
// sets it again, so a thread started and joined within a case is seen too.
// CTest runs a suite per process, so the suite that cleared it owns the
// thread; later suites of the same process (a whole-program run) are seen
// only by the threads still running at their cases' end.
class ThreadListener : public ::testing::EmptyTestEventListener {
 public:
  // A thread started by a static initialiser leaves the flag telling nothing.
  void OnTestProgramStart(const ::testing::UnitTest&) override { flagSpent_ = !__libc_single_threaded; }

  void OnTestStart(const ::testing::TestInfo& info) override {
    if (!owner_.empty() && owner_ != info.test_suite_name()) flagSpent_ = true;
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    bool threaded = flagSpent_ ? liveThreads() > 1 : !__libc_single_threaded;
    if (!threaded) return;
    if (owner_.empty()) owner_ = info.test_suite_name();
    if (recorded_.insert(info.test_suite_name()).second) recordThreadedSuite(info.test_suite_name());
  }

 private:
  bool flagSpent_ = false;
  std::string owner_;
  std::set<std::string> recorded_;
};

::testing::Environment* registerEnvironment() {
  if (const char* folder = std::getenv("VELOMAR_THREAD_RECORD"); folder != nullptr && *folder != '\0')
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadListener);
  return ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);
}

// GoogleTest owns and deletes them.
[[maybe_unused]] ::testing::Environment* const registered = registerEnvironment();
}  // namespace

}  // namespace velomar::test
