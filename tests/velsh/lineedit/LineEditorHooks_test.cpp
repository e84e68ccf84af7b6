// The editor's side of completion, hints and colouring, with hooks of the
// test's own: what it replaces, lists, asks and draws.
#include <gtest/gtest.h>

#include <cerrno>

#include "velsh/lineedit/LineEditor.h"
#include "velsh/lineedit/MemoryTerminal.h"
#include "velsh/lineedit/Utf8.h"

using lineedit::Color;
using lineedit::LineEditor;
using lineedit::MemoryTerminal;

namespace {

struct Editor {
  LineEditor editor;
  // Borrowed: the editor owns the terminal after set_terminal, and this pointer serves to set its
  // size and read its output.
  MemoryTerminal* term;
  std::vector<std::string> seen;  // what the completion hook was given
  Editor() {
    auto t = std::make_unique<MemoryTerminal>();
    term = t.get();
    editor.set_terminal(std::move(t));
  }
  // A completion hook that offers `items` and reports `context` (or keeps
  // the editor's own length when negative).
  void offer(std::vector<std::string> items, int context = -1) {
    // The hook keeps `this`, so an Editor must stay where it is once offer has been called.
    // contextLen comes in as the length of the editor's own word and goes out as the length to
    // replace.
    editor.set_completion_callback([this, items, context](const std::string& line, int& contextLen) {
      seen.push_back(line);
      if (context >= 0) contextLen = context;
      std::vector<LineEditor::Completion> out;
      for (const auto& i : items) out.push_back({i, Color::DEFAULT});
      return out;
    });
  }
  std::string read(const std::string& keys) {
    term->script.clear();
    term->next = 0;
    term->output.clear();
    term->type(keys);
    const char* line = editor.input("> ");
    return line ? line : "<none>";
  }
};

std::string seqLineEditorHooks(Color c) {
  // Bright colours differ with the terminal's abilities, so expected text is built for the
  // terminal the tests run under.
  return lineedit::ansiColorSequence(c, lineedit::terminalHas256Colors());
}

}  // namespace

TEST(LineEditorCompletion, ReplacesTheContextOrTheCommonPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    int context;  // -1: the editor's own word
    std::string keys;
    std::string line;
    std::string hookSaw;
  };
  // The hook sees the whole line up to the cursor, while only the context is replaced. status and
  // statistics share stat, so s grows to stat and no further. A context of 1 replaces just the c
  // of abc and gives abxyz; 99 is cut to the 3 code points before the cursor. In staXY two left
  // arrows put the cursor after sta, so XY is kept behind the new word.
  const Case cases[] = {
      {"one candidate", {"status"}, -1, "sta\t\r", "status", "sta"},
      {"common prefix first", {"status", "statistics"}, -1, "s\t\r", "stat", "s"},
      {"after a parameter", {"off"}, -1, "color of\t\r", "color off", "color of"},
      {"word ends at the editor's break", {"peer"}, -1, "a.pe\t\r", "a.peer", "a.pe"},
      {"only text before the cursor", {"status"}, -1, "staXY\x1b[D\x1b[D\t\r", "statusXY", "sta"},
      {"context from the hook", {"xyz"}, 1, "abc\t\r", "abxyz", "abc"},
      {"context past the cursor is cut", {"new"}, 99, "a b\t\r", "new", "a b"},
      {"utf-8 context in code points",
       {"\xC3\xA9t\xC3\xA9"},
       -1,
       "\xC3\xA9t\t\r",
       "\xC3\xA9t\xC3\xA9",
       "\xC3\xA9t"},
      {"nothing offered", {}, -1, "zz\t\r", "zz", "zz"},
      {"empty line", {"exit", "help"}, -1, "\t\r", "", ""},
  };
  for (const auto& c : cases) {
    Editor e;
    // With the dot as a break, the word in a.pe is pe, and peer replaces that alone.
    e.editor.set_word_break_characters(" .");
    e.offer(c.items, c.context);
    EXPECT_EQ(e.read(c.keys), c.line) << c.name;
    ASSERT_EQ(e.seen.size(), 1u) << c.name;
    EXPECT_EQ(e.seen[0], c.hookSaw) << c.name;
    EXPECT_EQ(e.term->output.find('\x07'), std::string::npos) << c.name << ": no beep by default";
  }
}

TEST(LineEditorCompletion, AmbiguousListsOnTheFirstTabInColumns) {
  Editor e;
  // The longest name, offline, has 7 characters and a gap of 2, so 20 columns hold two of 9 and
  // not three.
  e.term->width = 20;
  e.offer({"on", "off", "offline", "open"});
  EXPECT_EQ(e.read("color o\t\r"), "color o");
  // Two columns of 9 at 20 columns, filled downwards; the line comes back.
  const std::string& out = e.term->output;
  size_t list = out.find("\non       offline\noff      open\n");
  ASSERT_NE(list, std::string::npos) << out;
  EXPECT_NE(out.find("\r> color o", list), std::string::npos) << out;
}

TEST(LineEditorCompletion, SettingsChangeTheWay) {
  struct Case {
    const char* name;
    bool doubleTab;
    bool onEmpty;
    bool beep;
    std::string keys;
    int hookCalls;
    bool listed;
    bool beeped;
  };
  // xa and xb share only the x already typed, so Tab is ambiguous. In the third case the right
  // arrow moves nothing at the end of the line but still breaks the pair of Tabs: the hook is
  // asked twice and nothing is listed.
  const Case cases[] = {
      {"second tab needed", true, true, false, "x\t\r", 1, false, false},
      {"second tab lists", true, true, false, "x\t\t\r", 2, true, false},
      {"a key between resets", true, true, false, "x\t\x1b[C\t\r", 2, false, false},
      {"no completion on an empty line", false, false, false, "\t\r", 0, false, false},
      {"beep when asked for", false, true, true, "x\t\r", 1, true, true},
  };
  for (const auto& c : cases) {
    Editor e;
    e.offer({"xa", "xb"});
    e.editor.set_double_tab_completion(c.doubleTab);
    e.editor.set_complete_on_empty(c.onEmpty);
    e.editor.set_beep_on_ambiguous_completion(c.beep);
    e.read(c.keys);
    EXPECT_EQ(static_cast<int>(e.seen.size()), c.hookCalls) << c.name;
    EXPECT_EQ(e.term->output.find("xa  xb") != std::string::npos, c.listed) << c.name << "\n"
                                                                            << e.term->output;
    EXPECT_EQ(e.term->output.find('\x07') != std::string::npos, c.beeped) << c.name;
  }
}

TEST(LineEditorCompletion, AsksBeforeListingMoreThanTheCutoff) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back("c" + std::to_string(i));
  struct Case {
    std::string answer;
    int items;
    bool asked;
    bool listed;
  };
  // The cutoff itself is still listed without a question: 128 names pass, 129 ask. In "q n" the q
  // and the blank are ignored and n decides.
  const Case cases[] = {
      {"y", 129, true, true},     {"Y", 129, true, true},    {"n", 129, true, false},
      {"\x03", 129, true, false}, {"q n", 129, true, false}, {"", 128, false, true},
  };
  for (const auto& c : cases) {
    Editor e;
    e.editor.set_completion_count_cutoff(128);
    e.offer(std::vector<std::string>(many.begin(), many.begin() + c.items));
    // Keys while asked other than y, n and Ctrl-C are not taken; nothing
    // goes into the line.
    EXPECT_EQ(e.read("c\t" + c.answer + "\r"), "c") << c.answer;
    const std::string& out = e.term->output;
    EXPECT_EQ(out.find("Display all 129 possibilities? (y or n)") != std::string::npos, c.asked) << c.answer;
    // c127 is the last name of the 128 and the last but one of the 129, so finding it means the
    // list went that far.
    EXPECT_EQ(out.find("c127") != std::string::npos, c.listed) << c.answer;
  }
}

// A list taller than the screen stops before each screenful at
// "--More--": space or y the next screen, Enter one more row, n, q or
// Ctrl-C the end; other keys are not taken.
TEST(LineEditorCompletion, LongListsPageWithMore) {
  // Five columns wide: one name a row, 30 rows on a screen of 10.
  std::vector<std::string> names;
  for (int i = 10; i < 40; ++i) names.push_back("c" + std::to_string(i));
  struct Case {
    const char* name;
    std::string answers;
    int pauses;
    const char* lastShown;  // the last name listed
  };
  // The prompt takes one of the 10 rows, so a screenful is 9 names: c10 to c18, then c19 to c27,
  // then c28 to c36, and c37 to c39 after the third answer. Enter adds a single row, so two of
  // them reach c20 and q ends at the third pause. In "xz q" the x and z are ignored, the blank
  // shows up to c27, and q stops there.
  const Case cases[] = {
      {"space and y page on", " y ", 3, "c39"},
      {"q after the first screen", "q", 1, "c18"},
      {"n", "n", 1, "c18"},
      {"ctrl-c", "\x03", 1, "c18"},
      {"enter one row at a time", "\r\rq", 3, "c20"},
      {"other keys wait", "xz q", 2, "c27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Editor e;
    e.term->width = 5;
    e.term->height = 10;
    e.offer(names);
    EXPECT_EQ(e.read("c\t" + c.answers + "\r"), "c");
    const std::string& out = e.term->output;
    size_t pauses = 0;
    for (size_t at = out.find("--More--"); at != std::string::npos; at = out.find("--More--", at + 1))
      ++pauses;
    EXPECT_EQ(pauses, static_cast<size_t>(c.pauses)) << out;
    // Each prompt is cleared before the next row is drawn over it.
    EXPECT_NE(out.find("--More--\r        \r"), std::string::npos) << out;
    EXPECT_NE(out.find(c.lastShown), std::string::npos) << out;
    // The digits after the c give the last name's number, and the name after it must be missing.
    // c39 ends the list, so there is no next name to look for.
    const int last = std::stoi(std::string(c.lastShown + 1));
    if (last < 39) EXPECT_EQ(out.find("c" + std::to_string(last + 1)), std::string::npos) << out;
  }
  // A list that fits the screen does not stop.
  Editor e;
  e.term->width = 5;
  e.term->height = 40;
  e.offer(names);
  EXPECT_EQ(e.read("c\t\r"), "c");
  EXPECT_EQ(e.term->output.find("--More--"), std::string::npos);
  EXPECT_NE(e.term->output.find("c39"), std::string::npos);
}

TEST(LineEditorCompletion, CandidatesInTheirColourOnlyWithColour) {
  for (bool noColor : {false, true}) {
    Editor e;
    e.editor.set_completion_callback([](const std::string&, int&) {
      return std::vector<LineEditor::Completion>{{"red", Color::RED}, {"plain", Color::DEFAULT}};
    });
    e.editor.set_no_color(noColor);
    e.read("\t\r");
    const std::string& out = e.term->output;
    EXPECT_EQ(out.find(seqLineEditorHooks(Color::RED) + "red" + seqLineEditorHooks(Color::DEFAULT)) !=
                  std::string::npos,
              !noColor)
        << out;
    EXPECT_NE(out.find("plain"), std::string::npos);
    EXPECT_EQ(out.find('\x1b' + std::string("[0;22;31m")) != std::string::npos, !noColor);
  }
}

TEST(LineEditorHints, OneInlineSeveralInRowsBelow) {
  struct Case {
    const char* name;
    std::vector<std::string> hints;
    std::string shown;  // what the drawing of "st" ends with, before the line is done
  };
  const std::string gray = seqLineEditorHooks(Color::GRAY);
  const std::string green = seqLineEditorHooks(Color::GREEN);
  const std::string reset = seqLineEditorHooks(Color::DEFAULT);
  // Each drawing ends with the cursor back in the line: up by the number of hint rows if there are
  // some, then right by 4, two for the prompt and two for st. The fourth hint, sd, is left out
  // because the limit is 3 rows.
  const Case cases[] = {
      {"one: the rest inline", {"status"}, "> st" + green + "atus" + reset + "\x1b[0K\r\x1b[4C"},
      {"two: rows",
       {"stats", "status"},
       "> st\x1b[0K\n\r" + gray + "stats" + reset + "\x1b[0K\n\r" + gray + "status" + reset +
           "\x1b[0K\x1b[2A\r\x1b[4C"},
      {"at most the set rows",
       {"sa", "sb", "sc", "sd"},
       "> st\x1b[0K\n\r" + gray + "sa" + reset + "\x1b[0K\n\r" + gray + "sb" + reset + "\x1b[0K\n\r" + gray +
           "sc" + reset + "\x1b[0K\x1b[3A\r\x1b[4C"},
  };
  for (const auto& c : cases) {
    Editor e;
    e.editor.set_max_hint_rows(3);
    // Hints come only for exactly st, so the drawing after s has none. A single hint is turned
    // green here; for several the colour is untouched and the editor's gray shows.
    e.editor.set_hint_callback([&c](const std::string& line, int&, Color& colour) {
      if (c.hints.size() == 1) colour = Color::GREEN;
      return line == "st" ? c.hints : std::vector<std::string>{};
    });
    EXPECT_EQ(e.read("st\r"), "st") << c.name;
    const std::string& out = e.term->output;
    size_t at = out.find(c.shown);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << out;
    // The finished line leaves no hint behind: rows go with the rest of the screen.
    const std::string after = out.substr(at + c.shown.size());
    // Rows below need the erase to the end of the screen (0J); for an inline hint the erase to the
    // end of the line (0K) is enough.
    const std::string done = c.hints.size() > 1 ? "\r> st\x1b[0J\r\x1b[4C\n" : "\r> st\x1b[0K\r\x1b[4C\n";
    EXPECT_EQ(after, done) << c.name;
  }
}

TEST(LineEditorHints, NoColourDrawsPlainHintsAndPrintClearsRows) {
  Editor e;
  e.editor.set_no_color(true);
  e.editor.set_hint_callback([](const std::string&, int&, Color&) {
    return std::vector<std::string>{"alpha", "beta"};
  });
  e.read("a\r");
  const std::string& out = e.term->output;
  // The semicolon matters: [0; begins a colour, while the erase sequence [0K is expected in plain
  // output as well.
  EXPECT_EQ(out.find('\x1b' + std::string("[0;")), std::string::npos) << out;
  EXPECT_NE(out.find("\n\ralpha\x1b[0K\n\rbeta\x1b[0K\x1b[2A"), std::string::npos) << out;
}

TEST(LineEditorColouring, OneColourPerCodePoint) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<Color> colours;  // what the hook sets, one per code point
    std::string drawn;
  };
  const std::string m = seqLineEditorHooks(Color::BRIGHTMAGENTA);
  const std::string y = seqLineEditorHooks(Color::YELLOW);
  const std::string d = seqLineEditorHooks(Color::DEFAULT);
  const Color M = Color::BRIGHTMAGENTA, Y = Color::YELLOW, D = Color::DEFAULT;
  // A sequence is written only where the colour changes, and the default returns at the end if a
  // colour is still on. Code points without an entry are drawn in the default colour. The
  // non-ascii text is split into two literals because a 1 directly after \xA9 would be read as
  // another hex digit.
  const Case cases[] = {
      {"runs share one sequence",
       "ab 12",
       {M, M, D, Y, Y},
       "> " + m + "ab" + d + " " + y + "12" + d + "\x1b[0K"},
      {"non-ascii counts once",
       "\xC3\xA9"
       "1",
       {M, Y},
       "> " + m + "\xC3\xA9" + y + "1" + d + "\x1b[0K"},
      {"short list: the rest plain", "abc", {Y}, "> " + y + "a" + d + "bc\x1b[0K"},
      {"all default: no sequences", "abc", {D, D, D}, "> abc\x1b[0K"},
  };
  for (const auto& c : cases) {
    Editor e;
    std::vector<std::string> lines;
    // The list arrives with one entry per code point of the line; the hook may hand back a shorter
    // one.
    e.editor.set_highlighter_callback([&](const std::string& line, std::vector<Color>& colours) {
      lines.push_back(line);
      EXPECT_EQ(colours.size(), lineedit::utf8ToCodePoints(line).size()) << c.name;
      colours = c.colours;
    });
    EXPECT_EQ(e.read(c.typed + "\r"), c.typed);
    EXPECT_NE(e.term->output.find(c.drawn), std::string::npos) << c.name << "\n" << e.term->output;
    ASSERT_FALSE(lines.empty());
    // The hook runs again as the line grows, so the last call must have had all of it.
    EXPECT_EQ(lines.back(), c.typed);
  }
  // The editor's colour switch off: the hook is not asked.
  Editor e;
  bool asked = false;
  e.editor.set_no_color(true);
  e.editor.set_highlighter_callback([&](const std::string&, std::vector<Color>&) { asked = true; });
  e.read("abc\r");
  EXPECT_FALSE(asked);
}
