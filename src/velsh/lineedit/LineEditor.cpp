/*
 * Reads one line at a prompt and returns it as UTF-8, with editing on a terminal in raw mode and
 * byte by byte where that is not to be had. Bytes become key events, a key event changes the line,
 * which is held as code points with a cursor, and refresh draws the visible part of it with
 * colours and hints. The wait for a key event is made without the mutex, and applying it takes the
 * mutex, so another thread can print above the line in between. The completion, hint and colouring
 * hooks run with the mutex held.
 */
#include "velsh/lineedit/LineEditor.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "velsh/lineedit/Utf8.h"

namespace lineedit {
namespace {

// Word movement and deletion split at blanks and tabs alone; completion has its own set of break
// characters, so the two can see different words.
bool isWordChar(char32_t cp) {
  return !(cp == ' ' || cp == '\t');
}

}  // namespace

// None stands for input without a meaning here, which apply ignores. The last three carry
// conditions of the terminal, so that they reach apply in order with the typed keys.
enum class LineEditor::Key {
  None,
  Char,
  Enter,
  CtrlC,
  CtrlD,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  WordLeft,
  WordRight,
  KillToEnd,
  KillToStart,
  KillWordBack,
  ClearScreen,
  Tab,
  InputEnd,
  Interrupted,
  Error,
};

// cp counts only for Char and error only for Error, where it keeps errno from the moment the read
// failed.
struct LineEditor::KeyEvent {
  Key key = Key::None;
  char32_t cp = 0;
  int error = 0;
};

LineEditor::LineEditor() : terminal_(std::make_unique<FdTerminal>()) {}

LineEditor::~LineEditor() = default;

void LineEditor::set_terminal(std::unique_ptr<Terminal> terminal) {
  qvl::ScopedLock lock(mutex_);
  // A null argument keeps the present terminal. input() uses terminal_ without the mutex, so it
  // must be exchanged only between prompts.
  if (terminal) terminal_ = std::move(terminal);
}

void LineEditor::history_add(const std::string& line) {
  qvl::ScopedLock lock(mutex_);
  history_.add(line);
}

int LineEditor::history_size() const {
  qvl::ScopedLock lock(mutex_);
  return history_.size();
}

bool LineEditor::history_save(const std::string& path) {
  qvl::ScopedLock lock(mutex_);
  return history_.save(path);
}

bool LineEditor::history_load(const std::string& path) {
  qvl::ScopedLock lock(mutex_);
  return history_.load(path);
}

void LineEditor::history_clear() {
  qvl::ScopedLock lock(mutex_);
  history_.clear();
}

LineEditor::HistoryScan LineEditor::history_scan() const {
  qvl::ScopedLock lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(static_cast<size_t>(history_.size()));
  for (int i = 0; i < history_.size(); ++i) copy.push_back(history_.at(i));
  return HistoryScan(std::move(copy));
}

void LineEditor::set_max_history_size(int max) {
  qvl::ScopedLock lock(mutex_);
  history_.setMaxSize(max);
}

void LineEditor::set_no_color(bool noColor) {
  noColor_ = noColor;
}

void LineEditor::install_window_change_handler() {
  installWindowChangeHandler();
}

void LineEditor::clear_screen() {
  qvl::ScopedLock lock(mutex_);
  terminal_->write("\x1b[H\x1b[2J");
  if (active_) refresh();
}

void LineEditor::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

void LineEditor::vprint(const char* format, va_list args) {
  // The first pass uses up its argument list, so it works on a copy and leaves args for the second
  // pass into the larger buffer.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    write(small, n);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  write(big.data(), n);
}

void LineEditor::write(const char* text, int size) {
  if (size <= 0) return;
  qvl::ScopedLock lock(mutex_);
  // Whatever the program wrote through stdio comes first.
  std::fflush(stdout);
  if (!active_) {
    terminal_->write(text, static_cast<size_t>(size));
    return;
  }
  // Hint rows below the line go too: the text takes their place.
  terminal_->write(hintRows_ > 0 ? "\r\x1b[0J" : "\r\x1b[0K");
  // The rows were just erased, so the next drawing must not count them as still standing.
  hintRows_ = 0;
  hintShown_ = false;
  terminal_->write(text, static_cast<size_t>(size));
  // refresh starts at the left edge and would overwrite an unfinished row, so "abc" gets a line
  // break of its own.
  if (text[size - 1] != '\n') terminal_->write("\n");
  refresh();
}

// The returned pointer aims into result_ and holds until the next call. On null, errno tells why:
// EAGAIN for an interrupt, 0 for the end of input, otherwise the read error.
const char* LineEditor::input(const std::string& prompt) {
  std::fflush(stdout);
  if (!terminal_->interactive()) return readPlain(prompt);
  if (!terminal_->enableRaw()) return readPlain(prompt);
  const char* line = readRaw(prompt);
  int saved = errno;
  // After Ctrl-C the caller prompts again with nothing run in between: the
  // terminal stays raw, so a key typed before the next prompt shows is read
  // as typed. Cooked, the terminal would take Ctrl-D for its end-of-file and
  // hand on a NUL, and the shell would not end.
  if (line != nullptr || saved != EAGAIN) terminal_->disableRaw();
  errno = saved;
  return line;
}

const char* LineEditor::readPlain(const std::string& prompt) {
  if (terminal_->showsPrompt()) terminal_->write(prompt);
  result_.clear();
  for (;;) {
    int c = terminal_->readByte(-1);
    if (c == Terminal::kInterrupted) {
      // A resize also interrupts the read; it is no reason to give up the line, whereas another
      // signal ends it as Ctrl-C would.
      if (g_windowChanged) {
        g_windowChanged = 0;
        continue;
      }
      errno = EAGAIN;
      return nullptr;
    }
    if (c == Terminal::kTimeout) continue;
    if (c == Terminal::kEnd || c == Terminal::kError) {
      int err = c == Terminal::kError ? errno : 0;
      // A last line without a line break is still delivered; the end is reported only when nothing
      // was read.
      if (!result_.empty()) return result_.c_str();
      errno = err;
      return nullptr;
    }
    if (c == '\n') break;
    // Piped input is bounded like a typed line (4 bytes a character at most);
    // the rest of an overlong line is read and dropped.
    if (result_.size() < 4 * kMaxLineLength) result_.push_back(static_cast<char>(c));
  }
  if (!result_.empty() && result_.back() == '\r') result_.pop_back();
  return result_.c_str();
}

const char* LineEditor::readRaw(const std::string& prompt) {
  {
    qvl::ScopedLock lock(mutex_);
    prompt_ = prompt;
    promptWidth_ = promptWidth(prompt);
    columns_ = terminal_->columns();
    line_.clear();
    cursor_ = 0;
    scroll_ = 0;
    browse_.clear();
    // Browsing works on copies, so editing a recalled entry leaves the history as it was; the
    // empty slot added last is the new line.
    for (int i = 0; i < history_.size(); ++i) browse_.push_back(utf8ToCodePoints(history_.at(i)));
    browse_.emplace_back();
    browseIndex_ = browse_.size() - 1;
    hintRows_ = 0;
    hintShown_ = false;
    tabPending_ = false;
    active_ = true;
    refresh();
  }
  for (;;) {
    KeyEvent key = nextKey();
    // Locked only after the key arrived, so write() from another thread is not held up while the
    // user is idle.
    qvl::ScopedLock lock(mutex_);
    const char* result = nullptr;
    if (apply(key, result)) {
      active_ = false;
      return result;
    }
  }
}

// Bytes put back come first and without any wait; among them can be kEnd, so callers must be ready
// for it from either source.
int LineEditor::nextByte(int timeoutMs) {
  if (!pending_.empty()) {
    int c = pending_.front();
    pending_.pop_front();
    return c;
  }
  return terminal_->readByte(timeoutMs);
}

void LineEditor::pushBack(const std::vector<int>& bytes) {
  pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
}

LineEditor::KeyEvent LineEditor::nextKey() {
  int c = nextByte(-1);
  while (c == Terminal::kTimeout) c = nextByte(-1);
  KeyEvent ev;
  switch (c) {
    case Terminal::kEnd:
      ev.key = Key::InputEnd;
      return ev;
    case Terminal::kInterrupted:
      ev.key = Key::Interrupted;
      return ev;
    case Terminal::kError:
      ev.key = Key::Error;
      ev.error = errno;
      return ev;
    default:
      break;
  }
  if (c == 0x1b) return readEscape();
  if (c < 0x20 || c == 0x7f) {
    switch (c) {
      case 1:
        ev.key = Key::Home;
        break;
      case 2:
        ev.key = Key::Left;
        break;
      case 3:
        ev.key = Key::CtrlC;
        break;
      case 4:
        ev.key = Key::CtrlD;
        break;
      case 5:
        ev.key = Key::End;
        break;
      case 6:
        ev.key = Key::Right;
        break;
      case 8:
      case 0x7f:
        ev.key = Key::Backspace;
        break;
      case 9:
        ev.key = Key::Tab;
        break;
      case 10:
      case 13:
        ev.key = Key::Enter;
        break;
      case 11:
        ev.key = Key::KillToEnd;
        break;
      case 12:
        ev.key = Key::ClearScreen;
        break;
      case 14:
        ev.key = Key::Down;
        break;
      case 16:
        ev.key = Key::Up;
        break;
      case 21:
        ev.key = Key::KillToStart;
        break;
      case 23:
        ev.key = Key::KillWordBack;
        break;
      default:
        ev.key = Key::None;
        break;
    }
    return ev;
  }
  ev.key = Key::Char;
  int n = utf8SequenceLength(static_cast<unsigned char>(c));
  if (n <= 1) {
    // A byte that can start no sequence becomes a code point offset from kEscapedByteBase, so it
    // stays apart from real characters.
    ev.cp = n == 1 ? static_cast<char32_t>(c) : kEscapedByteBase + static_cast<unsigned char>(c);
    return ev;
  }
  unsigned char bytes[4] = {static_cast<unsigned char>(c)};
  for (int i = 1; i < n; ++i) {
    int next = nextByte(kEscapeWaitMs);
    // Covers a timeout as well as a byte that is no continuation: C3 followed by 'a' gives the
    // lone C3 as one key and then 'a'.
    if (next < 0 || (next & 0xC0) != 0x80) {
      // Cut short: the lead byte stands alone; what followed it is read
      // again as keys of their own.
      std::vector<int> again;
      for (int k = 1; k < i; ++k) again.push_back(bytes[k]);
      // A timeout is nothing to read again, but the end of input must not be lost.
      if (next >= 0 || next == Terminal::kEnd) again.push_back(next);
      pushBack(again);
      ev.cp = kEscapedByteBase + bytes[0];
      return ev;
    }
    bytes[i] = static_cast<unsigned char>(next);
  }
  char32_t cp = 0;
  // Right in shape yet not a valid character, such as an overlong form: the lead byte is taken
  // alone and the others are read again.
  if (utf8Decode(bytes, n, cp)) {
    ev.cp = cp;
  } else {
    std::vector<int> again;
    for (int k = 1; k < n; ++k) again.push_back(bytes[k]);
    pushBack(again);
    ev.cp = kEscapedByteBase + bytes[0];
  }
  return ev;
}

// Tells a lone Esc from a key's sequence by waiting at most kEscapeWaitMs for each further byte.
// When none comes, or the sequence is unknown, the result is None.
LineEditor::KeyEvent LineEditor::readEscape() {
  KeyEvent ev;
  int c = nextByte(kEscapeWaitMs);
  if (c == '[') {
    std::string params;
    for (;;) {
      int b = nextByte(kEscapeWaitMs);
      if (b < 0) {
        if (b == Terminal::kEnd) pushBack({b});
        return ev;
      }
      // Parameters come before the final byte: ESC [ 1 ; 5 C collects "1;5" and ends at 'C',
      // Ctrl-Right, which moves by a word.
      if (b >= 0x20 && b <= 0x3F) {
        // Parameters past any key's length are read and dropped.
        if (params.size() < 16) params.push_back(static_cast<char>(b));
        continue;
      }
      if (b >= 0x40 && b <= 0x7E) {
        // A final byte not named here leaves None, so the whole sequence is swallowed and none of
        // it lands in the line.
        if (b == 'A') ev.key = Key::Up;
        if (b == 'B') ev.key = Key::Down;
        if (b == 'C') ev.key = (params == "1;5" || params == "1;3") ? Key::WordRight : Key::Right;
        if (b == 'D') ev.key = (params == "1;5" || params == "1;3") ? Key::WordLeft : Key::Left;
        if (b == 'H') ev.key = Key::Home;
        if (b == 'F') ev.key = Key::End;
        if (b == '~') {
          if (params == "1" || params == "7") ev.key = Key::Home;
          if (params == "4" || params == "8") ev.key = Key::End;
          if (params == "3") ev.key = Key::Delete;
        }
        return ev;
      }
      // Not part of a sequence: the sequence is dropped, the byte is a key.
      pushBack({b});
      return ev;
    }
  }
  if (c == 'O') {
    int b = nextByte(kEscapeWaitMs);
    switch (b) {
      case 'A':
        ev.key = Key::Up;
        break;
      case 'B':
        ev.key = Key::Down;
        break;
      case 'C':
        ev.key = Key::Right;
        break;
      case 'D':
        ev.key = Key::Left;
        break;
      case 'H':
        ev.key = Key::Home;
        break;
      case 'F':
        ev.key = Key::End;
        break;
      default:
        if (b >= 0 || b == Terminal::kEnd) pushBack({b});
        break;
    }
    return ev;
  }
  if (c == 'b' || c == 'B') {
    ev.key = Key::WordLeft;
  } else if (c == 'f' || c == 'F') {
    ev.key = Key::WordRight;
  } else if (c == 0x7f || c == 8) {
    ev.key = Key::KillWordBack;
  } else if (c >= 0 || c == Terminal::kEnd) {
    // Esc is dropped and the byte counts by itself, so Esc followed by x types an x.
    pushBack({c});
  }
  return ev;
}

void LineEditor::insert(char32_t cp) {
  if (line_.size() >= kMaxLineLength) return;
  line_.insert(cursor_, 1, cp);
  ++cursor_;
}

void LineEditor::moveHistory(int step) {
  if (browse_.empty()) return;
  size_t target = browseIndex_;
  if (step < 0) {
    if (target == 0) return;
    --target;
  } else {
    if (target + 1 >= browse_.size()) return;
    ++target;
  }
  // Saves the present text in its slot first, so changes are there again when the user comes back
  // to it during this prompt.
  browse_[browseIndex_] = line_;
  browseIndex_ = target;
  line_ = browse_[target];
  // An entry loaded from a file can hold more characters than a typed line may.
  if (line_.size() > kMaxLineLength) line_.resize(kMaxLineLength);
  cursor_ = line_.size();
}

void LineEditor::finishLine() {
  cursor_ = line_.size();
  refresh(true);
  terminal_->write("\n");
}

// Returns true when the input is over, with result set to the line or to null. Cases that break go
// on to the redraw at the end.
bool LineEditor::apply(const KeyEvent& key, const char*& result) {
  // Only a Tab right after the one that could not complete lists.
  if (key.key != Key::Tab) tabPending_ = false;
  switch (key.key) {
    case Key::None:
      return false;
    case Key::Tab:
      complete();
      return false;
    case Key::Char:
      insert(key.cp);
      break;
    case Key::Enter:
      finishLine();
      result_ = codePointsToUtf8(line_);
      result = result_.c_str();
      return true;
    case Key::CtrlC:
      cursor_ = line_.size();
      refresh(true);
      terminal_->write("^C\n");
      // errno is set after the last write, which could change it; the other endings with null do
      // the same.
      errno = EAGAIN;
      result = nullptr;
      return true;
    case Key::CtrlD:
      // Ctrl-D ends the input only on an empty line, otherwise it deletes under the cursor.
      if (line_.empty()) {
        clearHints();
        terminal_->write("\n");
        errno = 0;
        result = nullptr;
        return true;
      }
      if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      break;
    case Key::InputEnd:
      clearHints();
      terminal_->write("\n");
      errno = 0;
      result = nullptr;
      return true;
    case Key::Error:
      clearHints();
      terminal_->write("\n");
      errno = key.error;
      result = nullptr;
      return true;
    case Key::Interrupted:
      if (g_windowChanged) {
        g_windowChanged = 0;
        columns_ = terminal_->columns();
        break;
      }
      // Another signal (SIGINT sent to the process): as Ctrl-C.
      clearHints();
      terminal_->write("\n");
      errno = EAGAIN;
      result = nullptr;
      return true;
    case Key::Backspace:
      if (cursor_ > 0) line_.erase(--cursor_, 1);
      break;
    case Key::Delete:
      if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      break;
    case Key::Left:
      if (cursor_ > 0) --cursor_;
      break;
    case Key::Right:
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case Key::Home:
      cursor_ = 0;
      break;
    case Key::End:
      cursor_ = line_.size();
      break;
    // First over the blanks, then over the word: from the end of "show table  " the cursor goes
    // from 12 to 10 and then to 5.
    case Key::WordLeft:
      while (cursor_ > 0 && !isWordChar(line_[cursor_ - 1])) --cursor_;
      while (cursor_ > 0 && isWordChar(line_[cursor_ - 1])) --cursor_;
      break;
    case Key::WordRight:
      while (cursor_ < line_.size() && !isWordChar(line_[cursor_])) ++cursor_;
      while (cursor_ < line_.size() && isWordChar(line_[cursor_])) ++cursor_;
      break;
    case Key::KillToEnd:
      line_.erase(cursor_);
      break;
    case Key::KillToStart:
      line_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case Key::KillWordBack: {
      size_t start = cursor_;
      while (start > 0 && !isWordChar(line_[start - 1])) --start;
      while (start > 0 && isWordChar(line_[start - 1])) --start;
      line_.erase(start, cursor_ - start);
      cursor_ = start;
      break;
    }
    case Key::Up:
      moveHistory(-1);
      break;
    case Key::Down:
      moveHistory(1);
      break;
    case Key::ClearScreen:
      terminal_->write("\x1b[H\x1b[2J");
      break;
  }
  refresh();
  return false;
}

std::string LineEditor::colorSequence(Color c) const {
  return ansiColorSequence(c, terminalHas256Colors());
}

std::string LineEditor::textBeforeCursor() const {
  return codePointsToUtf8(line_.substr(0, cursor_));
}

int LineEditor::wordBeforeCursor() const {
  size_t start = cursor_;
  while (start > 0) {
    char32_t cp = line_[start - 1];
    // The test for ASCII comes before the cast, which would cut U+0120 down to 0x20, a blank.
    if (cp < 0x80 && wordBreakChars_.find(static_cast<char>(cp)) != std::string::npos) break;
    --start;
  }
  return static_cast<int>(cursor_ - start);
}

// count must not exceed cursor_, or the subtraction wraps round. A replacement that would make the
// line too long is refused whole.
void LineEditor::replaceBeforeCursor(int count, const std::u32string& text) {
  size_t n = static_cast<size_t>(count);
  if (line_.size() - n + text.size() > kMaxLineLength) return;
  line_.replace(cursor_ - n, n, text);
  cursor_ = cursor_ - n + text.size();
}

void LineEditor::complete() {
  if (!completionCallback_) return;
  if (line_.empty() && !completeOnEmpty_) return;
  int contextLen = wordBeforeCursor();
  std::vector<Completion> items = completionCallback_(textBeforeCursor(), contextLen);
  // A hook may report any length; only what lies before the cursor can go.
  if (contextLen < 0) contextLen = 0;
  if (static_cast<size_t>(contextLen) > cursor_) contextLen = static_cast<int>(cursor_);
  if (items.empty()) {
    if (beepOnAmbiguousCompletion_) terminal_->write("\x07");
    return;
  }
  if (items.size() == 1) {
    replaceBeforeCursor(contextLen, utf8ToCodePoints(items[0].text));
    return;
  }
  if (beepOnAmbiguousCompletion_) terminal_->write("\x07");
  std::u32string common = utf8ToCodePoints(items[0].text);
  for (size_t i = 1; i < items.size() && !common.empty(); ++i) {
    std::u32string other = utf8ToCodePoints(items[i].text);
    size_t n = 0;
    while (n < common.size() && n < other.size() && common[n] == other[n]) ++n;
    // Shrinks to what all items seen so far share: "tunnel" and "tubes" leave "tu".
    common.resize(n);
  }
  // Only a longer common start is progress: with "t" typed, "tu" goes in; with "tu" typed there is
  // nothing to add.
  if (common.size() > static_cast<size_t>(contextLen)) {
    replaceBeforeCursor(contextLen, common);
    return;
  }
  if (doubleTabCompletion_ && !tabPending_) {
    // The first fruitless Tab only sets this; the next one lists, unless another key came between
    // and apply cleared it.
    tabPending_ = true;
    return;
  }
  tabPending_ = false;
  listCompletions(items);
}

void LineEditor::listCompletions(const std::vector<Completion>& items) {
  // The list goes below the whole line.
  size_t saved = cursor_;
  cursor_ = line_.size();
  refresh(true);
  cursor_ = saved;
  bool show = true;
  if (items.size() > static_cast<size_t>(completionCountCutoff_)) {
    terminal_->write("\nDisplay all " + std::to_string(items.size()) + " possibilities? (y or n)");
    for (;;) {
      int c = nextByte(-1);
      if (c == 'y' || c == 'Y') break;
      if (c == 'n' || c == 'N' || c == Terminal::kEnd || c == Terminal::kError) {
        show = false;
        break;
      }
      if (c == 3) {
        terminal_->write("^C");
        show = false;
        break;
      }
      if (c == Terminal::kInterrupted) {
        if (g_windowChanged) {
          g_windowChanged = 0;
          columns_ = terminal_->columns();
          continue;
        }
        show = false;
        break;
      }
    }
  }
  if (show) {
    auto widthOf = [](const std::u32string& text) {
      int w = 0;
      for (char32_t cp : text) w += isEscapedByte(cp) ? 1 : displayWidth(cp);
      return w;
    };
    std::vector<std::u32string> texts;
    int longest = 0;
    for (const auto& item : items) {
      texts.push_back(utf8ToCodePoints(item.text));
      longest = std::max(longest, widthOf(texts.back()));
    }
    const int cell = longest + 2;
    const size_t columns = static_cast<size_t>(std::max(1, columns_ / cell));
    // Rounded up and filled downwards: 7 items with cell 12 on 80 columns give 6 columns and 2
    // rows, the first row showing items 0, 2, 4 and 6.
    const size_t rows = (items.size() + columns - 1) / columns;
    // A list longer than the screen stops before each screenful with
    // "--More--": space or y shows the next screen, Enter one more row, and
    // n, q or Ctrl-C ends the list.
    const size_t screen = static_cast<size_t>(std::max(2, terminal_->rows()));
    // With 24 rows the first stop comes after 23 rows of the list, and space moves the next stop
    // to 46.
    size_t pauseRow = screen - 1;
    for (size_t row = 0; row < rows; ++row) {
      if (row == pauseRow) {
        terminal_->write("\n--More--");
        const int answer = moreAnswer();
        terminal_->write("\r        \r");
        if (answer == 0) break;
        pauseRow += answer == 1 ? 1 : screen - 1;
      } else {
        terminal_->write("\n");
      }
      std::string out;
      for (size_t column = 0; column < columns; ++column) {
        size_t index = column * rows + row;
        if (index >= items.size()) break;
        const bool coloured = !noColor_ && items[index].color != Color::DEFAULT;
        if (coloured) out += colorSequence(items[index].color);
        for (char32_t cp : texts[index]) {
          if (cp < 0x20 || cp == 0x7F) {
            out.push_back('?');
          } else {
            appendUtf8(out, cp);
          }
        }
        if (coloured) out += colorSequence(Color::DEFAULT);
        // No padding after the last item of a row, so blanks cannot run over the edge.
        if ((column + 1) * rows + row < items.size())
          out.append(static_cast<size_t>(cell - widthOf(texts[index])), ' ');
      }
      terminal_->write(out);
    }
  }
  terminal_->write("\n");
}

// Answers 2 for a screenful, 1 for a single row and 0 to stop; other keys are ignored. A resize
// updates columns_ and keeps waiting.
int LineEditor::moreAnswer() {
  for (;;) {
    const int c = nextByte(-1);
    if (c == ' ' || c == 'y' || c == 'Y') return 2;
    if (c == '\r' || c == '\n') return 1;
    if (c == 'n' || c == 'N' || c == 'q' || c == 'Q' || c == 3 || c == Terminal::kEnd ||
        c == Terminal::kError)
      return 0;
    if (c == Terminal::kInterrupted) {
      if (!g_windowChanged) return 0;
      g_windowChanged = 0;
      columns_ = terminal_->columns();
    }
  }
}

void LineEditor::clearHints() {
  if (hintShown_) refresh(true);
}

// used is the width already drawn of available; rows returns how many rows were added below, which
// refresh needs to climb back up.
void LineEditor::appendHints(std::string& out, int used, int available, int& rows) {
  rows = 0;
  int contextLen = wordBeforeCursor();
  Color hintColor = Color::GRAY;
  std::vector<std::string> hints = hintCallback_(textBeforeCursor(), contextLen, hintColor);
  if (hints.empty()) return;
  const std::string on = noColor_ ? "" : colorSequence(hintColor);
  const std::string off = noColor_ ? "" : colorSequence(Color::DEFAULT);
  auto fitted = [](const std::u32string& text, size_t from, int room) {
    std::string part;
    for (size_t i = from; i < text.size(); ++i) {
      char32_t cp = text[i];
      int w = isEscapedByte(cp) ? 1 : displayWidth(cp);
      if (room - w < 0) break;
      room -= w;
      if (cp < 0x20 || cp == 0x7F)
        part.push_back('?');
      else
        appendUtf8(part, cp);
    }
    return part;
  };
  if (hints.size() == 1) {
    // The rest of the one hint follows the cursor on the line itself.
    std::u32string hint = utf8ToCodePoints(hints[0]);
    // That much of the hint is already typed: with "tun" before the cursor, "tunnel" adds "nel".
    size_t from = contextLen < 0 ? 0 : static_cast<size_t>(contextLen);
    std::string part = fitted(hint, from, available - used);
    if (part.empty()) return;
    out += on + part + off;
    hintShown_ = true;
    return;
  }
  for (const auto& hint : hints) {
    if (rows >= maxHintRows_) break;
    // One column stays free so that no hint wraps; a wrapped one would take two rows but count as
    // one.
    out += "\x1b[0K\n\r" + on + fitted(utf8ToCodePoints(hint), 0, columns_ - 1) + off;
    ++rows;
  }
  hintShown_ = rows > 0;
}

void LineEditor::refresh(bool finished) {
  // One column is held back so that the text stays off the edge: 80 columns and a prompt of 6
  // leave 73 cells.
  int available = columns_ - promptWidth_ - 1;
  if (available < 1) available = 1;
  auto width = [](char32_t cp) { return isEscapedByte(cp) ? 1 : displayWidth(cp); };
  if (cursor_ > line_.size()) cursor_ = line_.size();
  if (scroll_ > cursor_) scroll_ = cursor_;
  // The cursor stays on the screen; as much as fits before it is shown
  // (also after the terminal grew).
  int before = 0;
  // With available 10 and the cursor after 20 narrow characters, scroll_ moves from 0 to 11,
  // leaving 9 cells before the cursor.
  for (size_t i = scroll_; i < cursor_; ++i) before += width(line_[i]);
  while (before > available - 1 && scroll_ < cursor_) before -= width(line_[scroll_++]);
  while (scroll_ > 0 && before + width(line_[scroll_ - 1]) <= available - 1)
    before += width(line_[--scroll_]);

  // One colour per code point, from the colouring hook.
  std::vector<Color> colors;
  if (highlighterCallback_ && !noColor_ && !line_.empty()) {
    colors.assign(line_.size(), Color::DEFAULT);
    highlighterCallback_(codePointsToUtf8(line_), colors);
  }
  Color current = Color::DEFAULT;

  std::string out = "\r";
  out += prompt_;
  int used = 0;
  for (size_t i = scroll_; i < line_.size(); ++i) {
    char32_t cp = line_[i];
    int w = width(cp);
    if (used + w > available) break;
    used += w;
    // colors is empty when no colouring took place, so the index is checked.
    Color want = i < colors.size() ? colors[i] : Color::DEFAULT;
    if (want != current) {
      out += colorSequence(want);
      current = want;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out.push_back('^');
      // Flipping that bit gives the usual caret form: 0x01 shows as ^A and 0x7F as ^?.
      out.push_back(static_cast<char>(cp ^ 0x40));
    } else if (isEscapedByte(cp)) {
      // U+FFFD, one cell wide like the 1 that width() counts for such a byte.
      out += "\xEF\xBF\xBD";
    } else {
      appendUtf8(out, cp);
    }
  }
  if (current != Color::DEFAULT) out += colorSequence(Color::DEFAULT);

  const int shownRows = hintRows_;
  hintShown_ = false;
  int rows = 0;
  // Hints continue the text, so they show only with the cursor at the end of an unfinished line.
  if (!finished && hintCallback_ && cursor_ == line_.size()) appendHints(out, used, available, rows);
  // Rows left from the last drawing that this one does not cover go with
  // the rest of the screen.
  out += shownRows > rows ? "\x1b[0J" : "\x1b[0K";
  // The hint rows left the cursor below; it has to return to the line's row before the column is
  // set.
  if (rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
  hintRows_ = rows;
  out += "\r";
  int column = promptWidth_ + before;
  // A count of 0 would still move by one column, so it is left out.
  if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
  terminal_->write(out);
}

}  // namespace lineedit
