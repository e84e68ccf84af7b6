// Helpers shared by the DeviceUtils tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "support/ThreadRecord.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace device_test {

// The first captured line that begins with text, or null.
inline const CapturedLine* findLine(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.content.compare(0, text.size(), text) == 0) return &l;
  }
  return nullptr;
}

inline void traceVncommon() {
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_TRACE);
}

// Runs body in a forked child (its own descriptors, credentials and cached
// values); a failed expectation in the child fails the test.
inline void inChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = velomar::test::forkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    velomar::test::recordThreadsOfChild();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace device_test
