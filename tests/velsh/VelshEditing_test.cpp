// Completion, hints, colouring and the built-in commands as an operator at
// a terminal meets them: velsh_main in a forked child on a pseudo-terminal,
// with a few commands of the test's own beside the built-in ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PrivateMounts.h"
#include "PtyProcess.h"
#include "Root.h"
#include "ShellHarness.h"
#include "TempDir.h"
#include "velsh/VelShell.h"
#include "velsh/velsh_main.h"

using namespace velomar::test;
using lineedit::Color;

namespace {

// Only the tail of the prompt is matched, so what the shell draws before it does not matter here.
const char* const kPromptEndVelshEditing = "\xC2\xBB ";

std::string seqVelshEditing(Color c) {
  // TERM is "xterm" in these children.
  return lineedit::ansiColorSequence(c, false);
}

void registerTestCommands(VelShell& shell) {
  // The command prints the line it was given, so a step can see what completion left in the line
  // once Enter ran it.
  auto echo = [](VelShell& s, const std::string& line) {
    s.print("ran: %s\n", line.c_str());
    return true;
  };
  // The names are chosen to overlap: st fits status and stop, sto fits stop alone, and sta
  // completes to status.
  shell.registerCommand(VelShellCommand("status", "show status", "", VelShellCommand::GROUP_STATUS, echo));
  shell.registerCommand(VelShellCommand("stop", "stop it", "", VelShellCommand::GROUP_STATUS, echo));
  shell.registerCommand(VelShellCommand("peer", "peers", "", VelShellCommand::GROUP_STATUS, echo));
  // Stands for the commands that may cut a remote operator off.
  shell.registerCommand(VelShellCommand("service", "services", "service stop   - stop the service\n",
                                        VelShellCommand::GROUP_STATUS,
                                        [](VelShell& s, const std::string& line) {
                                          // dragonAllows prints the refusal itself; returning
                                          // false makes the shell add its own "error with command"
                                          // line.
                                          if (!s.dragonAllows(line)) return false;
                                          s.print("service stopped\n");
                                          return true;
                                        }));
}

std::unique_ptr<PtyProcess> startShellVelshEditing(const std::vector<std::string>& args) {
  return PtyProcess::fork([args] {
    // Ahead of the command modules, so the test's stand-ins keep their names.
    VelShell::addCommandLoader(VelShell::LOAD_BUILTIN, registerTestCommands);
    std::vector<std::string> store{"velsh"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of store, so store must be complete before this loop: growing
    // it later could move them and leave the pointers dangling. The null at the end is not part of
    // the argument count.
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    return velsh_main(static_cast<int>(store.size()), argv.data());
  });
}

// A step's keys are sent once the prompt of an empty line is drawn (or
// right away for an answer read without the editor). `shown` comes in
// order, its last text after any redraw of the line; `contains` and
// `absent` are checked on everything up to the next prompt.
struct Step {
  const char* name;
  std::string keys;
  std::vector<std::string> shown;
  std::vector<std::string> contains = {};
  std::vector<std::string> absent = {};
  bool atPrompt = true;
};

void runSteps(PtyProcess& p, const std::vector<Step>& steps) {
  // The erase directly after the prompt marks an empty line; with typed text in it, the text would
  // stand between the two.
  const std::string freshPrompt = std::string(kPromptEndVelshEditing) + "\x1b[0K";
  for (const auto& step : steps) {
    if (step.atPrompt) {
      // A failed ASSERT leaves only runSteps and not the test, so the caller still goes on to send
      // Ctrl-D and wait.
      ASSERT_TRUE(p.expect(freshPrompt)) << step.name << "\n" << p.output();
    }
    // Marking before sending keeps the whole reaction to the keys inside sinceMark.
    p.mark();
    p.send(step.keys);
    for (const auto& text : step.shown)
      EXPECT_TRUE(p.expect(text)) << step.name << ": " << text << "\n" << p.sinceMark();
    // Steps without these checks must not wait for a prompt: dragon stops at its question, and the
    // prompt comes only after the next step has answered.
    if (step.contains.empty() && step.absent.empty()) continue;
    // waitFor has to leave the prompt unconsumed, since the next step's expect looks for the same
    // one.
    ASSERT_TRUE(p.waitFor(freshPrompt)) << step.name;
    const std::string out = p.sinceMark();
    for (const auto& text : step.contains)
      EXPECT_NE(out.find(text), std::string::npos) << step.name << ": " << text << "\n" << out;
    for (const auto& text : step.absent)
      EXPECT_EQ(out.find(text), std::string::npos) << step.name << ": " << text << "\n" << out;
  }
}

}  // namespace

TEST(VelshEditing, CompletionHintsAndColourAtTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    auto p = startShellVelshEditing({});
    const std::string M = seqVelshEditing(Color::BRIGHTMAGENTA), Y = seqVelshEditing(Color::YELLOW),
                      D = seqVelshEditing(Color::DEFAULT);
    const std::string green = seqVelshEditing(Color::GREEN), gray = seqVelshEditing(Color::GRAY);
    const std::string brightGreen = seqVelshEditing(Color::BRIGHTGREEN);
    // One session runs through all the steps, so their order matters: history clear must come
    // before the listing that shows only that command, and color off holds for every step after
    // it. Ctrl-C (\x03) drops a line without running it, which lets a step look at hints or a list
    // and leave. For sta, Tab completes to status and Enter runs it; color o fits both on and off,
    // so Tab lists the two instead.
    const std::vector<Step> steps = {
        {"tab after sta", "sta\t\r", {"ran: status\r\n"}},
        {"tab on an empty line lists every name",
         "\t\x03",
         {"^C\r\n"},
         {"clear", "color", "exit", "help", "history", "peer", "ping", "quit", "service", "status", "stop",
          "velsh"},
         {"dragon", "\x07"}},
        {"tab after color o", "color o\t\x03", {"\r\non   off\r\n", "^C\r\n"}},
        {"tab after an unknown word",
         "nosuch x\t\r",
         {"nosuch x" + seqVelshEditing(Color::RED) + ": error with command"},
         {},
         {"\x07", "\r\nx"}},
        {"hints after st in rows", "st\x03", {gray + "status" + D, gray + "stop" + D, "^C\r\n"}},
        {"one hint inline in green", "sto\x03", {"sto" + green + "p" + D, "^C\r\n"}},
        {"no hint after s", "s\x03", {"^C\r\n"}, {}, {gray, green}},
        {"no hint once a blank is typed",
         "status pe\r",
         {"ran: status pe"},
         {},
         {green + "er", gray + "peer"}},
        {"ping and its address coloured",
         "ping 10.1.2.3\r",
         {kPromptEndVelshEditing + M + "ping" + D + " " + Y + "10.1.2.3" + D + "\x1b[0K",
          "pinging 10.1.2.3..."}},
        {"a quoted string",
         "status \"a-1\"\r",
         {M + "status" + D + " " + brightGreen + "\"a-1\"" + D + "\x1b[0K", "ran: status"}},
        {"history clear", "history clear\r", {}},
        {"history after clear", "history\r", {"   0: history clear\r\n"}, {}, {"   1:"}},
        {"colour off", "color off\r", {"color is now off\r\n"}},
        {"colour off: nothing coloured",
         "ping 10.1.2.3\r",
         {std::string(kPromptEndVelshEditing) + "ping 10.1.2.3\x1b[0K", "pinging 10.1.2.3..."},
         {},
         {"\x1b[0;"}},
        {"colour off: plain hints",
         "st\x03",
         {"\r\n\rstatus\x1b[0K\r\n\rstop\x1b[0K", "^C\r\n"},
         {},
         {"\x1b[0;"}},
    };
    runSteps(*p, steps);
    // Ctrl-D on an empty line ends the shell normally.
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);
    // The color off step must also have reached the profile's settings file.
    EXPECT_NE(readFile("/opt/qvl/profiles/test/.velshrc").find("color=false"), std::string::npos);
  });
}

TEST(VelshEditing, DragonModeInRemoteSessions) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    const std::string refused =
        "error: 'service stop' is disabled in this remote session; enable it with 'dragon'";
    // The question ends without a newline and its answer is read without the editor, which is why
    // the answer steps set atPrompt to false.
    const std::vector<std::string> warning = {
        "*******************************\r\n",
        "WARNING: There be dragons here!\r\n",
        "*******************************\r\n",
        "Certain commands have been disabled for this remote Velshell session\r\n",
        "because they may render this Velomar inaccessible.\r\n\r\n",
        "enable dragon mode -- are you sure? (y/n) "};
    auto p = startShellVelshEditing({"-c", "-r"});
    // Refusal and permission alternate to show that the state lasts from one command to the next:
    // ye is not a yes and changes nothing, YES in capitals counts, and dragon off brings the
    // refusal back. As an argument, OFF in capitals is rejected, unlike the answer.
    const std::vector<Step> steps = {
        {"refused before",
         "service stop\r",
         {refused, "service stop: error with command"},
         {},
         {"service stopped"}},
        {"dragon answered no", "dragon\r", warning},
        {"the answer", "ye\r", {}, {}, {"dragon mode is now on"}, false},
        {"still refused", "service stop\r", {refused}, {}, {"service stopped"}},
        {"dragon answered yes", "dragon\r", warning},
        {"the answer", "YES\r", {"dragon mode is now on\r\n"}, {}, {}, false},
        {"allowed", "service stop\r", {"service stopped\r\n"}, {}, {"disabled"}},
        {"already on", "dragon\r", {"dragon mode is already on\r\n"}, {}, {"WARNING"}},
        {"bad argument", "dragon OFF\r", {"invalid argument:OFF\r\n", "dragon OFF: error with command"}},
        {"off", "dragon off\r", {"dragon mode is now off\r\n"}},
        {"refused again", "service stop\r", {refused}, {}, {"service stopped"}},
    };
    runSteps(*p, steps);
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);

    // A local session has no dragon and nothing to refuse.
    auto local = startShellVelshEditing({"-c"});
    // Without -r the same service command runs at once, and dragon itself fails as a command
    // without printing its warning.
    runSteps(*local, {
                         {"no dragon", "dragon\r", {"dragon: error with command"}, {}, {"WARNING"}},
                         {"allowed", "service stop\r", {"service stopped\r\n"}, {}, {"disabled"}},
                     });
    local->send("\x04");
    EXPECT_EQ(local->wait(), 0);
  });
}
