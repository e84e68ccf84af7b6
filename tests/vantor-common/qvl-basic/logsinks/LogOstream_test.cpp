/*
 * Checks a log file that rolls by size: when it reaches its limit, the next write first moves it
 * aside under a time-stamped name, and old files beyond the kept number are deleted. The tests
 * cover the stream itself, then the emitter that turns messages into lines on top of it. Each test
 * gets its own folder and a manual clock that moves only when told, so stamped names can be
 * written out in advance.
 */
#include "vantor-common/qvl-basic/log/LogOstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "ManualClock.h"
#include "ScopedEnv.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using velomar::test::readFile;

namespace {

// Bare names without the folder, for checking which files were kept, removed or added.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Local time is UTC here so old-file stamps can be predicted.
class LogOstreamTest : public ::testing::Test {
 protected:
  velomar::test::ScopedTimeZone tz_{"UTC0"};
  // 2024-05-01 10:00:00 UTC
  velomar::test::ManualClock clock_{1'000'000, 1'714'557'600'000'000};
  velomar::test::ScopedClock installed_{clock_};
  velomar::test::TempDir dir_{"logfile"};
};

// Out-of-range limits are adjusted, not refused: a size of 100 is raised to 2048, and a kept
// number of 80 is cut to 50 while -1 becomes 0.
TEST_F(LogOstreamTest, LimitsAreClamped) {
  const struct {
    int size, kept, wantSize, wantKept;
  } cases[] = {{100, 80, 2048, 50}, {5000, -1, 5000, 0}, {0x7fffffff, 3, 0x6fffffff, 3}};
  for (const auto& c : cases) {
    LogOstream s(dir_.file("hip.log").c_str(), c.size, c.kept);
    EXPECT_EQ(s.maxSize(), c.wantSize);
    EXPECT_EQ(s.kept(), c.wantKept);
  }
}

// The stamp goes before the last dot of the file name; a dot in a folder name, as in
// "/opt/qvl.d/hip", does not count. The last argument is seconds added to the current time, so 61
// gives 10:01:01.
TEST_F(LogOstreamTest, StampedNamesSplitTheFileNameOnly) {
  EXPECT_EQ(LogOstream::getStampedName("/var/log/hip.log", "_old_", 0),
            "/var/log/hip_old_20240501_100000.log");
  EXPECT_EQ(LogOstream::getStampedName("/opt/qvl.d/hip", "_old_", 61), "/opt/qvl.d/hip_old_20240501_100101");
  EXPECT_EQ(LogOstream::getStampedName("hip", "_old_", 0), "hip_old_20240501_100000");
  EXPECT_EQ(LogOstream::getStampedName("a.b/c.tar.gz", "_x_", 0), "a.b/c.tar_x_20240501_100000.gz");
}

TEST_F(LogOstreamTest, StartUpPrunesTheOldestBeyondTheKeptNumber) {
  for (const char* n :
       {"hip_old_20240101_000000.log", "hip_old_20240201_000000.log", "hip_old_20240301_000000.log",
        "hip_old_20240401_000000.log", "other_old_20200101_000000.log", "hip_old_x.txt"})
    dir_.write(n, "old");
  // The constructor already prunes. Four files match both the name and the extension, so with
  // three kept the January one goes; the other log's file and the .txt file do not count.
  LogOstream s(dir_.file("hip.log").c_str(), 4096, 3);
  auto names = namesIn(dir_.path());
  EXPECT_FALSE(names.count("hip_old_20240101_000000.log"));
  EXPECT_TRUE(names.count("hip_old_20240201_000000.log"));
  EXPECT_TRUE(names.count("other_old_20200101_000000.log"));
  EXPECT_TRUE(names.count("hip_old_x.txt"));
  ASSERT_EQ(s.oldFiles().size(), 3u);
  EXPECT_EQ(s.oldFiles().front(), dir_.file("hip_old_20240201_000000.log"));
}

TEST_F(LogOstreamTest, RollsBySizeKeepsTheNewestAndNeverPauses) {
  const std::string path = dir_.file("hip.log");
  LogOstream s(path.c_str(), 2048, 3);
  const std::string line(1000, 'a');
  for (int i = 0; i < 15; ++i) {
    // Each write is 1001 bytes. Two stay below 2048 and the third passes it, so the fourth write
    // rolls first. Fifteen lines thus make five files: four rolled and the current one.
    s << line + "\n";
    clock_.advance(1'000'000);  // one second per line
  }
  // Three lines fill a file; four rolls with three kept drop the first file,
  // the only one that began with the run marker.
  ASSERT_EQ(s.oldFiles().size(), 3u);
  for (const auto& f : s.oldFiles()) {
    EXPECT_GE(fs::file_size(f), 2048u) << f;
    EXPECT_EQ(readFile(f).rfind(line + "\n", 0), 0u) << f;
  }
  EXPECT_EQ(clock_.sleeps(), 0);  // no pause under the logger's mutex
  // Size is checked before a write, so a file can pass the limit by at most one line.
  EXPECT_LT(fs::file_size(path), 2048u + 1001u);
  size_t oldCount = 0;
  for (const auto& n : namesIn(dir_.path())) oldCount += n.rfind("hip_old_", 0) == 0;
  EXPECT_EQ(oldCount, 3u);
}

TEST_F(LogOstreamTest, SameSecondRollsGetDistinctNames) {
  const std::string path = dir_.file("hip.log");
  LogOstream s(path.c_str(), 2048, 5);
  // Larger than the limit by itself, so each write after the first finds a full file and rolls.
  const std::string big(2100, 'b');
  s << big;
  s << big;  // rolls
  s << big;  // rolls again in the same second
  ASSERT_EQ(s.oldFiles().size(), 2u);
  EXPECT_EQ(s.oldFiles()[0], dir_.file("hip_old_20240501_100000.log"));
  // The clock has not moved and the first name is taken, so the second roll uses a stamp one
  // second later.
  EXPECT_EQ(s.oldFiles()[1], dir_.file("hip_old_20240501_100001.log"));
  // The current file holds the last write alone: a roll does not add the two-newline marker that
  // opening does.
  EXPECT_EQ(readFile(path), big);
}

TEST_F(LogOstreamTest, NoKeptFilesMeansNoRolling) {
  const std::string path = dir_.file("plain");
  LogOstream s(path.c_str(), 2048, 0);
  for (int i = 0; i < 5; ++i) s << std::string(1000, 'c');
  // Two bytes of run marker plus five writes of 1000; the size limit has no effect when no old
  // files are kept.
  EXPECT_EQ(fs::file_size(path), 2u + 5000u);
  EXPECT_EQ(namesIn(dir_.path()).size(), 1u);
}

TEST_F(LogOstreamTest, AFileThatCannotBeMovedAsideKeepsItsContents) {
  if (geteuid() == 0) {
    // Root ignores folder permissions: make the rename fail another way.
    const std::string path = dir_.file("hip.log");
    LogOstream s(path.c_str(), 2048, 2);
    s << std::string(2100, 'k');
    // Non-empty folders now occupy the stamped names for this second and the next 59, and a file
    // cannot be renamed onto a folder.
    fs::create_directory(dir_.file("hip_old_20240501_100000.log"));
    fs::create_directory(dir_.file("hip_old_20240501_100000.log/x"));
    for (long k = 1; k < 60; ++k) {
      std::string n = LogOstream::getStampedName(path, "_old_", k);
      fs::create_directory(n);
      fs::create_directory(n + "/x");
    }
    // The file is past its limit, so this write tries to roll. When that fails the text is
    // appended to the same file, which must not be truncated.
    s << "more";
    EXPECT_EQ(readFile(path), "\n\n" + std::string(2100, 'k') + "more");
    return;
  }
  GTEST_SKIP() << "needs root";
}

TEST_F(LogOstreamTest, UnopenableFileFallsBackToStdout) {
  // Capturing starts before construction because the constructor itself prints the warning. The
  // missing parent folders are not created.
  testing::internal::CaptureStderr();
  LogOstream s(dir_.file("missing/dir/hip.log").c_str(), 4096, 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.usingStdout());
  EXPECT_NE(err.find("cannot open log file: " + dir_.file("missing/dir/hip.log") + ". Using stdout"),
            std::string::npos);
}

TEST_F(LogOstreamTest, EmitterWritesEscapedWholeLines) {
  const std::string path = dir_.file("hip.log");
  {
    BasicLog::LoggerLogOstreamEmitter with(path.c_str(), 4096, 3, true);
    // The newline inside the content becomes a space, so one message cannot appear as two lines.
    with.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "forged\n[ERROR y] line\x01");
    // A trailing newline is dropped before escaping; otherwise the line would end in a space.
    with.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "ends\n");
    with.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "");
  }
  {
    // The last argument switches headers off. Reopening appends to the same file, so a second run
    // marker precedes "bare".
    BasicLog::LoggerLogOstreamEmitter without(path.c_str(), 4096, 3, false);
    without.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "bare");
  }
  EXPECT_EQ(readFile(path), "\n\n[INFO x] forged [ERROR y] line \n[INFO x] ends\n[INFO x] \n\n\nbare\n");
}

// Opening the file marks a run with two empty lines, once per process that
// owns it (the shell opens none); messages with nothing to say when lines
// carry no header add no blank line among the daemon's.
TEST_F(LogOstreamTest, ARunIsMarkedOnceAndEmptyMessagesAddNoBlankLine) {
  const std::string path = dir_.file("hip.log");
  for (int run = 0; run < 2; ++run) {
    BasicLog::LoggerLogOstreamEmitter opened(path.c_str(), 4096, 3, false);
    opened.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "said\n");
    // Each of these is empty once trailing line ends are stripped, and without a header nothing
    // remains to write. With headers on, an empty message still gives a line, as the test above
    // shows.
    for (const char* nothing : {"", "\n", "\n\n", "\r\n"})
      opened.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", nothing);
    opened.send_one_line(QVL_LOGLEVEL_INFO, "[INFO x]", "again");
  }
  EXPECT_EQ(readFile(path), "\n\nsaid\nagain\n\n\nsaid\nagain\n");
}

}  // namespace
