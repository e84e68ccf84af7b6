// The shell's completion, hint and colouring hooks on a registry of the
// test's own.
#include "velsh/VelShellHooks.h"

#include <gtest/gtest.h>

#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"
#include "velsh/lineedit/Utf8.h"

using lineedit::Color;

namespace {

// Exercises the hooks a line editor calls while a user types: completion, hints and syntax
// colouring. The fixture below owns a shell with an in-memory terminal and a small registry. A
// test hands it a line and compares the returned names, the context length or the colours, which
// are turned into one letter per code point so that expectations line up with the text. The first
// test needs no shell and pins the two length helpers, one counting bytes and one counting code
// points. The tests keep that difference in view, because the colour list is indexed by code point
// while some rules work with byte offsets.
const char kColorUsageVelShellHooks[] =
    "color          - toggle terminal color\n"
    "color on       - enable colors in the terminal\n"
    "color off      - disable colors in the terminal\n";

struct ShellVelShellHooks {
  VelShell shell;
  explicit ShellVelShellHooks(const std::vector<std::string>& names = {"peer", "ping", "stats", "status",
                                                                       "stop"}) {
    auto t = std::make_unique<lineedit::MemoryTerminal>();
    shell.set_terminal(std::move(t));
    shell.colorEnabled = true;
    for (const auto& name : names) add(name, "");
  }
  // An empty usage text leaves a command without literal parameters to offer or colour. A
  // completion function takes the place of the usage text as the source of offers.
  void add(const std::string& name, const std::string& usage,
           VelShellCommand::CompletionFunction completion = {}) {
    shell.registerCommand(
        VelShellCommand(name, "", usage, VelShellCommand::GROUP_DIAG, nullptr, std::move(completion)));
  }
  std::vector<std::string> complete(const std::string& line, int& contextLen) {
    std::vector<std::string> out;
    for (const auto& c : shell.tabCompletionHook(line, contextLen)) {
      EXPECT_EQ(c.color, Color::DEFAULT) << line;
      out.push_back(c.text);
    }
    return out;
  }
  // The colours as letters, one per code point: '.' default, M bright
  // magenta, Y yellow, G bright green, B bright blue, C bright cyan.
  std::string colour(const std::string& line, long extra = 0) {
    // The list is sized in code points, not bytes. A negative extra makes it shorter than the
    // line, but must not go below minus the number of points, or the cast to size_t would wrap to
    // a huge size.
    const long points = static_cast<long>(lineedit::utf8ToCodePoints(line).size());
    std::vector<Color> colours(static_cast<size_t>(points + extra), Color::DEFAULT);
    shell.syntaxHighlighterHook(line, colours);
    EXPECT_EQ(colours.size(), static_cast<size_t>(points + extra)) << line;
    std::string out;
    for (Color c : colours) {
      switch (c) {
        case Color::DEFAULT:
          out += '.';
          break;
        case Color::BRIGHTMAGENTA:
          out += 'M';
          break;
        case Color::YELLOW:
          out += 'Y';
          break;
        case Color::BRIGHTGREEN:
          out += 'G';
          break;
        case Color::BRIGHTBLUE:
          out += 'B';
          break;
        case Color::BRIGHTCYAN:
          out += 'C';
          break;
        // A colour outside the known set becomes a visible mismatch instead of passing as the
        // default.
        default:
          out += '?';
          break;
      }
    }
    return out;
  }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(VelShellHooks, WordUnderTheCursorAndCodePoints) {
  struct Case {
    std::string text;
    int bytes;
  };
  const Case cases[] = {
      {"", 0},          {"status", 6},        {"status pe", 2}, {"a=b", 1},
      {"x\\y", 1},      {"ping 10.1.2.3", 1}, {"say \"ab", 2},  {"f(x)", 0},
      {"a@b", 1},       {"caf\xC3\xA9", 5},   {"a-b", 3},       {"a_b", 3},
      {"tab\there", 4}, {"q`w", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(context_len(c.text.c_str()), c.bytes) << c.text;

  struct Points {
    std::string text;
    int bytes;
    int points;
  };
  const Points points[] = {
      {"abc", 3, 3},      {"\xC3\xA9t\xC3\xA9", 5, 3}, {"\xE2\x82\xAC\xF0\x9F\x98\x80", 7, 2},
      {"\x80\x80", 2, 2},  // stray continuation bytes count one each
      {"\xC3\xA9", 1, 1},  // a count that ends inside a character
      {"abc", 0, 0},
  };
  for (const auto& p : points) EXPECT_EQ(utf8str_codepoint_len(p.text.c_str(), p.bytes), p.points) << p.text;
}

TEST(VelShellHooks, CompletionOfNamesAndParameters) {
  ShellVelShellHooks s;
  s.add("color", kColorUsageVelShellHooks);
  s.add("history", "history <n>    - last n\nhistory clear  - clear\n");
  s.add("help", "", [](VelShell& shell, const std::string&, std::vector<VelShell::Completion>& out) {
    std::vector<std::string> names;
    shell.getCommandList(names);
    for (auto& n : names) out.push_back({n, Color::DEFAULT});
  });
  struct Case {
    std::string line;
    Names offered;
    int context;
  };
  // In name order, not in the order of registration: "help" is added last and still comes second.
  const Names all{"color", "help", "history", "peer", "ping", "stats", "status", "stop"};
  // The context here counts code points, so "\xC3\xA9" gives 1 where its byte length is 2.
  // Parameters come from the literal words of the usage text: "history " offers "clear" but not
  // the placeholder "<n>". A leading blank, as in " sta", stops the line from being completed as a
  // command name.
  const Case cases[] = {
      {"sta", {"stats", "status"}, 3},
      {"", all, 0},
      {"st", {"stats", "status", "stop"}, 2},
      {"x", {}, 1},
      {"color o", {"on", "off"}, 1},
      {"color ", {"on", "off"}, 0},
      {"color of", {"off"}, 2},
      {"color on x", {}, 1},
      {"history ", {"clear"}, 0},
      {"nosuch o", {}, 1},
      {" sta", {}, 3},
      {"help anything ", all, 0},  // its completion ignores the line
      {"color \\o", {}, 2},        // a backslash joins the word
      {"\xC3\xA9", {}, 1},
  };
  for (const auto& c : cases) {
    // A start value no case expects, so a hook that leaves the context unset is noticed.
    int context = -1;
    EXPECT_EQ(s.complete(c.line, context), c.offered) << c.line;
    EXPECT_EQ(context, c.context) << c.line;
  }
}

TEST(VelShellHooks, HintsForNamesOnly) {
  struct Case {
    std::string line;
    bool colour;
    Names hints;
    Color hintColour;
  };
  // A hint needs at least two typed characters, so "s" gives none although three names match. One
  // remaining match turns green, and only with colour on; several stay gray. The match is made on
  // the word under the cursor, so "a.pe" finds "peer" after the dot, but a blank before that word,
  // as in "status pe", ends hinting.
  const Case cases[] = {
      {"st", true, {"stats", "status", "stop"}, Color::GRAY},
      {"s", true, {}, Color::GRAY},
      {"sto", true, {"stop"}, Color::GREEN},
      {"sto", false, {"stop"}, Color::GRAY},
      {"stat", true, {"stats", "status"}, Color::GRAY},
      {"status pe", true, {}, Color::GRAY},
      {"a.pe", true, {"peer"}, Color::GREEN},
      {"", true, {}, Color::GRAY},
  };
  for (const auto& c : cases) {
    ShellVelShellHooks s;
    s.shell.colorEnabled = c.colour;
    int context = -1;
    Color hintColour = Color::GRAY;
    EXPECT_EQ(s.shell.hintHook(c.line, context, hintColour), c.hints) << c.line;
    EXPECT_EQ(hintColour, c.hintColour) << c.line;
    EXPECT_EQ(context, context_len(c.line.c_str())) << c.line;
  }
}

TEST(VelShellHooks, ColouringRulesAndNames) {
  struct Case {
    const char* name;
    Names commands;
    std::string line;
    std::string colours;
  };
  // In the last case the name starts at byte 3 but at code point 2, because the accented letter
  // takes two bytes. The colours follow the byte offset: they begin at index 3 and are cut at the
  // end of the eight-entry list, leaving five M. In "status peers" just one name is coloured,
  // "peer", since it sorts before "status".
  const Case cases[] = {
      {"address after a name", {"ping", "status"}, "ping 10.1.2.3", "MMMM.YYYYYYYY"},
      {"dots alone stay magenta", {}, "a.b", ".M."},
      {"a quoted string is green throughout", {}, "say \"a-1 2\" x", "....GGGGGGG.."},
      {"single quotes too", {}, "'x+3'", "GGGGG"},
      {"signed number and operators", {}, "-12 + 3", "YYY.B.Y"},
      {"exponent", {}, "1e-5", "YYYY"},
      {"brackets and backtick", {}, "(a)[b]{c}`", "M.MM.MM.MC"},
      {"name inside a word, first in name order", {"peer", "status"}, "status peers", ".......MMMM."},
      {"literal parameter followed by a blank or the end", {"color"}, "color on", "MMMMM.MM"},
      {"parameter followed by other text", {"color"}, "color onward", "MMMMM......."},
      {"name as a prefix of the line only counts once", {"stop"}, "stop stop", "MMMM....."},
      {"non-ascii before a name: byte offsets", {"status"}, "\xC3\xA9 status", "...MMMMM"},
  };
  for (const auto& c : cases) {
    ShellVelShellHooks s(c.commands);
    // The constructor registered "color" with an empty usage text; the parameter rule needs the
    // entry that has one.
    if (!c.commands.empty() && c.commands[0] == "color") {
      s.shell.commands.clear();
      s.add("color", kColorUsageVelShellHooks);
    }
    EXPECT_EQ(s.colour(c.line), c.colours) << c.name;
  }
}

TEST(VelShellHooks, ColouringStaysInsideTheList) {
  ShellVelShellHooks s({"status"});
  // Lists shorter than the line, and an empty one, are only written inside.
  EXPECT_EQ(s.colour("\xC3\xA9\xC3\xA9 status", -3), ".....M");
  EXPECT_EQ(s.colour("ping 10.1.2.3", -13), "");
  // The quoted text is five bytes but three code points, and gets exactly three G: this rule
  // converts its offsets, unlike the one for command names.
  EXPECT_EQ(s.colour("\"\xE2\x82\xAC\" 1", 0), "GGG.Y");
  // Bytes that are no UTF-8 never push a rule past the list.
  EXPECT_EQ(s.colour("\xF0\"1\"", 0).size(), 4u);
}

TEST(VelShellHooks, LongPastedLinesAreColouredSafely) {
  ShellVelShellHooks s({"status"});
  // An unclosed quote and a long number: the rules look at the first bytes
  // only, the command name is still found anywhere.
  const std::string line = "\"" + std::string(30000, 'a') + "\" 12 status";
  const std::string colours = s.colour(line);
  ASSERT_EQ(colours.size(), line.size());
  // With no closing quote within the bytes examined, the opening quote is coloured as a lone
  // operator, not as the start of a green string.
  EXPECT_EQ(colours[0], 'B');
  // Index 30001 is the closing quote. It and the number 12 lie beyond the examined bytes and stay
  // default, while the name after them is coloured.
  EXPECT_EQ(colours.substr(30001), ".....MMMMMM");
  const std::string digits(30000, '7');
  EXPECT_EQ(s.colour(digits).substr(0, 4096), std::string(4096, 'Y'));
}

TEST(VelShellHooks, ColourOffChangesNothing) {
  ShellVelShellHooks s({"ping"});
  s.shell.colorEnabled = false;
  // Red is used by none of the rules tested here, so any write to the list would show, even one of
  // the default colour.
  std::vector<Color> colours(13, Color::RED);
  s.shell.syntaxHighlighterHook("ping 10.1.2.3", colours);
  EXPECT_EQ(colours, std::vector<Color>(13, Color::RED));
  // The parameter step is called directly as well, since it has to respect the switch on its own
  // and not rely on the hook having returned early.
  s.shell.syntaxHighlightParameters(s.shell.commands.at("ping"), "ping", colours);
  EXPECT_EQ(colours, std::vector<Color>(13, Color::RED));
}
