// A configuration folder of the fuzz run's own, removed at exit, with
// DeviceUtils pointed at it and its log quiet.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace device_fuzz {

// A plain buffer: it must outlive the exit handler that removes the folder.
inline const char* configDir() {
  static char dir[] = "/tmp/velomar-fuzz-XXXXXX";
  static const bool made = [] {
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("QVL_CONFIG_DIR", dir, 1);
    ::setenv("QVL_STATE_DIR", dir, 1);
    ::setenv("QVL_RUN_DIR", dir, 1);
    BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_FATAL);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)made;
  return dir;
}

// Writes a file of the folder and forgets every cached fact.
inline std::string writeFile(const std::string& name, const std::string& content) {
  const std::string path = std::string(configDir()) + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  DeviceUtils::resetCachedVars();
  return path;
}

inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace device_fuzz
