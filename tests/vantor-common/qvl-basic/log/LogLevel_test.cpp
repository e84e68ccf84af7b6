/*
 * Pins how text turns into a log level, how levels turn into names and syslog priorities, and how
 * an unknown level is handled. The first two tests compare plain return values. The last one swaps
 * the process logger's emitter for a capture, because a bad level gives a fallback result and also
 * a log line.
 */
#include "vantor-common/qvl-basic/log/LogLevel.h"

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// Case is ignored and the ends are trimmed before matching. A two-character code decides whatever
// follows it, so " w~x" is WARN, but a name must end as a word: "WARNINGS" is unknown and falls
// back to INFO, as null and blank text do.
TEST(LogLevel, ParseNamesCodesAndAliases) {
  const struct {
    const char* text;
    qvl_loglevel level;
  } cases[] = {
      {nullptr, QVL_LOGLEVEL_INFO},       {"", QVL_LOGLEVEL_INFO},
      {"   ", QVL_LOGLEVEL_INFO},         {"verbose", QVL_LOGLEVEL_INFO},
      {" w~x", QVL_LOGLEVEL_WARN},        {"t~", QVL_LOGLEVEL_TRACE},
      {"D~", QVL_LOGLEVEL_DEBUG},         {"[warning]", QVL_LOGLEVEL_WARN},
      {"warn", QVL_LOGLEVEL_WARN},        {"WARNINGS", QVL_LOGLEVEL_INFO},
      {"Emergency", QVL_LOGLEVEL_FATAL},  {"EMERG", QVL_LOGLEVEL_FATAL},
      {"panic", QVL_LOGLEVEL_FATAL},      {"critical", QVL_LOGLEVEL_FATAL},
      {"alert", QVL_LOGLEVEL_FATAL},      {"ERRORS", QVL_LOGLEVEL_INFO},
      {"[ERR] disk", QVL_LOGLEVEL_ERROR}, {"err", QVL_LOGLEVEL_ERROR},
      {"error\t", QVL_LOGLEVEL_ERROR},  // trimmed first
      {"error\tx", QVL_LOGLEVEL_INFO},  // a tab is not a word end
      {"notice", QVL_LOGLEVEL_NOTICE},    {"\x01\xff debug \x7f", QVL_LOGLEVEL_DEBUG},
      {"fatal", QVL_LOGLEVEL_FATAL},      {"trace", QVL_LOGLEVEL_TRACE},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loglevel(c.text), c.level) << (c.text ? c.text : "(null)");
}

TEST(LogLevel, NamesAndSyslogPriorities) {
  EXPECT_STREQ(loglevel_fullname(QVL_LOGLEVEL_WARN), "WARNING");
  EXPECT_STREQ(loglevel_fullname(QVL_LOGLEVEL_DEFAULT), "<default>");
  EXPECT_STREQ(loglevel_shortname(QVL_LOGLEVEL_ERROR), "E~");
  EXPECT_EQ(loglevel_to_syslog(QVL_LOGLEVEL_TRACE), 7);
  EXPECT_EQ(loglevel_to_syslog(QVL_LOGLEVEL_FATAL), 2);
  EXPECT_EQ(syslog_to_loglevel(7), QVL_LOGLEVEL_TRACE);
  EXPECT_EQ(syslog_to_loglevel(4), QVL_LOGLEVEL_WARN);
  // Unlike 7 and 4, these have no level of their own here and come back as ERROR, whether below,
  // inside or above the syslog range.
  for (int p : {0, 1, 8, -1}) EXPECT_EQ(syslog_to_loglevel(p), QVL_LOGLEVEL_ERROR) << p;
  EXPECT_FALSE(loglevel_is_valid(QVL_LOGLEVEL_DEFAULT));
  EXPECT_LT(loglevel_rank(QVL_LOGLEVEL_DEBUG), loglevel_rank(QVL_LOGLEVEL_INFO));
}

TEST(LogLevel, InvalidLevelsAreReportedOnBasiclib) {
  GlobalCapture capture;
  auto& lines = capture.lines;
  set_default_loglevel(QVL_LOGLEVEL_INFO);
  // A level object that is none of the known ones. Its own names must not come back: the lookups
  // below answer with fixed placeholders instead.
  const qvl_loglevel_impl bogus{12345, 6, "B~", "BOGUS", ""};

  EXPECT_STREQ(loglevel_fullname(QVL_LOGLEVEL_DEFAULT), "<default>");
  EXPECT_TRUE(lines.empty());  // the default level is not an error
  EXPECT_EQ(loglevel_to_syslog(QVL_LOGLEVEL_DEFAULT), 6);
  EXPECT_STREQ(loglevel_shortname(&bogus), "X~");
  EXPECT_STREQ(loglevel_fullname(&bogus), "<log level>");
  // One report each from the syslog lookup of the default level and the two name lookups of the
  // bogus one; asking for the default level's full name adds none.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, QVL_LOGLEVEL_ERROR);
    EXPECT_EQ(l.source, "basiclib");
    EXPECT_EQ(l.content, "invalid log level");
  }
}

}  // namespace
