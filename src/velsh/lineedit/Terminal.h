// What the line editor needs of a terminal: raw mode on and off, one byte
// at a time with an optional wait, output and the width. The real one works
// on file descriptors; tests and the fuzz target feed the editor from memory.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <string>

namespace lineedit {

class Terminal {
 public:
  // readByte results other than a byte (0 to 255).
  static constexpr int kTimeout = -1;      // nothing came within the wait
  static constexpr int kEnd = -2;          // end of input
  static constexpr int kInterrupted = -3;  // a signal arrived while waiting
  static constexpr int kError = -4;        // errno tells

  virtual ~Terminal() = default;
  // True when the line can be edited in raw mode (input and output are a
  // terminal that understands escape sequences).
  virtual bool interactive() = 0;
  // True when a prompt should be shown while reading plain lines.
  virtual bool showsPrompt() = 0;
  virtual bool enableRaw() = 0;
  virtual void disableRaw() = 0;
  // timeoutMs < 0 waits without limit.
  virtual int readByte(int timeoutMs) = 0;
  virtual void write(const char* data, size_t size) = 0;
  virtual int columns() = 0;
  virtual int rows() = 0;

  void write(const std::string& text) { write(text.data(), text.size()); }
};

// A terminal on two file descriptors (standard input and output by
// default). While raw mode is on, the saved settings are put back on every
// way out: disableRaw, process exit, and SIGTERM, SIGHUP or SIGQUIT.
class FdTerminal : public Terminal {
 public:
  explicit FdTerminal(int inFd = 0, int outFd = 1);
  ~FdTerminal() override;
  FdTerminal(const FdTerminal&) = delete;
  FdTerminal& operator=(const FdTerminal&) = delete;

  bool interactive() override;
  bool showsPrompt() override;
  bool enableRaw() override;
  void disableRaw() override;
  int readByte(int timeoutMs) override;
  void write(const char* data, size_t size) override;
  int columns() override;
  int rows() override;

 private:
  int in_;
  int out_;
  bool raw_ = false;
  termios saved_{};
};

// Set by the window-size change handler, cleared by the editor once it
// took the new width.
extern volatile sig_atomic_t g_windowChanged;
void installWindowChangeHandler();

// TERM values whose terminals cannot take the editor's escape sequences.
bool unsupportedTerm(const char* term);

}  // namespace lineedit
