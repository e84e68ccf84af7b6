// The "log" command: showing the daemon's log, its arguments, the log
// levels and sizes, the services' run-time logging state from the real
// "logging" method, and persistent and run-time settings.
#include "velsh/VelShellLogCommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "velsh/velsh_main.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using lineedit::Color;

namespace {

// Both ends are included and every line ends in a newline, so numbered(971, 1000) is the 30 lines
// a 1000-line log should show. With from greater than to the result is empty.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The parent directories are created first, so a test may write into a profile or config directory
// that does not exist yet. The stream is a temporary that closes at the end of the statement,
// which puts the text in the file before the next command reads it.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// The World argument is not read. The path comes from the current profile, so calling this makes
// sense only while a shell world with a profile is set up.
std::string hipLog(const World&) {
  std::string path;
  ProfileUtils::file_in_current(path, "hip.log");
  return path;
}

std::string conf() {
  return DeviceUtils::getConfigPath("vantor.conf");
}

// The row of one source in a "log status <service>" block.
std::string rowOf(const std::string& out, const std::string& source) {
  // Matching is on the source name plus one space at the start of a line, so looking for "s" does
  // not hit a row of "shelltest". The first match wins when several service blocks are in the
  // text.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, source.size() + 1, source + " ") == 0) return line;
  // The placeholder keeps a missing row readable in a failure. Its fixed start is 12 characters
  // long, so a caller's substr(12) stays within the string instead of throwing.
  return "<no row for " + source + ">";
}

}  // namespace

TEST(VelShellLog, ShowsTheLastLines) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string path = hipLog(w);
    const std::string head = "[showing log '" + path + "']\n\n";
    struct Case {
      const char* name;
      const char* line;
      std::string file;  // "-": no file
      std::string printed;
    };
    const std::vector<Case> cases = {
        {"ten lines", "log", numbered(1, 10), head + numbered(1, 10) + "\n\n"},
        {"a thousand lines: the last 30", "log", numbered(1, 1000), head + numbered(971, 1000) + "\n\n"},
        {"a last line without its newline counts", "log messages", numbered(1, 40) + "tail",
         head + numbered(12, 40) + "tail\n\n\n"},
        {"thirty lines exactly", "log", numbered(1, 30), head + numbered(1, 30) + "\n\n"},
        {"empty", "log", "", head + "\n\n"},
        {"following without a file", "log -g ERR -f", "-",
         "[following log '" + path + "']\nerror opening file: " + path + "\n"},
        {"no file", "log", "-", "[showing log '" + path + "']\nerror opening file: " + path + "\n"},
        {"unknown argument", "log -x", numbered(1, 3), "error: unknown argument: -x\n"},
        {"-g without a pattern", "log -g", numbered(1, 3), "error: log -g requires text pattern\n"},
        {"-grep without a pattern", "log -f -grep", numbered(1, 3), "error: log -g requires text pattern\n"},
        {"a pattern that does not compile", "log -g [", numbered(1, 3),
         "error: invalid pattern. Only ECMAScript type regex patterns allowed\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts without the previous case's file, otherwise the "-" cases would find one
      // and show its lines.
      fs::remove(path);
      if (c.file != "-") writeFile(path, c.file);
      // The command returns true for the refused arguments too, so only the printed text tells
      // success from an error.
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // In light grey, reset at the end.
    writeFile(path, "one\ntwo\n");
    // Colour is switched on after the table because the expected texts there are plain. The colour
    // codes enclose only the log's own text: the heading comes before them and the two closing
    // newlines after the reset.
    w.shell.colorEnabled = true;
    EXPECT_TRUE(w.shell.dispatchCommand("log"));
    EXPECT_EQ(w.out.take(), "[showing log '" + path + "']\n\n" + VelShell::ansi_color(Color::LIGHTGRAY) +
                                "one\ntwo\n" + VelShell::ansi_color(Color::DEFAULT) + "\n\n");
  });
}

TEST(VelShellLog, NoCurrentProfile) {
  VELOMAR_REQUIRE_ROOT();
  // No profile is made inside these mounts, so the log path cannot be determined. The command
  // reports that and still goes on with an empty path, which is why the heading shows '' and the
  // open error names nothing.
  velomar::test::runInPrivateMounts([] {
    MemoryShell out;
    out.shell.loadCommands();
    EXPECT_TRUE(out.shell.dispatchCommand("log"));
    EXPECT_EQ(out.take(), "error: unknown log path\n[showing log '']\nerror opening file: \n");
  });
}

TEST(VelShellLog, LevelsAndSizes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* name;
      const char* conf;  // null: no settings file
      std::string log;   // "-": no log file
      std::string printed;
    };
    const std::string levels = "Log levels (error|warn|notice|info|debug|trace)\n";
    // Only the bare log_level key sets the global level; hipd.log_level=info leaves it
    // "(undefined)". A missing log is listed with size -1 rather than as an error, but a missing
    // settings file replaces the whole output, the list of levels included.
    const std::vector<Case> cases = {
        {"a level and a log", "log_level=debug\n", std::string(1234, 'x'),
         levels + "global: debug\n\nLog file size(s)\nhip.log: 1234\n\n"},
        {"no level, no log", "hipd.log_level=info\n", "-",
         levels + "global: (undefined)\n\nLog file size(s)\nhip.log: -1\n\n"},
        {"no settings file", nullptr, "", "Error reading config file: " + conf() + "\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Both files are removed first, since a null conf or a "-" log means that the file must be
      // absent and not merely empty.
      fs::remove(conf());
      fs::remove(hipLog(w));
      if (c.conf != nullptr) writeFile(conf(), c.conf);
      if (c.log != "-") writeFile(hipLog(w), c.log);
      EXPECT_TRUE(w.shell.dispatchCommand("log status"));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // A log past 4 GiB, sparse: its size is printed whole.
    writeFile(conf(), "log_level=warn\n");
    { std::ofstream(hipLog(w), std::ios::trunc) << ""; }
    // Resizing extends the empty file without writing data. 5000000000 is above 2^32 (4294967296),
    // so a size cut to 32 bits would be printed as 705032704.
    fs::resize_file(hipLog(w), 5000000000ULL);
    EXPECT_TRUE(w.shell.dispatchCommand("log status"));
    EXPECT_NE(w.out.take().find("hip.log: 5000000000\n"), std::string::npos);

    // Colours: label, level, grey for none.
    w.shell.colorEnabled = true;
    // The take() just above emptied the buffer, so the comparison below sees these two lines only.
    // An empty level stands for one that is not set.
    print_log_level(w.shell, "global: ", "");
    print_log_level(w.shell, "hip: ", "info");
    const std::string B = VelShell::ansi_color(Color::BRIGHTBLUE), G = VelShell::ansi_color(Color::GREEN),
                      Y = VelShell::ansi_color(Color::GRAY), D = VelShell::ansi_color(Color::DEFAULT);
    EXPECT_EQ(w.out.take(),
              B + "global: " + D + Y + "(undefined)" + D + "\n" + B + "hip: " + D + G + "info" + D + "\n");
  });
}

// One service's block as printed from the "logging" result.
TEST(VelShellLog, ServiceStatusRows) {
  struct Case {
    const char* name;
    const char* result;
    const char* printed;
  };
  // The name and level columns are each 12 characters wide. Other tests cut rows at offsets 12 and
  // 24 and depend on these widths.
  const char* const head =
      "Category    Log Level   Squelched  Rate-limited  Emitted  Rate-limit Config\n"
      "========    =========   =========  ============  =======  =================\n";
  const Case cases[] = {
      {"rate limit with buckets",
       R"({"level":"info","sources":{"map2":{"level":"debug","squelched":1,"ratelimited":2,"emitted":3,)"
       R"("ratelimit":[8,10,100,300],"ratelimit_stats":{"buckets_total":256,"buckets_used":64,"buckets_active":32}}}})",
       "map2        debug               1             2        3  8/10.000/100/300 (10.000 msgs/sec, 100 "
       "initial msgs, "
       "300 msgs burst, 256 buckets, 25.00% used, 12.50% active)\n"},
      {"no rate limit; sources in name order",
       R"({"level":"info","sources":{"zeta":{"level":"<default>","squelched":0,"ratelimited":0,"emitted":9},)"
       R"("alpha":{"level":"warn","squelched":0,"ratelimited":0,"emitted":0}}})",
       "alpha       warn                0             0        0  <none>\n"
       "zeta        <default>           0             0        9  <none>\n"},
      {"64-bit counters",
       R"({"level":"info","sources":{"big":{"level":"info","squelched":4294967296,"ratelimited":18446744073709551615,)"
       R"("emitted":5000000000}}})",
       "big         info        4294967296  18446744073709551615  5000000000  <none>\n"},
      {"no buckets yet; a fractional rate",
       R"({"level":"info","sources":{"s":{"level":"info","squelched":0,"ratelimited":0,"emitted":0,)"
       R"("ratelimit":[8,2.5,25,60],"ratelimit_stats":{"buckets_total":0}}}})",
       "s           info                0             0        0  8/2.500/25/60 (2.500 msgs/sec, 25 initial "
       "msgs, "
       "60 msgs burst)\n"},
      {"a rate limit element of another type",
       R"({"level":"info","sources":{"s":{"level":"info","squelched":0,"ratelimited":0,"emitted":0,)"
       R"("ratelimit":[8,"x",1,1]}}})",
       "error: unexpected response\n"
       "s           info                0             0        0  <none>\n"},
      {"three numbers",
       R"({"level":"info","sources":{"s":{"level":"info","squelched":0,"ratelimited":0,"emitted":0,)"
       R"("ratelimit":[8,1,1]}}})",
       "s           info                0             0        0  <none>\n"},
      {"a source that is no object", R"({"level":"info","sources":{"a":5,"b":{"level":"info"}}})",
       "error: unexpected response\n"
       "b           info                0             0        0  <none>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<JsonNode> result(JsonUtil::parse(c.result));
    // Parsing must have succeeded before the result is dereferenced below, so a typing mistake in
    // a case stops the test here.
    ASSERT_NE(result, nullptr);
    MemoryShell out;
    log_status_print_result(out.shell, "hip", *result->asObject());
    // Errors about single sources come after the table head, in the place of the row concerned, so
    // the head and the closing blank line are the same for all cases.
    EXPECT_EQ(out.take(), std::string("Service hip, global log level info\n\n") + head + c.printed + "\n");
  }
  // Without sources only the service line.
  MemoryShell out;
  // Here the "sources" member is absent altogether, and the table head is then left out as well.
  JsonHash bare;
  bare.add("level", "warn");
  log_status_print_result(out.shell, "vnm2", bare);
  EXPECT_EQ(out.take(), "Service vnm2, global log level warn\n\n");
}

TEST(VelShellLog, FilterSearchesLines) {
  // The "b" is the very last byte, behind 300000 others. A pattern that needs it must fail and one
  // satisfied near the start must pass, which shows that only a leading part of a long line is
  // searched.
  const std::string huge = "a" + std::string(300000, 'x') + "b";
  struct Case {
    const char* pattern;  // null: no filter
    std::string line;
    bool passes;
  };
  // Patterns are searched for anywhere in the line, not matched against the whole of it, yet "^"
  // still ties them to the line's start: "^err" does not find "an error".
  const std::vector<Case> cases = {
      {nullptr, "anything", true},
      {"error", "an ERROR here", true},
      {"^err", "an error", false},
      {"e.r.r", "eXrXr", true},
      {"error", "", false},
      // A long line is searched in its first bytes, without running out of stack.
      {"a.*b", huge, false},
      {"a.*x", huge, true},
      {"b$", huge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern ? c.pattern : "none");
    std::optional<std::regex> filter;
    // Ignoring case comes from the icase flag given here, not from log_line_matches, so a caller
    // has to compile its pattern with that flag to get the same result.
    if (c.pattern) filter.emplace(c.pattern, std::regex::ECMAScript | std::regex::icase);
    EXPECT_EQ(log_line_matches(filter ? &*filter : nullptr, c.line), c.passes);
  }
}

TEST(VelShellLog, RatelimitSpecs) {
  struct Case {
    const char* spec;
    const char* array;  // null: invalid
  };
  // An empty array and null mean different things: "off" gives [], a valid setting without a
  // limit, while null marks a spec that cannot be used. A single number is the rate and the other
  // three values are filled in, so "5" becomes [8,5,30,60]. The long form needs exactly four
  // parts, separated by "/" or ":". A zero in either of the first two places, infinity, NaN, a
  // trailing separator and a number too large are refused.
  const Case cases[] = {
      {"default", "[8,10,100,300]"},
      {"on", "[8,10,100,300]"},
      {"off", "[]"},
      {"disable", "[]"},
      {"5", "[8,5,30,60]"},
      {"2.5", "[8,2.5,25,60]"},
      {"0.5", "[8,0.5,5,15]"},
      {"16/2/5/9", "[16,2,5,9]"},
      {"8:0.25:1:2", "[8,0.25,1,2]"},
      {"4/0/1/1", nullptr},
      {"0/5/1/1", nullptr},
      {"x", nullptr},
      {"4/2/1", nullptr},
      {"4/2/1/1/", nullptr},
      {"4/2/1/x", nullptr},
      {"inf", nullptr},
      {"4/nan/1/1", nullptr},
      {"", nullptr},
      {"99999999999/1/1/1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    std::unique_ptr<JsonArray> array = log_ratelimit_from_spec(c.spec);
    if (c.array == nullptr) {
      // The streamed message is evaluated only when the check fails, that is when array is not
      // null, so a null array is never dereferenced here.
      EXPECT_EQ(array, nullptr) << array->toString();
      continue;
    }
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(canonical(array->toString()), canonical(c.array));
  }
}

TEST(VelShellLog, ServicesReportTheirRuntimeState) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    writeFile(conf(), "log_level=info\n");
    // This is the source whose row is looked up in the status below. It has no level of its own
    // yet and therefore shows <default>.
    auto source = BasicLog::make_logsource_instance("shelltest");
    // The real "logging" method of this process answers every target name.
    EXPECT_TRUE(w.shell.dispatchCommand("log status hip vnm2"));
    const std::string both = w.out.take();
    const size_t hip = both.find("Service hip, global log level ");
    const size_t vnm2 = both.find("Service vnm2, global log level ");
    ASSERT_NE(hip, std::string::npos) << both;
    ASSERT_NE(vnm2, std::string::npos) << both;
    // Services are printed in the order in which they were named.
    EXPECT_LT(hip, vnm2);
    EXPECT_EQ(rowOf(both, "shelltest").substr(0, 24), "shelltest   <default>   ");

    // An unknown service makes "log status" return false, unlike the refused arguments of the
    // plain "log" command, which return true.
    EXPECT_FALSE(w.shell.dispatchCommand("log status nosuch"));
    EXPECT_EQ(w.out.take(), "error: Unknown service \"nosuch\".\n");
    // Later names are not asked once one fails.
    EXPECT_FALSE(w.shell.dispatchCommand("log status hip nosuch vnm2"));
    const std::string stopped = w.out.take();
    EXPECT_NE(stopped.find("Service hip,"), std::string::npos);
    EXPECT_NE(stopped.find("error: Unknown service \"nosuch\".\n"), std::string::npos);
    // The block for hip is already out when nosuch fails, so earlier output stays and only the
    // names after the failure are dropped.
    EXPECT_EQ(stopped.find("Service vnm2,"), std::string::npos);
  });
}

// Run-time settings go to the named service's "logging" and show its state
// afterwards; refusals send nothing.
TEST(VelShellLog, RuntimeSettings) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    writeFile(conf(), "log_level=info\n");
    auto source = BasicLog::make_logsource_instance("shelltest");
    struct Case {
      const char* line;
      const char* globalLevel;  // in the service line; null when no status follows
      const char* row;          // the source's row from its level on, or the whole output
    };
    // The cases run in order against one shared logging state, so each builds on those before it
    // and reordering them breaks the expectations. The TRACE level set through vnm2 is still there
    // when hip is asked next. Setting only a limit keeps the source's level, "ratelimit" without a
    // value acts like "on", and "off" clears the limit but keeps INFO. "warn" is reported back as
    // WARNING. A global level and a source's settings may be given in one command.
    const Case cases[] = {
        {"log set runtime hip debug", "DEBUG", "<default>"},
        {"log set runtime hip shelltest default ratelimit 5", "DEBUG",
         "<default>           0             0        0  8/5.000/30/60 (5.000 msgs/sec, 30 initial msgs, 60 "
         "msgs burst"},
        {"log set runtime vnm2 shelltest TRACE ratelimit 2.5", "DEBUG",
         "TRACE               0             0        0  8/2.500/25/60 (2.500 msgs/sec, 25 initial msgs, 60 "
         "msgs burst"},
        {"log set runtime hip shelltest ratelimit on", "DEBUG",
         "TRACE               0             0        0  8/10.000/100/300 (10.000 msgs/sec, 100 initial msgs, "
         "300 msgs "
         "burst"},
        {"log set runtime hip shelltest info ratelimit", "DEBUG",
         "INFO                0             0        0  8/10.000/100/300"},
        {"log set runtime hip shelltest ratelimit off", "DEBUG",
         "INFO                0             0        0  <none>"},
        {"log set runtime hip warn shelltest error ratelimit 8/4/2/3", "WARNING",
         "ERROR               0             0        0  8/4.000/2/3"},
        {"log set runtime hip shelltest ratelimit 4/0/1/1", nullptr, "error: invalid ratelimit\n"},
        {"log set runtime hip shelltest ratelimit x", nullptr, "error: invalid ratelimit\n"},
        {"log set runtime hip shelltest debug bogus", nullptr, "error: unhandled trailing arguments\n"},
        {"log set runtime hip debug shelltest debug ratelimit 5 more", nullptr,
         "error: unhandled trailing arguments\n"},
        {"log set runtime hip nosource", nullptr, "error: invalid source name (-32602)\n"},
        {"log set runtime nosuch debug", nullptr, "error: failed to receive a response\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Refused settings return true as well; the printed error is the only sign of them.
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      const std::string out = w.out.take();
      // Without an expected global level the case is a refusal, and row then holds the complete
      // output, so any status printed after the error would fail it.
      if (c.globalLevel == nullptr) {
        EXPECT_EQ(out, c.row);
        continue;
      }
      EXPECT_NE(out.find(std::string("global log level ") + c.globalLevel + "\n"), std::string::npos) << out;
      // The source column is cut off and only as many characters as the expected text has are
      // compared. That lets a case stop at "msgs burst", before bucket figures that may follow.
      EXPECT_EQ(rowOf(out, "shelltest").substr(12, std::string(c.row).size()), c.row) << out;
    }
  });
}

TEST(VelShellLog, PersistentLevels) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The daemon has to serve "set_log_level" before the first command is sent. It also records
    // the requests, which the checks below count and inspect.
    w.daemon->serveSetLogLevel();
    // An empty settings file is enough, but it must exist: the status printed after a change
    // reports an error when there is none.
    writeFile(conf(), "");
    writeFile(hipLog(w), "12345");
    struct Case {
      const char* line;
      const char* params;  // sent to "set_log_level"; null: nothing sent
      const char* printed;
      const char* key;  // the settings file's key and value afterwards
      const char* value;
    };
    // Without a log name the level applies to "global". The request carries the level as typed,
    // while the settings file ends up with it in lower case: "DEBUG" is sent and "debug" is
    // stored. The name hip is stored under hipd.log_level and global under log_level. "default" is
    // refused here although a run-time source accepts it. A null printed text means that the full
    // output is not compared.
    const Case cases[] = {
        {"log set debug", R"({"log_name":"global","level":"debug"})",
         "Log level updated.\n\nLog levels (error|warn|notice|info|debug|trace)\nglobal: debug\n\nLog file "
         "size(s)\nhip.log: 5\n\n",
         "log_level", "debug"},
        {"log set hip DEBUG", R"({"log_name":"hip","level":"DEBUG"})", nullptr, "hipd.log_level", "debug"},
        {"log set global Warn", R"({"log_name":"global","level":"Warn"})", nullptr, "log_level", "warn"},
        {"log set foo debug", nullptr, "error: invalid log level\n", nullptr, nullptr},
        {"log set verbose", nullptr, "error: invalid log level\n", nullptr, nullptr},
        {"log set default", nullptr, "error: invalid log level\n", nullptr, nullptr},
        {"log set runtime hip", nullptr, "error: invalid log level\n", nullptr, nullptr},
        {"log set hip info extra", nullptr, "error: invalid log level\n", nullptr, nullptr},
        {"log set", nullptr, "error: invalid log level\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Requests pile up over all cases, so each case compares with the count taken just before
      // its own command.
      const size_t before = w.daemon->requests("set_log_level").size();
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      const std::string out = w.out.take();
      if (c.printed != nullptr) {
        EXPECT_EQ(out, c.printed);
      }
      const auto sent = w.daemon->requests("set_log_level");
      // A refused command must not reach the daemon, so the number of requests has to stay the
      // same.
      if (c.params == nullptr) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      // This has to hold before sent.back() is used, as calling back() on an empty list is
      // undefined.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(canonical(sent.back().params), canonical(c.params));
      ConfigUtils::Values values;
      ASSERT_TRUE(ConfigUtils::getConfig(conf(), values, '='));
      EXPECT_EQ(values[c.key], c.value);
      EXPECT_NE(out.find("Log level updated.\n\n"), std::string::npos);
    }
    // The agent's refusal is shown and nothing more.
    w.daemon->fail("set_log_level", -32602, "error determining profile dir");
    EXPECT_TRUE(w.shell.dispatchCommand("log set vnm2 info"));
    EXPECT_EQ(w.out.take(), "error: error determining profile dir (-32602)\n");
  });
}

namespace {

// Each call opens, writes and closes the file, so two calls are two separate writes that a
// follower may see one at a time.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Waits until the process holds the file open: following starts at the end
// of what the file held then.
bool waitOpened(pid_t pid, const std::string& path) {
  // The links under /proc/<pid>/fd name the resolved file, so symbolic links in the log's path
  // have to be resolved before comparing.
  const std::string want = fs::weakly_canonical(path).string();
  // 2000 attempts with 10 ms between them give the process about 20 seconds before the wait is
  // given up.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::error_code ec;
    // With an error code the iterator comes back empty when the directory cannot be opened, so
    // that attempt finds nothing and the loop tries again instead of throwing.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      // A descriptor may be closed between the listing and this read. The error then yields an
      // empty path, which matches nothing.
      if (fs::read_symlink(fd.path(), linkError).string() == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A terminal turns each newline written to it into carriage return and newline, so text expected
// from the pty needs the same change.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Following at a terminal: the tail, lines appended meanwhile, a filter, a
// rotated or cut log, and Ctrl-C back to the prompt, twice.
TEST(VelShellLog, FollowsAtTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // The profile is made before the fork, so the log path worked out here is also the one the
    // child's shell follows.
    const std::string profile = velomar::test::makeCurrentProfile();
    std::string path;
    ProfileUtils::file_in_current(path, "hip.log");
    const std::string prompt = "\xC2\xBB \x1b[0K";
    // 200 bytes: nothing old shows.
    std::string small;
    while (small.size() < 200) small += "small " + std::to_string(small.size() + 1000) + "\n";
    // Cutting to 199 bytes and adding a newline gives exactly 200 bytes ending in a complete line,
    // whatever the length of the last "small" entry.
    small.resize(199);
    small += "\n";
    writeFile(path, small);
    auto p = velomar::test::PtyProcess::fork([] {
      qvl::setClock(nullptr);
      // argv takes pointers to writable characters, hence the arrays instead of string literals.
      // The closing nullptr is not counted in the 2 that is passed.
      char name[] = "velsh";
      char colourOff[] = "-c";
      char* argv[] = {name, colourOff, nullptr};
      return velsh_main(2, argv);
    });
    ASSERT_TRUE(p->expect(prompt)) << p->output();
    // The mark is set before the command is sent, so sinceMark() covers all of its output and none
    // of what came earlier.
    p->mark();
    p->send("log -f\r");
    ASSERT_TRUE(p->expect("[following log '" + path + "']\r\n")) << p->sinceMark();
    // The heading is printed before the file is known to be open. A line appended in between would
    // count as old text and might never be shown, so the append has to wait for the open
    // descriptor.
    ASSERT_TRUE(waitOpened(p->pid(), path));
    append(path, "fresh line\n");
    EXPECT_TRUE(p->expect("fresh line\r\n")) << p->sinceMark();
    EXPECT_EQ(p->sinceMark().find("small"), std::string::npos) << p->sinceMark();
    // This byte is Ctrl-C. It must end only the following: the prompt comes back in the same
    // process, which then takes the next command.
    p->send("\x03");
    ASSERT_TRUE(p->expect(prompt)) << p->sinceMark();

    // A longer file: the text from 254 bytes before its end, a partial line first.
    std::string big;
    for (int i = 0; big.size() < 400; ++i) big += "old line number " + std::to_string(i) + "\n";
    writeFile(path, big);
    p->mark();
    p->send("log follow\r");
    ASSERT_TRUE(p->expect("[following log '" + path + "']\r\n"));
    // The 254 bytes begin in the middle of a line and are expected exactly so. Seeing them also
    // proves that the file is open, so no waitOpened is needed before the next append.
    EXPECT_TRUE(p->expect(crlf(big.substr(big.size() - 254)))) << p->sinceMark();
    append(path, "appended one\n");
    EXPECT_TRUE(p->expect("appended one\r\n")) << p->sinceMark();
    // The line arrives in two writes and must still come out as one, with no break after "half".
    append(path, "half");
    append(path, " and the rest\n");
    EXPECT_TRUE(p->expect("half and the rest\r\n")) << p->sinceMark();
    // Rotated: what the old file got last, then the new file from its start.
    append(path, "last of the old\n");
    // Renaming keeps the open file intact, so the follower can still read its last line through
    // the descriptor it holds, while the path soon names a new file.
    fs::rename(path, path + ".1");
    writeFile(path, "first of the new\n");
    EXPECT_TRUE(p->expect("last of the old\r\n")) << p->sinceMark();
    EXPECT_TRUE(p->expect("first of the new\r\n")) << p->sinceMark();
    // Cut shorter in place: read again from the start.
    append(path, "some more text to cut away\n");
    // Waiting for this line makes sure the follower has read all 44 bytes of the file. The rewrite
    // below leaves 4, which is less than it has read, and that is how a cut file differs from one
    // that grew.
    EXPECT_TRUE(p->expect("some more text to cut away\r\n")) << p->sinceMark();
    std::ofstream(path, std::ios::trunc) << "cut\n";
    EXPECT_TRUE(p->expect("cut\r\n")) << p->sinceMark();
    p->send("\x03");
    ASSERT_TRUE(p->expect(prompt)) << p->sinceMark();

    // The interrupt was cleared: a filtered follow runs until the next one.
    // It follows, as its help says: a matching line already in the file is
    // not searched for.
    std::string earlier = "an earlier error\n";
    while (earlier.size() < 400) earlier += "filler " + std::to_string(earlier.size()) + "\n";
    // The matching line stands at the very start with more than 254 bytes after it, so it lies
    // outside the text a follow begins with.
    writeFile(path, earlier);
    p->mark();
    // A pattern alone is enough to start following; -f is not given here.
    p->send("log -g err.r\r");
    ASSERT_TRUE(p->expect("[following log '" + path + "']\r\n"));
    ASSERT_TRUE(waitOpened(p->pid(), path));
    append(path, "an ERROR here\nnothing to see\nerror again\n");
    EXPECT_TRUE(p->expect("an ERROR here\r\n")) << p->sinceMark();
    EXPECT_TRUE(p->expect("error again\r\n")) << p->sinceMark();
    // "nothing to see" was written before "error again", which has already been shown, so its
    // absence now means it was filtered and is not just late.
    EXPECT_EQ(p->sinceMark().find("nothing to see"), std::string::npos);
    EXPECT_EQ(p->sinceMark().find("an earlier error"), std::string::npos) << p->sinceMark();
    p->send("\x03");
    ASSERT_TRUE(p->expect(prompt)) << p->sinceMark();
    // Ctrl-D at the empty prompt ends the shell, and the exit status must be 0 despite the
    // interrupts before it.
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);
  });
}
