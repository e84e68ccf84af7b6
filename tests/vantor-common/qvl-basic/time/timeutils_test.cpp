/*
 * Tests the conversion of microsecond ticks to and from timestamps, intervals, file names,
 * calendar fields and local time. Two pieces of hidden state shape the tests: a per-thread
 * timestamp cache and a process-wide zone offset. Threads are started to get an empty cache or to
 * reuse a filled one, and a manual clock is installed where the current time or the age of the
 * offset matters. Parsing reports bad input as 0, so a failed parse looks the same as a true zero.
 */
#include "vantor-common/qvl-basic/time/timeutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ManualClock.h"
#include "ScopedEnv.h"

namespace {

// Ticks per second; a tick is one microsecond.
constexpr long kSecTimeutils = 1'000'000;

std::string stamp(long ticks, bool micros, char sep) {
  std::string out;
  standard_timestamp(out, ticks, micros, sep);
  return out;
}

TEST(Timestamp, FormatsUtc) {
  // Each on a fresh thread, so the per-thread cache plays no part.
  auto fresh = [](long ticks, bool micros, char sep) {
    std::string out;
    // Joined before `out` is read, so writing it by reference from the thread is sound.
    std::thread([&] { out = stamp(ticks, micros, sep); }).join();
    return out;
  };
  EXPECT_EQ(fresh(0, false, 'T'), "1970-01-01T00:00:00");
  EXPECT_EQ(fresh(1'500'000, true, ' '), "1970-01-01 00:00:01.500000");
  // Splits into 1'709'622'489 seconds and 123 microseconds, and the fraction is padded to six
  // digits.
  EXPECT_EQ(fresh(1'709'622'489'000'123, true, '-'), "2024-03-05-07:08:09.000123");
}

TEST(Timestamp, SameMinuteReusesDateAndChangesSecondsAndSeparator) {
  // All stamps share one thread, so each call after the first finds a filled cache.
  std::thread([] {
    const long base = 1'709'622'480'000'000;  // 2024-03-05 07:08:00
    EXPECT_EQ(stamp(base + 9 * kSecTimeutils, false, 'T'), "2024-03-05T07:08:09");
    EXPECT_EQ(stamp(base + 59 * kSecTimeutils + 7, true, ' '), "2024-03-05 07:08:59.000007");
    EXPECT_EQ(stamp(base + 60 * kSecTimeutils, false, 'T'), "2024-03-05T07:09:00");     // next minute
    // Same hour and minute as the first stamp but another date: a cache that compared only the
    // time of day would print the old date.
    EXPECT_EQ(stamp(base + 86400 * kSecTimeutils, false, 'T'), "2024-03-06T07:08:00");  // next day
    EXPECT_EQ(stamp(base + 86400 * kSecTimeutils + kSecTimeutils, true, '-'), "2024-03-06-07:08:01.000000");
  }).join();
}

// Objects destroyed at exit log too, after the main thread's per-thread
// objects are gone: the cache must still serve them.
struct StampsAtExit {
  // Runs during process exit and writes to the error stream, which is the output the parent
  // process matches.
  ~StampsAtExit() {
    const long base = 1'709'622'480'000'000;  // 2024-03-05 07:08:00
    std::fprintf(stderr, "at exit %s\n", stamp(base + 9 * kSecTimeutils, false, 'T').c_str());
  }
};

void stampThenExit() {
  // A static object is destroyed after the main thread's thread-local objects, which gives exactly
  // the order this test needs.
  static StampsAtExit atExit;
  (void)stamp(1'709'622'480'000'000, false, 'T');  // fills this thread's cache
  std::exit(0);
}

TEST(Timestamp, StillRendersWhileTheProcessExits) {
  EXPECT_EXIT(stampThenExit(), testing::ExitedWithCode(0), "at exit 2024-03-05T07:08:09");
}

TEST(Timestamp, ParsesOnlyTheTForm) {
  EXPECT_EQ(from_standard_timestamp("1970-01-02T00:00:00"), 86'400 * kSecTimeutils);
  EXPECT_EQ(from_standard_timestamp("1970-01-02 00:00:00"), 0);
  // The fraction and the zone letter are accepted but dropped, so the result is a whole second.
  EXPECT_EQ(from_standard_timestamp("2024-03-05T07:08:09.999999Z"), 1'709'622'489 * kSecTimeutils);
  EXPECT_EQ(from_standard_timestamp("2024-03-05T07:08"), 0);
  EXPECT_EQ(from_standard_timestamp(""), 0);
}

TEST(Timestamp, FromMonotonicUsesTheWallOffset) {
  velomar::test::ManualClock clock(5'000 * kSecTimeutils, 1'709'622'489 * kSecTimeutils);
  velomar::test::ScopedClock installed(clock);
  std::string out;
  // The wall time is the monotonic time plus the difference between the two clocks. Nine seconds
  // before the current 07:08:09 gives 07:08:00.
  standard_timestamp_from_monotonic(out, 5'000 * kSecTimeutils - 9 * kSecTimeutils, false, 'T');
  EXPECT_EQ(out, "2024-03-05T07:08:00");
}

TEST(Interval, Render) {
  // The unit is in general the largest that divides the value: 90'000'000'000 is 25 whole hours
  // but no whole number of days. 10'001 shows that a small remainder can be lost. One of a unit
  // takes the singular.
  const struct {
    long ticks;
    const char* text;
  } cases[] = {
      {0, "0 seconds"},
      {1, "1 usec"},
      {1'500, "1500 usecs"},
      {2'000, "2 ms"},
      {1'000, "1 ms"},
      {10'001, "10 ms"},
      {1'000'000, "1 sec"},
      {1'500'000, "1500 ms"},
      {60'000'000, "1 min"},
      {61'000'000, "61 secs"},
      {600'000'000, "10 mins"},
      {3'600'000'000, "1 hr"},
      {5'400'000'000, "90 mins"},
      {86'400'000'000, "1 day"},
      {90'000'000'000, "25 hrs"},
      {900'000'000'000, "10 days"},
      {-2'000, "-2 ms"},
  };
  for (const auto& c : cases) {
    // Old content shows that the result replaces the string and is not appended to it.
    std::string out = "stale";
    render_interval(out, c.ticks);
    EXPECT_EQ(out, c.text) << c.ticks;
  }
}

TEST(Interval, Parse) {
  // A whole number must be followed by a known unit, in either case, so "10", "1.5s" and "2 minx"
  // give 0. Words after the unit, as in "5 min ago", change nothing, not even the sign. In the
  // last entry the number itself fits a long, but its product with the ticks of a day does not.
  const struct {
    const char* text;
    long ticks;
  } cases[] = {
      {"10s", 10 * kSecTimeutils},
      {"10 SECONDS", 10 * kSecTimeutils},
      {"  +7 Ms", 7'000},
      {"10", 0},
      {"10   ", 0},
      {"5 min ago", 300 * kSecTimeutils},
      {"1.5s", 0},
      {"-2 ms", -2'000},
      {"3 weeks", 0},
      {"2 minx", 0},
      {"1 d", 86'400 * kSecTimeutils},
      {"4 microseconds", 4},
      {"abc", 0},
      {"", 0},
      {"99999999999999999999999 s", 0},  // out of range
      {"9223372036854775807 d", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.ticks) << c.text;
  EXPECT_EQ(parse_interval(nullptr), 0);
}

TEST(FileNames, StampedByPeriod) {
  const long t = 1'709'622'489'000'000;  // 2024-03-05 07:08:09 UTC
  std::string out;
  filename_by_day(out, "log_", t, ".txt");
  EXPECT_EQ(out, "log_20240305.txt");
  filename_by_hour(out, "cap_", t, ".pcap");
  EXPECT_EQ(out, "cap_20240305-07.pcap");
  filename_by_minute(out, "m", t, "");
  EXPECT_EQ(out, "m20240305-0708");
  // Null for the prefix or suffix counts as empty text.
  filename_by_second(out, nullptr, t, nullptr);
  EXPECT_EQ(out, "20240305-070809");
  // The name is cut at 255 characters, so a prefix of 300 leaves room for neither the date nor the
  // suffix.
  filename_by_day(out, std::string(300, 'p').c_str(), t, ".x");
  EXPECT_EQ(out, std::string(255, 'p'));
}

TEST(FileNames, ZeroTicksMeansNow) {
  velomar::test::ManualClock clock(kSecTimeutils, 1'709'622'489 * kSecTimeutils);
  velomar::test::ScopedClock installed(clock);
  std::string out;
  // A tick value of 0 is replaced by the wall time, not the monotonic time, which stands at one
  // second here.
  filename_by_second(out, "", 0, "");
  EXPECT_EQ(out, "20240305-070809");
}

TEST(Clocks, MonotimeStrictlyIncreasesAndConversionsRoundTrip) {
  velomar::test::ManualClock clock(kSecTimeutils, 100 * kSecTimeutils);
  velomar::test::ScopedClock installed(clock);
  EXPECT_EQ(current_time_usec1970(), 100 * kSecTimeutils);
  EXPECT_EQ(get_monotonic_time(), kSecTimeutils);
  // The argument is the last value handed out. The wall clock is used when it is ahead of that;
  // otherwise the result is the last value plus one, as on the next line.
  EXPECT_EQ(monotime(50 * kSecTimeutils), 100 * kSecTimeutils);
  EXPECT_EQ(monotime(200 * kSecTimeutils), 200 * kSecTimeutils + 1);
  timeval tv{};
  ticks_to_timeval(&tv, 3 * kSecTimeutils + 42);
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 42);
  EXPECT_EQ(timeval_to_ticks(&tv), 3 * kSecTimeutils + 42);
  EXPECT_EQ(timeval_to_ticks(nullptr), 0);
  // Only has to return: a null target is ignored.
  ticks_to_timeval(nullptr, 1);
}

TEST(TimeBreakdownTest, FieldsAndBack) {
  // 1'234'567 ticks split into 1 second, 234 milliseconds and 567 microseconds.
  TimeBreakdown b(1'234'567);
  EXPECT_EQ(b.second, 1);
  EXPECT_EQ(b.millisecond, 234);
  EXPECT_EQ(b.microsecond, 567);
  TimeBreakdown zero;
  EXPECT_EQ(zero.year, 1970);
  EXPECT_EQ(zero.month, 1);
  EXPECT_EQ(zero.day, 1);
  TimeBreakdown t(1'709'622'489'000'123);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 7);
  // March has 31 days, so day 35 runs over to 4 April once the ticks are rebuilt from the fields.
  t.day = 35;  // normalised: 4 April
  t.syncTicks();
  EXPECT_EQ(TimeBreakdown(t.ticks).month, 4);
  EXPECT_EQ(TimeBreakdown(t.ticks).day, 4);
  // The microseconds have to survive the rebuilding.
  EXPECT_EQ(t.ticks % 1'000'000, 123);
}

// The zone offset is process-wide and re-read at most once an hour, so this
// test steps the monotonic clock past the hour around each zone change.
TEST(LocalTime, FixedOffsetOfTheReferenceDate) {
  velomar::test::ManualClock clock(1'000'000 * kSecTimeutils, 0);
  velomar::test::ScopedClock installed(clock);
  velomar::test::ScopedTimeZone tz("UTC0");
  // In these zone strings a positive number lies west of Greenwich, so XST-1 is one hour ahead of
  // UTC and EST5 is five behind.
  const struct {
    const char* tz;
    long offsetHours;  // local minus UTC applied by gmt_to_local
  } zones[] = {
      {"UTC0", 0},
      {"XST-1", 1},                       // UTC+1, no summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2},  // summer time began before 1 April
      {"EST5EDT,M3.2.0,M11.1.0", -4},     // summer offset applies all year
  };
  for (const auto& z : zones) {
    tz.change(z.tz);
    // One second more than an hour, so the offset kept from the previous zone is read again.
    clock.advance(3'601 * kSecTimeutils);
    // A winter date, where the true offset of EST5EDT would be -5. The expected -4 shows that one
    // offset serves the whole year, which is also why the way back below is exact.
    const long winter = 1'704'067'200 * kSecTimeutils;  // 2024-01-01 00:00 UTC
    EXPECT_EQ(gmt_to_local(winter) - winter, z.offsetHours * 3'600 * kSecTimeutils) << z.tz;
    EXPECT_EQ(local_to_gmt(gmt_to_local(winter)), winter) << z.tz;
  }
}

}  // namespace
