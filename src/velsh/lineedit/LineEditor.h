// The shell's line editor: reads a line with a prompt, edits it in raw mode
// (UTF-8, cursor and history keys), keeps the history, and prints while a
// prompt is shown without breaking it. When standard input is no terminal
// it reads plain lines.
#pragma once

#include <cstdarg>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "velsh/lineedit/History.h"
#include "velsh/lineedit/Terminal.h"

namespace lineedit {

// A colour value: foreground number in bits 0 to 7 (0 to 7 normal, 8 to 15
// bright, 16 to 255 the 256-colour palette), background number in bits 8 to
// 15, and flags.
enum class Color : int {
  BLACK = 0,
  RED = 1,
  GREEN = 2,
  BROWN = 3,
  BLUE = 4,
  MAGENTA = 5,
  CYAN = 6,
  LIGHTGRAY = 7,
  GRAY = 8,
  BRIGHTRED = 9,
  BRIGHTGREEN = 10,
  YELLOW = 11,
  BRIGHTBLUE = 12,
  BRIGHTMAGENTA = 13,
  BRIGHTCYAN = 14,
  WHITE = 15,
  DEFAULT = 0x10000,
};

constexpr int kColorDefaultFlag = 0x10000;
constexpr int kColorBoldFlag = 0x20000;
constexpr int kColorUnderlineFlag = 0x40000;
constexpr int kColorBackgroundFlag = 0x80000;

constexpr Color color256(int n) {
  return static_cast<Color>(n & 0xFF);
}
constexpr Color bold(Color c) {
  return static_cast<Color>(static_cast<int>(c) | kColorBoldFlag);
}
constexpr Color underline(Color c) {
  return static_cast<Color>(static_cast<int>(c) | kColorUnderlineFlag);
}
constexpr Color bg(Color c, int background) {
  return static_cast<Color>((static_cast<int>(c) & ~0xFF00) | ((background & 0xFF) << 8) |
                            kColorBackgroundFlag);
}

// The escape sequence that switches to the colour; bright colours take the
// 256-colour terminals' own form there.
std::string ansiColorSequence(Color c, bool term256);
// TERM names a 256-colour terminal; read once per process.
bool terminalHas256Colors();

class LineEditor {
 public:
  using Color = lineedit::Color;

  struct Completion {
    std::string text;
    Color color = Color::DEFAULT;
  };
  // Hooks for completion, hints below the line and colouring of the line.
  // The context length is the number of code points before the cursor that
  // a completion replaces.
  using CompletionCallback = std::function<std::vector<Completion>(const std::string& line, int& contextLen)>;
  using HintCallback =
      std::function<std::vector<std::string>(const std::string& line, int& contextLen, Color& hintColor)>;
  using HighlighterCallback = std::function<void(const std::string& line, std::vector<Color>& colors)>;

  // Walks the history from the oldest entry: while (scan.next()) scan.get().
  class HistoryScan {
   public:
    explicit HistoryScan(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    bool next() { return ++index_ < static_cast<long>(entries_.size()); }
    const std::string& get() const { return entries_[static_cast<size_t>(index_)]; }

   private:
    std::vector<std::string> entries_;
    long index_ = -1;
  };

  // Longest line kept while editing, in code points; more is not taken.
  static constexpr size_t kMaxLineLength = 16384;
  // How long the rest of an escape sequence may take to arrive.
  static constexpr int kEscapeWaitMs = 100;

  LineEditor();
  virtual ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads one line. No line (nullptr): errno EAGAIN after Ctrl-C (or another
  // interrupting signal), 0 at the end of input (Ctrl-D on an empty line),
  // otherwise the read error. The text stays valid until the next call.
  // After EAGAIN the terminal stays raw until the next call ends with a line
  // or the editor goes (terminal().disableRaw() to leave it sooner).
  const char* input(const std::string& prompt);

  // printf-style output on standard output; a prompt being edited is put
  // back below what was printed.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vprint(const char* format, va_list args);
  void write(const char* text, int size);

  void history_add(const std::string& line);
  int history_size() const;
  bool history_save(const std::string& path);
  bool history_load(const std::string& path);
  void history_clear();
  HistoryScan history_scan() const;
  void set_max_history_size(int max);

  // Clears the screen; a prompt being edited is drawn again at the top.
  void clear_screen();
  // Colours of the editor's own drawing (colouring and hints) off or on.
  void set_no_color(bool noColor);
  bool no_color() const { return noColor_; }
  // Redraws the line with the new width after the terminal was resized.
  void install_window_change_handler();

  void set_completion_callback(CompletionCallback fn) { completionCallback_ = std::move(fn); }
  void set_hint_callback(HintCallback fn) { hintCallback_ = std::move(fn); }
  void set_highlighter_callback(HighlighterCallback fn) { highlighterCallback_ = std::move(fn); }
  void set_max_hint_rows(int rows) { maxHintRows_ = rows; }
  void set_word_break_characters(const char* chars) { wordBreakChars_ = chars ? chars : ""; }
  void set_completion_count_cutoff(int count) { completionCountCutoff_ = count; }
  void set_double_tab_completion(bool on) { doubleTabCompletion_ = on; }
  void set_complete_on_empty(bool on) { completeOnEmpty_ = on; }
  void set_beep_on_ambiguous_completion(bool on) { beepOnAmbiguousCompletion_ = on; }

  int max_hint_rows() const { return maxHintRows_; }
  const std::string& word_break_characters() const { return wordBreakChars_; }
  int completion_count_cutoff() const { return completionCountCutoff_; }
  bool double_tab_completion() const { return doubleTabCompletion_; }
  bool complete_on_empty() const { return completeOnEmpty_; }
  bool beep_on_ambiguous_completion() const { return beepOnAmbiguousCompletion_; }
  int max_history_size() const {
    qvl::ScopedLock lock(mutex_);
    return history_.maxSize();
  }

  // Where the editor reads and writes; standard input and output unless a
  // test or the fuzz target hands in its own.
  void set_terminal(std::unique_ptr<Terminal> terminal);
  Terminal& terminal() { return *terminal_; }

 private:
  enum class Key;
  struct KeyEvent;

  const char* readPlain(const std::string& prompt);
  const char* readRaw(const std::string& prompt);
  KeyEvent nextKey();
  KeyEvent readEscape();
  int nextByte(int timeoutMs);
  void pushBack(const std::vector<int>& bytes);
  // Applies one key; true when the line is finished (result_ is set).
  bool apply(const KeyEvent& key, const char*& result) REQUIRES(mutex_);
  void insert(char32_t cp) REQUIRES(mutex_);
  void moveHistory(int step) REQUIRES(mutex_);
  // Draws the prompt and the line; `finished` leaves hints out (and clears
  // those shown), for a line that is done.
  void refresh(bool finished = false) REQUIRES(mutex_);
  void clearHints() REQUIRES(mutex_);
  // The key typed at "--More--": 2 the next screen, 1 one more row, 0 the
  // list ends.
  int moreAnswer() REQUIRES(mutex_);
  void finishLine() REQUIRES(mutex_);
  std::string textBeforeCursor() const REQUIRES(mutex_);
  // Code points before the cursor back to the editor's own word break.
  int wordBeforeCursor() const REQUIRES(mutex_);
  void complete() REQUIRES(mutex_);
  void replaceBeforeCursor(int count, const std::u32string& text) REQUIRES(mutex_);
  void listCompletions(const std::vector<Completion>& items) REQUIRES(mutex_);
  // Hint rows and the inline hint, drawn after the line.
  void appendHints(std::string& out, int used, int available, int& rows) REQUIRES(mutex_);
  std::string colorSequence(Color c) const;

  // Serialises the output of other threads (write(), clear_screen()) with
  // the editor's redraws; guards the history and the editing state, which
  // those redraws read.
  mutable qvl::RecursiveMutex mutex_;
  std::unique_ptr<Terminal> terminal_;  // set before the editor is used
  History history_ GUARDED_BY(mutex_);

  // Editing state, valid while active_; the bytes read ahead and the result
  // are the reading thread's alone.
  bool active_ GUARDED_BY(mutex_) = false;
  std::string prompt_ GUARDED_BY(mutex_);
  int promptWidth_ GUARDED_BY(mutex_) = 0;
  int columns_ GUARDED_BY(mutex_) = 80;
  std::u32string line_ GUARDED_BY(mutex_);
  size_t cursor_ GUARDED_BY(mutex_) = 0;
  size_t scroll_ GUARDED_BY(mutex_) = 0;
  std::vector<std::u32string> browse_ GUARDED_BY(mutex_);  // history copies and the new line last
  size_t browseIndex_ GUARDED_BY(mutex_) = 0;
  std::deque<int> pending_;  // bytes read ahead, to be read again
  std::string result_;
  int hintRows_ GUARDED_BY(mutex_) = 0;         // hint rows drawn below the line
  bool hintShown_ GUARDED_BY(mutex_) = false;   // any hint drawn
  bool tabPending_ GUARDED_BY(mutex_) = false;  // a Tab listed nothing yet (second-Tab mode)

  bool noColor_ = false;
  CompletionCallback completionCallback_;
  HintCallback hintCallback_;
  HighlighterCallback highlighterCallback_;
  int maxHintRows_ = 4;
  std::string wordBreakChars_ = " \t\n";
  int completionCountCutoff_ = 100;
  bool doubleTabCompletion_ = false;
  bool completeOnEmpty_ = true;
  bool beepOnAmbiguousCompletion_ = false;
};

}  // namespace lineedit
