// The line editor driven from memory: keys in, the line and the drawing out.
#include "velsh/lineedit/LineEditor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "velsh/lineedit/MemoryTerminal.h"
#include "velsh/lineedit/Terminal.h"
#include "velsh/lineedit/Utf8.h"

using lineedit::LineEditor;
using lineedit::MemoryTerminal;
using lineedit::Terminal;
using velomar::test::readFile;
using velomar::test::TempDir;

namespace {

// Ties an editor to its scripted terminal. The editor owns the terminal; term is a plain pointer
// taken before the move, so it stays usable only while the editor keeps that terminal. Tests
// script keys through term, call read(), then look at what was drawn.
struct EditorLineEditor {
  LineEditor editor;
  MemoryTerminal* term;
  EditorLineEditor() {
    auto t = std::make_unique<MemoryTerminal>();
    term = t.get();
    editor.set_terminal(std::move(t));
  }
  // The line read, or "<none:errno>".
  std::string read(const std::string& prompt = "> ") {
    errno = 12345;
    const char* line = editor.input(prompt);
    if (line == nullptr) return "<none:" + std::to_string(errno) + ">";
    return line;
  }
};

// The two ways of getting no line: errno 0 for end of input, EAGAIN for an interrupted line.
// Callers tell "leave" from "prompt again" by this alone.
const std::string kNone0 = "<none:0>";
const std::string kNoneAgain = "<none:" + std::to_string(EAGAIN) + ">";

}  // namespace

TEST(LineEditor, KeysEditTheLine) {
  struct Case {
    const char* name;
    std::string keys;
    std::string line;
  };
  // Where a key's escape is followed by a letter that is also a hex digit, the literal is split:
  // "\x1b" "b" is Escape then b, while "\x1bb" would be one oversized escape. In the ctrl-k case
  // the cursor goes to the start, then one word right to just after "status", so the kill removes
  // " peers". A control byte that cuts a sequence short still does its own work: "ab", an
  // unfinished sequence and backspace leave "a".
  const Case cases[] = {
      {"plain", "status\r", "status"},
      {"line feed ends too", "status\n", "status"},
      {"backspace", "statx\x7fus\r", "status"},
      {"ctrl-h", "statx\x08us\r", "status"},
      {"left and insert",
       "sttus\x1b[D\x1b[D\x1b[D"
       "a\r",
       "status"},
      {"ss3 arrows",
       "sttus\x1bOD\x1bOD\x1bOD"
       "a\r",
       "status"},
      {"home and end", "tatus\x1b[Hs\x1b[F!\r", "status!"},
      {"ctrl-a ctrl-e", "tatu\x01s\x05s\r", "status"},
      {"tilde home/end", "b\x1b[1~a\x1b[4~c\r", "abc"},
      {"delete key", "sxtatus\x01\x1b[C\x1b[3~\r", "status"},
      {"ctrl-d deletes under cursor", "sxtatus\x01\x06\x04\r", "status"},
      {"ctrl-k kills to end", "status peers\x01\x1b[1;5C\x0b\r", "status"},
      {"ctrl-u kills to start", "junk status\x1b[1;5D\x15\x05\r", "status"},
      {"ctrl-w kills a word", "status peers\x17\r", "status "},
      {"alt-b alt-f",
       "a c\x1b"
       "b"
       "b\x1b"
       "f!\r",
       "a bc!"},
      {"alt-backspace", "status peers\x1b\x7f\r", "status "},
      {"utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"backspace removes a whole character", "\xC3\xA9\xE2\x82\xAC\x7f\r", "\xC3\xA9"},
      {"invalid bytes kept", "a\xFF\xC3(\x80\r", "a\xFF\xC3(\x80"},
      {"overlong form kept as bytes", "\xC0\xAF\xE0\x80\xAF\r", "\xC0\xAF\xE0\x80\xAF"},
      {"cut sequence then key", "ab\x1b[\r", "ab"},
      {"unknown sequence dropped", "ab\x1b[99;99;99;99;99;99;99;99;99z\r", "ab"},
      {"sequence cut by a control", "ab\x1b[1\x7f\r", "a"},
      {"tab without a completion hook", "st\tatus\r", "status"},
      {"other controls ignored",
       "st\x07\x1a"
       "atus\r",
       "status"},
  };
  // A fresh editor for each case, so no unread keys or terminal state carry over from the one
  // before.
  for (const auto& c : cases) {
    EditorLineEditor e;
    e.term->type(c.keys);
    EXPECT_EQ(e.read(), c.line) << c.name;
    EXPECT_FALSE(e.term->raw) << c.name << ": raw mode left on";
  }
}

TEST(LineEditor, CtrlCGivesNoLineWithEagainAndCtrlDEndsAnEmptyLine) {
  // Ctrl-C must also throw away "half typed". Were it kept, the Ctrl-D opening the second read
  // would meet a line that is not empty and act as a delete key instead of ending the input.
  EditorLineEditor e;
  e.term->type("half typed\x03");
  e.term->type("\x04");
  e.term->type("again\r");
  EXPECT_EQ(e.read(), kNoneAgain);
  EXPECT_NE(e.term->output.find("^C\n"), std::string::npos);
  EXPECT_TRUE(e.term->raw) << "left cooked before the next prompt";
  EXPECT_EQ(e.read(), kNone0);
  EXPECT_EQ(e.read(), "again");
  // End of input with nothing typed: no line, no error.
  EXPECT_EQ(e.read(), kNone0);
  // Four reads, four enables: the read after Ctrl-C asks for raw mode again although it was left
  // on, and the last read, which finds no keys at all, asks too.
  EXPECT_EQ(e.term->rawEnables, 4);
  EXPECT_FALSE(e.term->raw);
}

// On a real terminal: keys typed after Ctrl-C but before the next prompt
// (a user quick on the keys, or a test) are read raw. A cooked terminal
// would take Ctrl-D for its own end-of-file and hand on a NUL: the line
// would not end.
TEST(LineEditor, KeysTypedRightAfterCtrlCAreReadAsTyped) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Declared before the editor, so it is destroyed after it: the descriptors stay open for as long
  // as the editor's terminal may use them.
  struct Fds {
    int a, b;
    ~Fds() {
      close(a);
      close(b);
    }
  } fds{master, slave};
  LineEditor editor;
  editor.set_terminal(std::make_unique<lineedit::FdTerminal>(slave, slave));
  // ASSERT_EQ returns from the function it stands in, so the lambda must return void, and a failed
  // write ends the lambda but not the test.
  auto type = [&](const std::string& keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  };
  auto read = [&] {
    errno = 12345;
    const char* line = editor.input("> ");
    return line ? std::string(line) : "<none:" + std::to_string(errno) + ">";
  };
  std::string first;
  // input() blocks until a line ends, so the first read needs its own thread. The main thread
  // leaves the editor alone until the join.
  std::thread reader([&] { first = read(); });
  // Ctrl-C at the prompt, once the editor has the terminal raw.
  bool raw = false;
  // Waits up to 500 times 10 ms, about five seconds, for ICANON to be cleared. Sent before that,
  // the Ctrl-C byte would be handled by the cooked terminal rather than read as a key.
  for (int i = 0; i < 500 && !raw; ++i) {
    termios t{};
    raw = tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) == 0;
    if (!raw) usleep(10000);
  }
  // If raw mode never came, a newline lets the reader finish, so the join returns. The check on
  // raw comes after the join because destroying a thread that is still joinable ends the whole
  // program.
  type(raw ? "half\x03" : "\n");
  reader.join();
  ASSERT_TRUE(raw);
  EXPECT_EQ(first, kNoneAgain);
  // Typed before the next prompt; the terminal takes the keys in under the
  // settings it has now. The "x\r" ends a line either way, so a lost Ctrl-D
  // fails the test rather than hanging it.
  type("\x04x\r");
  // Bytes written to the master may take a moment to reach the slave. Waiting here makes sure they
  // arrive under the settings left after Ctrl-C, before the next read sets the terminal up again.
  pollfd pfd{slave, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(read(), kNone0);
  EXPECT_EQ(read(), "x");
}

TEST(LineEditor, ReadErrorIsReported) {
  EditorLineEditor e;
  e.term->type("ab");
  e.term->event(Terminal::kError);
  // Set here, with input() called directly, because the fixture's read() would overwrite errno
  // with its own marker.
  errno = EIO;
  // The memory terminal leaves errno as the test set it.
  const char* line = e.editor.input("> ");
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(errno, EIO);
}

TEST(LineEditor, HistoryKeysBrowseAndKeepTheNewLine) {
  EditorLineEditor e;
  e.editor.history_add("first");
  e.editor.history_add("second");
  struct Case {
    std::string keys;
    std::string line;
  };
  // Up stops at the oldest line, so four presses still give "first". Down past the newest returns
  // to the line being typed, "new". An edit to a recalled line lasts while browsing goes on:
  // "second!" is still there after Down and Up, but is gone by the next read.
  const Case cases[] = {
      {"\x1b[A\r", "second"},       {"\x1b[A\x1b[A\r", "first"},  {"\x1b[A\x1b[A\x1b[A\x1b[A\r", "first"},
      {"\x10\x10\x0e\r", "second"}, {"new\x1b[A\x1b[B\r", "new"}, {"\x1b[A!\x1b[B\x1b[A\r", "second!"},
      {"\x1b[B\x1b[B\r", ""},
  };
  for (const auto& c : cases) {
    // One editor serves all cases, so the script and its read position are both reset; otherwise
    // the next case would start in the middle of its keys.
    e.term->script.clear();
    e.term->next = 0;
    e.term->type(c.keys);
    EXPECT_EQ(e.read(), c.line) << c.keys;
  }
  // Browsing changed nothing in the history itself.
  auto scan = e.editor.history_scan();
  // A scan starts before the first item, so next() has to succeed before get() is used. Finding
  // just two items also shows that input() does not add the lines it returns.
  ASSERT_TRUE(scan.next());
  EXPECT_EQ(scan.get(), "first");
  ASSERT_TRUE(scan.next());
  EXPECT_EQ(scan.get(), "second");
  EXPECT_FALSE(scan.next());
}

// The history is the editor's lock's: a scan taken while another thread
// adds (and trims the oldest) sees a whole history, never one half changed.
TEST(LineEditor, HistoryScannedWhileAnotherThreadAdds) {
  EditorLineEditor e;
  constexpr int kMax = 8;
  constexpr int kLines = 400;
  e.editor.set_max_history_size(kMax);
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < kLines; ++i) e.editor.history_add("line " + std::to_string(i));
    done = true;
  });
  // Skips the five characters of "line " and turns the rest into a number, which makes gaps and
  // repeats easy to see.
  auto numbers = [](LineEditor::HistoryScan scan) {
    std::vector<int> out;
    while (scan.next()) out.push_back(std::stoi(scan.get().substr(5)));
    return out;
  };
  int scans = 0;
  // The second condition forces at least one scan even when the adder finishes before the loop
  // starts.
  while (!done || scans == 0) {
    EXPECT_LE(e.editor.history_size(), kMax);
    const std::vector<int> seen = numbers(e.editor.history_scan());
    ASSERT_LE(seen.size(), size_t(kMax));
    // Lines are added in counting order and dropped from the front, so a whole history is a run of
    // neighbours such as 12 to 19. A gap would mean the scan saw an add or a trim half done.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "scan " << scans;
    ++scans;
  }
  adder.join();
  const std::vector<int> last = numbers(e.editor.history_scan());
  ASSERT_EQ(last.size(), size_t(kMax));
  // With 400 lines added and 8 kept, the history ends as 392 to 399.
  EXPECT_EQ(last.front(), kLines - kMax);
  EXPECT_EQ(last.back(), kLines - 1);
}

TEST(LineEditor, PrintWithoutPromptWritesAsGiven) {
  EditorLineEditor e;
  // No input() is running, so there is no prompt to wipe or redraw, and the text must come out
  // exactly, with no newline added. The 2000 characters check that long output is not cut.
  e.editor.print("%s %d%%", "plain", 7);
  e.editor.print("%s", std::string(2000, 'z').c_str());
  EXPECT_EQ(e.term->output, "plain 7%" + std::string(2000, 'z'));
}

TEST(LineEditor, PrintWhileEditingRedrawsPromptAndLine) {
  // A terminal that prints through the editor when it hands out a marker.
  struct PrintingTerminal : MemoryTerminal {
    LineEditor* editor = nullptr;
    // Swallows the marker: the editor gets the byte after it and never sees '#'. print() thus runs
    // on the same thread, inside the read that input() is waiting on, so a plain lock held across
    // that read would deadlock.
    int readByte(int timeout) override {
      int c = MemoryTerminal::readByte(timeout);
      if (c == '#') {
        editor->print("message %d", 42);
        return MemoryTerminal::readByte(timeout);
      }
      return c;
    }
  };
  LineEditor editor;
  auto t = std::make_unique<PrintingTerminal>();
  PrintingTerminal* term = t.get();
  term->editor = &editor;
  term->type("sta#tus\r");
  editor.set_terminal(std::move(t));
  const char* line = editor.input("velsh> ");
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "status");
  const std::string& out = term->output;
  // The line being edited is wiped first, and the message gets a newline though its format has
  // none, so the redrawn prompt starts on a line of its own.
  size_t msg = out.find("\r\x1b[0Kmessage 42\n");
  ASSERT_NE(msg, std::string::npos) << out;
  // Right after the message the prompt and the part typed so far come back.
  EXPECT_EQ(out.find("\rvelsh> sta\x1b[0K", msg), msg + std::string("\r\x1b[0Kmessage 42\n").size()) << out;
}

TEST(LineEditor, PlainReadingWhenInputIsNoTerminal) {
  EditorLineEditor e;
  e.term->isInteractive = false;
  e.term->prompts = false;
  // Plain reading drops a carriage return before the newline, passes escape sequences through as
  // text, and returns a last line without a newline before it reports the end.
  e.term->type("first line\nsecond\r\n\x1b[A raw bytes\xFF\nlast without end");
  EXPECT_EQ(e.read(), "first line");
  EXPECT_EQ(e.read(), "second");
  EXPECT_EQ(e.read(), "\x1b[A raw bytes\xFF");
  EXPECT_EQ(e.read(), "last without end");
  EXPECT_EQ(e.read(), kNone0);
  EXPECT_EQ(e.term->rawEnables, 0);
  EXPECT_EQ(e.term->output, "") << "no prompt when reading plain lines";

  // With only isInteractive off, the prompt is still written, once and without any redraw.
  EditorLineEditor dumb;
  dumb.term->isInteractive = false;
  dumb.term->type("x\n");
  EXPECT_EQ(dumb.read("p> "), "x");
  EXPECT_EQ(dumb.term->output, "p> ");
}

TEST(LineEditor, WindowChangeRedrawsWithTheNewWidth) {
  EditorLineEditor e;
  // An interrupted read with no window change behind it counts as Ctrl-C, as the next test shows.
  // The handler is what lets the editor tell the two apart.
  e.editor.install_window_change_handler();
  e.term->width = 20;
  e.term->onInterrupt = [&] {
    e.term->width = 40;
    // raise() returns after the handler has run in this thread, so the change is already noted
    // when the editor sees the interruption.
    raise(SIGWINCH);
  };
  e.term->type(std::string(30, 'x'));
  e.term->event(Terminal::kInterrupted);
  e.term->type("\r");
  EXPECT_EQ(e.read("> "), std::string(30, 'x'));
  // At 20 columns the line scrolled ("> " and 17 characters); after the
  // change all 30 show.
  EXPECT_NE(e.term->output.find("> " + std::string(30, 'x') + "\x1b[0K"), std::string::npos)
      << e.term->output;
  // Signal handlers belong to the whole process, so the default is put back for the tests that
  // follow.
  signal(SIGWINCH, SIG_DFL);
}

TEST(LineEditor, OtherSignalDuringInputActsAsCtrlC) {
  EditorLineEditor e;
  e.term->type("abc");
  e.term->event(Terminal::kInterrupted);
  EXPECT_EQ(e.read(), kNoneAgain);
}

TEST(LineEditor, LongLinesScrollAndAreCapped) {
  EditorLineEditor e;
  e.term->width = 30;
  // The 100 characters beyond the limit are dropped, while the Enter after them still ends the
  // line.
  std::string longLine(LineEditor::kMaxLineLength + 100, 'y');
  e.term->type(longLine + "\r");
  std::string got = e.read("velsh> ");
  EXPECT_EQ(got.size(), LineEditor::kMaxLineLength);
  // No drawn line is wider than the terminal.
  const std::string& out = e.term->output;
  size_t pos = 0;
  while ((pos = out.find("\rvelsh> ", pos)) != std::string::npos) {
    size_t end = out.find("\x1b[0K", pos);
    ASSERT_NE(end, std::string::npos);
    // Counts the bytes between the carriage return and the erase. Prompt and text are plain ASCII,
    // so bytes equal columns, and "less than 30" keeps the last column free.
    EXPECT_LT(end - pos - 1, 30u);
    pos = end;
  }
}

TEST(LineEditor, ClearScreenAndControlCharacters) {
  EditorLineEditor e;
  e.term->type("ab\x0c\r");
  EXPECT_EQ(e.read(), "ab");
  // During input, Ctrl-L clears and then draws the prompt and line again; clear_screen() outside
  // input writes the clearing sequence alone.
  size_t clear = e.term->output.find("\x1b[H\x1b[2J");
  ASSERT_NE(clear, std::string::npos);
  EXPECT_NE(e.term->output.find("\r> ab", clear), std::string::npos);
  e.term->output.clear();
  e.editor.clear_screen();
  EXPECT_EQ(e.term->output, "\x1b[H\x1b[2J");
}

TEST(LineEditor, PromptWidthIgnoresEscapes) {
  // "velsh", the one-column quote mark and a space make 7. Only the last line of a prompt counts,
  // so "next> " gives 6, and the wide character in the last case takes two columns, giving 4.
  EXPECT_EQ(lineedit::promptWidth("\x1b[0;92mvelsh\x1b[0m\xC2\xBB "), 7);
  EXPECT_EQ(lineedit::promptWidth("line\nnext> "), 6);
  EXPECT_EQ(lineedit::promptWidth("\xE4\xB8\xAD> "), 4);
}

TEST(LineEditor, ColourSwitch) {
  LineEditor editor;
  EXPECT_FALSE(editor.no_color());
  editor.set_no_color(true);
  EXPECT_TRUE(editor.no_color());
  editor.set_no_color(false);
  EXPECT_FALSE(editor.no_color());
}

TEST(LineEditorHistory, AddSizeScanAndMaximum) {
  LineEditor editor;
  editor.set_max_history_size(3);
  // The empty line is skipped and the newline becomes a space, since the saved file holds one
  // entry per line. That leaves four entries for a maximum of three, so "a" is dropped. Lowering
  // the maximum later trims at once.
  for (const char* line : {"a", "", "b", "c\nd", "e"}) editor.history_add(line);
  EXPECT_EQ(editor.history_size(), 3);
  auto scan = editor.history_scan();
  std::vector<std::string> seen;
  while (scan.next()) seen.push_back(scan.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c d", "e"}));
  editor.set_max_history_size(1);
  EXPECT_EQ(editor.history_size(), 1);
  editor.history_clear();
  EXPECT_EQ(editor.history_size(), 0);
}

TEST(LineEditorHistory, SaveLoadAndOwnerOnlyMode) {
  TempDir dir("hist");
  const std::string path = dir.file("history");
  LineEditor editor;
  EXPECT_FALSE(editor.history_load(path)) << "missing file";
  editor.history_add("activate SECRET-CODE");
  editor.history_add("caf\xC3\xA9 \xFF");
  ASSERT_TRUE(editor.history_save(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), "activate SECRET-CODE\ncaf\xC3\xA9 \xFF\n");

  // A file left readable by others is replaced by an owner-only one.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(editor.history_save(path));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LineEditor other;
  other.set_max_history_size(128);
  // Loading strips carriage returns and skips empty lines. A second load adds to what is there, so
  // the two files follow each other in the scan.
  dir.write("crlf", "one\r\n\r\ntwo\n");
  ASSERT_TRUE(other.history_load(dir.file("crlf")));
  ASSERT_TRUE(other.history_load(path));
  std::vector<std::string> seen;
  auto scan = other.history_scan();
  while (scan.next()) seen.push_back(scan.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "activate SECRET-CODE", "caf\xC3\xA9 \xFF"}));

  // Saving does not create missing folders; it reports failure.
  EXPECT_FALSE(editor.history_save(dir.file("no-such-folder/history")));
}
