#include "vantor-common/qvl-basic/rpc/FifoReader.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Background.h"
#include "support/ManualClock.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// Waits in real time, bounded with room for a loaded machine, for `done`.
bool eventually(const std::function<bool()>& done) {
  return velomar::test::waitFor(done, std::chrono::seconds(30));
}

class CollectingReader : public FifoReader {
 public:
  using FifoReader::FifoReader;
  ~CollectingReader() override { shutDown(); }

  // Waits until n lines arrived; gives what arrived.
  std::vector<std::string> waitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> guard(m_);
    cv_.wait_for(guard, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }
  int idles() {
    std::lock_guard<std::mutex> guard(m_);
    return idles_;
  }
  int interval() const { return heartbeatInterval; }

 protected:
  void newMessage(const std::string& line) override {
    std::lock_guard<std::mutex> guard(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  void idle() override {
    std::lock_guard<std::mutex> guard(m_);
    ++idles_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int idles_ = 0;
};

// Each chunk is one write by a child process; a pause separates them so they
// arrive as separate reads.
void writeInChild(const std::string& path, const std::vector<std::string>& chunks) {
  // Only async-signal-safe calls in the child: the reader's thread runs.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(2);
    for (const std::string& c : chunks) {
      if (::write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) ::_exit(3);
      ::usleep(100000);
    }
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool waitForFifo(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class FifoReaderTest : public device_test::DeviceFolderTest {
 protected:
  std::string fifo() const { return path("test-fifo"); }
};

TEST_F(FifoReaderTest, ReplacesAFileWithAnAdmFifo) {
  VELOMAR_REQUIRE_ROOT();
  write("test-fifo", "not a pipe\n");
  CollectingReader reader("test-fifo", fifo());
  reader.run();
  ASSERT_TRUE(waitForFifo(fifo()));
  // The group and mode are set just after the pipe is made.
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return ::stat(fifo().c_str(), &st) == 0 && (st.st_mode & 07777) == 0620u; }));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  const group* adm = ::getgrnam("adm");
  ASSERT_NE(adm, nullptr);
  EXPECT_EQ(st.st_gid, adm->gr_gid);
}

TEST_F(FifoReaderTest, KeepsAnExistingFifo) {
  ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
  CollectingReader reader("test-fifo", fifo());
  reader.run();
  writeInChild(fifo(), {"kept\n"});
  EXPECT_EQ(reader.waitFor(1), std::vector<std::string>{"kept"});
  struct stat st {};
  ASSERT_EQ(::stat(fifo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing pipe is left as it is";
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

TEST_F(FifoReaderTest, SplitsLinesAcrossWrites) {
  const std::string longLine(3000, 'x');
  const std::string longest(FifoReader::kMaxLine, 'm');
  const SplitCase cases[] = {
      {"line of the longest size", {longest + "\n"}, {longest}},
      {"longer line dropped whole", {longest + "yy", "y\nok\n"}, {"ok"}},
      {"two lines", {"a\nb\n"}, {"a", "b"}},
      {"line over two writes", {"hel", "lo\n"}, {"hello"}},
      {"line over several reads", {longLine.substr(0, 1500), longLine.substr(1500) + "\n"}, {longLine}},
      {"NUL dropped", {std::string("a\0b\n", 4)}, {"ab"}},
      {"empty line", {"\n"}, {""}},
      {"text after the last newline dropped", {"x\ny"}, {"x"}},
  };
  // The reader says at TRACE when it has seen its writer go.
  auto source = BasicLog::make_logsource_instance("vncommon");
  source->set_log_level(QVL_LOGLEVEL_TRACE);
  GlobalCapture capture;
  const auto writersGone = [&] { return countPrefix(capture.snapshot(), "remote process closed fifo pipe"); };
  for (const SplitCase& c : cases) {
    CollectingReader reader("test-fifo", fifo());
    reader.run();
    ASSERT_TRUE(waitForFifo(fifo()));
    const int gone = writersGone();
    writeInChild(fifo(), c.chunks);
    reader.waitFor(c.lines.size());
    // A writer that opens before the reader has seen the first one go joins
    // its connection: the reader must have seen the end first.
    ASSERT_TRUE(eventually([&] { return writersGone() > gone; })) << c.name;
    // A second writer proves the reader reopened and that nothing of the
    // first connection's unfinished line leaks into the next one.
    writeInChild(fifo(), {"end\n"});
    std::vector<std::string> want = c.lines;
    want.push_back("end");
    EXPECT_EQ(reader.waitFor(want.size()), want) << c.name;
  }
  source->set_log_level(QVL_LOGLEVEL_DEFAULT);
}

TEST_F(FifoReaderTest, IdleOncePerQuietSecond) {
  ManualClock clock;
  ScopedClock installed(clock);
  CollectingReader reader("test-fifo", fifo());
  reader.run();
  ASSERT_TRUE(eventually([&] { return clock.waits() >= 1; }));
  clock.advance(999999);
  for (int second = 1; second <= 3; ++second) {
    clock.advance(1);
    // The idle work is done and the next quiet second is being waited for.
    ASSERT_TRUE(eventually([&] { return reader.idles() == second && clock.waits() > second; })) << second;
    clock.advance(999999);
  }
  reader.shutDown();
  EXPECT_EQ(reader.idles(), 3);
}

TEST_F(FifoReaderTest, ShutDownAndRunAgain) {
  {
    CollectingReader never("test-fifo", fifo());
    never.shutDown();
  }
  struct stat st {};
  EXPECT_NE(::stat(fifo().c_str(), &st), 0) << "a reader never run makes no pipe";

  // The test clock stands still: the reader's idle time-out never comes, so
  // only shutDown's wake can end its wait.
  ManualClock clock;
  ScopedClock installed(clock);
  CollectingReader reader("test-fifo", fifo());
  reader.run();
  ASSERT_TRUE(waitForFifo(fifo()));
  writeInChild(fifo(), {"one\n"});
  ASSERT_EQ(reader.waitFor(1).size(), 1u);
  reader.shutDown();
  reader.shutDown();
  reader.run();
  writeInChild(fifo(), {"two\n"});
  EXPECT_EQ(reader.waitFor(2), (std::vector<std::string>{"one", "two"}));
}

TEST_F(FifoReaderTest, FailedCreationIsRetriedUntilShutDown) {
  // A pipe inside a folder that is not there cannot be made: the reader
  // keeps trying, and shutDown still ends it.
  CollectingReader reader("test-fifo", path("missing/test-fifo"));
  GlobalCapture capture;
  device_test::traceVncommon();
  ManualClock clock;
  ScopedClock installed(clock);
  reader.run();
  ASSERT_TRUE(eventually([&] { return clock.waits() >= 1; }));
  clock.advance(1000000);
  ASSERT_TRUE(eventually([&] { return clock.waits() >= 2; }));
  reader.shutDown();
  EXPECT_EQ(countPrefix(capture.lines, "could not create named pipe"), 2) << "tries are paced, not spun";
}

TEST_F(FifoReaderTest, AFolderInTheWayIsNotRead) {
  ASSERT_EQ(::mkdir(fifo().c_str(), 0700), 0);
  write("test-fifo/keep", "x");
  CollectingReader reader("test-fifo", fifo());
  GlobalCapture capture;
  device_test::traceVncommon();
  ManualClock clock;
  ScopedClock installed(clock);
  reader.run();
  ASSERT_TRUE(eventually([&] { return clock.waits() >= 1; }));  // paused after the first try
  reader.shutDown();
  EXPECT_EQ(countPrefix(capture.lines, "could not create named pipe"), 1);
  EXPECT_EQ(countPrefix(capture.lines, "error reading pipe"), 0);
}

TEST_F(FifoReaderTest, HeartbeatIntervalFromTheMainConfiguration) {
  struct Case {
    const char* file;
    int interval;
  };
  const Case cases[] = {{nullptr, 10},
                        {"log_level=debug\n", 10},
                        {"named_pipe_heartbeat_interval=25\n", 25},
                        {"named_pipe_heartbeat_interval=abc\n", 0}};
  for (const Case& c : cases) {
    if (c.file != nullptr) write("vantor.conf", c.file);
    CollectingReader reader("test-fifo", fifo());
    EXPECT_EQ(reader.interval(), c.interval) << (c.file ? c.file : "no file");
  }
}

}  // namespace
