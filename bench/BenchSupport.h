// What the benchmarks share.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "../tests/support/RemovedAtExit.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace bench_support {

// Drops every log line: a benchmark measures the work, not the logging.
class Quiet : public BasicLog::Emitter {
 public:
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

// A fresh folder "velomar-bench-<tag>-XXXXXX" for this process in `base`
// ($TMPDIR or /tmp when empty), removed once the process has ended, however
// it ended: an abort, a sanitizer's report or the test runner's kill leave
// nothing behind.
inline std::string scratchFolder(const std::string& tag, std::string base = "") {
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string path = base + "/velomar-bench-" + tag + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return std::string();
  if (!velomar::test::removeWhenThisProcessEnds(path)) std::abort();
  return path;
}

}  // namespace bench_support
