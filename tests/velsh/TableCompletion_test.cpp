// Tab on a "table" line at a terminal: velsh_main in a forked child on a
// pseudo-terminal, asking the real "tmstat_query" handler of the test
// daemon for table names, column names and column values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PrivateMounts.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "ShellHarness.h"
#include "TableFixture.h"
#include "TestDaemon.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "velsh/VelShellTableCommand.h"
#include "velsh/velsh_main.h"

using namespace velomar::test;

namespace {

const char* const kFreshPrompt = "\xC2\xBB \x1b[0K";

std::unique_ptr<PtyProcess> startShell() {
  PtyOptions opts;
  opts.columns = 200;
  return PtyProcess::fork(
      [] {
        // The child waits on real time, whatever clock its parent had.
        qvl::setClock(nullptr);
        char name[] = "velsh";
        char colourOff[] = "-c";
        char* argv[] = {name, colourOff, nullptr};
        return velsh_main(2, argv);
      },
      opts);
}

// The list the editor prints for several candidates on a wide terminal:
// one row, each but the last padded to the longest and two blanks.
std::string listing(const std::vector<std::string>& items) {
  size_t longest = 0;
  for (const auto& i : items) longest = std::max(longest, i.size());
  std::string row = "\n";
  for (size_t i = 0; i < items.size(); ++i) {
    row += items[i];
    if (i + 1 < items.size()) row.append(longest + 2 - items[i].size(), ' ');
  }
  return row + "\n";
}

std::string withoutReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Types the line, presses Tab and then Ctrl-C; what showed in between.
std::string tab(PtyProcess& p, const std::string& typed) {
  EXPECT_TRUE(p.expect(kFreshPrompt)) << p.output();
  p.mark();
  p.send(typed + "\t\x03");
  EXPECT_TRUE(p.expect("^C\r\n")) << p.sinceMark();
  return withoutReturns(p.sinceMark());
}

struct Case {
  const char* name;
  std::string typed;
  std::string listed;                 // a list of several candidates, or ""
  std::vector<std::string> shown{};   // texts shown (escapes left out), the completed line for one
  std::vector<std::string> absent{};  // texts never shown
};

void runCases(PtyProcess& p, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tab(p, c.typed);
    if (!c.listed.empty()) {
      EXPECT_NE(out.find(c.listed), std::string::npos) << out;
    }
    for (const auto& text : c.shown)
      EXPECT_NE(stripEscapes(out).find(text), std::string::npos) << text << "\n" << stripEscapes(out);
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

}  // namespace

TEST(TableCompletion, RulesAtTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    ASSERT_EQ(::chdir(profile.c_str()), 0);
    DeviceUtils::resetPaths();
    // Forked before any thread of this process starts: a child forked while
    // another thread holds an allocator lock would hang on it.
    auto p = startShell();
    TestDaemon daemon;
    tabletest::publishTables();
    std::vector<std::string> names;
    {
      MemoryShell probe;
      table_fetch_table_names(probe.shell, names);
    }
    ASSERT_NE(std::find(names.begin(), names.end(), "peers"), names.end());
    std::vector<std::string> tableItems;
    for (const auto& n : names) tableItems.push_back(n + " ");
    const std::vector<std::string> options = {"--limit=", "--offset=", "--scope=", "--select="};
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const std::vector<std::string> peerColumns = {"hit=", "name=", "rx=", "delta=", "internal="};

    const std::vector<Case> cases = {
        {"a new word, no table: options, then every table",
         "table ",
         listing(concat(options, tableItems)),
         {},
         {".private", ".table"}},
        {"a new word after a table: options, then its columns",
         "table peers ",
         listing(concat(options, peerColumns)),
         {},
         {}},
        {"options on the line are not offered again", "table --scope=x peers --limit=5 ",
         listing(concat({"--offset=", "--select="}, peerColumns))},
        {"a complete option word without = records nothing", "table peers --limit ",
         listing(concat(options, peerColumns))},
        {"1: column names after --select=", "table peers --select=",
         listing({"hit", "name", "rx", "delta", "internal"})},
        {"1: a prefix after --select=", "table peers --select=na", "", {"table peers --select=name"}},
        {"1: after a comma nothing matches", "table peers --select=name,r", "", {}, {"rx"}},
        {"2: an option's value", "table peers --limit=", "", {}, {"--offset=", "hit"}},
        {"3: every value once, sorted", "table links state=", listing({"down ", "up "})},
        {"3: every value of a key column",
         "table links ifname=", listing({"eth0 ", "eth1 ", "ovl1 ", "wlan0 "})},
        {"3: no table yet asks the table of tables", "table name=", "", {".table ", "peers "}, {"down"}},
        {"4: --l", "table peers --l", "", {"table peers --limit="}},
        {"4 passed over when present: 9", "table peers --limit=1 --l",
         listing({"--offset=", "--scope=", "--select="})},
        {"5: --o", "table --o", "", {"table --offset="}},
        {"6: --sc", "table --sc", "", {"table --scope="}},
        {"7: --se", "table --se", "", {"table --select="}},
        {"8: --s", "table --s", listing({"--scope=", "--select="})},
        {"8 with the scope present", "table --scope=a --s", "", {"table --scope=a --select="}},
        // All four share "--": the editor puts that in.
        {"9: -", "table -", "", {"table --"}},
        {"9: --", "table --", listing(options)},
        {"9: -- with the selection present", "table --select=hit --",
         listing({"--limit=", "--offset=", "--scope="})},
        {"a begun option value is left alone", "table peers --limit=1", "", {}, {"--limit=--"}},
        {"10: no table yet, whatever was typed", "table pe", listing(tableItems)},
        {"11: values with a prefix", "table links state=u", "", {"table links state=up "}},
        {"12: column names with a prefix", "table peers na", "", {"table peers name="}},
        {"12: nothing begins so", "table peers zz", "", {}, {"hit="}},
    };
    runCases(*p, cases);
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);
  });
}

// An error reply to a request for names is shown in the middle of editing;
// one to a request for values is not.
TEST(TableCompletion, ErrorRepliesAtTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    std::string path;
    ProfileUtils::file_in_current(path, "velomar.sock");
    auto p = startShell();
    tabletest::CannedServer server(path);
    ASSERT_TRUE(server.listening());
    server.answer(R"(,"error":{"code":-32603,"message":"store gone"}})");
    const std::string error = "error: store gone (-32603)";
    const std::vector<Case> cases = {
        // Left with the options, which share "--".
        {"table names", "table ", "", {error, "table --"}},
        {"column names", "table peers na", "", {error}},
        {"values", "table peers name=", "", {}, {"store gone"}},
        {"values with a prefix", "table peers name=a", "", {}, {"store gone"}},
    };
    runCases(*p, cases);

    // Column names beginning with "." are never offered; values are offered
    // once each, sorted, rows without cells giving none.
    server.answer(R"(,"result":{"cols":[{"name":"hit"},{"name":".hidden"},{"name":"hx"}],)"
                  R"("rows":[["v2"],["v1"],["v2"],[],[3],[".v"]]}})");
    runCases(*p,
             {
                 {"names", "table peers h", listing({"hit=", "hx="}), {}, {".hidden"}},
                 {"after --select=", "table peers --select=", "", {"table peers --select=h"}, {".hidden"}},
                 {"values", "table peers x=", listing({".v ", "3 ", "v1 ", "v2 "})},
             });
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);
  });
}
