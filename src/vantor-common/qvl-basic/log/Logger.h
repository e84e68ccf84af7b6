// Setting up the process logger from the device's main configuration file:
// the default level and one output (syslog, standard output or error, or a
// size-limited log file in the current profile folder). Each program calls
// logger_initialize once, early, with its own name ("z2u", "hipd", "velsh").
#pragma once

#include <cstdint>
#include <string>

#include "vantor-common/qvl-basic/log/LogLevel.h"

class LoggerConfig {
 public:
  static constexpr int32_t kDefaultMaxLogSize = 20971520;
  static constexpr int32_t kDefaultMaxLogBackups = 3;

  LoggerConfig();
  ~LoggerConfig();

  LoggerConfig& setDefaults();
  // Resets to the defaults, then reads the logging keys; a key prefixed
  // with the program's name wins over the bare key. False when the file is
  // missing or unreadable (the defaults stay).
  bool setFromConfigFile(const char* file);

  int64_t config_time;  // microseconds since 1970 of the file read
  qvl_loglevel level;
  std::string destination;
  bool use_syslog;
  int32_t max_log_size;
  int32_t max_log_backups;
  bool timestamp;
};

// One-time set-up; later calls do nothing.
void logger_initialize(const char* name);
// The same for a program that runs beside the owner of the log file (the
// shell beside the daemon): a log file of the configuration is neither
// opened nor written, and the program's lines are dropped. False in that
// case, so the caller can send them somewhere of its own.
bool logger_initialize_beside_log_file(const char* name);
void logger_setGlobalLogLevel(qvl_loglevel level);
qvl_loglevel logger_getGlobalLogLevel();
// The configuration is read once, at start-up.
void logger_reloadConfig();

// The name given to logger_initialize, the configuration file it read and
// that file's time (0 until one was read).
const std::string& logger_ident();
// False while the lines go nowhere (no "log_dest" and no syslog): what an
// operator must read then goes to standard error as well.
bool logger_writes_somewhere();
// While the lines go nowhere, writes `line` and a line end to standard
// error, its control bytes escaped as the log's outputs escape them: a
// value from a file must not drive the operator's terminal.
void logger_echo_while_unlogged(const std::string& line);

// A start that cannot go on (it ends with status 1): `line` says why, in
// the words of its log line. The first line noted stands: what fails after
// it is its consequence. An empty line is ignored.
void logger_note_start_failure(const std::string& line);
// Writes the noted line to standard error, once, unless the log goes there
// already: the service manager shows what the daemon wrote there, not its
// log file or the system log. Control bytes are escaped as in the log.
void logger_tell_start_failure();
const std::string& logger_configFile();
int64_t logger_configTime();
