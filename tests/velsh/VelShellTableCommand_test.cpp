// The "table" command against the real "tmstat_query" handler on the test
// daemon's socket: the listing, the arguments and what is sent, the printed
// column groups, and the replies a server might give.
#include "velsh/VelShellTableCommand.h"

#include <gtest/gtest.h>
#include "RpcShellSupport.h"
#include "TableFixture.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

using namespace rpcshell;
using lineedit::Color;

namespace {

const char* const kFn = R"("velsh-function":"table_invoke_callback")";

std::string sent(const std::string& members) {
  return canonical(std::string("{") + kFn + (members.empty() ? "" : ",") + members + "}");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

std::string seqVelShellTableCommand(Color c) {
  return VelShell::ansi_color_sequence(c, lineedit::terminalHas256Colors());
}

}  // namespace

TEST(VelShellTable, ListsPublishedTablesWrappedToTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    tabletest::publishTables();
    std::vector<std::string> names;
    table_fetch_table_names(w.shell, names);
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& n : names) EXPECT_NE(n[0], '.') << n;
    EXPECT_NE(std::find(names.begin(), names.end(), "peers"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "links"), names.end());

    // Each name fits with its blank when position + length + 4 stays below
    // the width; the first name too long for any line stands alone after
    // an indent-only line.
    for (int width : {80, 20, 12, 5}) {
      SCOPED_TRACE(width);
      w.out.term->width = width;
      EXPECT_TRUE(w.shell.dispatchCommand("table"));
      const std::vector<std::string> got = lines(w.out.take());
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[0], "Available tables: ");
      std::vector<std::string> listed;
      for (size_t i = 1; i < got.size(); ++i) {
        const std::string& l = got[i];
        ASSERT_EQ(l.compare(0, 4, "    "), 0) << l;
        // A line that holds names holds more than one only while they fit.
        const size_t count = std::count(l.begin(), l.end(), ' ') - 4;
        if (count > 1) {
          EXPECT_LT(l.size() + 3, static_cast<size_t>(width)) << l;
        }
        std::istringstream words(l);
        for (std::string n; words >> n;) listed.push_back(n);
      }
      EXPECT_EQ(listed, names);
      if (width == 5) {
        // Every name is too long: an indent alone, then one name a line.
        EXPECT_EQ(got[1], "    ");
        EXPECT_EQ(got.size(), names.size() + 2);
      }
      if (width == 80) {
        EXPECT_EQ(got.size(), 2u);
      }
    }
  });
}

// Words become settings, the params object goes out as built, and an error
// in any word sends nothing.
TEST(VelShellTable, ArgumentsAndTheParamsSent) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::makeCurrentProfile();
    std::string path;
    ProfileUtils::file_in_current(path, "velomar.sock");
    tabletest::CannedServer server(path);
    ASSERT_TRUE(server.listening());
    server.answer(R"(,"result":{"cols":[{"name":"c"}],"rows":[]}})");
    // What that answer prints: the column's heading and rule, no rows.
    const char* const kShown = "\nc \n- \n\n";
    struct Case {
      const char* line;
      const char* printed;
      const char* params;  // the members sent besides the function; null: nothing sent
    };
    const Case cases[] = {
        {"table a peers", kShown, R"("table":"peers")"},
        {"table peers --limit=2x", kShown, R"("table":"peers","limit":2)"},
        {"table peers --limit=-1 --offset=0", kShown, R"("table":"peers")"},
        {"table peers --limit=+1 --offset=-3", kShown, R"("table":"peers","limit":1,"offset":-3)"},
        {"table peers --limit=2147483647 --offset=-2147483648", kShown,
         R"("table":"peers","limit":2147483647,"offset":-2147483648)"},
        {"table peers --select=name,,rx, --select=hit", kShown,
         R"("table":"peers","select":["name","","rx","hit"])"},
        // A filter is checked against the table's columns first (here only
        // "c"): one it lacks is refused without the query.
        {"table peers name=x name=bravo hit=", "error: table \"peers\" has no column hit\n",
         R"("table":"peers","limit":0)"},
        {"table peers a=b=c", "error: table \"peers\" has no column a\n", R"("table":"peers","limit":0)"},
        {"table peers --scope=private", kShown, R"("table":"peers","scope":"private")"},
        {"table --limit=5", kShown, R"("limit":5)"},
        {"table peers --limit=x", "table --limit=x: invalid numeric value\n", nullptr},
        {"table peers --offset=-", "table --offset=-: invalid numeric value\n", nullptr},
        {"table peers --limit", "table --limit: missing required argument.\n", nullptr},
        {"table peers --limit=", "table --limit: missing required argument.\n", nullptr},
        {"table peers --bogus", "table --bogus: missing required argument.\n", nullptr},
        {"table peers --bogus=1", "--bogus: unknown option\n", nullptr},
        {"table peers --limit=2 --bogus=1", "--bogus: unknown option\n", nullptr},
        // Past 32 bits: refused like a value without digits, the shell goes on.
        {"table peers --limit=2147483648", "table --limit=2147483648: invalid numeric value\n", nullptr},
        {"table peers --offset=-2147483649", "table --offset=-2147483649: invalid numeric value\n", nullptr},
        {"table peers --limit=99999999999999999999999",
         "table --limit=99999999999999999999999: invalid numeric value\n", nullptr},
    };
    MemoryShell out;
    out.shell.loadCommands();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      const size_t before = server.params().size();
      EXPECT_TRUE(out.shell.dispatchCommand(c.line));
      EXPECT_EQ(out.take(), c.printed);
      const auto sentParams = server.params();
      if (c.params == nullptr) {
        EXPECT_EQ(sentParams.size(), before);
        continue;
      }
      ASSERT_EQ(sentParams.size(), before + 1);
      EXPECT_EQ(canonical(sentParams.back()), sent(c.params));
    }
  });
}

TEST(VelShellTable, PrintsAlignedColumnGroups) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    tabletest::publishTables();
    struct Case {
      const char* line;
      int width;
      const char* printed;
    };
    const Case cases[] = {
        {"table peers", 80,
         "\n"
         "hit   name              rx delta internal \n"
         "===== --------------- ---- ----- -------- \n"
         "hit-a alpha           1200    -5        7 \n"
         "hit-b bravo-long-name    7   300        7 \n"
         "hit-c c                  0     0        7 \n"
         "\n"},
        // hit and name take 6 + 15 < 26; 22 + 4 for rx is not below 26.
        {"table peers", 26,
         "\n"
         "hit   name            \n"
         "===== --------------- \n"
         "hit-a alpha           \n"
         "hit-b bravo-long-name \n"
         "hit-c c               \n"
         "\n"
         "  rx delta internal \n"
         "---- ----- -------- \n"
         "1200    -5        7 \n"
         "   7   300        7 \n"
         "   0     0        7 \n"
         "\n"},
        // A column wider than the terminal is a group of its own.
        {"table peers --select=name,rx", 10,
         "\n"
         "name            \n"
         "--------------- \n"
         "alpha           \n"
         "bravo-long-name \n"
         "c               \n"
         "\n"
         "  rx \n"
         "---- \n"
         "1200 \n"
         "   7 \n"
         "   0 \n"
         "\n"},
        {"table peers hit=hit-b --select=hit,delta", 80,
         "\n"
         "hit   delta \n"
         "===== ----- \n"
         "hit-b   300 \n"
         "\n"},
        {"table peers name=nobody", 80,
         "\n"
         "hit name rx delta internal \n"
         "=== ---- -- ----- -------- \n"
         "\n"},
        // No columns: no such table, or a selection that names none of the table's.
        {"table nosuch", 80, "error: no table named \"nosuch\" (\"table\" alone lists the tables)\n"},
        {"table nosuch --select=hit", 80,
         "error: no table named \"nosuch\" (\"table\" alone lists the tables)\n"},
        {"table peers --select=nosuch,other", 80,
         "error: table \"peers\" has none of the columns nosuch,other\n"},
        {"table peers --limit=0", 80,
         R"({"cols":[{"name":"hit","rule":"key","type":"text"},{"name":"name","rule":"max","type":"text"},)"
         R"({"name":"rx","rule":"sum","type":"unsigned"},{"name":"delta","rule":"sum","type":"signed"},)"
         R"({"name":"internal","rule":"max","type":"unsigned"}],"table":"peers"}: missing 'rows' field)"
         "\n"},
        {"table peers rx=lots", 80, "error: can't parse rx: '\"lots\"' (-32602)\n"},
        // A filter on a column the table lacks would match every row.
        {"table peers nosuchcol=1", 80, "error: table \"peers\" has no column nosuchcol\n"},
        {"table peers hit=hit-a nosuchcol=1 --select=hit", 80,
         "error: table \"peers\" has no column nosuchcol\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      w.out.term->width = c.width;
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // Options without a table: the table of tables, here its first five rows.
    w.out.term->width = 200;
    EXPECT_TRUE(w.shell.dispatchCommand("table --limit=5"));
    const std::vector<std::string> got = lines(w.out.take());
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[1].compare(0, 5, "name "), 0) << got[1];
    EXPECT_EQ(got[2].compare(0, 1, "="), 0) << got[2];
    EXPECT_EQ(got[3].compare(0, 7, ".table "), 0) << got[3];
    EXPECT_EQ(got[8], "");
  });
}

// Text cells come from the tables' writers: a line feed or a terminal
// control in one is shown escaped, and the columns stay aligned.
TEST(VelShellTable, ControlBytesInCellsAreShownEscaped) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    static tmstat::table<tabletest::Link> odd(tmstat::Singleton::getSegment(), ".odd_links",
                                              tabletest::kLinkCols);
    const tabletest::Link link{"e\nx\x1b", "up"};
    tmstat_row_new(odd.getTable(), nullptr, &link);
    w.out.term->width = 80;
    EXPECT_TRUE(w.shell.dispatchCommand("table .odd_links"));
    EXPECT_EQ(w.out.take(),
              "\n"
              "ifname     state \n"
              "========== ----- \n"
              "e\\x0ax\\x1b up    \n"
              "\n");
  });
}

TEST(VelShellTable, ColoursKeyAndOtherColumns) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    tabletest::publishTables();
    w.shell.colorEnabled = true;
    EXPECT_TRUE(w.shell.dispatchCommand("table peers hit=hit-a --select=hit,rx"));
    const std::string C = seqVelShellTableCommand(Color::CYAN),
                      B = seqVelShellTableCommand(Color::BRIGHTBLUE),
                      W = seqVelShellTableCommand(Color::WHITE), D = seqVelShellTableCommand(Color::DEFAULT);
    EXPECT_EQ(w.out.take(), "\n" + C + "hit   " + D + B + "  rx " + D + "\n" + C + "===== " + D + B +
                                "---- " + D + "\n" + W + "hit-a " + D + D + "1200 " + D + "\n\n");
  });
}

// Results no landed server sends, through a socket that answers each
// request with a set text.
TEST(VelShellTable, RepliesMissingTheirParts) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    std::string path;
    ProfileUtils::file_in_current(path, "velomar.sock");
    tabletest::CannedServer server(path);
    ASSERT_TRUE(server.listening());
    struct Case {
      const char* members;  // after the id
      const char* printed;
    };
    const Case cases[] = {
        {"}", "{\"jsonrpc\":\"2.0\",\"id\":1}: missing 'result' field\n"},
        {R"(,"result":{"cols":[]}})", "{\"cols\":[]}: missing 'rows' field\n"},
        {R"(,"result":{"rows":[[1]]}})", "{\"rows\":[[1]]}: missing 'cols' field\n"},
        {R"(,"error":{"code":-32603,"message":"tmstat_query: No such file"}})",
         "error: tmstat_query: No such file (-32603)\n"},
        // Cells of every kind; rows short, long or no arrays at all.
        {R"(,"result":{"cols":[{"name":"k","rule":"key","type":"text"},{"name":"n","type":"signed"},{}],)"
         R"("rows":[["a",-1,true],[null,2.5,[1],9],{"x":1},[{"y":2}]]}})",
         "\n"
         "k      n      \n"
         "==== --- ---- \n"
         "a     -1 true \n"
         "null 2.5      \n"
         "              \n"
         "              \n"
         "\n"},
    };
    MemoryShell out;
    out.shell.loadCommands();
    int id = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.members);
      server.answer(c.members);
      ++id;
      EXPECT_TRUE(out.shell.dispatchCommand("table anything"));
      std::string expected = c.printed;
      const std::string one = "\"id\":1}";
      if (const size_t at = expected.find(one); at != std::string::npos)
        expected.replace(at, one.size(), "\"id\":" + std::to_string(id) + "}");
      EXPECT_EQ(out.take(), expected);
    }
    (void)profile;
  });
}

// Without a daemon the client's own error is all that shows.
TEST(VelShellTable, NoDaemon) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    velomar::test::makeCurrentProfile();
    const std::string unreachable = unreachableLine("the device's agent");
    MemoryShell out;
    out.shell.loadCommands();
    EXPECT_TRUE(out.shell.dispatchCommand("table peers"));
    EXPECT_EQ(out.take(), unreachable);
    EXPECT_TRUE(out.shell.dispatchCommand("table"));
    // The listing's fetch reports the missing reply as well.
    EXPECT_EQ(out.take(),
              "Available tables: \n    " + unreachable + "error: failed to receive a response\n\n");
  });
}
