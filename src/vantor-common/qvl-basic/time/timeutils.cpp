/*
 * Converts between microsecond ticks, calendar fields, text and file name stamps. Both tick
 * readers go through the installed qvl::Clock, and calendar work is done in UTC; local time is
 * only a shift of the tick count applied before rendering. utcFields feeds each rendering from
 * ticks, and timegm does the way back. Two caches save work: a per-thread copy of the last
 * timestamp text and a process-wide zone offset.
 */
#include "vantor-common/qvl-basic/time/timeutils.h"

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

constexpr long kSecond = 1'000'000;
constexpr long kMinute = 60 * kSecond;
constexpr long kHour = 60 * kMinute;
constexpr long kDay = 24 * kHour;

void utcFields(long ticks, struct tm& out) {
  time_t secs = static_cast<time_t>(ticks / kSecond);
  // A time gmtime_r cannot represent yields zeroed fields, which callers then show as year 1900,
  // month 1, day 0.
  if (!gmtime_r(&secs, &out)) std::memset(&out, 0, sizeof out);
}

// Per-thread cache of the last full rendering: within one minute only the
// seconds change. Trivially destructible: objects destroyed at exit still log
// after the main thread's thread-local objects are gone.
struct TimestampCache {
  bool valid = false;
  long ticks = 0;
  // Holds the text of the last full rendering, with whatever separator and fraction it had;
  // readers take only the date, hour and minute from it.
  char text[64];
};
static_assert(std::is_trivially_destructible_v<TimestampCache>);
thread_local TimestampCache tsCache;

// Process-wide zone offset and when it was computed (monotonic ticks).
std::atomic<long> zoneOffset{0};
std::atomic<long> zoneComputedAt{LONG_MIN};

// Returns UTC minus local time in ticks, so a zone two hours ahead of UTC gives minus two hours.
// LONG_MIN marks an offset not computed yet and is tested first, because subtracting it from the
// current time would overflow.
long local_utc_offset() {
  const long now = get_monotonic_time();
  const long at = zoneComputedAt.load(std::memory_order_relaxed);
  // A clock that reads earlier than the last computation is another clock
  // (a test's): compute again rather than trust the old value for an hour.
  if (at != LONG_MIN && now >= at && now - at <= kHour) return zoneOffset.load(std::memory_order_relaxed);
  // Callers may be about to report errno, and the zone functions can change it.
  const int savedErrno = errno;
  struct tm ref {};
  ref.tm_year = 2018 - 1900;
  ref.tm_mon = 3;
  ref.tm_mday = 1;
  ref.tm_isdst = 0;
  // mktime also rewrites ref to the local fields really in force at that instant, and timegm must
  // read them afterwards. In Central Europe midnight standard time is 23:00 UTC; ref becomes 01:00
  // summer time, so the difference is minus two hours, daylight saving included.
  const time_t asLocal = mktime(&ref);
  const time_t asUtc = timegm(&ref);
  const long offset = static_cast<long>(asLocal - asUtc) * kSecond;
  zoneOffset.store(offset, std::memory_order_relaxed);
  zoneComputedAt.store(now, std::memory_order_relaxed);
  errno = savedErrno;
  return offset;
}

// Shared body of the filename_by functions. `fields` says how many date and time values fmt
// consumes between prefix and suffix, and the two must agree, since snprintf cannot check them.
// Null prefix or suffix counts as empty.
void stampName(std::string& out, const char* fmt, int fields, const char* prefix, long ticks,
               const char* suffix) {
  if (ticks == 0) ticks = current_time_usec1970();
  struct tm t {};
  utcFields(ticks, t);
  char buf[256];
  const char* p = prefix ? prefix : "";
  const char* s = suffix ? suffix : "";
  const int y = t.tm_year + 1900, mo = t.tm_mon + 1;
  switch (fields) {
    case 3:
      std::snprintf(buf, sizeof buf, fmt, p, y, mo, t.tm_mday, s);
      break;
    case 4:
      std::snprintf(buf, sizeof buf, fmt, p, y, mo, t.tm_mday, t.tm_hour, s);
      break;
    case 5:
      std::snprintf(buf, sizeof buf, fmt, p, y, mo, t.tm_mday, t.tm_hour, t.tm_min, s);
      break;
    default:
      std::snprintf(buf, sizeof buf, fmt, p, y, mo, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, s);
  }
  out = buf;
}

struct UnitName {
  const char* name;
  long multiplier;
};

// Order does not matter, because parse_interval accepts a name only when the whole word matches.
// There is no unit above days.
constexpr UnitName kUnits[] = {
    {"usec", 1},           {"usecs", 1},           {"microsecond", 1},
    {"microseconds", 1},   {"ms", 1000},           {"msec", 1000},
    {"msecs", 1000},       {"milli", 1000},        {"millis", 1000},
    {"millisecond", 1000}, {"milliseconds", 1000}, {"s", kSecond},
    {"sec", kSecond},      {"secs", kSecond},      {"second", kSecond},
    {"seconds", kSecond},  {"m", kMinute},         {"min", kMinute},
    {"mins", kMinute},     {"minute", kMinute},    {"minutes", kMinute},
    {"h", kHour},          {"hr", kHour},          {"hrs", kHour},
    {"hour", kHour},       {"hours", kHour},       {"d", kDay},
    {"day", kDay},         {"days", kDay},
};

// Control characters, the space and any byte from 0x80 up separate words, so a UTF-8 no-break
// space between number and unit is skipped too. Zero also counts as a gap, so loops must test for
// the terminator first.
bool isGap(unsigned char c) {
  return c <= 0x20 || c >= 0x80;
}

void appendCount(std::string& out, long n, const char* singular, const char* plural) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld%s", n, n == 1 ? singular : plural);
  out += buf;
}

}  // namespace

long current_time_usec1970() {
  return qvl::currentClock().wallTicks();
}

long get_monotonic_time() {
  return qvl::currentClock().monotonicTicks();
}

long monotime(long previous) {
  const long now = current_time_usec1970();
  // When the clock stands still or steps back, the result creeps on by one microsecond per call
  // until the clock has caught up.
  return now > previous ? now : previous + 1;
}

void ticks_to_timeval(struct timeval* out, long ticks) {
  if (!out) return;
  out->tv_sec = ticks / kSecond;
  out->tv_usec = ticks % kSecond;
}

long timeval_to_ticks(const struct timeval* in) {
  if (!in) return 0;
  return static_cast<long>(in->tv_sec) * kSecond + in->tv_usec;
}

TimeBreakdown::TimeBreakdown() {
  fromTicks(0);
}

TimeBreakdown::TimeBreakdown(long t) {
  fromTicks(t);
}

// Splits the part below a second into two fields: 1'234'567 ticks give second 1, millisecond 234
// and microsecond 567.
void TimeBreakdown::fromTicks(long t) {
  ticks = t;
  struct tm f {};
  utcFields(t, f);
  year = f.tm_year + 1900;
  month = f.tm_mon + 1;
  day = f.tm_mday;
  hour = f.tm_hour;
  minute = f.tm_min;
  // A leap second reported as 60 is shown as 59.
  second = f.tm_sec > 59 ? 59 : f.tm_sec;
  const long rest = t % kSecond;
  millisecond = static_cast<int32_t>(rest / 1000);
  microsecond = static_cast<int32_t>(rest % 1000);
}

// Works on a copy, so month 13 counts as January of the next year in ticks while the month field
// itself keeps 13. Call it after changing fields; nothing else updates ticks from them.
void TimeBreakdown::syncTicks() {
  struct tm f {};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  ticks = static_cast<int64_t>(timegm(&f)) * kSecond + millisecond * 1000L + microsecond;
}

// Two ticks in the same UTC minute share everything up to "mm:", so after a full rendering this
// thread only formats the seconds until the minute changes.
void standard_timestamp(std::string& out, long ticks, bool micros, char separator) {
  char buf[64];
  TimestampCache& c = tsCache;
  // Pre-1970 ticks truncate toward zero; keep them off the cached path.
  if (c.valid && ticks >= 0 && c.ticks >= 0 && ticks / kMinute == c.ticks / kMinute) {
    const int sec = static_cast<int>((ticks / kSecond) % 60);
    if (micros)
      std::snprintf(buf, sizeof buf, "%02d.%06d", sec, static_cast<int>(ticks % kSecond));
    else
      std::snprintf(buf, sizeof buf, "%02d", sec);
    // In "2018-04-01T12:34:56" the date is characters 0 to 9, "12:" starts at 11 and "34:" at 14.
    // Character 10 is left out because this call may want another separator than the cached one.
    out.assign(c.text, 10);  // the date
    out += separator;
    out.append(c.text + 11, 3);  // "hh:"
    out.append(c.text + 14, 3);  // "mm:"
    out += buf;
    return;
  }
  struct tm t {};
  utcFields(ticks, t);
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, separator, t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec);
  if (micros && n > 0 && n < static_cast<int>(sizeof buf))
    std::snprintf(buf + n, sizeof buf - n, ".%06d", static_cast<int>(ticks % kSecond));
  out = buf;
  // The cached path reads up to "mm:" (17 characters).
  c.valid = out.size() >= 17 && out.size() < sizeof c.text;
  // Only the full path updates the cache; any tick of the cached minute serves equally well for
  // the comparison.
  c.ticks = ticks;
  std::memcpy(c.text, buf, sizeof c.text);
}

// Carries the distance from now over to the wall clock: a monotonic stamp 5 s old is shown as the
// wall time 5 s ago. A wall clock set since then therefore shifts the result.
void standard_timestamp_from_monotonic(std::string& out, long monotonic, bool micros, char separator) {
  const long wallNow = current_time_usec1970();
  const long monoNow = get_monotonic_time();
  standard_timestamp(out, wallNow + monotonic - monoNow, micros, separator);
}

long from_standard_timestamp(const std::string& text) {
  TimeBreakdown b;
  // All six numbers must be read. The epoch itself also gives 0, so callers cannot tell it from
  // unreadable text.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &b.year, &b.month, &b.day, &b.hour, &b.minute,
                  &b.second) != 6)
    return 0;
  b.millisecond = 0;
  b.microsecond = 0;
  b.syncTicks();
  return b.ticks;
}

// Picks the unit by size, then moves up to the next larger one when the count divides evenly: 90 s
// stays "90 secs", 120 s becomes "2 mins". Smaller remainders are dropped, so 120.9 s is also "2
// mins".
void render_interval(std::string& out, long v) {
  out.clear();
  if (v == 0) {
    out = "0 seconds";
    return;
  }
  if (v < 0) {
    // Renders the magnitude and puts the sign in front. LONG_MIN has no positive counterpart, so
    // LONG_MAX stands in for it.
    render_interval(out, v == LONG_MIN ? LONG_MAX : -v);
    out.insert(out.begin(), '-');
    return;
  }
  if (v < 10'000) {
    if (v % 1000)
      appendCount(out, v, " usec", " usecs");
    else
      appendCount(out, v / 1000, " ms", " ms");
  } else if (v < 10'000'000) {
    if ((v / 1000) % 1000 == 0)
      appendCount(out, v / kSecond, " sec", " secs");
    else
      appendCount(out, v / 1000, " ms", " ms");
  } else if (v < 600'000'000) {
    if ((v / kSecond) % 60 == 0)
      appendCount(out, v / kMinute, " min", " mins");
    else
      appendCount(out, v / kSecond, " sec", " secs");
  } else if (v < 36'000'000'000) {
    if ((v / kMinute) % 60 == 0)
      appendCount(out, v / kHour, " hr", " hrs");
    else
      appendCount(out, v / kMinute, " min", " mins");
  } else if (v < 864'000'000'000) {
    if ((v / kHour) % 24 == 0)
      appendCount(out, v / kDay, " day", " days");
    else
      appendCount(out, v / kHour, " hr", " hrs");
  } else {
    appendCount(out, v / kDay, " day", " days");
  }
}

// Reads an optional sign, a whole number, optional gaps and a unit name in any case. A bare "10"
// has no unit and "1.5 s" stops at the point, so both give 0, just as a true zero interval does.
long parse_interval(const char* text) {
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  long number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Out of range: no meaningful interval, and no undefined arithmetic.
    if (__builtin_mul_overflow(number, 10L, &number) || __builtin_add_overflow(number, *p - '0', &number))
      return 0;
  }
  // Cannot overflow: the digits were gathered as a non-negative value.
  if (negative) number = -number;
  while (*p && isGap(*p)) ++p;
  if (!*p) return 0;
  const char* unit = reinterpret_cast<const char*>(p);
  for (const auto& u : kUnits) {
    const size_t len = std::strlen(u.name);
    if (strncasecmp(unit, u.name, len) != 0) continue;
    // The name must end here. For "10 SECONDS" the entry "s" matches the first letter, but the
    // next one is no gap, so the search goes on to "seconds"; in "5 min ago" the space ends the
    // unit.
    const unsigned char after = static_cast<unsigned char>(unit[len]);
    if (after != 0 && !isGap(after)) continue;
    long result = 0;
    if (__builtin_mul_overflow(number, u.multiplier, &result)) return 0;
    return result;
  }
  return 0;
}

void filename_by_day(std::string& out, const char* prefix, long ticks, const char* suffix) {
  stampName(out, "%s%04d%02d%02d%s", 3, prefix, ticks, suffix);
}

// For example, 25 hours after the epoch with prefix "a" and suffix ".b" gives "a19700102-01.b".
void filename_by_hour(std::string& out, const char* prefix, long ticks, const char* suffix) {
  stampName(out, "%s%04d%02d%02d-%02d%s", 4, prefix, ticks, suffix);
}

void filename_by_minute(std::string& out, const char* prefix, long ticks, const char* suffix) {
  stampName(out, "%s%04d%02d%02d-%02d%02d%s", 5, prefix, ticks, suffix);
}

void filename_by_second(std::string& out, const char* prefix, long ticks, const char* suffix) {
  stampName(out, "%s%04d%02d%02d-%02d%02d%02d%s", 6, prefix, ticks, suffix);
}

long gmt_to_local(long ticks) {
  // Subtracts because the offset is UTC minus local: two hours ahead of UTC is stored as minus two
  // hours, so the result moves forward. local_to_gmt undoes this as long as the offset has not
  // been recomputed to another value in between.
  return ticks - local_utc_offset();
}

long local_to_gmt(long ticks) {
  return ticks + local_utc_offset();
}
