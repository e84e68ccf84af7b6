/*
 * Tests a process-wide store of text values under lower-cased keys, reached through free functions
 * and a singleton. Values of several types are pushed and read back as text, cleared singly or by
 * prefix, and written to a report file, either on request or by a background writer thread. The
 * store outlives each test, so tests run in one process see each other's keys.
 */
#include "vantor-common/qvl-basic/state/GlobalState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "Background.h"
#include "TempDir.h"

namespace {

TEST(GlobalStateTest, KeysAreLowerCasedAndValuesTyped) {
  globalstate_push_int("Peers.Count", 3);
  // The old text shows that a fetch replaces the caller's string, on success and, further down, on
  // failure.
  std::string v = "stale";
  EXPECT_TRUE(globalstate_fetch(v, "peers.count"));
  EXPECT_EQ(v, "3");
  // A null value is stored as empty text: the key exists, unlike one that was never pushed.
  globalstate_push("gs.null", nullptr);
  EXPECT_TRUE(globalstate_fetch(v, "GS.NULL"));
  EXPECT_EQ(v, "");
  globalstate_push_double("gs.half", 0.5);
  // Doubles keep six significant digits, so 1234567 reads back as 1.23457e+06.
  globalstate_push_double("gs.big", 1234567.0);
  // Any nonzero flag would be expected to read as true; 7 shows that the number itself is not
  // kept.
  globalstate_push_flag("gs.flag", 7);
  globalstate_push_bool("gs.bool", false);
  globalstate_push_string("gs.str", std::string("x y"));
  // 1L << 40 is 1099511627776, too large for 32 bits, so it must not pass through an int.
  GlobalState::getInstance()->push("gs.long", 1L << 40);
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"gs.half", "0.5"},   {"gs.big", "1.23457e+06"}, {"gs.flag", "true"},
               {"gs.bool", "false"}, {"gs.str", "x y"},         {"gs.long", "1099511627776"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(globalstate_fetch(v, c.key)) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  v = "stale";
  EXPECT_FALSE(globalstate_fetch(v, "gs.absent"));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(globalstate_fetch(v, ""));
  EXPECT_FALSE(globalstate_fetch(v, nullptr));
  // A push under an empty key is dropped, so the fetch after it still fails.
  globalstate_push("", "ignored");
  EXPECT_FALSE(globalstate_fetch(v, ""));
}

TEST(GlobalStateTest, ClearAllByPrefix) {
  for (const char* k : {"dns.a", "dns.data.b", "dnsx", "a.dns.", "DNS.Upper"}) globalstate_push(k, "1");
  // The prefix is lower-cased like the keys. "dnsx" stays because it lacks the dot, and "a.dns."
  // because the prefix is not at its start.
  globalstate_clearall("DNS.");
  std::string v;
  EXPECT_FALSE(globalstate_fetch(v, "dns.a"));
  EXPECT_FALSE(globalstate_fetch(v, "dns.data.b"));
  EXPECT_FALSE(globalstate_fetch(v, "dns.upper"));
  EXPECT_TRUE(globalstate_fetch(v, "dnsx"));
  EXPECT_TRUE(globalstate_fetch(v, "a.dns."));
  globalstate_clear("dnsx");
  EXPECT_FALSE(globalstate_fetch(v, "dnsx"));
  globalstate_clearall("");  // ignored
  EXPECT_TRUE(globalstate_fetch(v, "a.dns."));
}

TEST(GlobalStateTest, ReportInKeyOrderReplacedAtomically) {
  velomar::test::TempDir dir("gs");
  const std::string path = dir.file("hipvars.txt");
  // With an empty or null path nothing is written and the result is 0.
  EXPECT_EQ(globalstate_write_report(""), 0);
  EXPECT_EQ(globalstate_write_report(nullptr), 0);
  globalstate_push("hipd_state", "running");
  globalstate_push("x", nullptr);
  ASSERT_EQ(globalstate_write_report(path.c_str()), 1);
  const std::string report = velomar::test::readFile(path);
  // The leading newline makes this match a whole line, not the end of a longer key.
  EXPECT_NE(report.find("\nx=\n"), std::string::npos);
  const size_t state = report.find("hipd_state=running\n");
  // The uptime entries are not pushed by this test; the report has to contain them all the same.
  const size_t now = report.find("uptime.now=");
  ASSERT_NE(state, std::string::npos);
  ASSERT_NE(now, std::string::npos);
  EXPECT_LT(state, now);
  EXPECT_NE(report.find("uptime.seconds="), std::string::npos);
  EXPECT_NE(report.find("uptime.started="), std::string::npos);
  // Lines in byte order of their keys.
  std::string prev;
  for (size_t pos = 0, nl; (nl = report.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string key = report.substr(pos, report.find('=', pos) - pos);
    // Strictly less, so a repeated key fails as well as one out of order.
    EXPECT_LT(prev, key);
    prev = key;
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the report itself is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(GlobalStateTest, ReportIntoAMissingFolderFailsCleanly) {
  velomar::test::TempDir dir("gs");
  // Missing parent folders are not created; the write reports false.
  EXPECT_FALSE(GlobalState::getInstance()->write_to_file(dir.file("no/such/hipvars.txt")));
}

// Writer threads still running code of their own. A joined thread can
// linger in /proc for a moment while the kernel ends it, but it has its
// PF_EXITING flag by then.
int runningWriters() {
  constexpr unsigned long kExiting = 0x4;
  int running = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string stat = velomar::test::readFile(task.path() / "stat");
    // The thread name stands in parentheses and may itself contain some, so it runs from the first
    // to the last. A thread that ended since the listing gives no such text and is skipped.
    const size_t name = stat.find('(');
    const size_t nameEnd = stat.rfind(')');
    if (name == std::string::npos || nameEnd == std::string::npos) continue;  // ended meanwhile
    // Writers are recognised by their thread name alone, so renaming that thread would make this
    // count 0.
    if (stat.substr(name + 1, nameEnd - name - 1) != "globalstate") continue;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skip;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> flags;
    if (!(flags & kExiting)) ++running;
  }
  return running;
}

// The stop returns only once the writer has ended, so what it uses may go
// right after; a second start replaces the writer instead of adding one.
TEST(GlobalStateTest, WriterThreadStopsWhenAsked) {
  velomar::test::TempDir dir("gs");
  const std::string first = dir.file("first.txt");
  const std::string second = dir.file("hipvars.txt");
  // Stops the writer even when a failed ASSERT leaves the test early. Declared after dir, it is
  // destroyed first, so the writer is gone before its folder is.
  struct StopAtEnd {
    ~StopAtEnd() { globalstate_stop(); }
  } stopAtEnd;
  globalstate_start(first.c_str());
  ASSERT_TRUE(velomar::test::eventually([&] { return std::filesystem::exists(first); }));
  globalstate_stop();
  EXPECT_EQ(runningWriters(), 0) << "the stop returned before the writer ended";
  globalstate_start(first.c_str());
  // No stop in between: this start must end the first writer, leaving the one counted below.
  globalstate_start(second.c_str());
  ASSERT_TRUE(velomar::test::eventually([&] { return std::filesystem::exists(second); }));
  EXPECT_EQ(runningWriters(), 1);
  globalstate_stop();
  EXPECT_EQ(runningWriters(), 0);
}

}  // namespace
