// The seven log levels. Code refers to a level only by a pointer to one of
// seven constant records, in ascending order; a null pointer
// (QVL_LOGLEVEL_DEFAULT) means "no level of its own".
#pragma once

#include <cstdint>

struct qvl_loglevel_impl {
  int32_t mark;  // 12345 in every record
  int32_t syslog_priority;
  const char* short_code;
  const char* full_name;
  const char* alt_name;  // empty when there is none
};

using qvl_loglevel = const qvl_loglevel_impl*;

extern "C" {
extern const qvl_loglevel QVL_LOGLEVEL_TRACE;
extern const qvl_loglevel QVL_LOGLEVEL_DEBUG;
extern const qvl_loglevel QVL_LOGLEVEL_INFO;
extern const qvl_loglevel QVL_LOGLEVEL_NOTICE;
extern const qvl_loglevel QVL_LOGLEVEL_WARN;
extern const qvl_loglevel QVL_LOGLEVEL_ERROR;
extern const qvl_loglevel QVL_LOGLEVEL_FATAL;
}
constexpr qvl_loglevel QVL_LOGLEVEL_DEFAULT = nullptr;

// True for the seven records only.
bool loglevel_is_valid(qvl_loglevel level);
// Position of a valid level in ascending order (TRACE 0 .. FATAL 6), -1 otherwise.
int loglevel_rank(qvl_loglevel level);

extern "C" {
const char* loglevel_shortname(qvl_loglevel level);
const char* loglevel_fullname(qvl_loglevel level);
int loglevel_to_syslog(qvl_loglevel level);
qvl_loglevel syslog_to_loglevel(int priority);
// Never fails: unknown text gives INFO.
qvl_loglevel parse_loglevel(const char* text);
// Whether the text, in any case, is one of the level names parse_loglevel knows.
bool loglevel_is_name(const char* text);
void set_default_loglevel(qvl_loglevel level);
qvl_loglevel get_default_loglevel();
}
