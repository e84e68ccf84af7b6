// The built-in commands on a shell whose output a terminal in memory takes.
#include "velsh/VelShellBuiltinCommands.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ShellHarness.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"

using lineedit::Color;
using namespace velomar::test;

namespace {

// Runs built-in command lines through `dispatchCommand` and compares the result, the text taken
// from the terminal in memory and the state left in the shell. Each test builds its own `Shell`,
// so history, colour and mode do not carry over between tests; within a test, `take()` empties the
// output, so a comparison sees just what was written since the one before. The session kind must
// be set before the commands are loaded, because whether "dragon" is registered depends on it.
// Saving the colour needs a profile on disk, so that test runs as root in private mounts.
struct Shell : MemoryShell {
  explicit Shell(bool remote = false, bool colour = false) : MemoryShell(colour) {
    shell.remoteSession = remote;
    VelShellBuiltinCommands::loadCommands(shell);
  }
};

std::string seq(Color c) {
  return VelShell::ansi_color(c);
}

}  // namespace

// Rows stand in the order `getCommandList` must return, which is alphabetical. Comparing the whole
// list, not just looking up each row, is what shows that a local session has no "dragon" and that
// nothing unlisted was registered.
TEST(VelShellBuiltins, RegistrationTable) {
  struct Row {
    const char* name;
    const char* help;
    const char* usage;
    // A second check that does not depend on the literal beside it: the "help" usage is 48
    // characters and a newline, so 49. A slip made in both texts would still show here.
    size_t usageLength;
    bool callback;
    bool completion;
  };
  const Row rows[] = {
      {"clear", "clear the terminal", "", 0, true, false},
      {"color", "turn terminal color on/off\n",
       "color          - toggle terminal color\ncolor on       - enable colors in the terminal\n"
       "color off      - disable colors in the terminal\n",
       134, true, false},
      {"dragon", "enable certain commands remotely\n",
       "dragon [off]    - enable or disable certain commands remotely, after prompt", 75, true, false},
      {"exit", "", "", 0, false, false},
      {"help", "", "help tree      - show tree of available commands\n", 49, true, true},
      {"history", "display command history",
       "history        - display command history\nhistory <n>    - display the last <n> commands from "
       "history\n"
       "history clear  - clear command history\n!<number>      - invoke <number> item from history\n",
       191, true, false},
      {"quit", "", "", 0, false, false},
      {"velsh", "", "", 0, true, false},
  };
  for (bool remote : {false, true}) {
    Shell s(remote);
    std::vector<std::string> expected;
    for (const auto& row : rows) {
      if (std::string(row.name) == "dragon" && !remote) continue;
      expected.push_back(row.name);
      // Stops the test on a missing name, since `at()` on the next line would throw.
      ASSERT_EQ(s.shell.commands.count(row.name), 1u) << row.name;
      const VelShellCommand& c = s.shell.commands.at(row.name);
      EXPECT_EQ(c.help, row.help) << row.name;
      EXPECT_EQ(c.usage, row.usage) << row.name;
      EXPECT_EQ(c.usage.size(), row.usageLength) << row.name;
      EXPECT_EQ(c.group, VelShellCommand::GROUP_BUILTIN) << row.name;
      EXPECT_EQ(static_cast<bool>(c.callback), row.callback) << row.name;
      EXPECT_EQ(static_cast<bool>(c.completion), row.completion) << row.name;
    }
    std::vector<std::string> names;
    s.shell.getCommandList(names);
    EXPECT_EQ(names, expected) << "remote " << remote;
  }
  // The parameters the editor completes and colours come from those texts.
  Shell s;
  std::vector<std::string> params;
  // Both calls append to the same vector, so the result holds "on" and "off" from "color" followed
  // by "clear" from "history". Placeholders such as `<n>` give no parameter.
  s.shell.commands.at("color").getParamsFromHelp(params);
  s.shell.commands.at("history").getParamsFromHelp(params);
  EXPECT_EQ(params, (std::vector<std::string>{"on", "off", "clear"}));
}

TEST(VelShellBuiltins, ColorSwitchesSavesAndTellsTheEditor) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    Shell s(false, true);
    struct Step {
      std::string line;
      bool result;
      std::string out;
      std::string saved;
      bool on;
    };
    // The steps share one shell that starts with colour on, so their order matters: the first
    // "color" turns it off and the second turns it on again. Words after a valid argument are
    // ignored, while an unknown or upper-case argument returns false, prints nothing and leaves
    // the value saved by the step before, here "false".
    const Step steps[] = {
        {"color", true, "color is now off\n", "false", false},
        {"color", true, "color is now on\n", "true", true},
        {"color on", true, "color is now on\n", "true", true},
        {"color off extra", true, "color is now off\n", "false", false},
        {"color blue", false, "", "false", false},
        {"color ON", false, "", "false", false},
        {"  color   on", true, "color is now on\n", "true", true},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(s.shell.dispatchCommand(step.line), step.result) << step.line;
      EXPECT_EQ(s.take(), step.out) << step.line;
      // Fresh for each step, so a value read earlier cannot stand in for one missing from the
      // file.
      ConfigUtils::Values values;
      ASSERT_TRUE(ConfigUtils::getConfig(profile + "/.velshrc", values, '=')) << step.line;
      EXPECT_EQ(values["color"], step.saved) << step.line;
      EXPECT_EQ(s.shell.colorEnabled, step.on) << step.line;
      EXPECT_EQ(s.shell.no_color(), !step.on) << step.line;
    }

    // Without a profile folder nothing can be saved: said in red, and the
    // setting still takes effect.
    std::filesystem::remove("/opt/qvl/profiles/.current");
    EXPECT_TRUE(s.shell.dispatchCommand("color off"));
    // Colour is still on when the error is printed, hence the red; the new setting applies after
    // the failed save. In the next call the order is the same with colour off, so the error comes
    // out plain although that command turns colour on.
    EXPECT_EQ(s.take(), seq(Color::RED) + "Error saving color preference." + seq(Color::DEFAULT) +
                            "\ncolor is now off\n");
    EXPECT_FALSE(s.shell.colorEnabled);
    EXPECT_TRUE(s.shell.no_color());
    EXPECT_TRUE(s.shell.dispatchCommand("color"));
    EXPECT_EQ(s.take(), "Error saving color preference.\ncolor is now on\n");
    EXPECT_TRUE(s.shell.colorEnabled);
  });
}

TEST(VelShellBuiltins, HistoryListsTheLastEntries) {
  struct Case {
    int entries;
    std::string line;
    bool result;
    int first;  // number of the first entry shown; -1 none
    std::string error;
  };
  // Without a number the last 30 entries are shown, so 40 entries start at 10. "007" is read as
  // decimal 7 and starts at 40 - 7 = 33. A count above the number of entries, even one too large
  // for an integer type, lists from 0, while a sign or a trailing letter is refused.
  const Case cases[] = {
      {0, "history", true, -1, ""},
      {3, "history 5", true, 0, ""},
      {40, "history", true, 10, ""},
      {40, "history 0", true, -1, ""},
      {40, "history 007", true, 33, ""},
      {40, "history 40", true, 0, ""},
      {40, "history 99999999999999999999999", true, 0, ""},
      {3, "history -1", false, -1, "invalid number:-1\n"},
      {3, "history 1x", false, -1, "invalid number:1x\n"},
      {3, "history +2", false, -1, "invalid number:+2\n"},
  };
  for (const auto& c : cases) {
    Shell s;
    for (int i = 0; i < c.entries; ++i) s.shell.history_add("entry " + std::to_string(i));
    EXPECT_EQ(s.shell.dispatchCommand(c.line), c.result) << c.line;
    std::string expected = c.error;
    if (c.first >= 0) {
      // The list ends at the last entry added by the test, so this also shows that
      // `dispatchCommand` does not put the "history" line itself into the history.
      for (int i = c.first; i < c.entries; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%4d", i);
        expected += std::string(number) + ": entry " + std::to_string(i) + "\n";
      }
    }
    EXPECT_EQ(s.take(), expected) << c.line;
  }

  Shell s;
  for (int i = 0; i < 200; ++i) s.shell.history_add("entry " + std::to_string(i));
  EXPECT_TRUE(s.shell.dispatchCommand("history clear"));
  EXPECT_EQ(s.shell.history_size(), 0);
  // Clearing drops the entries but must leave the limit as it was.
  EXPECT_EQ(s.shell.max_history_size(), VelShell::kMaxHistory);
  EXPECT_EQ(s.take(), "");
}

TEST(VelShellBuiltins, OtherCommandsAndHelpCompletion) {
  Shell s;
  struct Case {
    std::string line;
    bool result;
    std::string out;
  };
  // A false result does not imply an error text: "exit" and "quit" return it silently. An unknown
  // help topic, on the other hand, prints a message and still returns true.
  const Case cases[] = {
      {"velsh", false, "error: extra 'velsh'\n"},
      {"velsh anything", false, "error: extra 'velsh'\n"},
      {"exit", false, ""},
      {"quit", false, ""},
      {"clear", true, "\x1b[H\x1b[2J"},
      {"help nosuch", true, "unknown command: nosuch\n"},
      {"help color", true,
       "color :\ncolor          - toggle terminal color\ncolor on       - enable colors in the terminal\n"
       "color off      - disable colors in the terminal\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.shell.dispatchCommand(c.line), c.result) << c.line;
    EXPECT_EQ(s.take(), c.out) << c.line;
  }
  // Every name, those left out of the listing too, whatever the line holds.
  for (const std::string line : {"help ", "help co", "help tree x "}) {
    int context = 0;
    std::vector<std::string> names;
    for (const auto& c : s.shell.tabCompletionHook(line, context)) names.push_back(c.text);
    // The hook does not narrow by what was typed: "help co" yields the same seven names as "help
    // ". "dragon" is absent because this shell is not remote.
    EXPECT_EQ(names, (std::vector<std::string>{"clear", "color", "exit", "help", "history", "quit", "velsh"}))
        << line;
  }
}

TEST(VelShellBuiltins, DragonWithoutThePrompt) {
  Shell s(true);
  // A command registered outside the loaders shows whether the registry was rebuilt.
  s.shell.registerCommand(VelShellCommand("marker", "", "", VelShellCommand::GROUP_DIAG, nullptr));
  struct Case {
    bool modeBefore;
    std::string line;
    bool result;
    std::string out;
    bool modeAfter;
    bool rebuilt;
  };
  // "dragon off" rebuilds the registry even when the mode was already off, whereas a repeated
  // "dragon" or a refused argument leaves it alone. Turning the mode on from off is left out, as
  // that asks at a prompt.
  const Case cases[] = {
      {false, "dragon off", true, "dragon mode is now off\n", false, true},
      {true, "dragon off", true, "dragon mode is now off\n", false, true},
      {true, "dragon", true, "dragon mode is already on\n", true, false},
      {false, "dragon OFF", false, "invalid argument:OFF\n", false, false},
      {true, "dragon on", false, "invalid argument:on\n", true, false},
  };
  for (const auto& c : cases) {
    // Registered again for each case because a rebuild drops it. Without this, the last three
    // cases would find no marker after the first two and look as if they had rebuilt too.
    s.shell.registerCommand(VelShellCommand("marker", "", "", VelShellCommand::GROUP_DIAG, nullptr));
    // Set directly, which gives each case its starting mode without going through the prompt.
    s.shell.dragonMode = c.modeBefore;
    EXPECT_EQ(s.shell.dispatchCommand(c.line), c.result) << c.line;
    EXPECT_EQ(s.take(), c.out) << c.line;
    EXPECT_EQ(s.shell.dragonMode, c.modeAfter) << c.line;
    EXPECT_EQ(s.shell.commands.count("marker") == 0, c.rebuilt) << c.line;
    // The rebuild must bring "dragon" back, since the session is still remote; otherwise the mode
    // could not be switched again.
    EXPECT_EQ(s.shell.commands.count("dragon"), 1u) << c.line;
  }
  // Without -r there is no such command.
  Shell local;
  // An unregistered name returns false and prints nothing, unlike a bad argument to "dragon",
  // which is named in a message.
  EXPECT_FALSE(local.shell.dispatchCommand("dragon off"));
  EXPECT_EQ(local.take(), "");
}

TEST(VelShellBuiltins, CommandsThatMayCutTheDeviceOffAskDragon) {
  struct Case {
    bool remote;
    bool dragon;
    bool allowed;
  };
  // All four combinations: the one refused is a remote session with the mode off. A local session
  // is allowed whatever the mode.
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, false},
                       Case{true, true, true}}) {
    Shell s(c.remote);
    s.shell.dragonMode = c.dragon;
    EXPECT_EQ(s.shell.dragonAllows("service stop"), c.allowed);
    const std::string out = s.take();
    if (c.allowed) {
      EXPECT_EQ(out, "");
    } else {
      // The refusal quotes the text given to `dragonAllows`, so callers pass the command as the
      // user should read it.
      EXPECT_EQ(out, "error: 'service stop' is disabled in this remote session; enable it with 'dragon'\n");
    }
  }
}
