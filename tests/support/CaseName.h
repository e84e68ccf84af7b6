// GoogleTest names for table cases, made from a case's own description.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace velomar::test {

// Every character but letters and digits becomes '_'.
inline std::string testNameOf(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// For INSTANTIATE_TEST_SUITE_P: the case's `what` member names it.
template <class C>
std::string caseName(const ::testing::TestParamInfo<C>& info) {
  return testNameOf(info.param.what);
}

}  // namespace velomar::test
