// Runs another program and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velomar::test {

struct RunResult {
  int exitCode = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;     // the signal that ended it, 0 otherwise
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
  bool ok() const { return exitCode == 0; }
};

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  std::string input;             // written to its standard input
  std::vector<std::string> env;  // extra NAME=value entries
};

// argv[0] is looked up on PATH when it has no slash.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs `ip` with the given words; throws std::runtime_error when it fails.
std::string ip(const std::vector<std::string>& words);

// Runs fn in a forked child, for code that changes process-wide state or
// ends the process; the child's exit status, or 128 + the signal that ended it.
// Waits for the child without a deadline: call it only while no other thread
// runs, since a child forked beside threads that allocate can stay blocked on
// a lock one of them held at the fork (the sanitizers' allocator does not
// release it in the child).
int inChild(const std::function<int()>& fn);

}  // namespace velomar::test
