/*
 * Starts the shell and runs either one command from the arguments or an interactive session. Setup
 * goes in a fixed order: the SIGINT handler, the shell object, logging, the options, and then the
 * commands, so the option flags are in place when the commands load. Arguments left after the
 * options are joined to one line and dispatched, and the result becomes the return value.
 * Otherwise a loop reads lines, dispatches them and saves the history until the input ends or a
 * line closes the session.
 */
#include "velsh/velsh_main.h"

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "velsh/VelShell.h"

volatile sig_atomic_t g_interrupt_flag = 0;

// Does no more than set a flag, which is all that a handler can do portably at any point of the
// program.
void velsh_sig_handler(int signal) {
  if (signal == SIGINT) g_interrupt_flag = 1;
}

namespace {

void printUsage(const char* program) {
  // "/usr/bin/velsh" is shown as "velsh"; a null program name gives "velsh" too.
  const char* base = program ? std::strrchr(program, '/') : nullptr;
  base = base ? base + 1 : (program ? program : "velsh");
  std::fprintf(stderr,
               "\nUsage:  %s [OPTIONS] [--] [command [command params]...]\n"
               "\n"
               "Velomar status and configuration shell.\n"
               "\n"
               "With no command, enters the interactive shell.\n"
               "\n"
               "Supported options:\n"
               "   -h, --help              Show this help.\n"
               "   -v, --verbose           Enable verbose debugging.\n"
               "   -c, --color-off         Disable color output.\n"
               "   -f, --follow            With the command \"log\": follow the log as it grows.\n"
               "\n",
               base);
}

// Compares the first four characters only, so "exit 0" ends the session as well. The interactive
// loop asks this before dispatching, so such a line doesn't reach the commands.
bool mainEndsSession(const char* line) {
  return std::strncmp(line, "quit", 4) == 0 || std::strncmp(line, "exit", 4) == 0;
}

int runOneShot(VelShell& shell, int argc, char** argv, int start, bool follow, bool verbose) {
  // getopt_long stops at "--" without returning it as an option, so start still points to it: in
  // "velsh -c -- log" start is 2 here and 3 afterwards.
  if (start < argc && std::strncmp(argv[start], "--", 2) == 0) ++start;
  std::string line;
  for (int i = start; i < argc; ++i) {
    // Single spaces join the arguments, so the shell's quoting is gone: "a b" as one argument
    // gives the same line as a and b.
    if (i > start) line += ' ';
    line += argv[i];
  }
  if (verbose) {
    std::printf("command=%s\n", line.c_str());
    std::fflush(stdout);
  }
  // The option parser has taken -f away, so it is put back for the command. Only the bare line
  // "log" gets it.
  if (follow && line == "log") line += " -f";
  // The counter runs on over commands; comparing it with this value shows whether this one
  // reported an error.
  const int errorsBefore = shell.errorsReported;
  const bool ran = shell.dispatchCommand(line);
  // Scripts read the exit status: a command that reported an error failed,
  // whatever its callback returned (interactive use shows the error alone).
  if (ran && shell.errorsReported == errorsBefore) {
    shell.history_add(line);
    shell.history_save();
    return 0;
  }
  // A command that ran and failed has already reported its error, so only a line that wasn't
  // dispatched gets this message.
  if (!ran) shell.printErr(line, ": error with command");
  return -1;
}

int runInteractive(VelShell& shell) {
  std::string rev = DeviceUtils::getFirmwareRev();
  // Keeps what follows the last underscore: "a_b_1.2" gives "1.2". Without an underscore the whole
  // text is shown.
  size_t underscore = rev.rfind('_');
  std::string version = underscore == std::string::npos ? rev : rev.substr(underscore + 1);
  // Two buffers, because both colour strings are in use within the same call.
  char c1[16], c2[16];
  shell.print("%sQuarvel Systems Velshell %s%s\n\n",
              shell.colorStr(lineedit::Color::BRIGHTBLUE, c1, sizeof c1), version.c_str(),
              shell.colorStr(lineedit::Color::DEFAULT, c2, sizeof c2));
  for (;;) {
    char prompt[64];
    std::snprintf(prompt, sizeof prompt, "%svelsh%s\xC2\xBB ",
                  shell.colorStr(lineedit::Color::BRIGHTGREEN, c1, sizeof c1),
                  shell.colorStr(lineedit::Color::DEFAULT, c2, sizeof c2));
    // Cleared so that an EAGAIN left by an earlier command can't pass for an interrupted prompt
    // and keep the loop going at the end of input.
    errno = 0;
    const char* input = shell.input(prompt);
    if (input == nullptr) {
      if (errno == EAGAIN) continue;
      break;
    }
    // Copied because the editor's text is valid only until its next input call, while the line is
    // still needed after the command has run.
    const std::string line = input;
    if (line.empty()) continue;
    if (mainEndsSession(line.c_str())) {
      shell.history_add(line);
      break;
    }
    if (shell.dispatchCommand(line)) {
      shell.history_add(line);
      shell.history_save();
      continue;
    }
    // Reached only when no command took the line. The recall line itself isn't added to the
    // history here, and a result of -2 ends the session.
    if (line[0] == '!') {
      if (shell.history_recall(line) == -2) break;
      continue;
    }
    shell.printErr(line, ": error with command");
    // A line that failed to dispatch is kept too, so it can be fetched back and corrected; a
    // one-shot command is recorded only on success.
    shell.history_add(line);
    shell.history_save();
  }
  // Covers the ways out of the loop that haven't saved yet, such as the line that ended the
  // session.
  shell.history_save();
  return 0;
}

}  // namespace

int velsh_main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = velsh_sig_handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a signal can end a blocking wait with EINTR instead of the wait being
  // resumed unnoticed.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);

  auto shell = std::make_unique<VelShell>();
  shell->initialize();
  // The daemon's log file is the daemon's: each command writing into it
  // would mark a run there and mix its lines with the daemon's.
  const bool ownOutput = !logger_initialize_beside_log_file("velsh");
  logger_setGlobalLogLevel(QVL_LOGLEVEL_ERROR);

  static const option kLongOptions[] = {
      {"color-off", no_argument, nullptr, 'c'},
      {"follow", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"remote", no_argument, nullptr, 'r'},
      {"shell", no_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  int start = 1;
  bool follow = false;
  bool verbose = false;
  // A fresh scan, also when an earlier caller in this process used getopt.
  optind = 0;
  for (;;) {
    int opt = getopt_long(argc, argv, "cfhrsv", kLongOptions, nullptr);
    if (opt == -1) break;
    ++start;
    switch (opt) {
      case 'c':
        shell->colorEnabled = false;
        break;
      case 'f':
        follow = true;
        break;
      case 'r':
        shell->remoteSession = true;
        break;
      // Accepted without any effect.
      case 's':
        break;
      case 'v':
        verbose = true;
        std::printf("verbose debugging enabled\n");
        std::fflush(stdout);
        logger_setGlobalLogLevel(QVL_LOGLEVEL_TRACE);
        if (ownOutput) BasicLog::set_emitter(BasicLog::Emitter::make_emitter("stderr", "velsh"));
        break;
      // Takes -h as well as unknown options, so asking for help also returns -1.
      default:
        printUsage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }
  }

  shell->loadCommands();
  // With options alone, as in "velsh -c", start equals argc and the session is interactive; follow
  // and verbose aren't passed on there.
  if (start < argc) return runOneShot(*shell, argc, argv, start, follow, verbose);
  return runInteractive(*shell);
}
