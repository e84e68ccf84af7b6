// Inside a private mount body only: "/usr/local/bin/k3s" becomes a script
// that records each call's arguments and prints the output the test chose
// for exactly those arguments (exit status 1 and no output for others).
#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace velomar::test {

class StubK3s {
 public:
  static constexpr const char* kPath = "/usr/local/bin/k3s";

  StubK3s();
  void reply(const std::vector<std::string>& args, const std::string& output);
  // Every call so far, its arguments in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_{"k3s"};
  int replies_ = 0;
};

}  // namespace velomar::test
