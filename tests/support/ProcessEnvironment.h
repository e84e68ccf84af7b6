// Set-up that holds for a whole test process, made once before its first
// test and undone after its last: every test program links it.
//
// - Lock files go to a folder of this process ("QVL_LOCK_DIR"), never to the
//   host's "/tmp/lock/"; a caller that set QVL_LOCK_DIR keeps its choice.
//   The folder is fixed at the first lock, so this runs before any test.
// - A suite whose cases start a thread is recorded (ThreadRecord.h) when
//   "VELOMAR_THREAD_RECORD" is set; the ThreadSanitizer tree runs those.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velomar::test {

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The lock folder this process made; empty when the caller chose one.
  const std::string& madeLockFolder() const { return lockFolder_; }

 private:
  std::string lockFolder_;
};

}  // namespace velomar::test
