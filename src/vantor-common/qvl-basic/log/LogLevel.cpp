/*
 * Maps log levels to ranks, names and syslog priorities, and turns text or priorities back into
 * levels, all from one constant table. A level is identified by its address, so the lookups by
 * level first search the table for the pointer. A pointer that is not in it is reported as an
 * internal error and gets a substitute value, while unknown text or priorities get a fallback
 * level. The default level is not held here but in the logger's input side.
 */
#include "vantor-common/qvl-basic/log/LogLevel.h"

#include <strings.h>

#include <string>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// The position is the rank: loglevel_rank returns the index, and both kNames and the exported
// pointers refer to entries by it, so a reorder must change all of them together.
constexpr qvl_loglevel_impl kLevels[] = {
    {12345, 7, "T~", "TRACE", ""},  {12345, 7, "D~", "DEBUG", ""},       {12345, 6, "I~", "INFO", ""},
    {12345, 5, "N~", "NOTICE", ""}, {12345, 4, "W~", "WARNING", "WARN"}, {12345, 3, "E~", "ERROR", "ERR"},
    {12345, 2, "F~", "FATAL", ""},
};

struct LevelName {
  const char* name;
  int rank;
};

// First match wins; WARNING before WARN would not matter, the end test decides.
constexpr LevelName kNames[] = {
    {"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2},  {"NOTICE", 3}, {"WARN", 4},      {"WARNING", 4},  {"ERR", 5},
    {"ERROR", 5}, {"FATAL", 6}, {"PANIC", 6}, {"EMERG", 6},  {"EMERGENCY", 6}, {"CRITICAL", 6}, {"ALERT", 6},
};

// The log source is created on the first bad level and reused for later ones.
void reportInvalid() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  BasicLog::log_internal_error(*source, __FILE__, __LINE__, __func__, "invalid log level");
}

}  // namespace

extern "C" {
// These are constant-initialised addresses, so static constructors in other files can already use
// them.
const qvl_loglevel QVL_LOGLEVEL_TRACE = &kLevels[0];
const qvl_loglevel QVL_LOGLEVEL_DEBUG = &kLevels[1];
const qvl_loglevel QVL_LOGLEVEL_INFO = &kLevels[2];
const qvl_loglevel QVL_LOGLEVEL_NOTICE = &kLevels[3];
const qvl_loglevel QVL_LOGLEVEL_WARN = &kLevels[4];
const qvl_loglevel QVL_LOGLEVEL_ERROR = &kLevels[5];
const qvl_loglevel QVL_LOGLEVEL_FATAL = &kLevels[6];
}

int loglevel_rank(qvl_loglevel level) {
  for (int i = 0; i < 7; ++i)
    if (level == &kLevels[i]) return i;
  return -1;
}

bool loglevel_is_valid(qvl_loglevel level) {
  return loglevel_rank(level) >= 0;
}

const char* loglevel_shortname(qvl_loglevel level) {
  if (loglevel_is_valid(level)) return level->short_code;
  reportInvalid();
  return "X~";
}

// Unlike loglevel_shortname, a null level is legitimate here and is not reported.
const char* loglevel_fullname(qvl_loglevel level) {
  if (level == QVL_LOGLEVEL_DEFAULT) return "<default>";
  if (loglevel_is_valid(level)) return level->full_name;
  reportInvalid();
  return "<log level>";
}

int loglevel_to_syslog(qvl_loglevel level) {
  if (loglevel_is_valid(level)) return level->syslog_priority;
  reportInvalid();
  return 6;
}

// The first match wins, and TRACE and DEBUG share priority 7, so DEBUG comes back as TRACE.
qvl_loglevel syslog_to_loglevel(int priority) {
  for (const auto& l : kLevels)
    if (l.syslog_priority == priority) return &l;
  return QVL_LOGLEVEL_ERROR;
}

qvl_loglevel parse_loglevel(const char* text) {
  if (!text) return QVL_LOGLEVEL_INFO;
  std::string t;
  string_trim(t, text);
  if (t.empty()) return QVL_LOGLEVEL_INFO;
  // A short code needs only its two leading characters, in any case: "w~ disk" gives WARNING.
  if (t.size() >= 2 && t[1] == '~') {
    for (const auto& l : kLevels)
      if (strncasecmp(t.c_str(), l.short_code, 2) == 0) return &l;
  }
  const char* p = t.c_str();
  // Skipping the bracket lets a formatted header be parsed: "[WARNING 2024-05-01" matches WARNING,
  // with a blank after it.
  if (*p == '[') ++p;
  for (const auto& n : kNames) {
    const size_t len = std::char_traits<char>::length(n.name);
    if (strncasecmp(p, n.name, len) != 0) continue;
    // The match covered len characters, so this reads at worst the terminator. For "WARNING", the
    // entry WARN sees 'I' here and is passed over.
    const char after = p[len];
    if (after == '\0' || after == ' ' || after == ']') return &kLevels[n.rank];
  }
  return QVL_LOGLEVEL_INFO;
}

bool loglevel_is_name(const char* text) {
  if (text == nullptr) return false;
  for (const auto& n : kNames)
    if (strcasecmp(text, n.name) == 0) return true;
  return false;
}

void set_default_loglevel(qvl_loglevel level) {
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(level);
}

qvl_loglevel get_default_loglevel() {
  return BasicLog::LoggerGlobals::getInstance().input_side().getLogLevel();
}
