#include "ThreadRecord.h"

#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velomar::test {

void recordThreadedSuite(const std::string& suite) {
  const char* folder = std::getenv("VELOMAR_THREAD_RECORD");
  if (folder == nullptr || *folder == '\0' || suite.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A parameterised suite's name holds a '/', never a '.'.
  std::string file = suite;
  std::replace(file.begin(), file.end(), '/', '.');
  std::ofstream(std::string(folder) + "/" + file);
}

void recordThreadsOfChild() {
  if (__libc_single_threaded) return;
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info())
    recordThreadedSuite(info->test_suite_name());
}

}  // namespace velomar::test
