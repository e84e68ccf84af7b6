// A fake busctl first on PATH for one scope, recording its argument vectors.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace busctl_test {

using Argv = std::vector<std::string>;
using velomar::test::ScopedEnv;

// busctl call takes the service, the object path and the interface before the method, so each
// expected vector starts with these.
inline const Argv kPrefix{"call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                          "org.freedesktop.resolve1.Manager"};

// Appends the method and its arguments to a copy of kPrefix, giving a vector that can be compared
// with an entry of calls().
inline Argv call(const Argv& method) {
  Argv out = kPrefix;
  out.insert(out.end(), method.begin(), method.end());
  return out;
}

// A busctl first on PATH that records each argument vector, one argument a
// line and "--" after each call, and fails when an argument equals $FAIL_ON.
class FakeBusctl {
 public:
  // The old PATH stays behind the new folder, so that other commands are still found while this
  // busctl wins.
  FakeBusctl()
      : log_(dir_.file("calls")),
        path_("PATH",
              (dir_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str()),
        fail_("FAIL_ON", nullptr) {
    // The log path is pasted between single quotes in the script, so it must not contain one
    // itself.
    const std::string script = dir_.write("busctl",
                                          "#!/bin/sh\n"
                                          "rc=0\n"
                                          "for a in \"$@\"; do\n"
                                          "  printf '%s\\n' \"$a\" >> '" +
                                              log_ +
                                              "'\n"
                                              "  [ -n \"$FAIL_ON\" ] && [ \"$a\" = \"$FAIL_ON\" ] && rc=3\n"
                                              "done\n"
                                              "echo -- >> '" +
                                              log_ + "'\nexit $rc\n");
    ::chmod(script.c_str(), 0755);
  }

  // The script compares whole arguments and reads the variable on each run, so this can change
  // between calls. A failing call is still recorded in full and exits with 3.
  void failOn(const char* arg) { fail_.set(arg); }

  // Splits the log at the "--" lines, so no argument may be "--" or contain a newline. Before the
  // first call there is no log and the result is empty.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    std::ifstream in(log_);
    std::string line;
    Argv cur;
    while (std::getline(in, line)) {
      if (line == "--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

 private:
  // Has to stay the first member: log_ and path_ are initialised from it.
  velomar::test::TempDir dir_{"busctl"};
  std::string log_;
  ScopedEnv path_;
  ScopedEnv fail_;
};

}  // namespace busctl_test
