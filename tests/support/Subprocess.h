// Runs another program and collects what it printed and how it ended.
#pragma once

#include <sys/types.h>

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

// Starts argv[0] (looked up on PATH) with the three descriptors as its
// standard input, output and error, in a process group of its own, without
// forking this process: safe while other threads run. 0, or the error.
int spawnInOwnGroup(char* const argv[], char* const envp[], int in, int out, int err, pid_t& pid);

// Runs `ip` with the given words; throws std::runtime_error when it fails.
std::string ip(const std::vector<std::string>& words);

// Runs fn in a forked child, for code that changes process-wide state or
// ends the process; the child's exit status, or 128 + the signal that ended it
// (-1 when it could not fork, see forkAlone).
int inChild(const std::function<int()>& fn);

// fork() for a child that runs more than async-signal-safe calls before it
// execs or exits. A child forked beside running threads can stay blocked on
// a lock one of them held at the fork (the allocator's, a logger's), so
// while a thread other than the sanitizer runtime's runs this fails the
// test, names the threads and returns -1 with errno EDEADLK. A program
// started from a thread goes through run() or BackgroundProcess instead.
pid_t forkAlone();

// For a case that needs a process in which nothing ran before it (a
// singleton not yet made): outside such a process, runs this case alone in
// a new run of the test program, fails the test when that run fails and
// returns true, so the caller returns; inside it, returns false.
bool rerunAlone();

// The threads of this process besides the caller and the ones that ran
// before the first test: "<tid> <name>" each. A thread just joined is not
// among them, though the kernel may list it for a moment longer.
std::vector<std::string> otherThreads();

}  // namespace velomar::test
