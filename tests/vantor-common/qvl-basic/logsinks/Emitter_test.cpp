/*
 * Checks what emitters make of a log message: the standard, JSON and empty formats, the escaping
 * of control bytes, and delivery to a file or to syslog. Most tests send through a LogInput, whose
 * source feeds builders and whose emitter writes the finished line; the format tests call the
 * formatters directly. A manual clock and a fixed time zone make the time stamps exact. Output is
 * compared after the LogInput's scope has ended, when its emitter is gone.
 */
#include "vantor-common/qvl-basic/log/Emitter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "ManualClock.h"
#include "ScopedEnv.h"
#include "TempDir.h"

using namespace BasicLog;

namespace {

// Local time is UTC for these tests; the zone offset is re-read after the
// monotonic clock moves past an hour.
class EmitterTest : public ::testing::Test {
 protected:
  velomar::test::ScopedTimeZone tz_{"UTC0"};
  // 2024-05-01 10:00:00.123456 UTC
  velomar::test::ManualClock clock_{4'000'000'000'000'000, 1'714'557'600'123'456};
  // Declared after the clock it refers to, so it is destroyed first and the clock outlives its
  // installation.
  velomar::test::ScopedClock installed_{clock_};
};

// Formats a message without sending it, calling the emitter's header and content steps in turn and
// joining them with one space, so a test can check the text of an emitter bound to stdout without
// printing.
std::string lineOf(Emitter& e, qvl_loglevel level, const char* text,
                   std::initializer_list<std::pair<const char*, const char*>> params) {
  static const std::string source = "test";
  LogMessage m(level, __FILE__, __func__, source);
  m.body().setText(text);
  for (const auto& [k, v] : params) m.add(k, v);
  std::string header, content;
  e.formatHeaders(header, m.headers());
  e.formatContent(content, m.body());
  return header + " " + content;
}

// A temporary file that a FileEmitter can write to. The emitter leaves the FILE open, so the
// capture must outlive it, reads the text back afterwards and closes the file itself.
class FileCapture {
 public:
  FileCapture() : file_(std::tmpfile()) {}
  ~FileCapture() { std::fclose(file_); }
  FILE* file() { return file_; }
  std::string text() {
    // Buffered output has to reach the file before the position moves back to the start for
    // reading.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

TEST_F(EmitterTest, StandardLineFormat) {
  FileCapture cap;
  {
    LogInput input(QVL_LOGLEVEL_INFO);
    auto s = input.make_source("fmt");
    input.set_emitter(new FileEmitter(cap.file(), false));
    // The builder is a temporary: parameters are added to it within the statement, and the line
    // goes out when it is destroyed at the semicolon.
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_WARN, "link down", __FILE__, __func__)
        .add("iface", "eth0")
        .add("errno", 5);
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "started", __FILE__, __func__);
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "", __FILE__, __func__).add("a", 1);
    // Control characters in the text and in parameter values become spaces and the high byte
    // becomes a question mark, so the message stays on one line.
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_DEFAULT, "tab\there\nnew \xe9", __FILE__, __func__)
        .add("v", "x\ty");
  }
  EXPECT_EQ(cap.text(),
            "[WARNING 2024-05-01 10:00:00.123456] link down: iface=eth0 errno=5\n"
            "[INFO 2024-05-01 10:00:00.123456] started\n"
            "[INFO 2024-05-01 10:00:00.123456] : a=1\n"
            "[<default> 2024-05-01 10:00:00.123456] tab here new ?: v=x y\n");
}

TEST_F(EmitterTest, HeadersFollowTheLocalZone) {
  // POSIX zone strings count westward, so "XST-2" is two hours ahead of UTC. The clock then moves
  // 3601 seconds to pass the hour after which the offset is read again: 10:00:00 becomes 11:00:01
  // UTC, shown as 13:00:01.
  tz_.change("XST-2");
  clock_.advance(3'601'000'000);
  FileEmitter e(stdout, true);
  EXPECT_EQ(lineOf(e, QVL_LOGLEVEL_ERROR, "x", {}), "[ERROR 2024-05-01 13:00:01.123456] x");
  tz_.change("UTC0");
  clock_.advance(3'601'000'000);
}

TEST_F(EmitterTest, JsonFormats) {
  static const std::string source = "test";
  LogMessage m(QVL_LOGLEVEL_NOTICE, __FILE__, __func__, source);
  m.body().setText("hello \"you\"");
  std::string header, content;
  json_format_headers(header, m.headers());
  json_format_content(content, m.body());
  EXPECT_EQ(header,
            "{\"level\":\"NOTICE\",\"ticks\":1714557600123456,\"time\":\"2024-05-01 10:00:00.123456\"}");
  EXPECT_EQ(content, "{\"msg\":\"hello \\\"you\\\"\"}");
  m.add("k", "v");
  m.add("k", "w");
  // The formatter replaces the string's old content rather than appending. Parameters form a list
  // of one-pair objects, so the repeated key "k" keeps both values and their order.
  json_format_content(content, m.body());
  EXPECT_EQ(content, "{\"msg\":\"hello \\\"you\\\"\",\"params\":[{\"k\":\"v\"},{\"k\":\"w\"}]}");
  null_format_headers(header, m.headers());
  null_format_content(content, m.body());
  EXPECT_EQ(header + content, "");
}

TEST(Escape, ControlAndHighBytes) {
  // The explicit length matters little here but lets the second string carry a NUL. Bytes below
  // 0x20 become spaces, 0x20 to 0x7e stay, and 0x7f upward become question marks.
  std::string s("a\x01\x1f\x20\x7e\x7f\x80\xff", 8);
  logging_escape(s);
  EXPECT_EQ(s, "a   ~???");
  std::string withNul("x\0y", 3);
  EXPECT_EQ(logging_escape(withNul), "x y");
}

// Names are case-sensitive, and an unknown, empty or null name yields null instead of a default
// emitter. The caller owns the result.
TEST(MakeEmitter, ByExactName) {
  std::unique_ptr<Emitter> out(Emitter::make_emitter("stdout", nullptr));
  std::unique_ptr<Emitter> err(Emitter::make_emitter("stderr", nullptr));
  EXPECT_NE(dynamic_cast<FileEmitter*>(out.get()), nullptr);
  EXPECT_NE(dynamic_cast<FileEmitter*>(err.get()), nullptr);
  for (const char* bad : {"Stdout", "file", "none", ""})
    EXPECT_EQ(Emitter::make_emitter(bad, "x"), nullptr) << bad;
  EXPECT_EQ(Emitter::make_emitter(nullptr, "x"), nullptr);
}

// Keeps calls as text in one list, so a test can check the order of open, writes and close as well
// as their arguments.
struct RecordingSyslog : SyslogSink {
  std::vector<std::string> events;
  void open(const char* ident, int option, int facility) override {
    events.push_back("open " + std::string(ident) + " " + std::to_string(option) + " " +
                     std::to_string(facility));
  }
  void write(int priority, const char* line) override {
    events.push_back(std::to_string(priority) + " " + line);
  }
  void close() override { events.push_back("close"); }
};

TEST_F(EmitterTest, SyslogLinesCarryLevelOnlyHeadersAndPriorities) {
  RecordingSyslog sink;
  set_syslog_sink(&sink);
  FileCapture cap;
  {
    LogInput input(QVL_LOGLEVEL_TRACE);
    auto s = input.make_source("sys");
    input.set_emitter(new FileEmitter(cap.file(), false));
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "to stdout", __FILE__, __func__);
    // Replacing the emitter in mid-run destroys the old one; later lines reach only syslog, so the
    // file holds just the first.
    input.set_emitter(Emitter::make_emitter("syslog", nullptr));  // the file emitter goes away
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_WARN, "link down", __FILE__, __func__).add("iface", "eth0");
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_DEFAULT, "plain", __FILE__, __func__);
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_DEBUG, "dbg\n", __FILE__, __func__);
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_FATAL, "dead", __FILE__, __func__);
  }
  // Done only after the scope above, since the emitter's teardown still calls close on the sink.
  set_syslog_sink(nullptr);
  EXPECT_EQ(cap.text(), "[INFO 2024-05-01 10:00:00.123456] to stdout\n");
  // Syslog headers carry the level without a time. The newline in "dbg\n" is escaped to a space
  // here, not trimmed.
  const std::vector<std::string> expected{"open quarvel 0 8",    "4 [WARNING] link down: iface=eth0",
                                          "6 [<default>] plain", "7 [DEBUG] dbg ",
                                          "2 [FATAL] dead",      "close"};
  EXPECT_EQ(sink.events, expected);
}

TEST_F(EmitterTest, ConcurrentLinesNeverInterleave) {
  velomar::test::TempDir dir("log");
  const std::string path = dir.file("lines.log");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8, kLines = 500;
  {
    LogInput input(QVL_LOGLEVEL_INFO);
    auto s = input.make_source("threads");
    input.set_emitter(new FileEmitter(f, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread repeats its own letter 200 times, so a fragment of another thread's line
        // would show up in the payload.
        const std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          if (s->would_send(QVL_LOGLEVEL_INFO, __FILE__, __LINE__))
            LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "line", __FILE__, __func__)
                .add("t", t)
                .add("i", i)
                .add("p", payload);
      });
    // The threads use the source and the input, both of which end with this scope.
    for (auto& th : threads) th.join();
  }
  std::fclose(f);
  std::string text = velomar::test::readFile(path);
  std::set<std::string> seen;
  size_t start = 0, count = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    std::string line = text.substr(start, nl - start);
    ASSERT_EQ(line.rfind("[INFO 2024-05-01 10:00:00.123456] line: t=", 0), 0u) << line;
    // The fixed prefix checked above is 42 characters long, so the thread number sits at index 42.
    // It is a single digit only while kThreads is at most 10.
    const int t = line[42] - '0';
    EXPECT_EQ(line.substr(line.size() - 202), "p=" + std::string(200, static_cast<char>('a' + t))) << line;
    // Thread and line number together identify a line, so a repeated start means it was written
    // twice.
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(" p="))).second) << "duplicate " << line;
  }
  // No text is left after the last newline, so the file does not end in a partial line. The count
  // below, 8 * 500 = 4000, shows that none was lost.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
