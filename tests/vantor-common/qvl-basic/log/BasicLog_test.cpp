/*
 * Checks the logger from source names through to the text an emitter receives. A message starts at
 * a source, which applies its level and its rate limit; the builder adds parameters, and the input
 * passes the finished line to its emitter or holds it until there is one. Many tests use a
 * LogInput of their own with a capturing emitter, while those for the flat functions and macros go
 * through the process-wide logger and so restore or reset what they change. A manual clock makes
 * the rate limits repeatable. The last test covers the assert hook.
 */
#include "vantor-common/qvl-basic/log/BasicLog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "ManualClock.h"

using BasicLog::LogInput;
using BasicLog::LogMessageBuilder;
using BasicLog::Source;

namespace {

TEST(LogSource, NamesAreNormalised) {
  // The directory goes first, then the known endings, repeatedly: a.h.cpp becomes a. An ending
  // that is the whole name stays, as in .cpp, and an unknown one such as .mm is kept. Null and
  // empty input get the placeholder name, but dir/ gives an empty name.
  const struct {
    const char* raw;
    const char* name;
  } cases[] = {
      {"src/foo/Bar.cpp", "Bar"}, {"Bar", "Bar"}, {"a.h.cpp", "a"},           {"util.c", "util"},
      {".cpp", ".cpp"},           {"x/.h", ".h"}, {"", "<anonymous logger>"}, {nullptr, "<anonymous logger>"},
      {"m.mm", "m.mm"},           {"dir/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BasicLog::normalize_source_name(c.raw), c.name) << (c.raw ? c.raw : "");
}

TEST(LogSource, MadeOnceAndFoundByExactName) {
  auto a = BasicLog::make_logsource_instance("src/foo/UnitUnderTest.cpp");
  auto b = BasicLog::make_logsource_instance("UnitUnderTest");
  // Both spellings normalise to the same name, so the second call returns the existing source.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->name(), "UnitUnderTest");
  // Lookup does not normalise, so the name with its ending finds nothing.
  EXPECT_EQ(BasicLog::find_logsource("UnitUnderTest.cpp"), nullptr);
  EXPECT_EQ(BasicLog::find_logsource("UnitUnderTest").get(), a.get());
  auto names = BasicLog::logsource_instance_list();
  EXPECT_NE(std::find(names.begin(), names.end(), "UnitUnderTest"), names.end());
}

TEST(LogSource, LocalLevelOverridesTheGlobalOne) {
  LogInput input(QVL_LOGLEVEL_WARN);
  auto s = input.make_source("levels");
  EXPECT_FALSE(s->would_send(QVL_LOGLEVEL_INFO, __FILE__, __LINE__));
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__));
  input.setLogLevel(QVL_LOGLEVEL_DEBUG);
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_DEBUG, __FILE__, __LINE__));
  EXPECT_FALSE(s->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__));
  // From here the source's own level decides, and even opening the global level to TRACE does not
  // let a WARN through.
  s->set_log_level(QVL_LOGLEVEL_ERROR);
  EXPECT_FALSE(s->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__));
  input.setLogLevel(QVL_LOGLEVEL_TRACE);
  EXPECT_FALSE(s->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__));
  EXPECT_EQ(s->local_log_level(), QVL_LOGLEVEL_ERROR);
  // DEFAULT as a local level removes the override, and the source follows the global level again.
  s->set_log_level(QVL_LOGLEVEL_DEFAULT);
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__));
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_DEFAULT, __FILE__, __LINE__));  // counts as INFO
  input.setLogLevel(QVL_LOGLEVEL_DEFAULT);                               // invalid: INFO
  EXPECT_EQ(input.getLogLevel(), QVL_LOGLEVEL_INFO);
  // The four refusals above: INFO, TRACE and WARN twice. Asking whether a message would be sent
  // does not count as emitting it.
  EXPECT_EQ(s->getStats().squelched, 4u);
  EXPECT_EQ(s->getStats().emitted, 0u);
}

TEST(LogSource, RateLimitPerStatement) {
  velomar::test::ManualClock clock(100'000'000'000);
  velomar::test::ScopedClock installed(clock);
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("limited");

  // The fields are order bits, cost, initial and burst. 20 order bits are reduced to 12, which
  // gives 2^12 = 4096 buckets.
  s->setRatelimit({20, 1'000'000, 3, 5});
  EXPECT_EQ(s->getRatelimitStats().buckets_total, 4096u);
  auto cfg = s->getRatelimitConfig();
  EXPECT_EQ(cfg.order_bits, 12u);
  EXPECT_EQ(cfg.cost, 1'000'000);
  EXPECT_EQ(cfg.initial, 3u);
  EXPECT_EQ(cfg.burst, 5u);

  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += s->would_send(QVL_LOGLEVEL_INFO, "a.cpp", 10);
  EXPECT_EQ(passed, 2);  // initial 3 passes 2 at once
  // Of the ten calls two passed, and the other eight count as rate limited, not as squelched.
  EXPECT_EQ(s->getStats().ratelimited, 8u);
  EXPECT_EQ(s->getStats().emitted, 0u);
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_INFO, "a.cpp", 11));  // its own bucket (12 bits: no clash here)
  // Two costs' worth of time, so the statement that had run dry may log again.
  clock.advance(2'000'000);
  EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_INFO, "a.cpp", 10));
  EXPECT_EQ(s->getRatelimitStats().buckets_used, 2u);

  // Zero order bits switch the limiter off, and the stored settings then read back as zero. A zero
  // cost does the same, as the next change shows.
  s->setRatelimit({0, 1'000'000, 3, 5});
  auto off = s->getRatelimitConfig();
  EXPECT_EQ(off.order_bits, 0u);
  EXPECT_EQ(off.cost, 0);
  EXPECT_EQ(off.initial, 0u);
  EXPECT_EQ(off.burst, 0u);
  s->setRatelimit({4, 0, 3, 5});
  EXPECT_EQ(s->getRatelimitStats().buckets_total, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(s->would_send(QVL_LOGLEVEL_INFO, "a.cpp", 10));
}

TEST(LogInputTest, PendingMessagesWaitForTheFirstEmitter) {
  velomar::test::ManualClock clock(1, 1'700'000'000'000'000);
  velomar::test::ScopedClock installed(clock);
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("early");
  for (const char* text : {"one", "two", "three"}) {
    // The unnamed builder is destroyed at the end of the statement, and that is when its message
    // goes out.
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, text, __FILE__, __func__);
    clock.advance(1000);
  }
  std::vector<CapturedLine> first, second;
  // The input takes ownership of the emitter and passes it the waiting messages at once, oldest
  // first.
  input.set_emitter(new CaptureEmitter(first));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].content, "one");
  EXPECT_EQ(first[2].content, "three");
  // Messages that had to wait count as emitted like any others.
  EXPECT_EQ(s->getStats().emitted, 3u);

  input.set_emitter(nullptr);  // ignored
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "four", __FILE__, __func__);
  // The null above did not remove the emitter, so this message was neither held back nor lost.
  EXPECT_EQ(first.size(), 4u);
  input.set_emitter(new CaptureEmitter(second));  // the first one is gone
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "five", __FILE__, __func__);
  EXPECT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].content, "five");
}

TEST(LogInputTest, PendingListIsBounded) {
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("flood");
  // Five more than fit. The surplus is dropped and counted, and the list does not grow.
  for (size_t i = 0; i < LogInput::kMaxPending + 5; ++i)
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "x", __FILE__, __func__);
  EXPECT_EQ(input.droppedPending(), 5u);
  std::vector<CapturedLine> lines;
  input.set_emitter(new CaptureEmitter(lines));
  EXPECT_EQ(lines.size(), LogInput::kMaxPending);
}

// An emitter that logs while it writes, as the log file's rotation does
// through the file helpers when a move fails.
class LoggingEmitter : public CaptureEmitter {
 public:
  LoggingEmitter(std::vector<CapturedLine>& lines, LogInput& input) : CaptureEmitter(lines), input_(input) {}
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override {
    // The line is recorded before the nested message is tried, so a captured line shows that the
    // outer message got through.
    CaptureEmitter::send_one_line(level, header, content);
    auto inner = input_.make_source("inner");  // looking sources up still works
    // The input is still emitting at this point. Passing this message on would call this method
    // again without end, so it has to be dropped.
    LogMessageBuilder(inner.get(), QVL_LOGLEVEL_ERROR, "from inside", __FILE__, __func__);
  }

 private:
  LogInput& input_;
};

TEST(LogInputTest, AMessageLoggedWhileEmittingIsDroppedAndCounted) {
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("outer");
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "pending", __FILE__, __func__);
  std::vector<CapturedLine> lines;
  // Bounded: a deadlock fails the test instead of hanging it.
  auto done = std::async(std::launch::async, [&] {
    input.set_emitter(new LoggingEmitter(lines, input));  // flushes "pending"
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "one", __FILE__, __func__);
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "two", __FILE__, __func__);
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "logging from inside the emitter deadlocked";
    // A failed expectation alone would not be enough: the destructor of a future from std::async
    // waits for its task, so a deadlocked task would hang the test there.
    std::abort();
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].content, "pending");
  EXPECT_EQ(lines[2].content, "two");
  // One drop for each of the three lines emitted so far, including the one flushed from the
  // pending list.
  EXPECT_EQ(input.droppedReentrant(), 3u);
  // Outside an emitter the inner source logs as usual.
  LogMessageBuilder(input.find_source("inner").get(), QVL_LOGLEVEL_ERROR, "outside", __FILE__, __func__);
  EXPECT_EQ(lines.size(), 4u);  // "outside"; once more "from inside" dropped
  EXPECT_EQ(lines[3].content, "outside");
  EXPECT_EQ(input.droppedReentrant(), 4u);
}

enum class EventType : uint32_t { kLinkDown = 42 };

TEST(LogBuilder, ParameterTexts) {
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("params");
  std::vector<CapturedLine> lines;
  input.set_emitter(new CaptureEmitter(lines));
  // A typed null pointer, so that add() takes it as a C text. It appears as "null=" with nothing
  // after it.
  const char* nullText = nullptr;
  // Set directly before the builder, since any call in between could change errno before
  // addErrno() reads it.
  errno = ENOENT;
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "p", __FILE__, __func__)
      .addErrno()
      .addHex("neg", -1)
      .addHex("u8", static_cast<unsigned int>(255))
      .addHex("ev", EventType::kLinkDown)
      .addHex("ul", 1ul)
      .addPtr("ptr", reinterpret_cast<const void*>(0x1234))
      .addHost("mgr", "dirigon", 8096)
      .addInt("i", -7)
      .add("d", 1.5)
      .add("u", 10u)
      .add("s", std::string("str"))
      .add("lit", "abc")
      .add("null", nullText)
      .add("b", true)
      .addBool("f", false)
      .addTimestamp("at", 1'500'000)
      .addWide("w", L"hi")
      .addWide("empty", L"")
      .addProcessStatus(3 << 8);
  ASSERT_EQ(lines.size(), 1u);
  // The hex width follows the type: the signed -1 is widened to 16 digits, while the 32-bit
  // unsigned and the enum get 8. The time is in microseconds, and 1'500'000 loses its half second.
  // An empty wide text leaves out its name as well, so "empty" is missing. 3 << 8 is the wait
  // status of a process that exited with 3.
  EXPECT_EQ(
      lines[0].content,
      "p: errno=2 errmsg=No such file or directory neg=0xffffffffffffffff u8=0x000000ff ev=0x0000002a "
      "ul=0x0000000000000001 ptr=0x0000000000001234 mgr=dirigon:8096 i=-7 d=1.5 u=10 s=str lit=abc null= "
      "b=true f=false at=1970-01-01T00:00:01 w=hi status=3");
}

TEST(LogBuilder, ProcessStatusAndLongText) {
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("status");
  std::vector<CapturedLine> lines;
  input.set_emitter(new CaptureEmitter(lines));
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "sig", __FILE__, __func__).addProcessStatus(9);
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "stopped", __FILE__, __func__).addProcessStatus(0x137f);
  LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, std::string(700, 'x').c_str(), __FILE__, __func__);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].content, "sig: signal=9");
  // 0x137f is the wait status of a stopped process, neither exited nor killed, so no parameter is
  // added.
  EXPECT_EQ(lines[1].content, "stopped");
  // The message text itself is cut at 599 bytes without a mark, unlike the parameter values tested
  // below.
  EXPECT_EQ(lines[2].content, std::string(599, 'x'));
}

// Values a line quotes are bounded however they are added; a cut one ends
// in its full length and never splits a UTF-8 character.
TEST(LogBuilder, LongValuesAreCutWithTheirLength) {
  constexpr size_t kMax = BasicLog::MessageContent::kMaxValueBytes;
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
  // The mark gives the length of the whole value, not of the part that was kept.
  const auto mark = [](size_t full) { return "...(" + std::to_string(full) + " bytes)"; };
  // Values just over the bound keep kMax - room bytes before the mark.
  const size_t room = kMax - mark(2 * kMax).size();
  // Puts one character at a chosen offset among one-byte letters, so that the cut at room falls
  // before, inside or after it.
  const auto withAt = [&](const std::string& character, size_t at) {
    std::string v = std::string(at, 'e') + character;
    return v + std::string(2 * kMax - v.size(), 'e');
  };
  const auto withEuroAt = [&](size_t at) { return withAt(euro, at); };
  const auto withGrinAt = [&](size_t at) { return withAt(grin, at); };
  // The expected text: the first kept bytes, then the mark. With a euro sign at room - 1 only its
  // first byte would fit, so kept is room - 1 and the whole character goes.
  const auto cut = [&](const std::string& v, size_t kept) { return v.substr(0, kept) + mark(v.size()); };
  const std::string mega(1 << 20, 'A');
  const struct {
    const char* what;
    std::string value;
    std::string logged;
  } cases[] = {
      {"empty", "", ""},
      {"under", std::string(kMax - 1, 'u'), std::string(kMax - 1, 'u')},
      {"at", std::string(kMax, 't'), std::string(kMax, 't')},
      {"at, ending in a multi-byte character", std::string(kMax - 3, 'm') + euro,
       std::string(kMax - 3, 'm') + euro},
      {"over by one", std::string(kMax + 1, 'o'),
       cut(std::string(kMax + 1, 'o'), kMax - mark(kMax + 1).size())},
      {"1 MB", mega, std::string(kMax - 18, 'A') + "...(1048576 bytes)"},
      {"character ending at the cut", withEuroAt(room - 3), cut(withEuroAt(room - 3), room)},
      {"cut after a character's 1st byte", withEuroAt(room - 1), cut(withEuroAt(room - 1), room - 1)},
      {"cut after a character's 2nd byte", withEuroAt(room - 2), cut(withEuroAt(room - 2), room - 2)},
      {"cut at a character's start", withEuroAt(room), cut(withEuroAt(room), room)},
      {"4-byte character ending at the cut", withGrinAt(room - 4), cut(withGrinAt(room - 4), room)},
      {"cut after a 4-byte character's 1st byte", withGrinAt(room - 1), cut(withGrinAt(room - 1), room - 1)},
      {"cut after a 4-byte character's 2nd byte", withGrinAt(room - 2), cut(withGrinAt(room - 2), room - 2)},
      {"cut after a 4-byte character's 3rd byte", withGrinAt(room - 3), cut(withGrinAt(room - 3), room - 3)},
  };
  LogInput input(QVL_LOGLEVEL_INFO);
  auto s = input.make_source("bounded");
  std::vector<CapturedLine> lines;
  input.set_emitter(new CaptureEmitter(lines));
  for (const auto& c : cases) {
    lines.clear();
    // As a string, a C text and a value of any other type (formatted first).
    LogMessageBuilder(s.get(), QVL_LOGLEVEL_INFO, "t", __FILE__, __func__)
        .add("s", c.value)
        .add("c", c.value.c_str())
        .add("v", std::string_view(c.value));
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // The three ways of adding a value must give the same text, so one expected string serves them
    // all.
    EXPECT_EQ(lines[0].content, "t: s=" + c.logged + " c=" + c.logged + " v=" + c.logged) << c.what;
    // The bound covers the mark too, so a cut value is never longer than one that just fits.
    EXPECT_LE(c.logged.size(), kMax) << c.what;
  }
}

TEST(LoggerLog, FlatFunctionsFormatAndMarkCutTexts) {
  GlobalCapture capture;
  auto& lines = capture.lines;
  set_default_loglevel(QVL_LOGLEVEL_INFO);
  ASSERT_TRUE(logger_wouldSend(QVL_LOGLEVEL_WARN, __FILE__, __LINE__));
  EXPECT_FALSE(logger_wouldSend(QVL_LOGLEVEL_DEBUG, __FILE__, __LINE__));
  logger_log(QVL_LOGLEVEL_WARN, "util/hip_util", "f", "%s", std::string(700, 'y').c_str());
  logger_log(QVL_LOGLEVEL_INFO, "util/hip_util", "f", "abc\n");
  logger_log(QVL_LOGLEVEL_INFO, "util/hip_util", "f", "abc\n\n");
  logger_log(QVL_LOGLEVEL_INFO, "util/hip_util", "f", "n=%d", 5);
  // The cut falls inside the euro sign: it goes whole.
  logger_log(QVL_LOGLEVEL_INFO, "util/hip_util", "f", "%s\xe2\x82\xac%s", std::string(580, 'z').c_str(),
             std::string(1 << 20, 'z').c_str());
  // After the 3rd byte of a 4-byte character.
  logger_log(QVL_LOGLEVEL_INFO, "util/hip_util", "f", "%s\xf0\x9f\x98\x80%s", std::string(578, 'g').c_str(),
             std::string(1 << 20, 'g').c_str());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].content.size(), 599u);
  // The mark "...(700 bytes)" takes 14 bytes, and 585 + 14 fills the limit of 599.
  EXPECT_EQ(lines[0].content, std::string(585, 'y') + "...(700 bytes)");
  // The full length is 580 + 3 + 1048576 = 1049159. Its mark takes 18 bytes and leaves 581, one
  // byte into the euro sign, so the text ends at 580.
  EXPECT_EQ(lines[4].content, std::string(580, 'z') + "...(1049159 bytes)");
  // Here too 581 bytes are left, but the character starts at 578 and needs four, so its first
  // three bytes go as well.
  EXPECT_EQ(lines[5].content, std::string(578, 'g') + "...(1049158 bytes)");
  // The unit name util/hip_util does not become a source of its own; the line is filed under
  // "other".
  EXPECT_EQ(lines[0].source, "other");
  EXPECT_EQ(lines[1].content, "abc");
  // Just one trailing newline is removed.
  EXPECT_EQ(lines[2].content, "abc\n");
  EXPECT_EQ(lines[3].content, "n=5");
  // At least, not exactly: this source is shared by the process, and other tests may have logged
  // through it.
  EXPECT_GE(BasicLog::find_logsource("other")->getStats().emitted, 6u);
}

// The flat units' macros over the process logger, at INFO; the "basiclib"
// source's limiter, which keys on the statement, as it was afterwards.
class LogfMacros : public ::testing::Test {
 protected:
  // The level and the limiter belong to the whole process, so both are saved here and put back in
  // TearDown, or later tests would run with changed settings.
  void SetUp() override {
    level_ = get_default_loglevel();
    set_default_loglevel(QVL_LOGLEVEL_INFO);
    limits_ = basiclib_->getRatelimitConfig();
  }
  void TearDown() override {
    basiclib_->setRatelimit(limits_);
    set_default_loglevel(level_);
  }
  // Looked up when the fixture is built, so it is ready when SetUp reads the limiter's settings.
  std::shared_ptr<Source> basiclib_ = BasicLog::make_logsource_instance("basiclib");
  qvl_loglevel level_ = QVL_LOGLEVEL_INFO;
  BasicLog::RatelimitConfig limits_{};
};

TEST_F(LogfMacros, LineCarriesTheGivenNameOrTheCallers) {
  GlobalCapture capture;
  QVL_LOGF(QVL_LOGLEVEL_INFO, "test/logf", "plain %d", 1);
  QVL_LOGF_AS(QVL_LOGLEVEL_WARN, "test/logf", "helper_name", "named %s", "x");
  QVL_LOGF_AS(QVL_LOGLEVEL_DEBUG, "test/logf", "helper_name", "below the level");
  // The macro declares the callable under the given name, and the body may use it for several
  // lines under one function name.
  QVL_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_INFO, "test/logf", "scope_name") {
    line("first");
    line("second %d", 2);
  }
  // Below the level the body must not run at all, so that work done only for the log is saved.
  QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_DEBUG, "test/logf") {
    ADD_FAILURE() << "a scope below the level ran";
  }
  const auto& lines = capture.lines;
  // Four, because the DEBUG statement and the DEBUG scope leave nothing. ASSERT also keeps the
  // loop below inside the want table.
  ASSERT_EQ(lines.size(), 4u);
  const struct {
    const char* content;
    const char* function;
    qvl_loglevel level;
  } want[] = {
      {"plain 1", "TestBody", QVL_LOGLEVEL_INFO},
      {"named x", "helper_name", QVL_LOGLEVEL_WARN},
      {"first", "scope_name", QVL_LOGLEVEL_INFO},
      {"second 2", "scope_name", QVL_LOGLEVEL_INFO},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].content, want[i].content);
    EXPECT_EQ(lines[i].function, want[i].function) << want[i].content;
    EXPECT_EQ(lines[i].level, want[i].level) << want[i].content;
    EXPECT_EQ(lines[i].source, "other");
  }
}

// A scope is one statement to its surroundings: an else after it belongs to
// the caller's if, and a break in it leaves the caller's loop.
TEST_F(LogfMacros, ScopeNestsLikeOneStatement) {
  GlobalCapture capture;
  bool other_branch = false;
  const bool never = capture.lines.size() > 1000;
  // Left without braces on purpose: if the macro ended in an open if, the else below would attach
  // to it and other_branch would stay false.
  if (never) QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_INFO, "test/logf") {
      line("wrong branch");
    }
  else
    other_branch = true;
  EXPECT_TRUE(other_branch);
  int rounds = 0;
  for (int i = 0; i < 3; ++i) {
    ++rounds;
    QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_INFO, "test/logf") {
      line("once");
      // Must end the for loop around the scope. If the macro were a loop itself, the break would
      // only leave the macro and rounds would reach 3.
      break;
    }
  }
  EXPECT_EQ(rounds, 1);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].content, "once");
}

// Each statement has its own allowance, however many share a function or a
// name; the lines of one scope share theirs.
TEST_F(LogfMacros, EachStatementIsLimitedOnItsOwn) {
  // The clock stands still for the whole test, so no allowance comes back between the rounds.
  velomar::test::ManualClock clock(100'000'000'000);
  velomar::test::ScopedClock installed(clock);
  basiclib_->setRatelimit({12, 1'000'000, 3, 5});  // 2 at once, then 1 a second
  GlobalCapture capture;
  for (int i = 0; i < 10; ++i) {
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, "test/logf", "same_name", "a %d", i);
    QVL_LOGF_AS(QVL_LOGLEVEL_INFO, "test/logf", "same_name", "b %d", i);
    QVL_LOGF_SCOPE(line, QVL_LOGLEVEL_INFO, "test/logf") {
      line("c %d", i);
      line("d %d", i);
    }
  }
  std::string seen;
  for (const auto& l : capture.lines) seen += l.content + ";";
  // Each statement passes in rounds 0 and 1 and is then refused. The scope is checked once per
  // entry, so c and d pass together; if each line were charged, d 0 would use up the allowance for
  // c 1.
  EXPECT_EQ(seen, "a 0;b 0;c 0;d 0;a 1;b 1;c 1;d 1;");
}

// The hook is a plain function without a context argument, so it leaves its result in a variable
// the test can read.
std::string lastAssert;
void recordAssert(const char* file, unsigned line, const char* text) {
  lastAssert = std::string(file) + ":" + std::to_string(line) + ":" + text;
}

TEST(AssertHook, ReplaceableAndDefaultAborts) {
  setAssertFailure(recordAssert);
  invokeAssertFailure("f.cpp", 12, "broken");
  EXPECT_EQ(lastAssert, "f.cpp:12:broken");
  setAssertFailure(nullptr);
  invokeAssertFailure("f.cpp", 13, "ignored");  // no hook: nothing happens
  EXPECT_EQ(lastAssert, "f.cpp:12:broken");
  // Needed for the death checks below, and it also leaves the default in place for later tests.
  setAssertFailure(defaultAssertFailure);
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program. The
  // text is a regular expression, hence the escaped dot.
  EXPECT_DEATH(invokeAssertFailure("f.cpp", 14, "boom"), "assert error, f\\.cpp line 14, \"boom\"");
  // Null arguments must still give a readable message, so placeholders take their place.
  EXPECT_DEATH(invokeAssertFailure(nullptr, 1, nullptr),
               "assert error, <filename unknown> line 1, \"<no message>\"");
}

}  // namespace
