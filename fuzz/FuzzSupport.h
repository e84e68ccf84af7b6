// Shared by the fuzz targets.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/log/Emitter.h"

// Log lines go nowhere: writing them would only slow the fuzzer down.
class QuietEmitter : public BasicLog::Emitter {
 public:
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

// Installs the quiet emitter once per process.
inline void quietLogging() {
  static const bool installed = [] {
    BasicLog::set_emitter(new QuietEmitter);
    return true;
  }();
  (void)installed;
}
