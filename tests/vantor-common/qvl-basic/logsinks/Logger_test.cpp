/*
 * Runs the logger against small configuration files and checks the level, program name, output
 * target and log file that result. Except for the key-by-key config test, which points
 * QVL_CONFIG_DIR at a temporary folder, the tests write a profile with makeProfile, then call
 * logger_initialize, then log through logHello. Later initialize calls leave the name and level as
 * they were, so each case that needs its own setup initializes inside its own runInPrivateMounts
 * call. Output is observed from outside: FdCapture redirects stdout and stderr,
 * RecordingSyslogLogger stands in for syslog, and filesIn lists what appeared in the profile
 * folder.
 */
#include "vantor-common/qvl-basic/log/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

using velomar::test::readFile;
using velomar::test::runInPrivateMounts;
using velomar::test::ScopedEnv;

namespace {

// The double slash is deliberate: logger_configFile() is compared with this prefix as text, so
// tidying the path breaks the comparison. File names are appended directly, which needs the slash
// at the end.
const std::string kProfile = "/opt/qvl//profiles/p1/";

// Keeps its own string copies of the identifier and lines, so they can still be checked after the
// logger is done with its buffers. close() does nothing, which leaves the recorded lines in place.
struct RecordingSyslogLogger : BasicLog::SyslogSink {
  std::string ident;
  std::vector<std::string> lines;
  void open(const char* id, int, int) override { ident = id; }
  void write(int, const char* line) override { lines.emplace_back(line); }
  void close() override {}
};

// Sends one descriptor into a file for its lifetime.
class FdCapture {
 public:
  // The old target is duplicated before anything is redirected, so the destructor can put it back.
  // Flushing first sends text that is already buffered to the old target instead of into the
  // capture file.
  FdCapture(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    // O_TRUNC starts each capture empty. After dup2 the captured descriptor keeps the file open by
    // itself, so the extra one can be closed at once.
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  // Flushing must come before the descriptor is restored; text still in stdio buffers would
  // otherwise miss the file and show up on the real output.
  ~FdCapture() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  // Duplicate of the original target, owned by this object and closed once it has been restored.
  int saved_;
};

// The configuration folder is the current profile "p1", as on a device;
// call inside runInPrivateMounts.
void makeProfile(const std::string& conf) {
  ::mkdir("/opt/qvl/profiles", 0755);
  ::mkdir("/opt/qvl/profiles/p1", 0755);
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // logger can read the content right away.
  std::ofstream("/opt/qvl/profiles/.current") << "p1\n";
  // An empty `conf` writes no file at all, which is how a case asks for a missing configuration.
  if (!conf.empty()) std::ofstream(kProfile + "vantor.conf") << conf;
  // Comes last, so that what DeviceUtils looks up next is based on the files just written.
  DeviceUtils::resetCachedVars();
}

// Sends one WARN message through the usual check-then-build sequence. The builder is a temporary
// that ends with its statement; the tests look for the result as "hello: k=v". The log source is
// static, so repeated calls reuse it.
void logHello() {
  static auto src = BasicLog::make_logsource_instance("loggertest");
  if (src->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__))
    BasicLog::LogMessageBuilder(src.get(), QVL_LOGLEVEL_WARN, "hello", __FILE__, __func__).add("k", "v");
}

// Skipping names with a leading dot drops ".", ".." and the ".current" marker. A folder that
// cannot be opened gives an empty list, and the order is whatever readdir returns, so callers that
// compare lists sort them first.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

struct LevelCase {
  const char* program;
  const char* conf;
  qvl_loglevel expected;
};

// The prefixed key wins whichever line comes first: hipd gets WARN from the second line, velsh
// gets ERROR from the first. A key for another program is ignored, so z2u falls back to DEBUG, and
// an unknown or empty value gives INFO.
TEST(Logger, ProgramKeysWinOverBareKeys) {
  VELOMAR_REQUIRE_ROOT();
  const LevelCase cases[] = {
      {"hipd", "log_level=DEBUG\nhipd.log_level=WARN\n", QVL_LOGLEVEL_WARN},
      {"z2u", "log_level=DEBUG\nhipd.log_level=WARN\n", QVL_LOGLEVEL_DEBUG},
      {"velsh", "velsh.log_level=error\nlog_level=trace\n", QVL_LOGLEVEL_ERROR},
      {"z2u", "log_level=nonsense\n", QVL_LOGLEVEL_INFO},
      {"z2u", "log_level=\n", QVL_LOGLEVEL_INFO},
      {"z2u", "", QVL_LOGLEVEL_INFO},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.conf);
    runInPrivateMounts([&] {
      ScopedEnv noConfigDir("QVL_CONFIG_DIR", nullptr);
      // FATAL is expected by no case, so a result of INFO shows that initialize set the level and
      // did not just keep this one.
      set_default_loglevel(QVL_LOGLEVEL_FATAL);
      makeProfile(c.conf);
      logger_initialize(c.program);
      EXPECT_EQ(logger_getGlobalLogLevel(), c.expected);
      EXPECT_EQ(logger_ident(), c.program);
      EXPECT_EQ(logger_configFile(), kProfile + "vantor.conf");
      // The recorded time is nonzero exactly when makeProfile wrote a file.
      EXPECT_EQ(logger_configTime() != 0, *c.conf != '\0');
    });
  }
}

// NOTICE comes from neither key, so a second read would show: hipd would return to WARN and z2u
// would get DEBUG.
TEST(Logger, ASecondInitializeChangesNothing) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ScopedEnv noConfigDir("QVL_CONFIG_DIR", nullptr);
    makeProfile("log_level=DEBUG\nhipd.log_level=WARN\n");
    logger_initialize("hipd");
    logger_setGlobalLogLevel(QVL_LOGLEVEL_NOTICE);
    logger_initialize("z2u");
    EXPECT_EQ(logger_ident(), "hipd");
    EXPECT_EQ(logger_getGlobalLogLevel(), QVL_LOGLEVEL_NOTICE);
  });
}

struct FileCase {
  const char* conf;
  int32_t size;
  int32_t backups;
  bool syslog;
  bool timestamp;
  const char* dest;
};

// Unusable values leave the default in place: 9999999999 does not fit an int32_t, and "2x" has
// trailing text. Zero is refused as a size but accepted as a backup count. A prefixed key that is
// present but empty still hides the bare one, so "hipd.log_dest=" gives "" despite
// log_dest=stderr, while a prefixed max_log_size has no effect.
TEST(LoggerConfig, ReadsEachKeyOrKeepsItsDefault) {
  VELOMAR_REQUIRE_ROOT();
  const FileCase cases[] = {
      {"", 20971520, 3, false, true, ""},
      {"max_log_size=0\nmax_log_backups=0\n", 20971520, 0, false, true, ""},
      {"max_log_size=-5\nmax_log_backups=-1\n", 20971520, 3, false, true, ""},
      {"max_log_size=4096\nmax_log_backups=7\n", 4096, 7, false, true, ""},
      {"max_log_size=9999999999\nmax_log_backups=2x\n", 20971520, 3, false, true, ""},
      {"hipd.max_log_size=4096\n", 20971520, 3, false, true, ""},
      {"use_syslog=YES\ntimestamp=Off\n", 20971520, 3, true, false, ""},
      {"use_syslog=maybe\ntimestamp=\n", 20971520, 3, false, true, ""},
      {"use_syslog=1\nhipd.use_syslog=no\ntimestamp=false\nhipd.timestamp=on\n", 20971520, 3, false, true,
       ""},
      {"log_dest=stdout\nhipd.log_dest=agent.log\n", 20971520, 3, false, true, "agent.log"},
      {"hipd.log_dest=\nlog_dest=stderr\n", 20971520, 3, false, true, ""},
      {"log_dest=stderr\n", 20971520, 3, false, true, "stderr"},
      {"z2u.log_dest=stderr\n", 20971520, 3, false, true, ""},
  };
  runInPrivateMounts([&] {
    velomar::test::TempDir dir("logcfg");
    ScopedEnv configDir("QVL_CONFIG_DIR", dir.path().c_str());
    DeviceUtils::resetCachedVars();
    // The name given here decides which prefix counts below: hipd keys are honoured, z2u keys are
    // not.
    logger_initialize("hipd");
    for (const FileCase& c : cases) {
      SCOPED_TRACE(c.conf);
      LoggerConfig config;
      // No case expects this text, so an empty destination proves that the read replaced it.
      config.destination = "stale";
      ASSERT_TRUE(config.setFromConfigFile(dir.write("x.conf", c.conf).c_str()));
      EXPECT_EQ(config.max_log_size, c.size);
      EXPECT_EQ(config.max_log_backups, c.backups);
      EXPECT_EQ(config.use_syslog, c.syslog);
      EXPECT_EQ(config.timestamp, c.timestamp);
      EXPECT_EQ(config.destination, c.dest);
      EXPECT_NE(config.config_time, 0);
    }
    LoggerConfig config;
    config.use_syslog = true;
    EXPECT_FALSE(config.setFromConfigFile(dir.file("missing.conf").c_str()));
    EXPECT_FALSE(config.use_syslog) << "a failed read leaves the defaults";
    EXPECT_FALSE(config.setFromConfigFile(dir.path().c_str())) << "a folder is no configuration file";
    EXPECT_FALSE(config.setFromConfigFile(""));
    EXPECT_FALSE(config.setFromConfigFile(nullptr));
    EXPECT_EQ(config.level, QVL_LOGLEVEL_INFO);
  });
}

struct DestCase {
  const char* name;
  const char* conf;
  const char* stdoutHas;  // null: nothing
  const char* stderrHas;
  bool syslogHas;
  const char* file;      // in the profile folder; null: none
  const char* fileLine;  // after the run's opening blank lines
};

TEST(Logger, DestinationsAndFiles) {
  VELOMAR_REQUIRE_ROOT();
  const DestCase cases[] = {
      {"stderr beats syslog", "use_syslog=yes\nlog_dest=stderr\n", nullptr, "hello: k=v", false, nullptr, ""},
      {"none keeps syslog", "use_syslog=on\nlog_dest=none\n", nullptr, nullptr, true, nullptr, ""},
      {"syslog alone", "z2u.use_syslog=true\n", nullptr, nullptr, true, nullptr, ""},
      {"stdout", "log_dest=stdout\n", "hello: k=v", nullptr, false, nullptr, ""},
      {"file without timestamps", "log_dest=agent.log\ntimestamp=false\n", nullptr, nullptr, false,
       "agent.log", "hello: k=v\n"},
      {"file with timestamps", "z2u.log_dest=agent.log\n", nullptr, nullptr, false, "agent.log", "[WARNING "},
      {"names are case-sensitive", "log_dest=Stdout\ntimestamp=no\n", nullptr, nullptr, false, "Stdout",
       "hello: k=v\n"},
      {"syslog is a file name here", "log_dest=syslog\ntimestamp=no\n", nullptr, nullptr, false, "syslog",
       "hello: k=v\n"},
  };
  // What suites before this one logged while no emitter was set waits for
  // the first one set: it goes out here, not into each case's file.
  BasicLog::set_emitter(new BasicLog::FileEmitter(stderr, true));
  // Each case has a nonempty configuration, so vantor.conf is expected in the folder every time.
  for (const DestCase& c : cases) {
    SCOPED_TRACE(c.name);
    runInPrivateMounts([&] {
      ScopedEnv noConfigDir("QVL_CONFIG_DIR", nullptr);
      makeProfile(c.conf);
      RecordingSyslogLogger sink;
      BasicLog::set_syslog_sink(&sink);
      velomar::test::TempDir dir("logdest");
      {
        // Both captures end with this block, so buffered text is in the files and the real
        // descriptors are back before the files are read and failures are printed.
        FdCapture out(1, dir.file("out"));
        FdCapture err(2, dir.file("err"));
        logger_initialize("z2u");
        logHello();
      }
      BasicLog::set_emitter(new BasicLog::FileEmitter(stderr, true));
      // The sink is a local of this lambda, so the logger must let go of its address before the
      // lambda returns.
      BasicLog::set_syslog_sink(nullptr);
      const std::string out = readFile(dir.file("out"));
      const std::string err = readFile(dir.file("err"));
      if (c.stdoutHas)
        EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
      else
        EXPECT_EQ(out.find("hello"), std::string::npos) << out;
      if (c.stderrHas)
        EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
      else
        EXPECT_EQ(err.find("hello"), std::string::npos) << err;
      bool inSyslog = false;
      for (const auto& l : sink.lines) inSyslog |= l.find("hello: k=v") != std::string::npos;
      EXPECT_EQ(inSyslog, c.syslogHas);
      if (c.syslogHas) {
        EXPECT_EQ(sink.ident, "z2u");
      }
      std::vector<std::string> expectedFiles{"vantor.conf"};
      if (c.file) {
        const std::string text = readFile(kProfile + c.file);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: two newlines, then the expected line.
        EXPECT_EQ(text.rfind(std::string("\n\n") + c.fileLine, 0), 0u) << text;
        expectedFiles.emplace_back(c.file);
      }
      std::vector<std::string> files = filesIn(kProfile);
      std::sort(files.begin(), files.end());
      std::sort(expectedFiles.begin(), expectedFiles.end());
      // Comparing the full list also catches stray files, such as one named "stderr" or "none".
      EXPECT_EQ(files, expectedFiles);
    });
  }
}

// Even without timestamps, 200 lines of "hello: k=v" plus newline come to 200 * 11 = 2200 bytes,
// above the limit of 2048. With one backup exactly one agent_old_ file may remain; with zero the
// log keeps growing in place.
TEST(Logger, LogFileRollsAtTheConfiguredSize) {
  VELOMAR_REQUIRE_ROOT();
  for (int backups : {0, 1}) {
    SCOPED_TRACE(backups);
    runInPrivateMounts([&] {
      ScopedEnv noConfigDir("QVL_CONFIG_DIR", nullptr);
      makeProfile("log_dest=agent.log\nmax_log_size=2048\nmax_log_backups=" + std::to_string(backups) + "\n");
      logger_initialize("hipd");
      for (int i = 0; i < 200; ++i) logHello();
      size_t old = 0;
      for (const auto& f : filesIn(kProfile)) old += f.rfind("agent_old_", 0) == 0;
      EXPECT_EQ(old, static_cast<size_t>(backups));
      if (backups == 0) {
        EXPECT_GT(readFile(kProfile + "agent.log").size(), 2048u) << "never rolled";
      }
    });
  }
}

}  // namespace
