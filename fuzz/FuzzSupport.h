// Shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

// A folder of this process's own for files a target writes, memory-backed
// where /dev/shm exists (targets rewrite their files on every run); removed
// at exit.
inline const std::string& fuzzWorkFolder(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    std::string shm = std::string("/dev/shm/velomar-fuzz-") + name + "-XXXXXX";
    std::string tmp = std::string("/tmp/velomar-fuzz-") + name + "-XXXXXX";
    const char* made = ::mkdtemp(shm.data());
    if (made == nullptr) made = ::mkdtemp(tmp.data());
    if (made == nullptr) std::abort();
    dir = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}
