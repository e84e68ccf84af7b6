// What the benchmarks share.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/log/Emitter.h"

namespace bench_support {

// Drops every log line: a benchmark measures the work, not the logging.
class Quiet : public BasicLog::Emitter {
 public:
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

}  // namespace bench_support
