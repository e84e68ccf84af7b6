// The status module: its commands, the usage text of "status" from what the
// device offers, the dispatch of the sub-views, and the small views against
// state-file fixtures and the test daemon.
#include "velsh/VelShellStatusCommands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProfileFixture.h"
#include "PtyProcess.h"
#include "RpcShellSupport.h"
#include "ShellHarness.h"
#include "Subprocess.h"
#include "TableFixture.h"
#include "Unprivileged.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "velsh/VelShellLogCommand.h"

namespace fs = std::filesystem;
using namespace rpcshell;
using profilefix::put;

namespace {

// The usage text on a device that offers none of the optional views.
const char kMinimalUsage[] =
    "status          - summarize system status\n"
    "status dirigon   - Dirigon connection status\n"
    "status dnscache - dump DNS cache\n"
    "                  options: [flush|flush <pattern>] - flush cache, or specific entries\n"
    "                  e.g. flush dnscache *.example.com\n"
    "status hip      - dump HIP state\n"
    "status hipvars  - dump additional HIP state\n"
    "status macs     - list MAC addresses\n"
    "status network  - networking information\n"
    "status peers    - list peer Velomars\n"
    "status relays   - dump relay probe information\n"
    "status routes   - dump routing tables\n"
    "status threads  - list process threads\n"
    "status tunnels  - dump SADB list of tunnels\n"
    "                  options: [-v|verbose|in|out]\n";

// The three lines below are what "status tunnels" must hand to the "table" command, compared as
// whole strings. A column added, dropped or moved in the view therefore fails the tests until the
// text here follows.
const char kSelectAssoc[] = "table hip_assoc --select=peer_hit,state,local_addr,peer_addr,spi_in,spi_out";
// Expected for "status tunnels in". The column list differs from the outgoing one, as it counts
// received packets and losses and carries no addresses.
const char kSelectIn[] =
    "table decrypt_sadb --select=spi,hit,expire,sequence,pkts_rx,pkts_dropped,pkts_lost,bytes_rx";
const char kSelectOut[] =
    "table encrypt_sadb --select=hit,expire,sequence,src,dst,spi,mtu,pkts_tx,pkts_dropped,bytes_tx";

// Only the result counts, the interface name is thrown away. Tests that expect the "wifi" view to
// be absent ask this first, because a real wireless interface on the machine would change what
// they see.
bool wirelessHere() {
  std::string name;
  return Netlink::getCurrentWirelessInterfaceName(name);
}

// Replaces a command's callback by one that records each line and returns
// the chosen result.
struct Spy {
  // Shared with the installed callback, which holds its own copies of the two pointers and not the
  // Spy's address. Nothing puts the old callback back when a Spy ends, so the callback can outlive
  // the Spy and must not refer to it.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // Read at each call, not when the callback is installed, so a test can switch the result between
  // two dispatches without making a new Spy.
  std::shared_ptr<bool> result = std::make_shared<bool>(true);
  // Needs a shell whose commands are loaded. Calling loadCommands() afterwards builds the registry
  // again, so a Spy belongs after that call.
  Spy(VelShell& shell, const std::string& name) {
    auto l = lines;
    auto r = result;
    // at() throws for a name that is not registered, so a misspelt command ends the test instead
    // of quietly adding an entry nobody dispatches.
    shell.commands.at(name).callback = [l, r](VelShell&, const std::string& line) {
      l->push_back(line);
      return *r;
    };
  }
};

// The usage text already ends with a newline, so the one added here shows up as an empty line
// after the last entry.
std::string usageShownVelShellStatusCommands(const std::string& usage) {
  return "status :\n" + usage + "\n";
}

}  // namespace

TEST(VelShellStatus, CommandsOfTheStatusGroup) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        struct Case {
          const char* name;
          const char* help;
        } cases[] = {{"status", "display status information"}, {"log", "show the system log"}};
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          // Fatal on purpose: the next line takes a reference with at(), which would throw if the
          // command were missing.
          ASSERT_EQ(w.shell.commands.count(c.name), 1u);
          const VelShellCommand& command = w.shell.commands.at(c.name);
          EXPECT_EQ(command.group, VelShellCommand::GROUP_STATUS);
          EXPECT_EQ(command.help, c.help);
          // No command-specific completion function is set. What the tab key offers comes from the
          // usage text, as the check further down shows.
          EXPECT_FALSE(command.completion);
        }
        // "log" is the log command itself, now registered by this module.
        EXPECT_EQ(w.shell.commands.at("log").usage, VelShellLogCommands::makeCommand().usage);

        // The status commands complete the literal parameters of their usage.
        std::vector<VelShellCommand::Completion> out;
        // The arguments are the whole line, the word being completed and the list to fill. With
        // "t" only "threads" and "tunnels" of the usage's parameters match, and they come back in
        // the order of the text.
        w.shell.commands.at("status").tabCompletion(w.shell, "status t", "t", out);
        std::vector<std::string> words;
        for (const auto& c : out) words.push_back(c.text);
        EXPECT_EQ(words, (std::vector<std::string>{"threads", "tunnels"}));
      },
      {{"/tmp/tmstat"}});
}

TEST(VelShellStatus, UsageFollowsWhatTheDeviceOffers) {
  VELOMAR_REQUIRE_ROOT();
  withShell(
      [](World& w) {
        // The skip leaves only this lambda, which is enough because the whole test body is inside
        // it.
        if (wirelessHere()) GTEST_SKIP() << "this machine has a wireless interface";
        struct Case {
          const char* name;
          std::vector<std::string> capabilities;
          // When set, an empty "meld.tmstat" is put into the public folder before the registry is
          // built.
          bool mergedStats;
          std::vector<std::string> views;  // the literal parameters, in order
        } cases[] = {
            // The threads view is offered with or without merged statistics.
            {"nothing optional",
             {},
             false,
             {"dirigon", "dnscache", "hip", "hipvars", "macs", "network", "peers", "relays", "routes",
              "threads", "tunnels"}},
            {"wifi only",
             {"wifi_apps"},
             false,
             {"dirigon", "dnscache", "hip", "hipvars", "macs", "network", "peers", "relays", "routes",
              "threads", "tunnels", "wifi"}},
            {"merged statistics only",
             {},
             true,
             {"dirigon", "dnscache", "hip", "hipvars", "macs", "network", "peers", "relays", "routes",
              "threads", "tunnels"}},
            // Last: the checks below read its text.
            {"everything",
             {"wifi_apps", "ubuntu", "ha2.0"},
             true,
             {"capture", "dirigon", "dnscache", "ha", "hip", "hipvars", "macs", "network", "peers", "relays",
              "routes", "threads", "tunnels", "wifi"}},
        };
        // The cases share one shell and one file system, so each round first undoes what the round
        // before it set up and then builds the commands again.
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          // Drops the capabilities of the previous case. Without it "merged statistics only" would
          // still have "wifi_apps" from "wifi only" and list one view too many.
          DeviceUtils::resetCachedVars();
          for (const auto& cap : c.capabilities) DeviceUtils::addCapability(cap, false);
          // The statistics file of an earlier case must go as well. remove_all does not mind a
          // folder that is not there, which covers the first round.
          fs::remove_all("/tmp/tmstat/public");
          if (c.mergedStats) put("/tmp/tmstat/public/meld.tmstat", "");
          // The text is made when the registry is built.
          w.shell.loadCommands();
          // Taken anew in each round, after loadCommands(), because a reference from an earlier
          // round may point into a registry that has been replaced.
          const VelShellCommand& status = w.shell.commands.at("status");
          std::vector<std::string> params;
          // Picks the literal parameters out of the usage text, so the comparison covers both
          // which views are offered and the order of their lines.
          status.getParamsFromHelp(params);
          EXPECT_EQ(params, c.views);
          // The full text is compared only where nothing optional is present. The other cases
          // check the names, and the checks after the loop look at the optional lines.
          if (c.capabilities.empty() && !c.mergedStats) {
            EXPECT_EQ(status.usage, kMinimalUsage);
          }
        }

        // All entries: each sub-view name at column 7, the dash at column 16
        // but in the dirigon line.
        const std::string usage = w.shell.commands.at("status").usage;
        // The two lines are searched for as one string, so this also pins that "dirigon" follows
        // "capture" directly.
        EXPECT_NE(usage.find("status capture  - show host/container capture information\n"
                             "status dirigon   - Dirigon connection status\n"),
                  std::string::npos)
            << usage;
        // Four neighbouring lines in one search: the options line has to stay between "tunnels"
        // and "wifi", since it belongs to the entry above it.
        EXPECT_NE(usage.find("status threads  - list process threads\n"
                             "status tunnels  - dump SADB list of tunnels\n"
                             "                  options: [-v|verbose|in|out]\n"
                             "status wifi     - WiFi network information\n"),
                  std::string::npos)
            << usage;
        EXPECT_NE(usage.find("status ha       - Display High Availability state\n"), std::string::npos);

        // The capabilities changing later leave the text as it was made.
        DeviceUtils::resetCachedVars();
        EXPECT_NE(w.shell.commands.at("status").usage.find("status ha "), std::string::npos);
      },
      {{"/tmp/tmstat"}});
}

// Sub-views that are other shell commands run for the user, and whose
// result is that command's.
TEST(VelShellStatus, ViewsRunOtherCommands) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The views reach other commands through the shell's registry, so replacing the callbacks
    // there is enough to catch the call. No table, peer or log has to exist.
    Spy table(w.shell, "table");
    Spy peer(w.shell, "peer");
    Spy log(w.shell, "log");
    // Each case gives the typed line, the command that must receive it and the exact line it
    // receives. Words after the tunnel direction are ignored, and tabs or repeated blanks separate
    // words like a single blank.
    struct Case {
      const char* line;
      const Spy* spy;
      std::string run;
    } cases[] = {
        {"status peers", &peer, "peer search 2001:"},
        {"status threads", &table, "table .qvl_proc_threads"},
        {"status log", &log, "log status"},
        {"status tunnels", &table, kSelectAssoc},
        {"status tunnels in extra", &table, kSelectIn},
        {"status tunnels out", &table, kSelectOut},
        {"status tunnels -v", &table, "table hip_assoc"},
        {"status tunnels verbose", &table, "table hip_assoc"},
        {"status   tunnels\tin", &table, kSelectIn},
        // "tunnel status" is "status tunnels".
        {"tunnel status", &table, kSelectAssoc},
    };
    // Every line runs once with the other command succeeding and once with it failing. A view that
    // always returned true would pass the first round and fail the second.
    for (bool result : {true, false}) {
      for (const Spy* spy : {&table, &peer, &log}) *spy->result = result;
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (result ? " succeeding" : " failing"));
        // The Spies collect lines over their whole life, so they are emptied before each dispatch.
        // Otherwise the second case would already find the first one's line.
        for (const Spy* spy : {&table, &peer, &log}) spy->lines->clear();
        EXPECT_EQ(w.shell.dispatchCommand(c.line), result);
        EXPECT_EQ(*c.spy->lines, std::vector<std::string>{c.run});
        // Together with the check above, a total of one proves that the other two commands were
        // not called. For "status peers" the sum is 0 + 1 + 0.
        EXPECT_EQ(table.lines->size() + peer.lines->size() + log.lines->size(), 1u);
        // The view itself prints nothing around the other command's output, neither a heading nor
        // an error when that command fails.
        EXPECT_EQ(w.out.take(), "");
      }
    }
  });
}

// The relay view runs the table once the first probe made it, and says so
// plainly before; a daemon out of reach is reported once.
TEST(VelShellStatus, RelaysBeforeAndAfterTheFirstProbe) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    {
      // Installed although no call is expected, so that a table command run too early is recorded
      // instead of printing something of its own.
      Spy table(w.shell, "table");
      EXPECT_TRUE(w.shell.dispatchCommand("status relays"));
      EXPECT_EQ(w.out.take(), "No relay probes yet.\n");
      EXPECT_TRUE(table.lines->empty());
    }
    // The table as the first probe makes it (its columns do not matter here).
    static tmstat::table<tabletest::Link> relays(tmstat::Singleton::getSegment(), "relay_probes",
                                                 tabletest::kLinkCols);
    // The contents are never looked at, because the Spy records only the command line. The row
    // makes the table look used.
    const tabletest::Link row{"probe", "up"};
    tmstat_row_new(relays.getTable(), nullptr, &row);
    {
      // A second Spy with an empty record. It takes the place of the first one's callback, which
      // is still installed though that Spy is gone.
      Spy table(w.shell, "table");
      EXPECT_TRUE(w.shell.dispatchCommand("status relays"));
      EXPECT_EQ(*table.lines, std::vector<std::string>{"table relay_probes"});
    }
    // The client is dropped together with the daemon, so the next command has to make a new
    // connection and runs into the missing daemon from the start.
    w.daemon->stop();
    w.shell.rpcClient.reset();
    // The counter runs over the life of the shell, so only its growth says anything about the next
    // command.
    const int before = w.shell.errorsReported;
    // The command still returns true when the daemon cannot be reached. The failure shows in the
    // printed lines and in the error count.
    EXPECT_TRUE(w.shell.dispatchCommand("status relays"));
    EXPECT_EQ(w.out.take(), unreachableLine("the device's agent") + "error: failed to receive a response\n");
    EXPECT_GT(w.shell.errorsReported, before);
  });
}

TEST(VelShellStatus, UnknownViewsAndArguments) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    Spy table(w.shell, "table");
    // Read from the registry and not written out, because the views listed depend on the machine
    // the test runs on.
    const std::string usage = usageShownVelShellStatusCommands(w.shell.commands.at("status").usage);
    // Two kinds of mistake with different results: an unknown view prints the usage and fails,
    // while an unknown argument of "tunnels" names the word, prints the usage and returns true.
    // Names match whole and by case, so "Dirigon" and "network2" are unknown.
    struct Case {
      const char* line;
      bool result;
      std::string printed;
    } cases[] = {
        {"status foo", false, usage},
        {"status Dirigon", false, usage},
        {"status network2", false, usage},
        {"status tunnels x", true, "unknown argument: x\n\n" + usage},
        {"status tunnels IN", true, "unknown argument: IN\n\n" + usage},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(w.shell.dispatchCommand(c.line), c.result);
      EXPECT_EQ(w.out.take(), c.printed);
    }
    // A tunnel argument that is not understood must not fall back to the default table.
    EXPECT_TRUE(table.lines->empty());

    // The error's two parts in their colours.
    w.shell.colorEnabled = true;
    // The escape sequences are asked from the shell, so the test does not depend on their bytes.
    // colorStr() is called with colours already switched on.
    std::string brightRed, red, reset;
    w.shell.colorStr(lineedit::Color::BRIGHTRED, brightRed);
    w.shell.colorStr(lineedit::Color::RED, red);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    EXPECT_TRUE(w.shell.dispatchCommand("status tunnels x"));
    // A search from position 0 that returns 0 is a test for a prefix. The usage that follows is
    // left out here, as it was compared above without colours.
    EXPECT_EQ(w.out.take().rfind(brightRed + "unknown argument: " + red + "x" + reset + "\n\n", 0), 0u);
  });
}

TEST(VelShellStatus, StateFileViews) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    struct Case {
      const char* line;
      const char* file;
      // Null and "" are different cases: for "ha" a missing file prints that there is no
      // configuration, while an empty one prints just the heading. The other views print their
      // heading even without a file.
      const char* text;  // null: no file
      std::string printed;
    } cases[] = {
        {"status linkmanager", "lm", "selected[4]=eth0\neth0=eth0/10.1.2.3/24 \n",
         "Link Manager state:\nselected[4]=eth0\neth0=eth0/10.1.2.3/24 \n"},
        {"status linkmanager", "lm", nullptr, "Link Manager state:\n"},
        {"status hip", "hip.state", "_HIT=2001:2::1\n_LSI=1.0.0.1\n",
         "HIP state:\n_HIT=2001:2::1\n_LSI=1.0.0.1\n"},
        {"status hip", "hip.state", nullptr, "HIP state:\n"},
        // The same heading as "hip".
        {"status hipvars", "hipvars.txt", "puzzle_k=8\n", "HIP state:\npuzzle_k=8\n"},
        {"status ha", "ha", "role=primary\npeer=192.0.2.7",
         "High Availability settings: \nrole=primary\npeer=192.0.2.7\n"},
        {"status ha", "ha", nullptr, "No HA configuration found\n"},
        {"status ha", "ha", "", "High Availability settings: \n"},
    };
    // The file texts also cover the last newline. The "ha" text ends without one and the output
    // gains it, while texts that already end with a newline do not get a second.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.line) + (c.text ? " with a file" : " without a file"));
      const std::string path = DeviceUtils::getStatePath(c.file);
      // Several cases use the same path, so the file of the case before has to go first. Otherwise
      // the "without a file" cases would read the old text. Removing a file that does not exist is
      // no error.
      fs::remove(path);
      if (c.text != nullptr) put(path, c.text);
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
    }
  });
}

TEST(VelShellStatus, DnsCacheRequests) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // In the raw string the \n is a JSON escape, so the decoded cache text has two lines and no
    // newline at its end. The view adds that last one.
    w.daemon->answer("dns_cache_dump", R"({"cache":"example.com A 192.0.2.1\nexample.org A 192.0.2.2"})");
    w.daemon->answer("dns_cache_flush", R"({"records_removed":3})");
    // Each case pins the method and parameters sent as well as the text printed. Only the exact
    // word "flush" selects the flushing method, so "FLUSH" dumps the cache.
    struct Case {
      const char* line;
      const char* method;
      const char* params;
      std::string printed;
    } cases[] = {
        {"status dnscache", "dns_cache_dump", "{}", "example.com A 192.0.2.1\nexample.org A 192.0.2.2\n"},
        {"status dnscache flush", "dns_cache_flush", "{}", "Flushed 3 records from DNS cache.\n"},
        {"status dnscache flush *.lan", "dns_cache_flush", R"({"pattern":"*.lan"})",
         "Flushed 3 records from DNS cache.\n"},
        // The third word is the pattern whatever the second one is.
        {"status dnscache dump x", "dns_cache_dump", R"({"pattern":"x"})",
         "example.com A 192.0.2.1\nexample.org A 192.0.2.2\n"},
        {"status dnscache flush a b", "dns_cache_flush", "{}", "Flushed 3 records from DNS cache.\n"},
        {"status dnscache FLUSH", "dns_cache_dump", "{}",
         "example.com A 192.0.2.1\nexample.org A 192.0.2.2\n"},
        {"status dnscache flush a\"b\\c", "dns_cache_flush", R"({"pattern":"a\"b\\c"})",
         "Flushed 3 records from DNS cache.\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // The daemon keeps every request since it started. Comparing against the count from before
      // shows that one command sends exactly one request.
      const size_t before = w.daemon->requests().size();
      EXPECT_TRUE(w.shell.dispatchCommand(c.line));
      EXPECT_EQ(w.out.take(), c.printed);
      const auto requests = w.daemon->requests();
      // Fatal because back() on an empty list is undefined, and because the last request would
      // otherwise belong to an earlier case.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().method, c.method);
      // Both sides pass through canonical(), so the comparison is about the JSON values and not
      // about how the request was laid out. The case with a quote and a backslash shows that the
      // pattern is escaped properly.
      EXPECT_EQ(canonical(requests.back().params), canonical(c.params));
    }

    // Replies a server might give: the view prints what it can and succeeds.
    struct Reply {
      const char* name;
      const char* line;
      // Run just before the command, since an answer set for a method replaces the one set
      // earlier. The lambdas refer to the test's World, which outlives the loop.
      std::function<void()> serve;
      std::string printed;
    } replies[] = {
        {"no count", "status dnscache flush", [&] { w.daemon->answer("dns_cache_flush", "{}"); },
         "Flushed -1 records from DNS cache.\n"},
        {"count not a number", "status dnscache flush",
         [&] { w.daemon->answer("dns_cache_flush", R"({"records_removed":"3"})"); },
         "Flushed -1 records from DNS cache.\n"},
        {"no cache text", "status dnscache", [&] { w.daemon->answer("dns_cache_dump", R"({"other":1})"); },
         "\n"},
        // A name from a DNS answer adds no line and drives no terminal.
        {"control bytes in a name", "status dnscache",
         [&] {
           // The JSON escapes are decoded before printing, so the view really holds a carriage
           // return, an escape byte and U+0085. It prints them as \x0d, \x1b and the two UTF-8
           // bytes \xc2\x85, and so "[2J" cannot clear the screen. The newline between records
           // stays, and the text's own last newline is followed by the view's.
           w.daemon->answer("dns_cache_dump",
                            R"({"cache":"a\rb\u001b[2J.test A 10.0.0.1\nc.test A 10.0.0.2\u0085\n"})");
         },
         "a\\x0db\\x1b[2J.test A 10.0.0.1\nc.test A 10.0.0.2\\xc2\\x85\n\n"},
        {"an error", "status dnscache", [&] { w.daemon->fail("dns_cache_dump", 7, "cache not ready"); },
         "error: cache not ready (7)\n"},
        {"a result that is no object", "status dnscache flush",
         [&] { w.daemon->answer("dns_cache_flush", "[1]"); }, "error: missing result\n"},
        {"nobody serves it", "status dnscache", [&] { w.daemon->notFound("dns_cache_dump"); },
         "error: method not found (-32601)\n"},
    };
    for (const auto& r : replies) {
      SCOPED_TRACE(r.name);
      r.serve();
      // True for the error replies too. Once the request has been made, a refusal by the daemon is
      // printed but does not fail the command.
      EXPECT_TRUE(w.shell.dispatchCommand(r.line));
      EXPECT_EQ(w.out.take(), r.printed);
    }

    w.shell.colorEnabled = true;
    // Needed again because the last flush reply in the table above was "[1]", which has no count
    // to print.
    w.daemon->answer("dns_cache_flush", R"({"records_removed":2})");
    std::string green, reset;
    w.shell.colorStr(lineedit::Color::BRIGHTGREEN, green);
    w.shell.colorStr(lineedit::Color::DEFAULT, reset);
    EXPECT_TRUE(w.shell.dispatchCommand("status dnscache flush"));
    // The colour is reset before the newline, so the next line starts in the default colour.
    EXPECT_EQ(w.out.take(), green + "Flushed 2 records from DNS cache." + reset + "\n");

    // Without a daemon.
    w.shell.colorEnabled = false;
    w.daemon->stop();
    w.shell.rpcClient.reset();
    EXPECT_TRUE(w.shell.dispatchCommand("status dnscache"));
    EXPECT_EQ(w.out.take(), unreachableLine("the device's agent") + "error: failed to receive a response\n");
  });
}

TEST(VelShellStatus, BypassHosts) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The name fills a field of 70 columns. Second and later addresses of a name stand on lines of
    // their own, behind 70 blanks, so that all addresses line up.
    const std::string pad70(70, ' ');
    // Pads a name to the field: "api.example" has 11 characters and gets 59 blanks. It works only
    // up to 70 characters, since the unsigned subtraction would wrap beyond that. The case with
    // the 72-character name therefore spells out its line, in which the address follows without a
    // gap.
    auto key = [](const std::string& k) { return k + std::string(70 - k.size(), ' '); };
    struct Case {
      const char* name;
      const char* result;
      std::string printed;
    } cases[] = {
        {"names with their addresses, in key order",
         R"({"portal.example":["192.0.2.1","2001:db8::1"],"api.example":["198.51.100.7"]})",
         key("api.example") + "198.51.100.7\n" + key("portal.example") + "192.0.2.1\n" + pad70 +
             "2001:db8::1\n"},
        {"a name without addresses ends its line", R"({"a.example":[],"b.example":["192.0.2.9"]})",
         key("a.example") + "\n" + key("b.example") + "192.0.2.9\n"},
        {"a member that is no array stops the listing",
         R"({"a.example":["192.0.2.1"],"b.example":5,"c.example":["192.0.2.3"]})",
         key("a.example") + "192.0.2.1\nerror: Unexpected JSON response\n"},
        {"elements of other kinds as text", R"({"a.example":[7,true,"x"]})",
         key("a.example") + "7\n" + pad70 + "true\n" + pad70 + "x\n"},
        {"nothing resolved", "{}", ""},
        {"a key longer than the field",
         R"({"a-very-long-name-that-runs-past-seventy-characters.subdomain.example.com":["192.0.2.1"]})",
         "a-very-long-name-that-runs-past-seventy-characters.subdomain.example.com192.0.2.1\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Replaces the reply of the case before, so the same command line serves all of them.
      w.daemon->answer("dump_resolved_devices", c.result);
      // The command succeeds even when a member of the wrong kind ends the listing. What was
      // printed before it stays, and later names such as "c.example" do not appear.
      EXPECT_TRUE(w.shell.dispatchCommand("status bypasshosts"));
      EXPECT_EQ(w.out.take(), c.printed);
    }
    // The request carries no parameters.
    const auto sent = w.daemon->requests("dump_resolved_devices");
    ASSERT_FALSE(sent.empty());
    // Empty text, unlike the cache requests, which send an empty object when there is no pattern.
    EXPECT_EQ(sent.back().params, "");

    // A refused request prints the daemon's message with its code in brackets and still counts as
    // a successful command.
    w.daemon->fail("dump_resolved_devices", -32000, "no plug-in");
    EXPECT_TRUE(w.shell.dispatchCommand("status bypasshosts"));
    EXPECT_EQ(w.out.take(), "error: no plug-in (-32000)\n");
  });
}

// "/sbin/iw" is not installed here; with it the view needs a wireless
// interface or the capability, which the status command reads afresh.
TEST(VelShellStatus, WifiNotAvailable) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // Either one would make the first check meaningless, as the view might then have something to
    // show.
    if (fs::exists("/sbin/iw") || wirelessHere())
      GTEST_SKIP() << "this machine has iw or a wireless interface";
    EXPECT_TRUE(w.shell.dispatchCommand("status wifi"));
    EXPECT_EQ(w.out.take(), "WiFi status not available\n\n");

    // With the tool and the capability the tool's listing is shown.
    velomar::test::writableOverlay("/usr/sbin");
    // The script prints the arguments it was given, so the output shows how the view calls the
    // tool: "dev" and nothing after it.
    profilefix::putExecutable("/sbin/iw", "#!/bin/sh\necho \"iw called with: $*\"\n");
    DeviceUtils::addCapability("wifi_apps", false);
    // Calls the view directly and not through the dispatcher. Only the tool's line is searched
    // for, so other text around it may change.
    EXPECT_TRUE(status_wifi(w.shell));
    EXPECT_NE(w.out.take().find("iw called with: dev\n"), std::string::npos);
  });
}

// A user who may not read the profile's state is told so, and the command
// fails, instead of seeing an unconnected device with no identity.
TEST(VelShellStatus, FilesTheUserMayNotReadAreNamed) {
  VELOMAR_REQUIRE_ROOT();
  // No test daemon: a process with other threads cannot fork the user's
  // side.
  velomar::test::runInPrivateMounts([] {
    velomar::test::makeCurrentProfile();
    // Comes after the new profile is made and before the first path is asked for, so that the
    // paths below lie in that profile.
    DeviceUtils::resetPaths();
    const std::string hipState = DeviceUtils::getStatePath("hip.state");
    const std::string conf = DeviceUtils::getConfigPath("vantor.conf");
    fs::create_directories(fs::path(hipState).parent_path());
    put(hipState, "_HIT=2001:10::1\n_LSI=1.0.0.1\n");
    put(conf, "log_level=INFO\n");
    // Owner only, and the owner is root. The mode is asserted because every later check depends on
    // the file being closed to the other user.
    ASSERT_EQ(::chmod(hipState.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
    // Opens the way to the file but not the file, so the refusal comes from the file's own mode
    // and not from a folder above it.
    velomar::test::openPathToOthers(hipState);
    velomar::test::openPathToOthers(conf);
    // Made before the change of user, with its commands loaded as root. The other user's side
    // inherits it ready to run.
    MemoryShell out;
    out.shell.loadCommands();
    // The file is the one the error must name. The summary and the "hip" view stop at the HIP
    // state, "log status" at the configuration.
    struct Case {
      const char* command;
      std::string file;
    } cases[] = {{"status", hipState}, {"status hip", hipState}, {"log status", conf}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      const std::string want =
          "error: you lack the right to read " + c.file + ". Run velsh as root or as the service's user.\n";
      // The lambda runs in a forked process, so neither its output nor a failed expectation would
      // reach this one. It packs the whole check into an exit code, 0 when the error was counted
      // and the text is exact, 1 otherwise.
      EXPECT_EQ(velomar::test::asNobody([&] {
                  const int before = out.shell.errorsReported;
                  out.shell.dispatchCommand(c.command);
                  return out.shell.errorsReported > before && out.take() == want ? 0 : 1;
                }),
                0);
      // Root reads them.
      out.shell.dispatchCommand(c.command);
      // The same shell and command, now as root again. Only the absence of the refusal is checked,
      // because the rest of the output depends on the machine.
      EXPECT_EQ(out.take().find("you lack the right"), std::string::npos);
    }
  });
}

// Each key=value read takes the file's lock first. The daemon, as root,
// makes its lock files root's own (0600) in a lock folder closed to others:
// a user who may read the files but not take their locks is told so, and
// the real shell exits 255, instead of showing an empty HIT and "none
// configured".
TEST(VelshAsAnotherUser, LocksTheUserMayNotTakeAreNamed) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    DeviceUtils::resetPaths();
    const std::string hipState = DeviceUtils::getStatePath("hip.state");
    const std::string conf = DeviceUtils::getConfigPath("vantor.conf");
    const std::string managers = DeviceUtils::getConfigPath("mapconfig.static");
    fs::create_directories(fs::path(hipState).parent_path());
    put(hipState, "_HIT=2001:10::1\n_LSI=1.0.0.1\n");
    put(conf, "log_level=INFO\n");
    put(managers, "map_uri=https://manager.example.net:443\n");
    put(DeviceUtils::getConfigPath("device_id"), "dev1\n");
    for (const std::string& file : {hipState, conf, managers, DeviceUtils::getConfigPath("device_id")}) {
      // Readable by all, unlike in the test above, so that the files themselves cannot be what
      // stops the user.
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      velomar::test::openPathToOthers(file);
      // Read as the daemon reads it: its lock file is made, root's alone.
      ConfigUtils::Values values;
      // Called for its side effect, the lock file, so the values read are not used. It has to run
      // as root and before the shell starts, or there would be no lock that the user cannot take.
      ConfigUtils::getConfig(file, values, '=');
    }
    std::string lockDir;
    // The path comes back with its closing slash, which is why the expected message joins it
    // directly with the file name.
    FileUtils::lockdir_path(lockDir);
    // Guards the setup: were the file itself unreadable, the shell could fail for that reason and
    // the test would prove nothing about locks.
    ASSERT_TRUE(velomar::test::readableByNobody(managers)) << "only the lock keeps the user out";
    struct Case {
      const char* command;
      const char* lockOf;
    } cases[] = {{"status", "mapconfig.static"},
                 {"status dirigon", "mapconfig.static"},
                 {"log status", "vantor.conf"},
                 {"dirigon status", "mapconfig.static"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      // Changes user and group for the real shell and clears the extra groups. Groups kept from
      // root could otherwise still open the lock folder.
      std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      for (const std::string& word : velomar::test::velshArgv({"-c", "--", c.command})) argv.push_back(word);
      const velomar::test::RunResult r = velomar::test::run(argv);
      // Both output streams are attached to the failure message, as the shell runs in a process of
      // its own and leaves no other trace.
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("error: you lack the right to read " + lockDir + c.lockOf +
                           ".lock. Run velsh as root or as the service's user."),
                std::string::npos)
          << r.out << r.err;
      // An error alone is not enough: the refused read must not also be presented as an empty
      // setting.
      EXPECT_EQ(r.out.find("none configured"), std::string::npos) << r.out;
    }
  });
}

TEST(VelShellStatus, SummaryIsTheDefault) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    EXPECT_TRUE(w.shell.dispatchCommand("status"));
    const std::string out = w.out.take();
    // Only the labels are compared, because the values behind them belong to the machine. The
    // first label must start the output, so nothing is printed ahead of it.
    EXPECT_EQ(out.rfind("Model:         ", 0), 0u) << out;
    EXPECT_NE(out.find("\nIP address:    "), std::string::npos) << out;
  });
}

// The built shell on a pseudo-terminal: one command from the command line
// and a session, with the test daemon serving the cache requests.
TEST(VelshStatusSession, CommandLineAndSession) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile();
    DeviceUtils::resetPaths();
    put(profile + "/hip.state", "_HIT=2001:2::7\n");
    // Started before any shell, and with its reply set, so that the session below finds it ready.
    velomar::test::TestDaemon daemon;
    daemon.answer("dns_cache_flush", R"({"records_removed":4})");

    // The words after "-c" arrive as separate arguments and are run as one command line.
    auto one = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c", "status", "hip"}));
    // A terminal turns each newline into a carriage return and a newline, hence the \r\n that the
    // tests in memory do not have.
    EXPECT_TRUE(one->expect("HIP state:\r\n_HIT=2001:2::7\r\n")) << one->output();
    EXPECT_EQ(one->wait(), 0);

    // A failing view, seen from outside: first the usage, then the shell's own line about the
    // command, and 255 as exit code.
    auto bad = velomar::test::PtyProcess::exec(velomar::test::velshArgv({"-c", "status", "foo"}));
    EXPECT_TRUE(bad->expect("status          - summarize system status")) << bad->output();
    EXPECT_TRUE(bad->expect("status foo: error with command")) << bad->output();
    EXPECT_EQ(bad->wait(), 255);

    auto p = velomar::test::PtyProcess::exec(velomar::test::velshArgv());
    // Without arguments the shell is interactive. The bytes are the prompt's sign in UTF-8, and
    // waiting for it keeps the first command from being typed before the shell reads. Without a
    // prompt the rest makes no sense, so this is fatal.
    ASSERT_TRUE(p->expect("\xC2\xBB ")) << p->output();
    // The carriage return is what the Enter key sends.
    p->send("status dnscache flush *.lan\r");
    EXPECT_TRUE(p->expect("Flushed 4 records from DNS cache.")) << p->output();
    p->send("status tunnels x\r");
    // The argument is not part of the expected text, since with colours on an escape sequence
    // stands between the two.
    EXPECT_TRUE(p->expect("unknown argument: ")) << p->output();
    EXPECT_TRUE(p->expect("status tunnels  - dump SADB list of tunnels")) << p->output();
    p->send("exit\r");
    EXPECT_EQ(p->wait(), 0);
    // Looked at after the shell has ended, when its requests are complete. The check is fatal
    // because back() needs at least one entry.
    ASSERT_FALSE(daemon.requests("dns_cache_flush").empty());
    EXPECT_EQ(canonical(daemon.requests("dns_cache_flush").back().params),
              canonical(R"({"pattern":"*.lan"})"));
  });
}
