// A program left running while the test talks to it, with its standard
// output and error going to files the test can read at any time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace velomar::test {

class BackgroundProcess {
 public:
  // Starts argv (argv[0] looked up on PATH without a slash) in its own
  // process group; output goes to outPath and errPath.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outPath,
                    const std::string& errPath);
  // Kills it (SIGKILL) if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool signal(int sig) const;
  // True while it has not ended.
  bool running();
  // Waits for its end; exitCode -1 and timedOut when it did not end in time.
  RunResult wait(std::chrono::milliseconds timeout);

 private:
  void reap(int status);
  pid_t pid_ = -1;
  bool ended_ = false;
  RunResult result_;
  std::string outPath_;
  std::string errPath_;
};

// For the test tools' own programs, before any thread starts: SIGTERM and
// SIGINT blocked, to be taken with sigwait on the returned set.
sigset_t blockStopSignals();

// Polls `check` for at most `timeout`, and once more at its end; true once
// it held. The pause between looks grows with the time waited (pollPause).
bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds timeout);
// The pause after `waited` of polling: a tenth of it, from 1 ms to 100 ms.
inline constexpr std::chrono::milliseconds kFirstPollPause{1};
inline constexpr std::chrono::milliseconds kLongestPollPause{100};
std::chrono::milliseconds pollPause(std::chrono::milliseconds waited);
// waitFor with room for a loaded machine.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return waitFor(check, timeout);
}

}  // namespace velomar::test
