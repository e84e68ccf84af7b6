// The ring file on real files in a folder of the test's own: creation,
// records across reopening, headers and chains that do not hold together,
// refusals, drops of the oldest, records split at the end, write-back
// ranges, and a path that is no plain file.
#include "map2/telemetry/MMappedCircularBuffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::readFile;
using velomar::test::TempDir;

constexpr unsigned long kPage = 4096;
// One page: 1018 data words, payloads up to 4064 bytes.
constexpr uint64_t kCapacity = (kPage - 24) / 4;
constexpr uint64_t kMax = (kCapacity - 2) * 4;

std::string bytesOf(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

uint64_t u64(const std::string& file, size_t at) {
  uint64_t v;
  std::memcpy(&v, file.data() + at, sizeof(v));
  return v;
}

// A file image: header, then the data words given (the rest zeros).
std::string image(uint64_t length, uint64_t capacity, uint64_t head, uint64_t tail,
                  const std::vector<std::pair<uint64_t, uint32_t>>& words = {}) {
  std::string f(length, '\0');
  std::memcpy(f.data(), &capacity, 8);
  std::memcpy(f.data() + 8, &head, 8);
  std::memcpy(f.data() + 16, &tail, 8);
  for (const auto& [index, value] : words) std::memcpy(f.data() + 24 + 4 * index, &value, 4);
  return f;
}

std::vector<std::string> drain(MMappedCircularBuffer& ring) {
  std::vector<std::string> out;
  while (!ring.empty()) out.push_back(ring.pop());
  return out;
}

class Logs {
 public:
  Logs() : src_(BasicLog::make_logsource_instance("map2")) { src_->set_log_level(QVL_LOGLEVEL_TRACE); }
  ~Logs() { src_->set_log_level(QVL_LOGLEVEL_DEFAULT); }
  int count(const std::string& text) {
    int n = 0;
    for (const CapturedLine& l : capture_.snapshot()) n += l.content.rfind(text, 0) == 0;
    return n;
  }

 private:
  std::shared_ptr<BasicLog::Source> src_;
  GlobalCapture capture_;
};

constexpr char kReinit[] = "Invalid MMappedCircularBuffer found - reinitializing...";

TEST(RingFile, ANewFileIsSparseFullLengthAndStartsEmpty) {
  TempDir dir("ring");
  Logs logs;
  const std::string path = dir.file("m2pb_queue");
  constexpr unsigned long kLength = 0x400000;
  {
    MMappedCircularBuffer ring(path, kLength);
    ASSERT_TRUE(ring.mapped());
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.available(), ((kLength - 24) / 4 - 2) * 4);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kLength));
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
          const mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kLength / 4) << "not sparse";
  }
  EXPECT_EQ(logs.count(kReinit), 1);
  const std::string file = readFile(path);
  EXPECT_EQ(u64(file, 0), (kLength - 24) / 4);
  EXPECT_EQ(u64(file, 0), 1'048'570u);
  EXPECT_EQ(u64(file, 8), 0u);
  EXPECT_EQ(u64(file, 16), 0u);
}

TEST(RingFile, RecordsComeBackInOrderWithTheirBytesAfterReopening) {
  TempDir dir("ring");
  const std::string path = dir.file("q");
  const std::vector<std::string> records{std::string(1, '\0'), bytesOf(5, 'a'), bytesOf(301, '\x80')};
  {
    MMappedCircularBuffer ring(path, kPage);
    for (const std::string& r : records) ring.push(r);
  }
  Logs logs;
  MMappedCircularBuffer again(path, kPage);
  EXPECT_EQ(logs.count(kReinit), 0);
  EXPECT_EQ(drain(again), records);
}

// Each file is opened with one page; only the last case keeps its record.
TEST(RingFile, HeadersAndChainsThatDoNotHoldTogetherStartOverEmpty) {
  struct Case {
    const char* what;
    std::string file;
    bool kept;
  };
  const uint64_t c = kCapacity;
  const std::vector<Case> cases{
      {"capacity 0", image(kPage, 0, 0, 0), false},
      {"head at capacity", image(kPage, c, c, 0), false},
      {"tail beyond capacity", image(kPage, c, 0, c + 5), false},
      {"length not a whole page", image(kPage, c - 1, 0, 0), false},
      // Valid for a two-page file: walks and copies would leave the mapping.
      {"capacity of a longer file", image(kPage, (2 * kPage - 24) / 4, 0, 0), false},
      {"zero length word in the chain", image(kPage, c, 0, 4, {{0, 4}, {2, 0}}), false},
      {"chain passing the tail", image(kPage, c, 0, 3, {{0, 12}, {4, 4056}}), false},
      // Rounded up in 32 bits it would take one word and land on the tail.
      {"length word beyond the largest payload", image(kPage, c, 0, 1, {{0, 0xffffffffu}}), false},
      {"a good record", image(kPage, c, 5, 7, {{5, 3}, {6, 0x00636261}}), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir("ring");
    const std::string path = dir.write("q", k.file);
    Logs logs;
    MMappedCircularBuffer ring(path, kPage);
    ASSERT_TRUE(ring.mapped());
    EXPECT_EQ(logs.count(kReinit), k.kept ? 0 : 1);
    EXPECT_EQ(drain(ring), k.kept ? std::vector<std::string>{"abc"} : std::vector<std::string>{});
    EXPECT_EQ(ring.available(), kMax);
  }
}

TEST(RingFile, ARecordTooLargeOrEmptyIsRefusedAndNothingIsDropped) {
  TempDir dir("ring");
  MMappedCircularBuffer ring(dir.file("q"), kPage);
  ring.push(bytesOf(10, 'x'));
  for (const unsigned long size : {0ul, kMax + 1, kMax + 4000}) {
    SCOPED_TRACE(size);
    Logs logs;
    const std::string big(kMax + 4000, 'b');
    ring.push(big.data(), size);
    EXPECT_EQ(logs.count("MMappedCircularBuffer::push rejecting buffer"), 1);
  }
  EXPECT_EQ(drain(ring), std::vector<std::string>{bytesOf(10, 'x')});
  // The largest one fits an empty queue.
  ring.push(std::string(kMax, 'm'));
  EXPECT_EQ(drain(ring), std::vector<std::string>{std::string(kMax, 'm')});
}

// Ten records of 100 words (with their length words) leave 18 free words,
// room for 64 bytes.
TEST(RingFile, AFullQueueDropsJustEnoughOfTheOldestRecords) {
  struct Case {
    size_t size;
    size_t dropped;
  };
  for (const Case k : {Case{64, 0}, Case{65, 1}, Case{464, 1}, Case{465, 2}, Case{kMax, 10}}) {
    SCOPED_TRACE(k.size);
    TempDir dir("ring");
    MMappedCircularBuffer ring(dir.file("q"), kPage);
    std::vector<std::string> expected;
    for (char i = 0; i < 10; ++i) {
      expected.push_back(bytesOf(396, static_cast<char>('A' + i)));
      ring.push(expected.back());
    }
    ASSERT_EQ(ring.available(), 64u);
    ring.push(bytesOf(k.size, 'n'));
    expected.erase(expected.begin(), expected.begin() + static_cast<long>(k.dropped));
    expected.push_back(bytesOf(k.size, 'n'));
    EXPECT_EQ(drain(ring), expected);
  }
}

// A record of 1009 payload words moves the tail to word 1010, eight words
// before the end of the data area.
TEST(RingFile, APayloadCrossingTheEndIsSplitAndOneEndingThereLeavesTailAtZero) {
  struct Case {
    size_t size;
    uint64_t tail;      // after the push
    size_t atTheStart;  // payload bytes stored from word 0
  };
  for (const Case k : {Case{50, 6, 24}, Case{28, 0, 0}, Case{25, 0, 0}, Case{24, 1017, 0}}) {
    SCOPED_TRACE(k.size);
    TempDir dir("ring");
    const std::string path = dir.file("q");
    const std::string payload = bytesOf(k.size, 'p');
    {
      MMappedCircularBuffer ring(path, kPage);
      ring.push(std::string(1009 * 4, 'f'));
      ring.pop();
      ring.push(payload);
    }
    const std::string file = readFile(path);
    EXPECT_EQ(u64(file, 16), k.tail);
    const size_t first = k.size - k.atTheStart;
    EXPECT_EQ(file.substr(24 + 4 * 1011, first), payload.substr(0, first));
    EXPECT_EQ(file.substr(24, k.atTheStart), payload.substr(first));
    if (k.atTheStart > 0) {
      // The padding is just before the end of the data area.
      EXPECT_EQ(24 + 4 * 1011 + first + (4 * ((k.size + 3) / 4) - k.size), 24 + 4 * kCapacity);
    }
    MMappedCircularBuffer again(path, kPage);
    EXPECT_EQ(drain(again), std::vector<std::string>{payload});
  }
}

TEST(RingFile, AvailableCountsTheLengthWordAndTheWordHeldBack) {
  struct Case {
    size_t payloadWords;  // one record
    uint64_t available;
  };
  for (const Case k : {Case{0, kMax}, Case{1015, 0}, Case{1014, 4}, Case{1016, 0}}) {
    SCOPED_TRACE(k.payloadWords);
    TempDir dir("ring");
    MMappedCircularBuffer ring(dir.file("q"), kPage);
    if (k.payloadWords > 0) ring.push(std::string(4 * k.payloadWords, 'w'));
    EXPECT_EQ(ring.available(), k.available);
  }
}

// The file changes under the mapping, as only another writer could do it.
TEST(RingFile, ADamagedLengthAtTheHeadEmptiesTheQueueAndPopReturnsNothing) {
  for (const uint32_t damaged : {0u, static_cast<uint32_t>(kMax + 1), 0xffffffffu}) {
    SCOPED_TRACE(damaged);
    TempDir dir("ring");
    const std::string path = dir.file("q");
    MMappedCircularBuffer ring(path, kPage);
    ring.push(bytesOf(8, 'a'));
    ring.push(bytesOf(8, 'b'));
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(24);
      f.write(reinterpret_cast<const char*>(&damaged), 4);
    }
    Logs logs;
    EXPECT_EQ(ring.pop(), "");
    EXPECT_EQ(logs.count("MMappedCircularBuffer: invalid len in pop.  Reinitializing buffer"), 1);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.available(), kMax);
    ring.push(bytesOf(3, 'c'));
    EXPECT_EQ(drain(ring), std::vector<std::string>{bytesOf(3, 'c')});
  }
}

class RecordingRing : public MMappedCircularBuffer {
 public:
  using MMappedCircularBuffer::MMappedCircularBuffer;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offsets in the mapping
  uint8_t* base = nullptr;

 protected:
  void requestWriteBack(void* address, size_t bytes) override {
    ranges.emplace_back(static_cast<uint8_t*>(address) - base, bytes);
  }
};

// Four pages: 4090 data words.
TEST(RingFile, SyncAfterAWrapRequestsTheEndAndTheStartOfTheDataArea) {
  TempDir dir("ring");
  const std::string path = dir.file("q");
  RecordingRing ring(path, 4 * kPage);
  ASSERT_TRUE(ring.mapped());
  // The header is at the start of the mapping: its first range tells the base.
  ring.base = nullptr;
  ring.sync();
  ASSERT_EQ(ring.ranges.size(), 1u);
  ring.base = reinterpret_cast<uint8_t*>(ring.ranges[0].first);
  ring.ranges.clear();

  ring.push(std::string(3999 * 4, 'f'));  // tail at word 4000, in the last page
  ring.sync();
  EXPECT_EQ(ring.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPage}, {0, 4 * kPage}}));
  ring.ranges.clear();
  ring.pop();
  ring.push(bytesOf(500, 'w'));  // words 4000 to 4125: tail wraps to 36
  ring.sync();
  EXPECT_EQ(ring.ranges,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPage}, {3 * kPage, kPage}, {0, kPage}}));
  ring.ranges.clear();
  // Nothing written since: only the header.
  ring.sync();
  EXPECT_EQ(ring.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPage}}));
  ring.ranges.clear();
  // Exactly one lap since the last sync (2 x 2045 words), ending where it
  // began: every word, not the empty range between the two tails.
  for (int i = 0; i < 2; ++i) {
    ring.pop();
    ring.push(std::string(2044 * 4, 'l'));
  }
  ring.sync();
  EXPECT_EQ(ring.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPage}, {0, 4 * kPage}}));
  ring.ranges.clear();
  // More than a lap: every word as well.
  for (int i = 0; i < 2; ++i) {
    ring.pop();
    ring.push(std::string(2044 * 4, 'l'));
  }
  ring.pop();
  ring.push(std::string(4 * 1, 'z'));
  ring.sync();
  ASSERT_FALSE(ring.ranges.empty());
  EXPECT_EQ(ring.ranges.back(), (std::pair<uint64_t, uint64_t>{0, 4 * kPage}));
}

TEST(RingFile, APathThatIsNoPlainFileLeavesTheRingUnmappedAndUntouched) {
  struct Case {
    const char* what;
    std::function<std::string(TempDir&)> make;  // the ring's path
  };
  const std::vector<Case> cases{
      {"missing folder", [](TempDir& d) { return d.file("none/q"); }},
      {"link to a file",
       [](TempDir& d) {
         EXPECT_EQ(::symlink(d.write("target", "keep").c_str(), d.file("q").c_str()), 0);
         return d.file("q");
       }},
      {"fifo",
       [](TempDir& d) {
         EXPECT_EQ(::mkfifo(d.file("q").c_str(), 0600), 0);
         return d.file("q");
       }},
      {"folder",
       [](TempDir& d) {
         EXPECT_EQ(::mkdir(d.file("q").c_str(), 0700), 0);
         return d.file("q");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir("ring");
    const std::string path = k.make(dir);
    Logs logs;
    MMappedCircularBuffer ring(path, kPage);
    EXPECT_FALSE(ring.mapped());
    EXPECT_EQ(logs.count("MMappedCircularBuffer: Failed to open file") +
                  logs.count("MMappedCircularBuffer: not a regular file"),
              1);
    ring.push(bytesOf(4, 'a'));
    ring.drop_head();
    ring.sync();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.pop(), "");
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_FALSE(ring.is_valid());
  }
}

// The file cannot grow to the mapping's length (here the process's file
// size limit stops it): touching the pages past its end would kill the
// process, so the ring stays unmapped. In a child, which takes the limit.
TEST(RingFile, AFileThatCannotBeExtendedIsNotMapped) {
  TempDir dir("ring");
  const std::string path = dir.file("q");
  const pid_t pid = velomar::test::forkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kPage / 2, kPage / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    MMappedCircularBuffer ring(path, kPage);
    ::_exit(ring.mapped() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// Touching a page of the sparse file that a full file system has no room
// for would kill the process: the ring is refused, a record without room is
// refused once logged and without dropping older ones, and records are
// stored again once there is room.
TEST(RingFile, AFullFileSystemRefusesWhatHasNoRoomAndKillsNothing) {
  velomar::test::runInPrivateMounts([] {
    Logs logs;
    {
      // At its length already, with no block behind it (as a ring a
      // full disk stopped before its first record).
      velomar::test::SmallTmpfs fs(64 * 1024);
      ASSERT_EQ(::truncate(fs.file("q").c_str(), 0x400000), -1);
      std::ofstream(fs.file("q")).close();
      ASSERT_EQ(::truncate(fs.file("q").c_str(), 0x400000), 0);
      fs.fill();
      MMappedCircularBuffer ring(fs.file("q"), 0x400000);
      EXPECT_FALSE(ring.mapped());
      EXPECT_EQ(logs.count("MMappedCircularBuffer: no room on disk for the file"), 1);
    }
    velomar::test::SmallTmpfs fs(64 * 1024);
    MMappedCircularBuffer ring(fs.file("q"), 0x400000);
    ASSERT_TRUE(ring.mapped());
    fs.fill();
    // The first fits in the header's page; the next two need another.
    ring.push(bytesOf(3000, 'a'));
    ring.push(bytesOf(3000, 'b'));
    ring.push(bytesOf(3000, 'c'));
    EXPECT_EQ(logs.count("MMappedCircularBuffer::push no room on disk for the record"), 1);
    fs.makeRoom();
    ring.push(bytesOf(3000, 'd'));
    EXPECT_EQ(drain(ring), (std::vector<std::string>{bytesOf(3000, 'a'), bytesOf(3000, 'd')}));
  });
}

TEST(RingFile, ALinkAtThePathLeavesItsTargetAlone) {
  TempDir dir("ring");
  const std::string target = dir.write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("q").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("made").c_str(), dir.file("dangling").c_str()), 0);
  {
    MMappedCircularBuffer ring(dir.file("q"), kPage);
    MMappedCircularBuffer dangling(dir.file("dangling"), kPage);
  }
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_NE(::access(dir.file("made").c_str(), F_OK), 0);
}

}  // namespace
