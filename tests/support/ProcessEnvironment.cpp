// Linked into each test program itself, not through the support library, so
// its registration is never dropped by the linker.
#include "ProcessEnvironment.h"

#include <stdlib.h>

#include <cstdlib>

#include "TempDir.h"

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
// GoogleTest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);
}  // namespace

}  // namespace velomar::test
