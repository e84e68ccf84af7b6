/*
 * Decides, once per process, where log lines go and how verbose they are, and carries the reason
 * for a failed start to the operator. initialize reads the default configuration file through
 * LoggerConfig, then installs an emitter for syslog, a standard stream or a log file. What it
 * learns stays in file-level variables that the logger_ functions hand out. Those variables have
 * no lock, so initialization has to finish before other threads use them; the start failure has a
 * mutex of its own.
 */
#include "vantor-common/qvl-basic/log/Logger.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/log/LogOstream.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

namespace {

// Set up on the start-up thread before any other thread logs.
bool initialized = false;
std::string ident;
std::string configFile;
int64_t configTime = 0;
// Stays false when syslog is off and the destination is empty or "none";
// logger_echo_while_unlogged then prints to stderr.
bool writesSomewhere = false;
// Log lines already reach stderr when this is set, so logger_tell_start_failure prints nothing of
// its own.
bool writesToStderr = false;

// Why the start cannot go on; any thread may find it.
struct StartFailure {
  qvl::Mutex mutex;
  std::string line GUARDED_BY(mutex);
  // Makes a second telling do nothing.
  bool told GUARDED_BY(mutex) = false;
};
// A function-local static is built on first use, under the language's own guard, so whichever
// thread reports first finds a ready mutex.
StartFailure& startFailure() {
  static StartFailure failure;
  return failure;
}

// stat follows symbolic links, so a link to a regular file passes while a directory or device does
// not.
bool isRegularConfigFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value of ident.key when present, else of the bare key, else empty.
std::string setting(const ConfigUtils::Values& values, const std::string& key) {
  std::string value;
  if (auto bare = values.find(key); bare != values.end()) value = bare->second;
  if (auto own = values.find(ident + "." + key); own != values.end()) value = own->second;
  return value;
}

// Text that parse_bool rejects leaves out as it was, so the default stands.
void takeBool(bool& out, const std::string& text) {
  bool v = false;
  if (parse_bool(v, text)) out = v;
}

// A 32-bit decimal value of a bare key, when it has one of at least min.
void takeInt(int32_t& out, const ConfigUtils::Values& values, const char* key, int32_t min) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return;
  int v = 0;
  if (parse_decimal32(v, it->second) && v >= min) out = v;
}

}  // namespace

LoggerConfig::LoggerConfig() {
  setDefaults();
}

LoggerConfig::~LoggerConfig() = default;

LoggerConfig& LoggerConfig::setDefaults() {
  config_time = 0;
  level = QVL_LOGLEVEL_INFO;
  destination.clear();
  use_syslog = false;
  max_log_size = kDefaultMaxLogSize;
  max_log_backups = kDefaultMaxLogBackups;
  timestamp = true;
  return *this;
}

// Starts from the defaults, so a failed read returns false with defaults and not with settings
// from an earlier call. Most keys go through setting(), which needs ident to be set already; the
// two log file limits are looked up by bare key alone.
bool LoggerConfig::setFromConfigFile(const char* file) {
  setDefaults();
  if (!file || !*file || !isRegularConfigFile(file)) return false;
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(std::string(file), values, '=')) return false;
  // Taken after a successful read, so it stays 0 when no configuration was loaded.
  config_time = FileUtils::getFileModifiedDate(file);

  const std::string levelText = setting(values, "log_level");
  level = parse_loglevel(levelText.c_str());
  if (std::string dest = setting(values, "log_dest"); !dest.empty()) destination = dest;
  takeBool(use_syslog, setting(values, "use_syslog"));
  takeBool(timestamp, setting(values, "timestamp"));
  // A size of 0 is refused and keeps the default, while 0 backups is a valid choice.
  takeInt(max_log_size, values, "max_log_size", 1);
  takeInt(max_log_backups, values, "max_log_backups", 0);
  return true;
}

namespace {

// The lines of a process that may not write where the configuration says.
class DiscardEmitter : public BasicLog::Emitter {
 public:
  void processMessage(const BasicLog::LogMessage&) override {}
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

// False when the configuration names a log file that the caller does not own.
bool initialize(const char* name, bool ownsLogFile) {
  if (initialized) return true;
  // Set before the work, so a later call through either entry point returns true at once and
  // installs no second emitter.
  initialized = true;
  DeviceUtils::initialize();
  // Must precede setFromConfigFile: with the name "svc", setting() looks for svc.log_level before
  // it falls back to log_level. A null name becomes empty because a std::string cannot be built
  // from null.
  ident = name ? name : "";
  configFile = DeviceUtils::getDefaultConfigFullName();
  configTime = 0;

  LoggerConfig config;
  config.setFromConfigFile(configFile.c_str());
  configTime = config.config_time;
  set_default_loglevel(config.level);

  if (config.use_syslog) BasicLog::set_emitter(BasicLog::Emitter::make_emitter("syslog", ident.c_str()));
  const std::string& dest = config.destination;
  writesSomewhere = config.use_syslog || !(dest.empty() || dest == "none");
  // No stream or file emitter is wanted; a syslog emitter installed above stays in place.
  if (dest.empty() || dest == "none") return true;
  writesToStderr = dest == "stderr";
  if (dest == "stdout" || dest == "stderr") {
    BasicLog::set_emitter(BasicLog::Emitter::make_emitter(dest.c_str(), ident.c_str()));
    return true;
  }
  if (!ownsLogFile) {
    BasicLog::set_emitter(new DiscardEmitter());
    return false;
  }
  std::string path;
  ProfileUtils::file_in_current(path, dest);
  BasicLog::set_emitter(new BasicLog::LoggerLogOstreamEmitter(path.c_str(), config.max_log_size,
                                                              config.max_log_backups, config.timestamp));
  return true;
}

}  // namespace

void logger_initialize(const char* name) {
  initialize(name, true);
}

// Differs from logger_initialize when the destination is a file: the lines are then discarded and
// the result is false.
bool logger_initialize_beside_log_file(const char* name) {
  return initialize(name, false);
}

void logger_setGlobalLogLevel(qvl_loglevel level) {
  set_default_loglevel(level);
}

qvl_loglevel logger_getGlobalLogLevel() {
  return get_default_loglevel();
}

void logger_reloadConfig() {}

bool logger_writes_somewhere() {
  return writesSomewhere;
}

namespace {

// A line for the operator's terminal: its control bytes escaped as the log's
// outputs escape them.
void writeEscapedToStderr(std::string line) {
  // The line is taken by value because the escaping changes it in place.
  BasicLog::logging_escape(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void logger_echo_while_unlogged(const std::string& line) {
  if (!writesSomewhere) writeEscapedToStderr(line);
}

void logger_note_start_failure(const std::string& line) {
  StartFailure& failure = startFailure();
  qvl::ScopedLock lock(failure.mutex);
  // The first reason wins; later ones are often just its consequences.
  if (failure.line.empty()) failure.line = line;
}

// Copies the line under the lock and prints after releasing it, so a slow terminal cannot block
// threads that are noting a failure. A call before any failure is noted leaves told unset, so a
// later call can still report.
void logger_tell_start_failure() {
  StartFailure& failure = startFailure();
  std::string line;
  {
    qvl::ScopedLock lock(failure.mutex);
    if (failure.told || failure.line.empty()) return;
    failure.told = true;
    line = failure.line;
  }
  if (!writesToStderr) writeEscapedToStderr(std::move(line));
}

const std::string& logger_ident() {
  return ident;
}

const std::string& logger_configFile() {
  return configFile;
}

int64_t logger_configTime() {
  return configTime;
}
