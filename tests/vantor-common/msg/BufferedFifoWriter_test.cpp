// The buffered FIFO writer on real pipes: lines kept or dropped while nobody
// reads, kept lines written first once a reader appears, a reader that stops
// reading given up after more than 9 s (on the test clock), and a reader
// that closes mid-line costing the line, not the process. A line cut short
// keeps only its unwritten rest.
#include "vantor-common/msg/BufferedFifoWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <list>
#include <string>

#include "Background.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;
using velomar::test::TempDir;
using velomar::test::waitFor;

// Everything the pipe holds now.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int countLines(const std::vector<CapturedLine>& lines, const std::string& text, const std::string& reason) {
  int n = 0;
  for (const CapturedLine& l : lines)
    n += l.content.find(text) != std::string::npos &&
         (reason.empty() || l.content.find("reason=" + reason) != std::string::npos);
  return n;
}

TEST(BufferedFifoWriterTest, WithoutAReaderLinesAreKeptOrDropped) {
  TempDir dir("bfifo");
  const std::string path = dir.file("fifo");
  struct Case {
    bool fifo;
    bool buffer;
    const char* reason;
  };
  const Case cases[] = {{false, false, "dropped"},
                        {false, true, "buffered"},
                        {true, false, "dropped"},
                        {true, true, "buffered"}};
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_TRACE);
  for (const Case& c : cases) {
    if (c.fifo) {
      ASSERT_TRUE(::mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST);
    }
    GlobalCapture capture;
    BufferedFifoWriter writer(path);
    writer.sendMessage("one\n", c.buffer);
    writer.sendMessage("two\n", c.buffer);
    const std::list<std::string> kept =
        c.buffer ? std::list<std::string>{"one\n", "two\n"} : std::list<std::string>{};
    EXPECT_EQ(writer.pending(), kept) << c.fifo << c.buffer;
    EXPECT_EQ(countLines(capture.lines, "cannot open fifo", c.reason), 2) << c.fifo << c.buffer;
  }
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEFAULT);
}

TEST(BufferedFifoWriterTest, KeptLinesGoFirstOnceAReaderAppears) {
  TempDir dir("bfifo");
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  BufferedFifoWriter writer(path);
  writer.sendMessage("a\n", true);
  writer.sendMessage("lost\n", false);
  writer.sendMessage("b\n", true);
  writer.flush();  // still nobody reading: kept
  EXPECT_EQ(writer.pending(), (std::list<std::string>{"a\n", "b\n"}));

  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  writer.sendMessage("c\n", false);
  EXPECT_EQ(drain(reader), "a\nb\nc\n");
  EXPECT_TRUE(writer.pending().empty());

  // An empty line is written as soon as the pipe is writable.
  writer.sendMessage("", false);
  writer.sendMessage("d\n", false);
  EXPECT_EQ(drain(reader), "d\n");
  ::close(reader);

  // The reader gone: the next line fails and is kept; a new reader gets it
  // from flush().
  writer.sendMessage("e\n", true);
  EXPECT_EQ(writer.pending(), std::list<std::string>{"e\n"});
  const int again = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(again, 0);
  writer.flush();
  EXPECT_EQ(drain(again), "e\n");
  EXPECT_TRUE(writer.pending().empty());
  ::close(again);
}

TEST(BufferedFifoWriterTest, AReaderThatStopsReadingIsGivenUpAfterMoreThanNineSeconds) {
  TempDir dir("bfifo");
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int pipeSize = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  const std::string big(static_cast<size_t>(pipeSize) * 2, 'x');

  ManualClock clock;
  ScopedClock scoped(clock);
  BufferedFifoWriter writer(path);
  GlobalCapture capture;
  auto done = std::async(std::launch::async, [&] { writer.sendMessage(big + "\n", true); });
  int steps = 0;
  while (done.wait_for(0s) != std::future_status::ready) {
    ASSERT_TRUE(waitFor(
        [&] { return clock.waits() > steps || done.wait_for(0s) == std::future_status::ready; }, 30s));
    if (done.wait_for(0s) == std::future_status::ready) break;
    ASSERT_LT(steps, 20) << "never gave up";
    // Still waiting after `steps` seconds; one more.
    clock.advance(1'000'000);
    ++steps;
  }
  EXPECT_EQ(steps, 10) << "given up at the first timeout past 9 s";
  // The pipe took its fill of the line: only the rest is kept.
  const std::string first = drain(reader);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(writer.pending(), std::list<std::string>{big.substr(first.size()) + "\n"});
  EXPECT_EQ(countLines(capture.snapshot(), "BufferedFifoWriter::doWrite: timed out", ""), 1);

  // The writer closed its end; a reader that reads on gets the line once,
  // its first part followed by the kept rest.
  std::string got = first;
  auto again = std::async(std::launch::async, [&] { writer.flush(); });
  while (again.wait_for(1ms) != std::future_status::ready) got += drain(reader);
  got += drain(reader);
  EXPECT_EQ(got, big + "\n");
  ::close(reader);
}

TEST(BufferedFifoWriterTest, AReaderClosingMidLineCostsTheLineNotTheProcess) {
  TempDir dir("bfifo");
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_DFL);  // as in a process that does not ignore it
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string big(static_cast<size_t>(::fcntl(reader, F_GETPIPE_SZ)) * 2, 'y');
  BufferedFifoWriter writer(path);
  auto done = std::async(std::launch::async, [&] { writer.sendMessage(big, true); });
  ASSERT_TRUE(waitFor(
      [&] {
        int queued = 0;
        return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
      },
      30s));
  ::close(reader);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // What the pipe took went with the reader; only the rest is kept.
  const std::list<std::string> kept = writer.pending();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LT(kept.front().size(), big.size());
  EXPECT_EQ(kept.front(), big.substr(big.size() - kept.front().size()));
}

}  // namespace
