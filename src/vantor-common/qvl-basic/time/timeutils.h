// Time in one unit everywhere: signed 64-bit microseconds ("ticks"), on the
// wall clock (since 1970-01-01 UTC) or the monotonic clock.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

// Wall-clock ticks.
long current_time_usec1970();
// Monotonic ticks: for intervals, time-outs and rate limits.
long get_monotonic_time();
// The wall clock when it is past `previous`, else previous + 1: feeding each
// result back gives strictly increasing stamps.
long monotime(long previous);

void ticks_to_timeval(struct timeval* out, long ticks);
long timeval_to_ticks(const struct timeval* in);

// UTC calendar fields of a tick count.
class TimeBreakdown {
 public:
  TimeBreakdown();
  explicit TimeBreakdown(long ticks);
  ~TimeBreakdown() {}

  void fromTicks(long ticks);
  // Ticks from the calendar fields (out-of-range fields are normalised).
  void syncTicks();

  int32_t year = 1970;
  int32_t month = 1;
  int32_t day = 1;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
  int32_t microsecond = 0;
  int64_t ticks = 0;
};

// "YYYY-MM-DD<sep>hh:mm:ss" in UTC, with ".uuuuuu" when micros is true.
// Shift with gmt_to_local() first for local time.
void standard_timestamp(std::string& out, long ticks, bool micros, char separator);
void standard_timestamp_from_monotonic(std::string& out, long monotonic, bool micros, char separator);
// Reads "YYYY-MM-DDThh:mm:ss" (anything after the seconds ignored); 0 when it cannot.
long from_standard_timestamp(const std::string& text);

// "1 usec", "1500 usecs", "2 ms", "90 mins", "25 hrs", "10 days", "0 seconds".
void render_interval(std::string& out, long ticks);
// "10s", "10 SECONDS", "5 min ago", "-2 ms"; 0 for anything without a known unit.
long parse_interval(const char* text);

// prefix + UTC stamp + suffix; ticks 0 means now. Cut at 255 characters.
void filename_by_day(std::string& out, const char* prefix, long ticks, const char* suffix);
void filename_by_hour(std::string& out, const char* prefix, long ticks, const char* suffix);
void filename_by_minute(std::string& out, const char* prefix, long ticks, const char* suffix);
void filename_by_second(std::string& out, const char* prefix, long ticks, const char* suffix);

// Shift by the local zone's offset on one fixed reference date (1 April 2018),
// applied to every date alike; re-read at most once an hour.
long gmt_to_local(long ticks);
long local_to_gmt(long ticks);
