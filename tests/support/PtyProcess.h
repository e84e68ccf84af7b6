// Runs a program (or a function in a forked child) on a pseudo-terminal of
// its own, so tests can type keys and read what it draws, as a user would.
// Waits are bounded; the child is killed when the object goes away.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velomar::test {

struct PtyOptions {
  std::string term = "xterm";    // TERM of the child
  std::vector<std::string> env;  // more NAME=value entries
  unsigned short columns = 80;
  unsigned short rows = 24;
};

class PtyProcess {
 public:
  // argv[0] is the program's path, and what it sees as its name. Spawned:
  // safe while other threads run.
  static std::unique_ptr<PtyProcess> exec(const std::vector<std::string>& argv, const PtyOptions& opts = {});
  // The body runs in a forked child with the terminal as its standard
  // input, output and error; its result is the exit status. Only while no
  // other thread runs (see forkAlone).
  static std::unique_ptr<PtyProcess> fork(const std::function<int()>& body, const PtyOptions& opts = {});

  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void send(const std::string& keys);
  // Waits until the output read since the last mark() holds the text.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the text shows after what the last expect found (or after
  // the mark), and moves past it: for output that comes in a known order,
  // such as a command's output and then the fresh prompt.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Output from here on is what waitFor, expect and sinceMark look at.
  void mark();
  std::string sinceMark() const;
  const std::string& output() const { return out_; }

  // Changes the window size (the child gets SIGWINCH).
  void resize(unsigned short columns, unsigned short rows);
  // The terminal's settings as they are now.
  termios settings() const;
  // The settings the terminal had before the child started.
  const termios& initialSettings() const { return initial_; }
  void signal(int sig);

  // Waits for the end: the exit status, 128+n for signal n, -1 when it did
  // not end in time (it is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  PtyProcess() = default;
  static std::unique_ptr<PtyProcess> openTerminal(const PtyOptions& opts);
  static std::unique_ptr<PtyProcess> start(const std::function<void()>& child, const PtyOptions& opts);
  // Reads what is there, waiting at most the given time for the first byte.
  bool pump(int waitMs);

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  std::string out_;
  size_t mark_ = 0;
  size_t cursor_ = 0;
  int status_ = -1;
  bool reaped_ = false;
};

// Text without terminal escape sequences, carriage returns and the
// sequences' effects ignored: what the tests compare against.
std::string stripEscapes(const std::string& text);

}  // namespace velomar::test
