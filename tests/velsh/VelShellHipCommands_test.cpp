// The HIP commands against the test daemon: peer search, the policy cache
// table, tunnel requests and probe results.
#include "velsh/VelShellHipCommands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "PtyProcess.h"
#include "RpcShellSupport.h"

using namespace rpcshell;
using lineedit::Color;
using velomar::test::TestDaemon;

namespace {

// The peers' HITs and the device's own, in the short form in which the tests expect requests to
// carry them. They begin with "2001", the text a search for "*" is turned into, so such a search
// finds them all.
const char* const kHitA = "2001:10::a";
const char* const kHitB = "2001:10::b";
const char* const kHitC = "2001:10::c";
const char* const kOwnHit = "2001:10::1";
// The last bytes of the shell's prompt. The session test waits for them before it types the next
// line, so that a command has ended before its effects are checked.
const char* const kPromptEndVelShellHipCommands = "\xC2\xBB ";

// Left-aligned in `width` columns; longer texts stay whole.
std::string col(const std::string& text, size_t width) {
  // The size test comes first because the subtraction is unsigned: a text of 25 in a column of 12
  // would otherwise ask for a huge number of spaces. With room to spare the gap goes behind the
  // text, so col("IPv4", 6) ends in two spaces.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The counterpart of col() for PGID, AGE, PKTS and BYTES cells: the gap goes in front, so
// right("12", 6) is four spaces and "12". A text as wide as the column or wider, such as "123456"
// in 6, is returned as it is.
std::string right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Asks the shell itself for the bytes of a colour, so the tests hold no sequences of their own.
// Colour is switched on for the call and put back afterwards, which lets a test call this in
// either state without changing what the next command prints.
std::string seqVelShellHipCommands(VelShell& shell, Color c) {
  std::string out;
  const bool was = shell.colorEnabled;
  shell.colorEnabled = true;
  shell.colorStr(c, out);
  shell.colorEnabled = was;
  return out;
}

// Gives the device the ID `id`; its UID is what the shell compares with.
std::string setDeviceId(const std::string& id) {
  // The stream is a temporary that is flushed and closed at the end of this statement. The ID is
  // therefore in the file before the identity is reloaded on the next line; a named stream would
  // still be open then.
  std::ofstream(DeviceUtils::getConfigPath("device_id"), std::ios::trunc) << id << "\n";
  DeviceUtils::reloadIdentity();
  return DeviceUtils::getQTF_UID();
}

// Runs the help in a second shell that has a copy of the commands. The help text goes to that
// shell's output, and the output of the shell under test stays free for the exact comparisons that
// follow.
std::string helpOf(VelShell& shell, const std::string& command) {
  MemoryShell other;
  other.shell.commands = shell.commands;
  other.shell.showHelp("help " + command);
  return other.take();
}

// Sets the members that searches and the peer table use. The probe state and the two socket
// addresses keep the daemon's defaults, and a probe test changes them on the returned value. An
// empty `nat` stands for a peer without a NAT address, whose row shows one address instead of two.
TestDaemon::HipPeer peer(const std::string& uid, const std::string& hit, const std::string& lsi,
                         const std::string& ul, const std::string& nat = "") {
  TestDaemon::HipPeer p;
  p.uid = uid;
  p.hit = hit;
  p.lsi = lsi;
  p.ulIp = ul;
  p.ipNat = nat;
  return p;
}

// Runs a command that must end without the clock moving; if it does not end
// within a bound that holds on a loaded machine, the clock is moved to
// release it and the test fails.
bool runWithoutClock(World& w, const std::function<bool()>& command) {
  // Shared by two threads, hence atomic. `result` can be a plain bool because the runner writes it
  // before it ends and this thread reads it after join().
  std::atomic<bool> done{false};
  bool result = false;
  std::thread runner([&] {
    result = command();
    done = true;
  });
  // Waits at most 3000 times 10 ms, about 30 s of real time, and leaves the shell's own clock
  // alone.
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Kept before the loop below, which runs until `done` is true and so would hide whether the
  // command ended by itself.
  const bool ended = done;
  // A thread that is still running must be brought to its end, or join() would block the whole
  // test run. The clock is moved again and again because the command may begin another wait after
  // the first one is over.
  while (!done) {
    w.clock.advance(10000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  EXPECT_TRUE(ended) << "the command waited on the clock";
  return result;
}

}  // namespace

TEST(VelShellHip, CommandsInHelpAndCompletion) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.shell.productType = [] { return std::string("gateway"); };
    w.shell.showHelpAll(false);
    const std::string help = w.out.take();
    const size_t heading = help.find("HIP Commands:");
    // The position found here is the reference for the rows below, so the test body stops if the
    // heading is missing.
    ASSERT_NE(heading, std::string::npos) << help;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"peer", "show peer information"},
                                     {"policy", "dump/clear HIP policy cache"},
                                     {"rekey", "rekey all associations"},
                                     {"tunnel", "open/probe/close/rekey tunnel with VL peer"}}) {
      const std::string row = col(name, 15) + " : " + text + "\n";
      const size_t at = help.find(row);
      // Absence needs its own check: npos is the largest size_t and would pass the comparison with
      // the heading's position.
      EXPECT_NE(at, std::string::npos) << row;
      EXPECT_GT(at, heading) << row;
    }

    // The parameters complete from the usage texts alone.
    struct Case {
      const char* command;
      std::vector<std::string> params;
    };
    const Case cases[] = {
        {"tunnel", {"open", "probe", "close", "rekey", "status"}},
        {"policy", {"dump", "clear"}},
        {"peer", {"search"}},
        {"rekey", {}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> params;
      w.shell.commands.at(c.command).getParamsFromHelp(params);
      // std::unique drops neighbouring repeats and keeps the order, so "dump", "dump", "clear"
      // becomes "dump", "clear". A parameter that came back later in the list would stay and fail
      // the comparison with the expected order.
      params.erase(std::unique(params.begin(), params.end()), params.end());
      EXPECT_EQ(params, c.params) << c.command;
      EXPECT_EQ(w.shell.commands.at(c.command).group, VelShellCommand::GROUP_HIP);
    }
    // The line breaks are part of the text searched for: the filter option closes the paragraph on
    // dumping, then come an empty line and the usage of "policy clear".
    EXPECT_NE(helpOf(w.shell, "policy")
                  .find("-g|-grep <pattern> to filter output using text pattern\n\npolicy "
                        "clear   - clear HIP policy cache\n"),
              std::string::npos);
  });
}

// Which lines reach the daemon and what text they carry. In this table a malformed line still
// counts as handled: dispatchCommand returns true for the ones that print help and for the one
// that prints an error first.
TEST(VelShellHip, PeerArguments) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string help = helpOf(w.shell, "peer");
    struct Case {
      const char* line;
      std::string printed;
      const char* search;  // what the daemon was asked, or null for nothing sent
    };
    // A missing search text gives the help alone, and an unknown word gives an error line only
    // when another word follows it. The search is the first word after "search": "10.1 extra"
    // sends "10.1". "*" by itself becomes "2001", while "**" is sent as typed. The last line has a
    // quote and a backslash, which must reach the daemon unchanged once the JSON is decoded.
    const Case cases[] = {
        {"peer", help, nullptr},
        {"peer search", help, nullptr},
        {"peer foo", help, nullptr},
        {"peer foo bar", "error: invalid peer command\n" + help, nullptr},
        {"peer search *", "0 peers found\n", "2001"},
        {"peer search 10.1 extra", "0 peers found\n", "10.1"},
        {"peer search **", "0 peers found\n", "**"},
        {"peer search a\"b\\c", "0 peers found\n", "a\"b\\c"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // The daemon keeps the requests of earlier cases, so a case is judged by how far the count
      // grows: by none for a null `search`, by one otherwise.
      const size_t before = w.daemon->requests("peer").size();
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
      const auto sent = w.daemon->requests("peer");
      if (c.search == nullptr) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      // Stops here on a wrong count, since back() on an empty list is undefined.
      ASSERT_EQ(sent.size(), before + 1);
      // Compact, "command" first, the text escaped as JSON requires.
      JsonHash expected;
      expected.add("command", "search");
      expected.add("search", c.search);
      EXPECT_EQ(sent.back().params, expected.toString());
      // The text comparison above covers the exact form; parsing it again shows that the search
      // text survives the escaping. The unique_ptr owns the parsed tree.
      std::unique_ptr<JsonNode> parsed(JsonUtil::parse(sent.back().params));
      ASSERT_TRUE(parsed && parsed->asObject());
      EXPECT_EQ(parsed->asObject()->getStringValue("search"), c.search);
    }
    // The last case once more against a literal, so the escaping is not judged by JsonHash and
    // JsonUtil alone: a"b\c is sent as a\"b\\c.
    EXPECT_EQ(w.daemon->requests("peer").back().params, R"({"command":"search","search":"a\"b\\c"})");
  });
}

TEST(VelShellHip, PeerTable) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string own = setDeviceId("own-device");
    ASSERT_FALSE(own.empty());
    // The table shows a UID without the ten characters "QTF@61937#" when it begins with exactly
    // these, and whole otherwise. "QTF@61937#4711" thus shows as "4711", while "QTF@6193" and
    // "XYZ@61937#42" stay as they are. The device's own UID is treated by the same rule here.
    const std::string ownShown = own.compare(0, 10, "QTF@61937#") == 0 ? own.substr(10) : own;
    // The records differ where the table has to decide something: a plain peer, one with a NAT
    // address and a UID that is too short for the prefix, one with a different prefix and a long
    // IPv6 address, the device itself, and one whose UID is wider than its column.
    w.daemon->setHipPeers({
        peer("QTF@61937#4711", kHitA, "1.0.0.1", "192.0.2.10"),
        peer("QTF@6193", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9"),
        peer("XYZ@61937#42", kHitC, "1.0.0.3", "2001:db8::1234:5678:9abc:def0"),
        peer(own, kOwnHit, "1.0.0.9", "192.0.2.1"),
        peer("QTF@61937#averyveryverylongdeviceid", "2001:10::d", "1.0.0.4", "192.0.2.12"),
    });
    // Every column is as wide as its longest text, at least 12, 39, 15 and
    // 15, so the columns line up whatever the UIDs and addresses.
    struct Widths {
      // UID and IP are the two widths that change with this test's data. The HIT and LSI columns
      // keep 39 and 15, since no text here is longer.
      size_t uid = 12, ip = 15;
    };
    auto headingOf = [](Widths w) {
      return col("UID", w.uid) + " " + col("HIT", 39) + " " + col("LSI", 15) + " " + col("IP", w.ip) + " ";
    };
    const std::string heading = headingOf({});
    auto rowOf = [](Widths w, const std::string& uid, const std::string& hit, const std::string& lsi,
                    const std::string& ul, const std::string& nat = "") {
      std::string r = col(uid, w.uid) + " " + col(hit, 39) + " " + col(lsi, 15) + " ";
      // With a NAT address the cell holds that address first and the other one in parentheses,
      // both padded to the IP width. The column's width in the heading is still that of a single
      // address.
      r += nat.empty() ? col(ul, w.ip) + " " : col(nat, w.ip) + "(" + col(ul, w.ip) + ") ";
      return r + "\n";
    };
    auto row = [&rowOf](const std::string& uid, const std::string& hit, const std::string& lsi,
                        const std::string& ul,
                        const std::string& nat = "") { return rowOf({}, uid, hit, lsi, ul, nat); };
    // The widths that follow from the data: "averyveryverylongdeviceid" has 25 characters and
    // "2001:db8::1234:5678:9abc:def0" has 29. `longUid` is for results with the long UID but
    // without the long address, so its IP column keeps the default 15.
    const Widths wide{.uid = 25, .ip = 29}, longUid{.uid = 25};
    struct Case {
      const char* line;
      std::string printed;
    };
    const Case cases[] = {
        {"peer search nothing-like-this", "0 peers found\n"},
        {"peer search 4711", "1 peer found\n" + heading + "\n" + row("4711", kHitA, "1.0.0.1", "192.0.2.10")},
        {"peer search 11", "2 peers found\n" + heading + "\n" + row("4711", kHitA, "1.0.0.1", "192.0.2.10") +
                               row("QTF@6193", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9")},
        {"peer search 1.0.0.",
         "5 peers found\n" + headingOf(wide) + "\n" + rowOf(wide, "4711", kHitA, "1.0.0.1", "192.0.2.10") +
             rowOf(wide, "QTF@6193", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9") +
             rowOf(wide, "XYZ@61937#42", kHitC, "1.0.0.3", "2001:db8::1234:5678:9abc:def0") +
             rowOf(wide, ownShown, kOwnHit, "1.0.0.9", "192.0.2.1") +
             rowOf(wide, "averyveryverylongdeviceid", "2001:10::d", "1.0.0.4", "192.0.2.12")},
        {"peer search 192.0.2.1",
         "4 peers found\n" + headingOf(longUid) + "\n" +
             rowOf(longUid, "4711", kHitA, "1.0.0.1", "192.0.2.10") +
             rowOf(longUid, "QTF@6193", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9") +
             rowOf(longUid, ownShown, kOwnHit, "1.0.0.9", "192.0.2.1") +
             rowOf(longUid, "averyveryverylongdeviceid", "2001:10::d", "1.0.0.4", "192.0.2.12")},
        {"peer search 2001:10::b",
         "1 peer found\n" + heading + "\n" + row("QTF@6193", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // With colour: the heading in bright green and only the device's own
    // UID in bright cyan; every UID cell is followed by the reset.
    w.shell.colorEnabled = true;
    const std::string green = seqVelShellHipCommands(w.shell, Color::BRIGHTGREEN),
                      cyan = seqVelShellHipCommands(w.shell, Color::BRIGHTCYAN),
                      reset = seqVelShellHipCommands(w.shell, Color::DEFAULT);
    EXPECT_TRUE(w.shell.dispatchCommand("peer search 1.0.0.1"));
    // Padding is inside the coloured part: the reset comes after all 12 columns of the UID cell,
    // and after the heading's last space. The widths therefore count visible characters and no
    // colour bytes.
    EXPECT_EQ(w.out.take(), "1 peer found\n" + green + heading + reset + "\n" + col("4711", 12) + reset +
                                " " + col(kHitA, 39) + " " + col("1.0.0.1", 15) + " " +
                                col("192.0.2.10", 15) + " \n");
    EXPECT_TRUE(w.shell.dispatchCommand("peer search 1.0.0.9"));
    EXPECT_EQ(w.out.take(), "1 peer found\n" + green + heading + reset + "\n" + cyan + col(ownShown, 12) +
                                reset + " " + col(kOwnHit, 39) + " " + col("1.0.0.9", 15) + " " +
                                col("192.0.2.1", 15) + " \n");
  });
}

// Members that are missing or of another type read as empty texts; a reply
// without a peer list, or an error, is reported and the command still ends
// well.
TEST(VelShellHip, PeerRepliesOfOtherShapes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* name;
      const char* result;  // starting with "!": an error reply with this message
      std::string printed;
    };
    // Each list element counts and gets a row, even the bare number 5. A row without any text is
    // 85 spaces: 12, 39, 15 and 15 for the columns and one after each. The third record has an
    // address, so 69 spaces stand before it, and its empty "ip_nat" prints no parentheses. Control
    // bytes are widened before padding: "Pa", a line feed and "b" become the 7 characters Pa\x0ab,
    // followed by 5 spaces.
    const Case cases[] = {
        {"odd records", R"({"peers":[{"qtf_uid":7,"hit":null},5,{"ul_ip":"192.0.2.5","ip_nat":""}]})",
         "3 peers found\n" + col("UID", 12) + " " + col("HIT", 39) + " " + col("LSI", 15) + " " +
             col("IP", 15) + " \n" + std::string(12 + 1 + 39 + 1 + 15 + 1 + 15 + 1, ' ') + "\n" +
             std::string(12 + 1 + 39 + 1 + 15 + 1 + 15 + 1, ' ') + "\n" +
             std::string(12 + 1 + 39 + 1 + 15 + 1, ' ') + col("192.0.2.5", 15) + " \n"},
        // A peer's texts add no line and drive no terminal.
        {"control bytes in a peer's texts",
         R"({"peers":[{"qtf_uid":"QTF@61937#Pa\nb","hit":"2001:10::1\u001b[2J","lsi":"1.0.0.1\r"}]})",
         "1 peer found\n" + col("UID", 12) + " " + col("HIT", 39) + " " + col("LSI", 15) + " " +
             col("IP", 15) + " \n" + col("Pa\\x0ab", 12) + " " + col("2001:10::1\\x1b[2J", 39) + " " +
             col("1.0.0.1\\x0d", 15) + " " + col("", 15) + " \n"},
        {"no peers member", R"({"count":0})", "error: missing 'peers' from result\n"},
        {"peers not a list", R"({"peers":{"a":1}})", "error: missing 'peers' from result\n"},
        {"error reply", "!no HIP configuration", "error: no HIP configuration (-32000)\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The handler keeps a reference to the current case. That holds because the array outlives
      // the loop and the daemon is stopped before the array goes away. Adding 1 to the result
      // skips the "!" mark.
      w.daemon->on("peer", [&c](TestDaemon::Exchange& x) {
        if (c.result[0] == '!')
          x.error(-32000, c.result + 1);
        else
          x.reply(c.result);
      });
      EXPECT_TRUE(w.shell.dispatchCommand("peer search x"));
      EXPECT_EQ(w.out.take(), c.printed);
    }
    // The daemon gone: the kept connection fails the first request (how
    // depends on when the client sees the hang-up), the next finds no
    // daemon to connect to.
    w.daemon->stop();
    EXPECT_TRUE(w.shell.dispatchCommand("peer search x"));
    // rfind with position 0 can match at the very start only, so 0 means that the output begins
    // with "error: ".
    EXPECT_EQ(w.out.take().rfind("error: ", 0), 0u);
    EXPECT_TRUE(w.shell.dispatchCommand("peer search x"));
    EXPECT_EQ(w.out.take(), unreachableLine("the daemon") + "error: failed to receive a response\n");
  });
}

namespace {

// The daemon's short entry form: 14 fields and the action's argument.
const char* const kExampleEntry =
    R"(["1","2001:10::5","02:00:00:00:00:01","02:00:00:00:00:02","0","0x800","10.0.0.1","10.0.0.2","3","0","12","100","6400","TX_PG","2"])";
// Exactly 14 fields, so the row ends with the action and no argument. Its ETH value 0x806 has a
// name in the table, and its VLAN is not zero.
const char* const kDropEntry =
    R"(["2","2001:10::6","02:00:00:00:00:03","02:00:00:00:00:04","7","0x806","10.0.0.3","10.0.0.4","1","1","5","1","64","DROP"])";
// With two texts after the action this has 16 fields, one fewer than the 17 that mark the long
// form, so it must still be read as a short entry. Its ETH value has no name and is shown as
// given, and its AGE fills the 6 columns exactly.
const char* const kHitEntry =
    R"(["3","2001:10::7","02:00:00:00:00:05","02:00:00:00:00:06","0","0x8847","fd00::1","fd00::2","0","2","123456","7","999","TX_HIT","2001:10::7","extra"])";

// Builds the heading a dump must print at a given verbosity. The table tests combine it with rows
// written out by hand, so the columns that appear are checked on both sides.
std::string heading(int verbosity, bool longForm) {
  std::string h;
  // `level` is the lowest verbosity that shows a column, and `l4` marks the three that also need
  // the long entry form. The order is that of the fields in an entry.
  const struct {
    const char* name;
    size_t width;
    int level;
    bool l4;
  } columns[] = {{"PGID", 4, 0, false},     {"PEER_HIT", 45, 2, false}, {"MAC SRC", 17, 1, false},
                 {"MAC DST", 17, 1, false}, {"VLAN", 4, 2, false},      {"ETH", 6, 1, false},
                 {"IP SRC", 45, 0, false},  {"IP DST", 45, 0, false},   {"PROTO", 5, 1, true},
                 {"L4 SRC", 6, 1, true},    {"L4 DST", 6, 1, true},     {"DEV SRC", 7, 2, false},
                 {"DEV DST", 7, 2, false},  {"AGE", 6, 0, false},       {"PKTS", 9, 1, false},
                 {"BYTES", 12, 1, false},   {"=ACTION", 0, 0, false}};
  // At verbosity 0 this leaves PGID, IP SRC, IP DST, AGE and =ACTION in either form. Level 2 is
  // the highest in the table, so verbosity 3 gives the same heading as 2. The last column has
  // width 0 and is followed by its space alone.
  for (const auto& c : columns)
    if (verbosity >= c.level && (longForm || !c.l4)) h += col(c.name, c.width) + " ";
  return h + "\n";
}

}  // namespace

// How the words after "policy" are read, with an empty cache, so that the heading alone shows the
// verbosity reached.
TEST(VelShellHip, PolicyArguments) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string dumpStart = "Requesting policy cache dump... received 0 entries (4096 max entries)\n";
    struct Case {
      const char* line;
      bool ok;
      const char* method;  // what was sent, or null
      std::string printed;
    };
    // The verbosity adds up: "-v -v", "-vv" and "detail" give 2, and "-v" with a later "-vv" gives
    // 3. "clear" counts as the first word alone: what follows it is ignored, but after "-v" it is
    // an unknown command. Unknown words make the line fail, whereas a missing or broken pattern
    // prints an error and still returns true. Each pattern is checked, so a good one does not
    // excuse "[" after it.
    const Case cases[] = {
        {"policy", true, "dump_policy_cache", dumpStart + heading(0, false)},
        {"policy dump", true, "dump_policy_cache", dumpStart + heading(0, false)},
        {"policy dump dump", true, "dump_policy_cache", dumpStart + heading(0, false)},
        {"policy -v", true, "dump_policy_cache", dumpStart + heading(1, false)},
        {"policy -v -v", true, "dump_policy_cache", dumpStart + heading(2, false)},
        {"policy -vv", true, "dump_policy_cache", dumpStart + heading(2, false)},
        {"policy detail", true, "dump_policy_cache", dumpStart + heading(2, false)},
        {"policy -v dump -g x -vv", true, "dump_policy_cache", dumpStart + heading(3, false)},
        {"policy clear", true, "clear_policy_cache", "Clearing policy cache...Done. 0 entries cleared.\n"},
        {"policy clear -v bogus", true, "clear_policy_cache",
         "Clearing policy cache...Done. 0 entries cleared.\n"},
        {"policy -v clear", false, nullptr, "error: unknown policy command\n\n"},
        {"policy dump bogus", false, nullptr, "error: unknown policy command\n\n"},
        {"policy -g", true, nullptr, "error: -grep option requires text pattern\n"},
        {"policy -v -grep", true, nullptr, "error: -grep option requires text pattern\n"},
        {"policy -g (", true, nullptr,
         "error: invalid pattern. Only ECMAScript type regex patterns allowed\n"},
        {"policy -g ok -g [", true, nullptr,
         "error: invalid pattern. Only ECMAScript type regex patterns allowed\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Counts requests of all methods, so an unchanged number proves that a refused line sent
      // nothing whatever.
      const size_t before = w.daemon->requests().size();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      EXPECT_EQ(w.out.take(), c.printed);
      const auto sent = w.daemon->requests();
      if (c.method == nullptr) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().method, c.method);
      // The member must be absent altogether; an empty "params" would fail here too.
      EXPECT_EQ(sent.back().text.find("\"params\""), std::string::npos) << sent.back().text;
    }
  });
}

TEST(VelShellHip, PolicyTable) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->setPolicyCache({kExampleEntry, kDropEntry, kHitEntry});
    const std::string start = "Requesting policy cache dump... received 3 entries (4096 max entries)\n";
    // The example row: PGID right-aligned, addresses padded, AGE
    // right-aligned, the action after "=", its argument unpadded.
    const std::string example0 = right("1", 4) + " " + col("10.0.0.1", 45) + " " + col("10.0.0.2", 45) + " " +
                                 right("12", 6) + " =TX_PG 2 \n";
    // Without an argument the row ends right after the action and its space.
    const std::string drop0 = right("2", 4) + " " + col("10.0.0.3", 45) + " " + col("10.0.0.4", 45) + " " +
                              right("5", 6) + " =DROP \n";
    // Both texts after the action are printed, each followed by one space.
    const std::string hit0 = right("3", 4) + " " + col("fd00::1", 45) + " " + col("fd00::2", 45) + " " +
                             right("123456", 6) + " =TX_HIT 2001:10::7 extra \n";
    // Verbosity 1 adds the MAC addresses, ETH, PKTS and BYTES. The ETH value 0x800 is shown by its
    // name, and the counters are right-aligned like AGE.
    const std::string example1 = right("1", 4) + " " + col("02:00:00:00:00:01", 17) + " " +
                                 col("02:00:00:00:00:02", 17) + " " + col("IPv4", 6) + " " +
                                 col("10.0.0.1", 45) + " " + col("10.0.0.2", 45) + " " + right("12", 6) +
                                 " " + right("100", 9) + " " + right("6400", 12) + " =TX_PG 2 \n";
    // Verbosity 2 shows all 14 fields. VLAN and the two DEV columns hold numbers but are
    // left-aligned, unlike PGID, AGE and the counters.
    const std::string drop2 = right("2", 4) + " " + col("2001:10::6", 45) + " " +
                              col("02:00:00:00:00:03", 17) + " " + col("02:00:00:00:00:04", 17) + " " +
                              col("7", 4) + " " + col("ARP", 6) + " " + col("10.0.0.3", 45) + " " +
                              col("10.0.0.4", 45) + " " + col("1", 7) + " " + col("1", 7) + " " +
                              right("5", 6) + " " + right("1", 9) + " " + right("64", 12) + " =DROP \n";
    const std::string hit1 = right("3", 4) + " " + col("02:00:00:00:00:05", 17) + " " +
                             col("02:00:00:00:00:06", 17) + " " + col("0x8847", 6) + " " +
                             col("fd00::1", 45) + " " + col("fd00::2", 45) + " " + right("123456", 6) + " " +
                             right("7", 9) + " " + right("999", 12) + " =TX_HIT 2001:10::7 extra \n";
    struct Case {
      const char* line;
      std::string printed;
    };
    // The filter works on finished rows, while "received 3 entries" still tells how many came.
    // PGID is padded on the left, so "^\s*2\s" picks the row whose PGID is 2 and not one with a 2
    // further on. In "extra.\n" the dot stands for the space that closes the row.
    const Case cases[] = {
        {"policy", start + heading(0, false) + example0 + drop0 + hit0},
        {"policy -v", start + heading(1, false) + example1 + right("2", 4) + " " +
                          col("02:00:00:00:00:03", 17) + " " + col("02:00:00:00:00:04", 17) + " " +
                          col("ARP", 6) + " " + col("10.0.0.3", 45) + " " + col("10.0.0.4", 45) + " " +
                          right("5", 6) + " " + right("1", 9) + " " + right("64", 12) + " =DROP \n" + hit1},
        {"policy -vv -g ^\\s*2\\s", start + heading(2, false) + drop2},
        // Case-insensitive; the heading is never filtered.
        {"policy -g tx_pg", start + heading(0, false) + example0},
        {"policy -grep =drop", start + heading(0, false) + drop0},
        // The row as built: the line end is part of it.
        {"policy -g extra.\\n", start + heading(0, false) + hit0},
        {"policy -g nowhere", start + heading(0, false)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // With colour: the heading bright green, "DROP" bright red and every
    // other action bright green up to the row's end. The colour sequence
    // stands between "=" and the action, and the filter sees it.
    w.shell.colorEnabled = true;
    const std::string green = seqVelShellHipCommands(w.shell, Color::BRIGHTGREEN),
                      red = seqVelShellHipCommands(w.shell, Color::BRIGHTRED),
                      reset = seqVelShellHipCommands(w.shell, Color::DEFAULT);
    // Makes the coloured form of a plain row. The action's "=" is the first one in a row, so the
    // colour goes directly behind it; the reset goes before the final line break, after the
    // closing space. "=DROP" thus becomes "=", the red sequence, "DROP ", the reset and the line
    // break.
    auto coloured = [&](const std::string& row, const std::string& colour) {
      std::string r = row;
      r.insert(r.find('=') + 1, colour);
      r.insert(r.size() - 1, reset);
      return r;
    };
    const std::string colourStart = "Requesting policy cache dump... received 3 entries (4096 max entries)\n";
    std::string h = heading(0, false);
    h.insert(h.size() - 1, reset);
    EXPECT_TRUE(w.shell.dispatchCommand("policy"));
    EXPECT_EQ(w.out.take(), colourStart + green + h + coloured(example0, green) + coloured(drop0, red) +
                                coloured(hit0, green));
    // The same pattern that finds the DROP row without colour finds none here, because "=" and
    // "DROP" are no longer neighbours. The heading is printed all the same.
    EXPECT_TRUE(w.shell.dispatchCommand("policy -g =drop"));
    EXPECT_EQ(w.out.take(), colourStart + green + h);

    // Clearing reports the count and empties the cache.
    w.shell.colorEnabled = false;
    EXPECT_TRUE(w.shell.dispatchCommand("policy clear"));
    EXPECT_EQ(w.out.take(), "Clearing policy cache...Done. 3 entries cleared.\n");
    EXPECT_TRUE(w.shell.dispatchCommand("policy"));
    EXPECT_EQ(w.out.take(),
              "Requesting policy cache dump... received 0 entries (4096 max entries)\n" + heading(0, false));
  });
}

// An entry of 17 fields or more makes every entry long: the layer-4 columns
// appear from verbosity 1 with their value names.
TEST(VelShellHip, PolicyLongEntries) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // 18 fields: the protocol and the two ports stand after IP DST and push the rest back by
    // three, and an argument follows the action. AGE is the 14th field here and the 11th in a
    // short entry.
    const char* longEntry =
        R"(["4","2001:10::8","02:00:00:00:00:07","02:00:00:00:00:08","0","0x86dd","fd00::7","fd00::8","6","443","50000","0","1","9","10","1500","TX_PG_ROUTED","3"])";
    // Exactly 17 fields, the smallest long entry, with no argument after the action. Its protocol
    // 99 is one without a name in the table.
    const char* otherLong =
        R"(["5","2001:10::9","02:00:00:00:00:09","02:00:00:00:00:0a","0","0x800","10.1.0.1","10.1.0.2","99","1","2","0","1","1","1","60","DROP"])";
    w.daemon->setPolicyCache({longEntry, otherLong}, 10);
    const std::string start = "Requesting policy cache dump... received 2 entries (10 max entries)\n";
    struct Case {
      const char* line;
      std::string printed;
    };
    // The plain dump has the same heading as for short entries, but AGE must still come from the
    // shifted place: 9 and 1, not the values three fields earlier. From verbosity 1 the protocol 6
    // is shown as TCP, while 99 stays a number.
    const Case cases[] = {
        {"policy", start + heading(0, true) + right("4", 4) + " " + col("fd00::7", 45) + " " +
                       col("fd00::8", 45) + " " + right("9", 6) + " =TX_PG_ROUTED 3 \n" + right("5", 4) +
                       " " + col("10.1.0.1", 45) + " " + col("10.1.0.2", 45) + " " + right("1", 6) +
                       " =DROP \n"},
        {"policy -v -g ^\\s*4\\s",
         start + heading(1, true) + right("4", 4) + " " + col("02:00:00:00:00:07", 17) + " " +
             col("02:00:00:00:00:08", 17) + " " + col("IPv6", 6) + " " + col("fd00::7", 45) + " " +
             col("fd00::8", 45) + " " + col("TCP", 5) + " " + col("443", 6) + " " + col("50000", 6) + " " +
             right("9", 6) + " " + right("10", 9) + " " + right("1500", 12) + " =TX_PG_ROUTED 3 \n"},
        {"policy -v -g ^\\s*5\\s",
         start + heading(1, true) + right("5", 4) + " " + col("02:00:00:00:00:09", 17) + " " +
             col("02:00:00:00:00:0a", 17) + " " + col("IPv4", 6) + " " + col("10.1.0.1", 45) + " " +
             col("10.1.0.2", 45) + " " + col("99", 5) + " " + col("1", 6) + " " + col("2", 6) + " " +
             right("1", 6) + " " + right("1", 9) + " " + right("60", 12) + " =DROP \n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }
  });
}

TEST(VelShellHip, PolicyRepliesOfOtherShapes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* name;
      const char* line;
      const char* result;  // starting with "!": an error reply with this message
      std::string printed;
    };
    const std::string dump = "Requesting policy cache dump...";
    // The opening text has no line break, so an error continues its line. A count that is negative
    // or not a number is an error, but a missing maximum just reads as -1. Entries need not be
    // lists: the object's JSON text is cut at its comma and loses quotes and brackets, which
    // leaves "{a:1" as PGID. A row stops after its last field, so these end after the first
    // column. 4294967296 is 2 to the power of 32, which would wrap to 0 in a 32-bit int.
    const Case cases[] = {
        {"error reply", "policy", "!cache busy", dump + "error: cache busy (-32000)\n"},
        {"no policy cache", "policy", R"({"entries":[]})",
         dump + "error: error parsing policy cache result\n\n"},
        {"negative count", "policy", R"({"policy_cache":{"num_entries":-1,"max_entries":5,"entries":[]}})",
         dump + "error: error parsing policy cache result\n\n"},
        {"count not a number", "policy", R"({"policy_cache":{"num_entries":"3","entries":[]}})",
         dump + "error: error parsing policy cache result\n\n"},
        {"no entries", "policy", R"({"policy_cache":{"num_entries":2,"max_entries":5}})",
         dump + " received 2 entries (5 max entries)\nerror: missing entries\n\n"},
        {"no maximum", "policy", R"({"policy_cache":{"num_entries":0,"entries":[]}})",
         dump + " received 0 entries (-1 max entries)\n" + heading(0, false)},
        {"entries of any shape", "policy",
         R"({"policy_cache":{"num_entries":3,"max_entries":5,"entries":[7,{"a":[1,2]},[]]}})",
         dump + " received 3 entries (5 max entries)\n" + heading(0, false) + right("7", 4) + " \n" +
             right("{a:1", 4) + " \n" + right("", 4) + " \n"},
        {"clear without a count", "policy clear", R"({})",
         "Clearing policy cache...error: error parsing policy cache result\n\n"},
        // Beyond an int: not read as a wrapped count.
        {"clear count too large", "policy clear", R"({"original_size":4294967296})",
         "Clearing policy cache...error: error parsing policy cache result\n\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Both methods get the case's reply, so the table needs to name the command line only.
      for (const char* method : {"dump_policy_cache", "clear_policy_cache"}) {
        w.daemon->on(method, [&c](TestDaemon::Exchange& x) {
          if (c.result[0] == '!')
            x.error(-32000, c.result + 1);
          else
            x.reply(c.result);
        });
      }
      // A failed request does not make the line fail: these cases print an error and still return
      // true.
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }

    // No reply in 6 s.
    w.daemon->silent("dump_policy_cache");
    // The request count is taken before the command starts, so adding one gives the count with
    // this command's own request.
    EXPECT_TRUE(
        w.runPastSilence(w.daemon->requests().size() + 1, [&] { return w.shell.dispatchCommand("policy"); }));
    EXPECT_EQ(w.out.take(), dump + "error: failed to receive a response\n");
  });
}

// The subcommands that name peers first send a "peer" search and then one "tunnel" request with
// the HITs found. "readdress" takes its HIT from the line, and "rekey" alone names no peer.
TEST(VelShellHip, TunnelRequests) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    const std::string own = setDeviceId("own-device");
    w.daemon->setHipPeers({peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10"),
                           peer("QTF@61937#b", kHitB, "1.0.0.2", "192.0.2.11"),
                           peer(own, kOwnHit, "1.0.0.9", "192.0.2.1")});
    const std::string help = helpOf(w.shell, "tunnel");
    const std::string hitA = kHitA, hitB = kHitB;
    struct Case {
      const char* line;
      bool ok;
      std::string printed;
      const char* params;  // the "tunnel" request's params text, or null for none sent
    };
    const Case cases[] = {
        {"tunnel", true, help, nullptr},
        {"tunnel open", true, help, nullptr},
        {"tunnel readdress", true, help, nullptr},
        {"tunnel foo", true, help, nullptr},
        {"tunnel foo bar", false, "error: invalid parameter\n", nullptr},
        {"tunnel open *", true,
         "open tunnel with peer " + hitA + "\nopen tunnel with peer " + hitB + "\nDone.\n",
         R"({"command":"open","peer_hits":["2001:10::a","2001:10::b"]})"},
        {"tunnel close 192.0.2.11 more words", true, "close tunnel with peer " + hitB + "\nDone.\n",
         R"({"command":"close","peer_hits":["2001:10::b"]})"},
        {"tunnel rekey QTF@61937#a", true, "rekey tunnel with peer " + hitA + "\nDone.\n",
         R"({"command":"rekey","peer_hits":["2001:10::a"]})"},
        // Only the device itself matches: it is never a target.
        {"tunnel open 1.0.0.9", true, "error: peer not found\n", nullptr},
        {"tunnel close nobody", true, "error: peer not found\n", nullptr},
        {"rekey", true, "Rekeying all tunnels...Done.\n", R"({"all":true,"command":"rekey"})"},
        // A stray word is refused, not read as "all".
        {"rekey junk more", false,
         "error: rekey takes no argument (\"junk\"); to rekey the tunnels with some peers: tunnel rekey "
         "<hit>\n",
         nullptr},
        {"tunnel readdress 10.0.0.1 10.0.0.2", true, "error: no valid peer specified\n", nullptr},
        {"tunnel readdress 2001:db8::1 10.0.0.2", true, "error: no valid peer specified\n", nullptr},
        {"tunnel readdress 2001:10::a", true, "error: address not specified\n", nullptr},
        {"tunnel readdress 2001:10::a fe80::1%eth0", true, "error: invalid address\n", nullptr},
        {"tunnel readdress 2001:10::a 10.0.0.300", true, "error: invalid address\n", nullptr},
        {"tunnel readdress 2001:10::a fe80::1%3", true, "Done.\n",
         R"({"command":"readdress","ifindex":3,"ip":"fe80::1","peer_hit":"2001:10::a"})"},
        {"tunnel readdress 2001:0010:0000::00a 192.0.2.7", true, "Done.\n",
         R"({"command":"readdress","ip":"192.0.2.7","peer_hit":"2001:10::a"})"},
        {"tunnel readdress 2001:10::a 2001:DB8:0::7%12 extra", true, "Done.\n",
         R"({"command":"readdress","ifindex":12,"ip":"2001:db8::7","peer_hit":"2001:10::a"})"},
        {"tunnel readdress 2001:10::a 192.0.2.7%", true, "error: invalid address\n", nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Counts "tunnel" requests alone, because the peer search that comes first would otherwise
      // be taken for one.
      const size_t before = w.daemon->requests("tunnel").size();
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.ok);
      EXPECT_EQ(w.out.take(), c.printed);
      const auto sent = w.daemon->requests("tunnel");
      if (c.params == nullptr) {
        EXPECT_EQ(sent.size(), before);
        continue;
      }
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().params, c.params);
    }
    // The search of "*" asks for every HIT.
    bool searchedAll = false;
    // Looks through all the searches, since those of the other cases stand between and after the
    // one meant here.
    for (const auto& r : w.daemon->requests("peer"))
      searchedAll |= r.params == R"({"command":"search","search":"2001"})";
    EXPECT_TRUE(searchedAll);
  });
}

TEST(VelShellHip, TunnelFailures) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->setHipPeers({peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10")});
    // The lines naming each target come before the request, which fails.
    w.daemon->fail("tunnel", -32000, "queue full");
    EXPECT_TRUE(w.shell.dispatchCommand("tunnel close *"));
    EXPECT_EQ(w.out.take(),
              std::string("close tunnel with peer ") + kHitA + "\nerror: queue full (-32000)\n");
    // "rekey" by itself looks up no peers, so the failing request is its first and the error
    // follows on the same line.
    EXPECT_TRUE(w.shell.dispatchCommand("rekey"));
    EXPECT_EQ(w.out.take(), "Rekeying all tunnels...error: queue full (-32000)\n");

    // A failed search stops the command before the "tunnel" request. Two lines are printed: the
    // reason, from the search, and then that the lookup failed.
    w.daemon->fail("peer", -32000, "no configuration");
    EXPECT_TRUE(w.shell.dispatchCommand("tunnel open *"));
    EXPECT_EQ(w.out.take(), "error: no configuration (-32000)\nerror: error looking up peer\n");
    w.daemon->answer("peer", R"({"found":1})");
    EXPECT_TRUE(w.shell.dispatchCommand("tunnel probe *"));
    EXPECT_EQ(w.out.take(), "error: missing 'peers' from result\nerror: error looking up peer\n");
    // The two are the close and the rekey above; neither failed lookup has added one.
    EXPECT_TRUE(w.daemon->requests("tunnel").size() == 2u);

    // Without a device ID no record is the device's own: records without a
    // UID are still targets.
    DeviceUtils::reloadIdentity();
    // The rest depends on this. The device's UID and that of the record below are both empty, so a
    // plain comparison would take the peer for the device itself and leave it out.
    ASSERT_EQ(DeviceUtils::getQTF_UID(), "");
    w.daemon->answer("peer", R"({"peers":[{"hit":"2001:10::e"}]})");
    w.daemon->answer("tunnel", "{}");
    EXPECT_TRUE(w.shell.dispatchCommand("tunnel open *"));
    EXPECT_EQ(w.out.take(), "open tunnel with peer 2001:10::e\nDone.\n");
  });
}

// "tunnel status" is passed on to whichever command is registered as "status", and its result
// becomes the result of the line.
TEST(VelShellHip, TunnelStatusRunsTheStatusCommand) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // Without a status command the line fails.
    w.shell.commands.erase("status");
    EXPECT_FALSE(w.shell.dispatchCommand("tunnel status"));
    std::vector<std::string> ran;
    bool result = true;
    w.shell.registerCommand(VelShellCommand("status", "status", "", VelShellCommand::GROUP_STATUS,
                                            [&](VelShell&, const std::string& line) {
                                              ran.push_back(line);
                                              return result;
                                            }));
    EXPECT_TRUE(w.shell.dispatchCommand("tunnel status"));
    result = false;
    EXPECT_FALSE(w.shell.dispatchCommand("tunnel status x y"));
    // The words "x y" are dropped: the status command gets "status tunnels" both times.
    EXPECT_EQ(ran, (std::vector<std::string>{"status tunnels", "status tunnels"}));
    // No method is named, so this covers all requests: the lines above asked the daemon nothing
    // themselves.
    EXPECT_TRUE(w.daemon->requests().empty());
  });
}

namespace {

// One notification for probeAnswers() to send. The method is free, so a test can also send
// something that is no tunnel result.
struct ProbeNote {
  const char* method;
  std::string params;  // "" for a notification without params
};

// Answers a probe, then broadcasts the given notifications.
void probeAnswers(TestDaemon& daemon, std::vector<ProbeNote> notes) {
  // The notes are captured by value because the handler stays in the daemon after this function
  // has returned and its argument is gone.
  daemon.on("tunnel", [notes](TestDaemon::Exchange& x) {
    x.reply("{}");
    for (const auto& n : notes) x.notifyAll(n.method, n.params);
  });
}

// No separator stands between these columns, as the widths include the gap: 14, 39, 22 and 22 make
// a line of 97 characters. A bracketed address such as "[2001:db8::1]:10500" has 19 and still
// leaves a gap of 3.
std::string resultLine(const std::string& state, const std::string& hit, const std::string& src,
                       const std::string& dst) {
  return col(state, 14) + col(hit, 39) + col(src, 22) + col(dst, 22) + "\n";
}

// Without an answer there are no addresses, and the line ends after the HIT column instead of
// being padded to the full width.
std::string timeoutLine(const std::string& hit) {
  return col("TIMEOUT", 14) + col(hit, 39) + "\n";
}

const std::string kWaiting = "Waiting for probe results...\n" + col("STATE", 14) + col("HIT", 39) +
                             col("SRC ADDR", 22) + col("DST ADDR", 22) + "\n";

}  // namespace

// Every peer answered: the results show as they come and the command ends
// without waiting out the 5 s.
TEST(VelShellHip, ProbeAnsweredAtOnce) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    auto a = peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10");
    a.probeState = "ESTABLISHED";
    auto b = peer("QTF@61937#b", kHitB, "1.0.0.2", "192.0.2.11");
    b.probeState = "AVAILABLE";
    b.srcAddr = "[2001:db8::1]:10500";
    b.dstAddr = "[2001:db8::2]:10500";
    w.daemon->setHipPeers({a, b});
    // The clock stands still during this call, so the command can end by the answers alone and not
    // by its time limit.
    EXPECT_TRUE(runWithoutClock(w, [&] { return w.shell.dispatchCommand("tunnel probe *"); }));
    EXPECT_EQ(w.out.take(), "probe tunnel with peer " + a.hit + "\nprobe tunnel with peer " + b.hit + "\n" +
                                kWaiting + resultLine("ESTABLISHED", a.hit, a.srcAddr, a.dstAddr) +
                                resultLine("AVAILABLE", b.hit, b.srcAddr, b.dstAddr));
    const auto sent = w.daemon->requests("tunnel");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params, R"({"command":"probe","peer_hits":["2001:10::a","2001:10::b"]})");

    // Colours: the waiting line grey, the heading bright green, answered
    // states green, others red.
    w.shell.colorEnabled = true;
    // A state other than an established or available one is still an answer: it is shown in red,
    // but it ends the wait for that peer just as well.
    a.probeState = "I1_SENT";
    // The list holds copies of the peers, so the changed state reaches the daemon only when they
    // are set again.
    w.daemon->setHipPeers({a, b});
    EXPECT_TRUE(runWithoutClock(w, [&] { return w.shell.dispatchCommand("tunnel probe *"); }));
    const std::string reset = seqVelShellHipCommands(w.shell, Color::DEFAULT);
    const std::string heading = col("STATE", 14) + col("HIT", 39) + col("SRC ADDR", 22) + col("DST ADDR", 22);
    // The colour covers the state cell with its padding; HIT and addresses follow the reset.
    EXPECT_EQ(w.out.take(), "probe tunnel with peer " + a.hit + "\nprobe tunnel with peer " + b.hit + "\n" +
                                seqVelShellHipCommands(w.shell, Color::GRAY) +
                                "Waiting for probe results..." + reset + "\n" +
                                seqVelShellHipCommands(w.shell, Color::BRIGHTGREEN) + heading + reset + "\n" +
                                seqVelShellHipCommands(w.shell, Color::RED) + col("I1_SENT", 14) + reset +
                                col(a.hit, 39) + col(a.srcAddr, 22) + col(a.dstAddr, 22) + "\n" +
                                seqVelShellHipCommands(w.shell, Color::GREEN) + col("AVAILABLE", 14) + reset +
                                col(b.hit, 39) + col(b.srcAddr, 22) + col(b.dstAddr, 22) + "\n");
  });
}

// Results that are not this probe's (another feature's probe, a repeat) are
// left out and do not end the wait; warnings neither. Peers still silent
// after 5 s get one "TIMEOUT" line each, in the order probed.
TEST(VelShellHip, ProbeWaitsForItsOwnResults) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<ProbeNote> notes;
    std::string printed;  // after the waiting lines
  };
  const std::string hitA = kHitA, hitB = kHitB, hitC = kHitC;
  const std::string s = "192.0.2.1:10500", d = "192.0.2.2:10500";
  // Lines appear in the order of arrival, and the timeouts come last. Of two results for one HIT
  // the first is kept, so CLOSING is not shown. HITs are compared by value: 2001:0010::000b
  // answers for 2001:10::b and is printed as it came. Params that are absent or a list give the
  // same warning, and another command gives its own. The method "ping_ovl" is passed over without
  // a word, so its result for the first peer does not prevent that peer's timeout.
  const std::vector<Case> cases = {
      {"two of three answer",
       {{"tunnel", TestDaemon::probeResult(hitA, "ESTABLISHED", s, d)},
        {"tunnel", TestDaemon::probeResult(hitC, "UNASSOCIATED", s, d)}},
       resultLine("ESTABLISHED", hitA, s, d) + resultLine("UNASSOCIATED", hitC, s, d) + timeoutLine(hitB)},
      {"foreign and repeated results",
       {{"tunnel", TestDaemon::probeResult("2001:10::99", "AVAILABLE", s, d)},
        {"tunnel", TestDaemon::probeResult(hitA, "AVAILABLE", s, d)},
        {"tunnel", TestDaemon::probeResult(hitA, "CLOSING", s, d)},
        {"tunnel", TestDaemon::probeResult("", "AVAILABLE", s, d)},
        {"tunnel", TestDaemon::probeResult("2001:0010::000b", "AVAILABLE", s, d)}},
       resultLine("AVAILABLE", hitA, s, d) + resultLine("AVAILABLE", "2001:0010::000b", s, d) +
           timeoutLine(hitC)},
      {"warnings and other methods",
       {{"tunnel", ""},
        {"tunnel", "[1,2]"},
        {"tunnel", R"({"command":"open","peer_hit":"2001:10::a","state":"AVAILABLE"})"},
        {"ping_ovl", TestDaemon::probeResult(hitA, "AVAILABLE", s, d)},
        {"tunnel", TestDaemon::probeResult(hitB, "AVAILABLE", s, d)}},
       "warning: tunnel notification missing params\nwarning: tunnel notification missing params\n"
       "warning: tunnel notification invalid command\n" +
           resultLine("AVAILABLE", hitB, s, d) + timeoutLine(hitA) + timeoutLine(hitC)},
      {"silence", {}, timeoutLine(hitA) + timeoutLine(hitB) + timeoutLine(hitC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so neither the clock nor notifications of one case reach the
    // next.
    withShell([&](World& w) {
      w.daemon->setHipPeers({peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10"),
                             peer("QTF@61937#b", kHitB, "1.0.0.2", "192.0.2.11"),
                             peer("QTF@61937#c", kHitC, "1.0.0.3", "192.0.2.12")});
      probeAnswers(*w.daemon, c.notes);
      std::atomic<bool> done{false};
      bool ok = false;
      std::thread runner([&] {
        ok = w.shell.dispatchCommand("tunnel probe *");
        done = true;
      });
      // Both requests answered and every notification on its way: the
      // command still waits until 5 s have passed on its clock.
      // The pauses let the shell read what is already on its socket.
      EXPECT_TRUE(w.daemon->waitHandled(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Stops just short of the limit. `done` must still be false after the pause, which shows
      // that neither the foreign results nor the warnings have ended the wait.
      w.clock.advance(VelShellHipCommands::kProbeWait - 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(done);
      // The first step completes the 5 s on the command's clock. The pauses give the other thread
      // real time to notice, up to 6000 times 5 ms.
      for (int i = 0; i < 6000 && !done; ++i) {
        w.clock.advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Releases a thread that is still waiting, with far larger steps, so that join() returns.
      while (!done) {
        w.clock.advance(10000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      runner.join();
      EXPECT_TRUE(ok);
      EXPECT_EQ(w.out.take(), "probe tunnel with peer " + hitA + "\nprobe tunnel with peer " + hitB +
                                  "\nprobe tunnel with peer " + hitC + "\n" + kWaiting + c.printed);
    });
  }
}

// The daemon going away ends the wait at once: no result can come any more.
TEST(VelShellHip, ProbeEndsWhenTheDaemonGoes) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->setHipPeers({peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10"),
                           peer("QTF@61937#b", kHitB, "1.0.0.2", "192.0.2.11")});
    // One of the two peers answers, so the command still has something to wait for when the daemon
    // goes.
    probeAnswers(*w.daemon, {{"tunnel", TestDaemon::probeResult(kHitB, "ESTABLISHED", "s", "d")}});
    std::atomic<bool> done{false};
    std::thread runner([&] {
      w.shell.dispatchCommand("tunnel probe *");
      done = true;
    });
    // Stopping earlier could break off the search or the probe request itself, and the command
    // would then fail before it waits at all.
    EXPECT_TRUE(w.daemon->waitHandled(2));
    w.daemon->stop();
    // The shell's clock is not moved in this loop, so a command that ends here has ended because
    // of the lost connection.
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool endedAlone = done;
    while (!done) {
      w.clock.advance(10000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    EXPECT_TRUE(endedAlone);
    // The result that came before the hang-up is still shown, and the silent peer gets its TIMEOUT
    // line although no 5 s have passed.
    EXPECT_EQ(w.out.take(), std::string("probe tunnel with peer ") + kHitA + "\nprobe tunnel with peer " +
                                kHitB + "\n" + kWaiting + resultLine("ESTABLISHED", kHitB, "s", "d") +
                                timeoutLine(kHitA));
  });
}

// The second argument is a set of characters and not a sequence: with the four characters ",[] the
// text ["a","b"] becomes ab. An empty set or an empty text changes nothing.
TEST(VelShellHip, RemoveCharsFromString) {
  struct Case {
    std::string text;
    const char* chars;
    std::string expected;
  };
  const Case cases[] = {
      {R"(["a","b"])", "\",[]", "ab"}, {"", "xyz", ""}, {"keep", "", "keep"}, {"aaaa", "a", ""},
      {"a-b-c", "-", "abc"},
  };
  // Copies each case, because the function changes the string it is given and the table is const.
  for (auto c : cases) {
    removeCharsFromString(c.text, c.chars);
    EXPECT_EQ(c.text, c.expected);
  }
}

// The built shell on a pseudo-terminal, as an operator uses it, against the
// test daemon in this process. The probe waits its 5 s in real time here.
TEST(VelshHipSession, PeerPolicyAndTunnelCommands) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    // Must come before setDeviceId(), which asks DeviceUtils for the path of the file it writes.
    DeviceUtils::resetPaths();
    const std::string own = setDeviceId("own-device");
    const std::string ownShown = own.compare(0, 10, "QTF@61937#") == 0 ? own.substr(10) : own;
    TestDaemon daemon;
    auto a = peer("QTF@61937#a", kHitA, "1.0.0.1", "192.0.2.10");
    a.probeState = "ESTABLISHED";
    // No probe state is set here, unlike for the first peer; this is the one that stays silent and
    // times out below.
    auto b = peer("QTF@61937#b", kHitB, "1.0.0.2", "192.0.2.11", "203.0.113.9");
    daemon.setHipPeers({a, b, peer(own, kOwnHit, "1.0.0.9", "192.0.2.1")});
    daemon.setPolicyCache({kExampleEntry, kDropEntry});
    // The shell runs in another process, so there is no object to ask for its colours as in the
    // other tests; the class function gives the sequences instead.
    const std::string green = VelShell::ansi_color_sequence(Color::GREEN, false);
    const std::string brightGreen = VelShell::ansi_color_sequence(Color::BRIGHTGREEN, false);
    const std::string red = VelShell::ansi_color_sequence(Color::RED, false);
    const std::string brightRed = VelShell::ansi_color_sequence(Color::BRIGHTRED, false);
    const std::string cyan = VelShell::ansi_color_sequence(Color::BRIGHTCYAN, false);

    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv());
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));

    // "\r" is what the Enter key sends on a terminal.
    p->send("peer search *\r");
    ASSERT_TRUE(p->expect("3 peers found")) << p->output();
    // Both addresses are padded to 15, inside the parentheses as well: four spaces after the first
    // and five after the second.
    ASSERT_TRUE(p->expect("203.0.113.9    (192.0.2.11     ) ")) << p->output();
    ASSERT_TRUE(p->expect(cyan + col(ownShown, 12))) << p->output();
    // Once the prompt is back the command has ended, so its request is certain to be the last one
    // in the daemon's list.
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));
    EXPECT_EQ(daemon.requests("peer").back().params, R"({"command":"search","search":"2001"})");

    p->send("peer search a\"b\\c\r");
    ASSERT_TRUE(p->expect("0 peers found")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));
    EXPECT_EQ(daemon.requests("peer").back().params, R"({"command":"search","search":"a\"b\\c"})");

    // The pattern works with colour on because it has no "=" in it: the colour sequence stands
    // before TX_PG and does not split it.
    p->send("policy -g tx_pg\r");
    ASSERT_TRUE(p->expect("Requesting policy cache dump... received 2 entries (4096 max entries)"))
        << p->output();
    ASSERT_TRUE(p->expect("=" + brightGreen + "TX_PG 2 ")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));
    p->send("policy\r");
    ASSERT_TRUE(p->expect("=" + brightRed + "DROP ")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));

    p->send("tunnel probe *\r");
    ASSERT_TRUE(p->expect(std::string("probe tunnel with peer ") + kHitA)) << p->output();
    ASSERT_TRUE(p->expect(std::string("probe tunnel with peer ") + kHitB)) << p->output();
    ASSERT_TRUE(p->expect("Waiting for probe results...")) << p->output();
    ASSERT_TRUE(p->expect(green + col("ESTABLISHED", 14))) << p->output();
    // The silent peer after the probe's 5 s.
    ASSERT_TRUE(p->expect(red + col("TIMEOUT", 14), std::chrono::seconds(60))) << p->output();
    ASSERT_TRUE(p->expect(kHitB)) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));

    // The full HIT goes through the same peer search as any other text, and the request names the
    // HIT of the record found.
    p->send("tunnel open 2001:10::b\r");
    ASSERT_TRUE(p->expect(std::string("open tunnel with peer ") + kHitB)) << p->output();
    ASSERT_TRUE(p->expect(brightGreen + "Done.")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));

    p->send("tunnel readdress 2001:10::a fe80::1%3\r");
    ASSERT_TRUE(p->expect("Done.")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));
    p->send("rekey\r");
    ASSERT_TRUE(p->expect("Rekeying all tunnels..." + brightGreen + "Done.")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));
    // This line fails, unlike the earlier ones, so the shell adds its own message with the line as
    // typed after the command's error.
    p->send("tunnel foo bar\r");
    ASSERT_TRUE(p->expect("invalid parameter")) << p->output();
    ASSERT_TRUE(p->expect("tunnel foo bar")) << p->output();
    ASSERT_TRUE(p->expect(": error with command")) << p->output();
    ASSERT_TRUE(p->expect(kPromptEndVelShellHipCommands));

    p->send("quit\r");
    // The failed line before does not show in the exit status: leaving by "quit" gives 0.
    EXPECT_EQ(p->wait(), 0) << p->output();
    std::vector<std::string> sent;
    for (const auto& r : daemon.requests("tunnel")) sent.push_back(r.params);
    // The whole list in order, across all commands of the session. "tunnel foo bar" has no entry,
    // as it was refused before anything was sent.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"command":"probe","peer_hits":["2001:10::a","2001:10::b"]})",
                        R"({"command":"open","peer_hits":["2001:10::b"]})",
                        R"({"command":"readdress","ifindex":3,"ip":"fe80::1","peer_hit":"2001:10::a"})",
                        R"({"all":true,"command":"rekey"})"}));
  });
}
