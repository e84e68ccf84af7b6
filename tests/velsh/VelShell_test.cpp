// The shell object's colours and output functions, with its output caught
// by a terminal in memory.
#include "velsh/VelShell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "MemoryShell.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ShellHarness.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "velsh/lineedit/MemoryTerminal.h"

using lineedit::Color;
using velomar::test::TempDir;

namespace {

using TestShellVelShell = MemoryShell;

// Output tests build their expected text with the shell's own ansi_color, so they check where a
// colour starts and ends; exact bytes are pinned in AnsiSequences through ansi_color_sequence.
std::string seqVelShell(Color c) {
  return VelShell::ansi_color(c);
}

}  // namespace

TEST(VelShellColors, AnsiSequences) {
  struct Case {
    Color colour;
    bool term256;
    std::string expected;
  };
  // Each sequence opens with 0, which resets what was on before. BRIGHTRED is bold plus 31 without
  // 256 colours and 91 with them. A background follows as a second sequence without the reset, so
  // the foreground holds: 4 gives 44, 12 gives 100 + (12 - 8) = 104, and 100 needs the 48;5 form.
  const Case cases[] = {
      {Color::DEFAULT, false, "\x1b[0m"},
      {Color::RED, false, "\x1b[0;22;31m"},
      {Color::LIGHTGRAY, true, "\x1b[0;22;37m"},
      {Color::BRIGHTRED, false, "\x1b[0;1;31m"},
      {Color::BRIGHTRED, true, "\x1b[0;91m"},
      {Color::WHITE, false, "\x1b[0;1;37m"},
      {lineedit::color256(200), false, "\x1b[0;38;5;200m"},
      {lineedit::bold(lineedit::underline(Color::RED)), false, "\x1b[0;22;31;4;1m"},
      {lineedit::bold(Color::DEFAULT), false, "\x1b[0;1m"},
      {lineedit::bg(Color::GREEN, 4), false, "\x1b[0;22;32m\x1b[44m"},
      {lineedit::bg(Color::GREEN, 12), false, "\x1b[0;22;32m\x1b[104m"},
      {lineedit::bg(Color::GREEN, 100), false, "\x1b[0;22;32m\x1b[48;5;100m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VelShell::ansi_color_sequence(c.colour, c.term256), c.expected)
        << static_cast<int>(c.colour) << " term256=" << c.term256;
}

TEST(VelShellColors, ColorStrFollowsTheSwitch) {
  TestShellVelShell s(true);
  char buf[16];
  EXPECT_EQ(std::string(s.shell.colorStr(Color::RED, buf, sizeof buf)), "\x1b[0;22;31m");
  // The size counts the terminator: 5 leaves room for four characters, so the ten of the full
  // sequence are cut to ESC, [, 0 and ;. With size 0 there is no room even for a terminator, and
  // the answer is null.
  EXPECT_EQ(std::string(s.shell.colorStr(Color::RED, buf, 5)), std::string("\x1b[0;"));
  EXPECT_EQ(s.shell.colorStr(Color::RED, buf, 0), nullptr);
  std::string out;
  EXPECT_EQ(s.shell.colorStr(Color::DEFAULT, out), "\x1b[0m");
  EXPECT_STREQ(s.shell.colorStr(Color::DEFAULT), "\x1b[0m");
  s.shell.colorEnabled = false;
  EXPECT_STREQ(s.shell.colorStr(Color::RED, buf, sizeof buf), "");
  EXPECT_EQ(s.shell.colorStr(Color::RED, out), "");
  EXPECT_STREQ(s.shell.colorStr(Color::RED), "");
}

TEST(VelShellOutput, PrintErrAndPrintColor) {
  TestShellVelShell plain;
  // The %s in the message must come out as it stands: printErr takes text, not a format. It
  // returns false, the value a command handler returns on failure.
  EXPECT_FALSE(plain.shell.printErr("bad: ", "thing %s"));
  EXPECT_EQ(plain.take(), "bad: thing %s\n");
  plain.shell.printColor("text", Color::GREEN, true);
  plain.shell.printColor("more", Color::GREEN, false);
  EXPECT_EQ(plain.take(), "text\nmore");

  TestShellVelShell coloured(true);
  EXPECT_FALSE(coloured.shell.printErr("status", ": error with command"));
  EXPECT_EQ(coloured.take(), seqVelShell(Color::BRIGHTRED) + "status" + seqVelShell(Color::RED) +
                                 ": error with command" + seqVelShell(Color::DEFAULT) + "\n");
  coloured.shell.printColor("x", Color::YELLOW, true);
  EXPECT_EQ(coloured.take(), seqVelShell(Color::YELLOW) + "x" + seqVelShell(Color::DEFAULT) + "\n");
}

TEST(VelShellOutput, PrintPairs) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::map<std::string, std::string> values;
    unsigned long width;
    bool onOff;
    std::string out;
    unsigned long used;
  };
  const std::map<std::string, std::string> values{{"x", "1"}, {"y", "true"}, {"z", "True"}};
  // A row is a label and the key of its value. Width 0 means the widest label: with a and bbb it
  // is 3, so a gets two blanks before its 1. A given width does not cut a longer label, and 2 is
  // still returned for abcdef. With on/off, true prints on while True and 1 print off.
  const Case cases[] = {
      {"widest label", {{"a", "x"}, {"bbb", "y"}}, values, 0, false, "a  1\nbbbtrue\n", 3},
      {"on/off", {{"a", "y"}, {"b", "z"}, {"c", "x"}}, values, 0, true, "aon\nboff\ncoff\n", 1},
      {"missing key", {{"label: ", "nope"}}, values, 0, false, "label: \n", 7},
      {"given width", {{"ab", "x"}}, values, 5, false, "ab   1\n", 5},
      {"longer label than width", {{"abcdef", "x"}}, values, 2, false, "abcdef1\n", 2},
      {"no rows", {}, values, 0, false, "", 0},
  };
  for (const auto& c : cases) {
    TestShellVelShell s;
    EXPECT_EQ(s.shell.printPairs(c.rows, c.values, Color::BLUE, Color::GREEN, c.width, c.onOff), c.used)
        << c.name;
    EXPECT_EQ(s.take(), c.out) << c.name;
  }
  TestShellVelShell coloured(true);
  coloured.shell.printPairs({{"k", "x"}}, values, Color::BLUE, Color::GREEN, 0, false);
  EXPECT_EQ(coloured.take(), seqVelShell(Color::BLUE) + "k" + seqVelShell(Color::GREEN) + "1\n");
}

TEST(VelShellOutput, ShowFile) {
  TempDir dir("showfile");
  // The empty line and the %s show that the contents are copied through unchanged and not used as
  // a format.
  const std::string file = dir.write("f", "one\n\nthree %s\n");
  struct Case {
    std::string path;
    std::string title;
    std::string out;
  };
  // A missing file is not a failure: showFile still returns true and prints the title if there is
  // one. An empty title adds no empty line.
  const Case cases[] = {
      {file, "Title:", "Title:\none\n\nthree %s\n"},
      {file, "", "one\n\nthree %s\n"},
      {dir.file("missing"), "Title:", "Title:\n"},
      {dir.file("missing"), "", ""},
  };
  for (const auto& c : cases) {
    TestShellVelShell s;
    EXPECT_TRUE(s.shell.showFile(c.path, c.title)) << c.path;
    EXPECT_EQ(s.take(), c.out) << c.path << " / " << c.title;
  }
  TestShellVelShell coloured(true);
  EXPECT_TRUE(coloured.shell.showFile(dir.file("missing"), "T"));
  EXPECT_EQ(coloured.take(), seqVelShell(Color::BRIGHTBLUE) + "T" + seqVelShell(Color::DEFAULT) + "\n");
}

TEST(VelShellOutput, ShowCmdOutput) {
  TestShellVelShell s;
  // Blanks around the command's output are trimmed, and a newline is printed before and after it.
  // A command that fails without output still gives true and leaves just those two newlines.
  EXPECT_TRUE(s.shell.showCmdOutput("echo '  hello %d  '", Color::CYAN));
  EXPECT_EQ(s.take(), "\nhello %d\n");
  EXPECT_TRUE(s.shell.showCmdOutput("exit 3", Color::CYAN));
  EXPECT_EQ(s.take(), "\n\n");
  TestShellVelShell coloured(true);
  EXPECT_TRUE(coloured.shell.showCmdOutput("echo hi", Color::CYAN));
  EXPECT_EQ(coloured.take(), seqVelShell(Color::BRIGHTBLUE) + seqVelShell(Color::CYAN) + "\nhi" +
                                 seqVelShell(Color::DEFAULT) + "\n");
}

TEST(VelShellOutput, ConfirmationPrompt) {
  struct Case {
    std::string typed;
    bool answer;
  };
  // Only the first word counts, whatever its case: y or yes agrees, so "yEs and more" is true
  // while ye and yess are false. Leading blanks are skipped, and input that ends or holds only
  // blanks is a no.
  const Case cases[] = {{"y\n", true},     {"Y\n", true},   {"Yes\n", true}, {"yEs and more\n", true},
                        {"ye\n", false},   {"no\n", false}, {"", false},     {"   \n", false},
                        {"yess\n", false}, {"  y\n", true}};
  for (const auto& c : cases) {
    TestShellVelShell s;
    std::istringstream in(c.typed);
    // The prompt reads std::cin, so its buffer is swapped for the call. It must be put back before
    // `in` goes out of scope, or std::cin would be left pointing at a destroyed buffer.
    auto* saved = std::cin.rdbuf(in.rdbuf());
    bool answer = s.shell.confirmationPrompt("Really?");
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_EQ(answer, c.answer) << c.typed;
    EXPECT_EQ(s.take(), "Really? ");
  }
}

TEST(VelShellFiles, InitializeUsesTheCurrentProfileFolder) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const std::string profile = velomar::test::makeCurrentProfile("p1");
    std::string lines;
    // 200 entries against a limit of 128 drop the oldest 72, cmd 0 to cmd 71, so the scan below
    // must start at cmd 72.
    for (int i = 0; i < 200; ++i) lines += "cmd " + std::to_string(i) + "\n";
    std::ofstream(profile + "/.velsh_history") << lines;
    std::ofstream(profile + "/.velshrc") << "# settings\ncolor = \"true\"\nother=x\n";

    VelShell shell;
    shell.initialize();
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(profile));
    EXPECT_EQ(shell.history_size(), VelShell::kMaxHistory);
    auto scan = shell.history_scan();
    ASSERT_TRUE(scan.next());
    EXPECT_EQ(scan.get(), "cmd 72") << "the newest 128 are kept";
    // The file says true, yet the result follows the terminal: the saved setting does not turn
    // colour on for output that goes to a file or pipe.
    EXPECT_EQ(shell.colorEnabled, isatty(STDOUT_FILENO) == 1) << "colour only for a terminal";
    EXPECT_EQ(shell.max_history_size(), 128);
    EXPECT_EQ(shell.max_hint_rows(), 3);
    EXPECT_EQ(shell.word_break_characters(), " \t.,%!;:=*~^'\"/?<>|[](){}");
    EXPECT_EQ(shell.completion_count_cutoff(), 128);
    EXPECT_FALSE(shell.double_tab_completion());
    EXPECT_TRUE(shell.complete_on_empty());
    EXPECT_FALSE(shell.beep_on_ambiguous_completion());
    EXPECT_FALSE(shell.no_color()) << "the editor's own switch is left alone";

    // The history file was made above with the umask's permissions, so 0600 afterwards shows that
    // saving narrows an existing file too. Typed lines may hold secrets, which is why others must
    // not read it.
    shell.history_add("activate SECRET");
    ASSERT_TRUE(shell.history_save());
    struct stat st {};
    ASSERT_EQ(stat((profile + "/.velsh_history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(shell.setVelshellConfigValue("color", "false"));
    EXPECT_EQ(ConfigUtils::getConfigValue(profile + "/.velshrc", "color"), "false");
    EXPECT_EQ(ConfigUtils::getConfigValue(profile + "/.velshrc", "other"), "x");
    // Colour is switched on first, so a false afterwards can come only from loading the file just
    // written.
    shell.colorEnabled = true;
    shell.config_load(profile + "/.velshrc");
    EXPECT_FALSE(shell.colorEnabled);
  });
}

TEST(VelShellFiles, NoCurrentProfileKeepsNoFiles) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    const auto before = std::filesystem::current_path();
    VelShell shell;
    shell.initialize();
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_EQ(shell.history_size(), 0);
    shell.history_add("status");
    EXPECT_FALSE(shell.history_save());
    EXPECT_FALSE(shell.setVelshellConfigValue("color", "true"));
    // With no profile folder, joining an empty path to the file names would point at the root
    // folder; nothing may appear there.
    EXPECT_FALSE(std::filesystem::exists("/.velsh_history"));
    EXPECT_FALSE(std::filesystem::exists("/.velshrc"));

    // A ".current" naming a folder that is not there: nothing found, nothing
    // changes folder.
    std::filesystem::create_directories("/opt/qvl/profiles");
    std::ofstream("/opt/qvl/profiles/.current") << "gone\n";
    VelShell other;
    other.initialize();
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_EQ(other.history_size(), 0);
  });
}
