// Reads outside text as the main configuration file's logging settings: any
// text gives a valid level, sizes within their bounds, and the same settings
// when read twice.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/log/Logger.h"

// Writes the input over one configuration file, whose path is set up on the first run and reused,
// then loads it into two separate LoggerConfig objects. Both loads must return the same result and
// leave equal fields, even when they report failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    quietLogging();
    const std::string dir = device_fuzz::configDir();
    ::setenv("QVL_LOCK_DIR", (dir + "/locks").c_str(), 1);
    return dir + "/vantor.conf";
  }();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reads below.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  LoggerConfig first, second;
  const bool read = first.setFromConfigFile(path.c_str());
  device_fuzz::require(read == second.setFromConfigFile(path.c_str()));
  device_fuzz::require(loglevel_is_valid(first.level));
  // Zero backups are allowed, a zero log size is not.
  device_fuzz::require(first.max_log_size >= 1 && first.max_log_backups >= 0);
  device_fuzz::require(first.level == second.level && first.destination == second.destination &&
                       first.use_syslog == second.use_syslog && first.max_log_size == second.max_log_size &&
                       first.max_log_backups == second.max_log_backups &&
                       first.timestamp == second.timestamp);
  return 0;
}
