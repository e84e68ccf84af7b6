// The shell as its users meet it: on a pseudo-terminal, started as "velsh"
// or "hip -s" (the built program, which has no commands of its own yet), or
// as velsh_main in a forked child with the tests' own commands.
#include "velsh/velsh_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PrivateMounts.h"
#include "PtyProcess.h"
#include "Root.h"
#include "ShellHarness.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "velsh/VelShell.h"

namespace fs = std::filesystem;
using namespace velomar::test;
using lineedit::Color;

namespace {

// The prompt without colour, and its end, which shows with colour too.
const char* const kPrompt = "velsh\xC2\xBB ";
// With colour on, a reset sequence stands between "velsh" and the quote mark, so the full prompt
// is not one unbroken string. This tail is the same in both modes.
const char* const kPromptEndVelshMain = "\xC2\xBB ";
// An empty line's prompt, as drawn when a line is to be read.
const std::string kFreshPromptVelshMain = std::string(kPromptEndVelshMain) + "\x1b[0K";
// The same bright red in two forms: bold plus red for TERM=xterm, and the bright colour code 91
// for xterm-256color.
const char* const kBrightRedXterm = "\x1b[0;1;31m";
const char* const kBrightRed256 = "\x1b[0;91m";

// Commands of the tests: "status" and "log" print what they were given.
void registerTestCommandsVelshMain(VelShell& shell) {
  // Builds a callback that prints its own name and the whole line it was given, so a test can see
  // both which command ran and how its arguments reached it.
  auto echo = [](const char* what) {
    return [what](VelShell& s, const std::string& line) {
      s.printColor((std::string(what) + " ran: " + line).c_str(), Color::GREEN, true);
      return true;
    };
  };
  shell.registerCommand(
      VelShellCommand("status", "show status", "", VelShellCommand::GROUP_STATUS, echo("status")));
  shell.registerCommand(
      VelShellCommand("log", "show the log", "", VelShellCommand::GROUP_STATUS, echo("log")));
  shell.registerCommand(VelShellCommand("fail", "fails", "", VelShellCommand::GROUP_DIAG,
                                        [](VelShell&, const std::string&) { return false; }));
  // Reports an error yet returns true, as the commands that print why they
  // could not do their work do; and one that only warns.
  shell.registerCommand(
      VelShellCommand("complain", "", "", VelShellCommand::GROUP_DIAG, [](VelShell& s, const std::string&) {
        // Printing an error is enough to make a one-shot command exit with 255 despite the true
        // returned here; a warning leaves the status at 0.
        s.printErr("error: ", "it broke");
        return true;
      }));
  shell.registerCommand(
      VelShellCommand("warn", "", "", VelShellCommand::GROUP_DIAG, [](VelShell& s, const std::string&) {
        s.printWarning("warning: ", "odd but done");
        return true;
      }));
  // Runs until Ctrl-C, as the long-running commands do.
  shell.registerCommand(
      VelShellCommand("follow", "", "", VelShellCommand::GROUP_STATUS, [](VelShell& s, const std::string&) {
        // Tells the test that the command is running, so the Ctrl-C sent next reaches the command
        // and not the line editor.
        s.print("following\n");
        // Gives up after 3000 waits of 10 ms, about 30 seconds, so a lost interrupt shows as "not
        // stopped" instead of a hang.
        for (int i = 0; i < 3000 && !g_interrupt_flag; ++i) usleep(10000);
        bool stopped = g_interrupt_flag != 0;
        // The command clears the flag itself once it has noted it, so a later command does not
        // start out already interrupted.
        g_interrupt_flag = 0;
        s.print(stopped ? "stopped by ctrl-c\n" : "not stopped\n");
        return stopped;
      }));
  // As the built-in ones: "quit" without a callback, "exit" with one that
  // the loop must never reach.
  shell.registerCommand(VelShellCommand("quit", "leave", "", VelShellCommand::GROUP_BUILTIN, nullptr));
  // A one-shot "exit" does run this callback, while the interactive loop handles the word itself.
  // The printed text shows which path was taken.
  shell.registerCommand(VelShellCommand("exit", "leave", "", VelShellCommand::GROUP_BUILTIN,
                                        [](VelShell& s, const std::string&) {
                                          s.print("EXIT DISPATCHED\n");
                                          return true;
                                        }));
}

// Runs velsh_main in a forked child, so the commands registered there do not reach the test
// process. The arguments are captured by value and "velsh" is put in front as the program name.
std::unique_ptr<PtyProcess> startTestShell(const std::vector<std::string>& args,
                                           const PtyOptions& opts = {}) {
  return PtyProcess::fork(
      [args] {
        // Must come before velsh_main, which runs the whole shell and would otherwise not know
        // these commands.
        VelShell::addCommandLoader(-1, registerTestCommandsVelshMain);
        std::vector<std::string> store{"velsh"};
        store.insert(store.end(), args.begin(), args.end());
        // The pointers lead into the strings in store, so store must not change once they are
        // taken. The closing null is not counted: argc comes from store, not from argv.
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        return velsh_main(static_cast<int>(store.size()), argv.data());
      },
      opts);
}

// Looks for colour sequences alone. The editor also writes others, such as "\x1b[0K" to erase, and
// those appear with colour off too.
bool hasColour(const std::string& out) {
  return out.find("\x1b[0m") != std::string::npos || out.find("\x1b[0;") != std::string::npos;
}

std::string historyOf(const std::string& profile) {
  return readFile(profile + "/.velsh_history");
}

// A missing file gives 0, which fails a comparison with 0600 instead of passing by chance. The
// mask also takes in the set-id and sticky bits.
mode_t modeOfVelshMain(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Compares the terminal with the settings recorded at the start. VMIN is checked on its own
// because raw mode may change it without touching the flag words.
void expectRestored(const PtyProcess& p) {
  termios now = p.settings();
  const termios& before = p.initialSettings();
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  EXPECT_EQ(now.c_iflag, before.c_iflag);
  EXPECT_EQ(now.c_oflag, before.c_oflag);
  EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
}

}  // namespace

TEST(VelshOptions, BuiltProgramOneShotFailuresAndUsage) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    struct Case {
      std::vector<std::string> args;
      std::string shown;  // in this order in the output
      std::string after;
      // No case sets this, so all of them, even the request for help, expect 255.
      int status = 255;
    };
    // After "--" nothing is an option, so "-x" is looked up as a command. A lone "--" runs an
    // empty command, whose error line therefore starts with the colon.
    const Case cases[] = {
        {{"--"}, ": error with command", ""},
        {{"--", "-x"}, "-x: error with command", ""},
        // "-f" turns a bare "log" into "log -f", and nothing else; both
        // report an error, so both fail.
        {{"-f", "log"}, "[following log '", "error opening file: "},
        {{"-f", "log", "10"}, "error: unknown argument: 10", ""},
        {{"-v", "nosuch"}, "verbose debugging enabled\r\ncommand=nosuch\r\n", "nosuch: error with command"},
        {{"quit"}, "quit: error with command", ""},
        {{"-h"},
         "\r\nUsage:  NAME [OPTIONS] [--] [command [command params]...]\r\n\r\nVelomar status",
         "-c, --color-off"},
        {{"-x"}, "invalid option", "Usage:  NAME [OPTIONS]"},
        {{"--help", "status"}, "Usage:  NAME", ""},
    };
    // Each case runs under both ways of starting, which must behave alike except for the program
    // name in the usage text.
    for (bool viaLink : {true, false}) {
      for (const auto& c : cases) {
        std::vector<std::string> args{"-c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto p = PtyProcess::exec(viaLink ? velshArgv(args) : hipShellArgv(args));
        std::string name = (viaLink ? "velsh " : "hip -s ") + c.args[0];
        EXPECT_EQ(p->wait(), c.status) << name << "\n" << p->output();
        const std::string& out = p->output();
        // Puts in the name the shell was started under. The text is a copy, so the case table
        // stays as it was for the second round; text without the placeholder passes through
        // unchanged.
        auto named = [viaLink](std::string text) {
          size_t at = text.find("NAME");
          if (at != std::string::npos) text.replace(at, 4, viaLink ? "velsh" : "hip");
          return text;
        };
        size_t at = out.find(named(c.shown));
        EXPECT_NE(at, std::string::npos) << name << "\n" << out;
        if (!c.after.empty() && at != std::string::npos) {
          // Searching from where the first text was found checks the order of the two, not just
          // that both are there.
          EXPECT_NE(out.find(named(c.after), at), std::string::npos) << name << "\n" << out;
        }
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << name << ": -c leaves no colour\n" << out;
        // One-shot runs must not print the banner of an interactive session.
        EXPECT_EQ(out.find("Velshell"), std::string::npos) << name;
      }
    }
    // Usage goes to standard error, nothing to standard output.
    RunResult r = run(velshArgv({"-h"}));
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    // These runs use pipes, so lines end in a bare newline; on the pseudo-terminal above, the same
    // text arrives with a carriage return added.
    EXPECT_NE(r.err.find("\nUsage:  velsh [OPTIONS] [--] [command [command params]...]\n"),
              std::string::npos);
    r = run(hipShellArgv({"-x"}));
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    size_t complaint = r.err.find("invalid option -- 'x'");
    ASSERT_NE(complaint, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:  hip [OPTIONS]", complaint), std::string::npos) << r.err;
    // The failed one-shot commands are not kept.
    EXPECT_EQ(historyOf("/opt/qvl/profiles/test"), "");
  });
}

TEST(VelshOptions, ErrorColourFollowsTerm) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    struct Case {
      std::string term;
      std::string brightRed;
    };
    for (const Case& c : {Case{"xterm", kBrightRedXterm}, Case{"xterm-256color", kBrightRed256}}) {
      auto p = PtyProcess::exec(velshArgv({"nosuch"}), {.term = c.term, .env = {}});
      EXPECT_EQ(p->wait(), 255);
      // The command's name is bright and the rest plain red. The 22 switches bold off, so the
      // bright form made with bold does not spill into the message.
      EXPECT_NE(p->output().find(c.brightRed + "nosuch\x1b[0;22;31m: error with command\x1b[0m"),
                std::string::npos)
          << c.term << "\n"
          << p->output();
    }
  });
}

TEST(VelshOptions, OneShotCommandsSucceed) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string shown;
      bool colour;
    };
    // An option after the command still counts as an option: "status -c" turns colour off and
    // hands the command just "status". "-f" changes a bare "log" alone, so "log 10" arrives as
    // typed. History recall belongs to the interactive loop, so a one-shot "!0" is just an unknown
    // command.
    const Case cases[] = {
        {{"-c", "status"}, 0, "status ran: status\r\n", false},
        {{"status", "-c"}, 0, "status ran: status\r\n", false},
        {{"status", "peers"}, 0, "status ran: status peers", true},
        {{"-c", "--", "status", "x"}, 0, "status ran: status x", false},
        {{"-c", "-f", "log"}, 0, "log ran: log -f\r\n", false},
        {{"-c", "-f", "log", "10"}, 0, "log ran: log 10\r\n", false},
        {{"-c", "-v", "status"},
         0,
         "verbose debugging enabled\r\ncommand=status\r\nstatus ran: status",
         false},
        {{"-c", "fail"}, 255, "fail: error with command", false},
        // An error printed fails the command for scripts; its own line says why.
        {{"-c", "complain"}, 255, "error: it broke\r\n", false},
        {{"-c", "warn"}, 0, "warning: odd but done\r\n", false},
        {{"-c", "exit"}, 0, "EXIT DISPATCHED", false},
        {{"-c", "quit"}, 255, "quit: error with command", false},
        {{"-c", "!0"}, 255, "!0: error with command", false},
        {{"-c", "-r", "-s", "status"}, 0, "status ran: status\r\n", false},
    };
    // All cases share one profile and the history builds up in table order, so adding or moving a
    // case changes the list expected below. A line is kept in the form that ran, "log -f" and not
    // "-f log".
    for (const auto& c : cases) {
      auto p = startTestShell(c.args);
      std::string name = c.args.back();
      EXPECT_EQ(p->wait(), c.status) << name << "\n" << p->output();
      EXPECT_NE(p->output().find(c.shown), std::string::npos) << name << "\n" << p->output();
      EXPECT_EQ(hasColour(p->output()), c.colour) << name << "\n" << p->output();
    }
    // Only the successful lines are kept, in an owner-only file.
    EXPECT_EQ(historyOf(profile),
              "status\nstatus\nstatus peers\nstatus x\nlog -f\nlog 10\nstatus\nwarn\nexit\nstatus\n");
    EXPECT_EQ(modeOfVelshMain(profile + "/.velsh_history"), 0600u);
  });
}

TEST(VelshSession, LoopRecallErrorsAndQuit) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    const std::string fw = profile + "/fw";
    // The banner shows the part after the last underscore, so this file gives "4.0.2". The
    // temporary stream closes at the end of the statement, so the text is on disk before the shell
    // starts.
    std::ofstream(fw) << "velomar_linux_4.0.2\n";
    auto p = startTestShell({"-c"}, {.env = {"FIRMWARE_REV_FILE=" + fw}});
    ASSERT_TRUE(p->expect(std::string("Quarvel Systems Velshell 4.0.2\r\n\r\n\r") + kPrompt)) << p->output();
    EXPECT_FALSE(hasColour(p->output())) << p->output();

    struct Step {
      std::string keys;
      std::string shown;
    };
    // Recall counts from 0: "status peers" is item 0 and "nosuch" item 1. 4294967296 is 2 to the
    // power 32 and would wrap to item 0 if cut to 32 bits. In the Ctrl-C step the cursor moves 17
    // columns, 7 for the prompt and 10 for "half typed". By the step with four Ups the history
    // holds four lines, so they reach the first.
    const Step steps[] = {
        {"status peers\r", "status ran: status peers\r\n"},
        {"nosuch\r", "nosuch: error with command\r\n"},
        {"\r", kPrompt},
        {"   \r", "   : error with command\r\n"},
        {"!0\r", "status peers\r\nstatus ran: status peers\r\n"},
        {"!4294967296\r", "invalid history item\r\n"},
        {"!9\r", "invalid history item\r\n"},
        {"!1\r", "nosuch\r\n"},
        {"half typed\x03", "half typed\x1b[0K\r\x1b[17C^C\r\n"},
        {"stat\x7f\x7f\x7f\x7fstatus\r", "status ran: status\r\n"},
        {"\x1b[A\x1b[A\x1b[A\x1b[A\r", "status ran: status peers\r\n"},
        {"exit now\r", ""},
    };
    for (const auto& s : steps) {
      p->send(s.keys);
      if (!s.shown.empty()) {
        EXPECT_TRUE(p->expect(s.shown)) << s.keys << "\n" << p->output();
      }
      // "exit now" ends the session, so no new prompt follows. After the other steps the wait for
      // an empty prompt makes sure the command is done before more keys are sent.
      if (s.keys != "exit now\r") {
        ASSERT_TRUE(p->expect(kFreshPromptVelshMain)) << s.keys << "\n" << p->output();
      }
    }
    EXPECT_EQ(p->wait(), 0) << p->output();
    // The loop must recognise "exit" even with words after it, and leave without running its
    // callback.
    EXPECT_EQ(p->output().find("EXIT DISPATCHED"), std::string::npos);
    expectRestored(*p);
    // The empty line, the line dropped by Ctrl-C and the "!" recalls are not stored, but a line of
    // spaces and a failed command are. A line fetched with Up is stored again, as if typed.
    EXPECT_EQ(historyOf(profile), "status peers\nnosuch\n   \nstatus\nstatus peers\nexit now\n");
    EXPECT_EQ(modeOfVelshMain(profile + "/.velsh_history"), 0600u);

    // The next session starts with that history.
    auto again = startTestShell({"-c"});
    ASSERT_TRUE(again->expect(kFreshPromptVelshMain));
    again->send("!1\r");
    EXPECT_TRUE(again->expect("nosuch\r\n"));
    ASSERT_TRUE(again->expect(kFreshPromptVelshMain));
    // Six lines were loaded, numbered 0 to 5, so this recalls "exit now". Neither recall is added,
    // which is why the file is the same after this session.
    again->send("!5\r");
    EXPECT_TRUE(again->expect("exit now\r\n"));
    EXPECT_EQ(again->wait(), 0) << "a recalled exit ends the session";
    expectRestored(*again);
    EXPECT_EQ(historyOf(profile), "status peers\nnosuch\n   \nstatus\nstatus peers\nexit now\n");
  });
}

TEST(VelshSession, CtrlCDuringACommandOnlySetsTheFlag) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    auto p = startTestShell({"-c"});
    ASSERT_TRUE(p->expect(kFreshPromptVelshMain));
    p->send("follow\r");
    // Without this wait the Ctrl-C could arrive while the line editor still reads keys and would
    // then just cancel a line.
    ASSERT_TRUE(p->expect("following\r\n"));
    p->send("\x03");
    EXPECT_TRUE(p->expect("stopped by ctrl-c\r\n")) << p->output();
    ASSERT_TRUE(p->expect(kFreshPromptVelshMain)) << "the session goes on";
    // Ctrl-D on an empty line ends the session and is not a line itself, so "follow" stays the
    // only entry in the history.
    p->send("\x04");
    EXPECT_EQ(p->wait(), 0);
    expectRestored(*p);
    EXPECT_EQ(historyOf(profile), "follow\n");
  });
}

TEST(VelshSession, WaysOutRestoreTheTerminal) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    struct Case {
      const char* name;
      bool viaLink;
      std::vector<std::string> keys;  // each sent once the prompt shows
      int signal;
      int status;
    };
    // The signal cases expect 128 plus the signal's number, 143 for SIGTERM and 129 for SIGHUP,
    // with the terminal put back just as after a normal exit.
    const Case cases[] = {
        {"ctrl-d", true, {"\x04"}, 0, 0},
        {"ctrl-d after ctrl-c", false, {"x\x03", "\x04"}, 0, 0},
        {"quit", true, {"quit\r"}, 0, 0},
        {"quitting", false, {"nosuch\r", "quitting\r"}, 0, 0},
        {"SIGTERM at the prompt", true, {"abc"}, SIGTERM, 128 + SIGTERM},
        {"SIGHUP at the prompt", false, {"x"}, SIGHUP, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
      auto p = PtyProcess::exec(c.viaLink ? velshArgv() : hipShellArgv());
      for (const auto& keys : c.keys) {
        // Waiting for a fresh prompt before each entry matters for "x" with Ctrl-C: the Ctrl-D
        // after it must meet a new, empty line to end the session.
        ASSERT_TRUE(p->expect(kFreshPromptVelshMain)) << c.name << "\n" << p->output();
        p->send(keys);
      }
      if (c.signal != 0) {
        // Once the typed keys are echoed, the editor is in the middle of a line with the terminal
        // raw, which is the state the signal has to be able to undo.
        ASSERT_TRUE(p->expect(c.keys.back())) << c.name;
        p->signal(c.signal);
      }
      EXPECT_EQ(p->wait(), c.status) << c.name << "\n" << p->output();
      expectRestored(*p);
    }
  });
}

TEST(VelshSession, ColourOnlyOnATerminalAndNotWhenTurnedOff) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string profile = makeCurrentProfile();
    struct Case {
      std::string rc;  // ".velshrc", none when empty
      std::vector<std::string> args;
      bool colour;
    };
    // Of these values only "false" turns colour off; "no" and "0" leave it on. The option "-c"
    // wins over "color=true".
    const Case cases[] = {
        {"", {}, true},          {"color=false\n", {}, false},    {"color=no\n", {}, true},
        {"color=0\n", {}, true}, {"color=true\n", {"-c"}, false},
    };
    for (const auto& c : cases) {
      // Clears the settings of the case before, so an empty rc means no file at all. Removing a
      // file that is not there is no error.
      fs::remove(profile + "/.velshrc");
      if (!c.rc.empty()) std::ofstream(profile + "/.velshrc") << c.rc;
      auto p = PtyProcess::exec(velshArgv(c.args), {.term = "xterm-256color", .env = {}});
      const std::string bannerColour = "\x1b[0;94mQuarvel Systems Velshell ";
      const std::string promptColour = std::string("\x1b[0;92mvelsh\x1b[0m\xC2\xBB ");
      ASSERT_TRUE(p->waitFor(c.colour ? promptColour : kPrompt)) << c.rc << "\n" << p->output();
      EXPECT_EQ(p->output().find(bannerColour) != std::string::npos, c.colour) << c.rc << "\n" << p->output();
      EXPECT_EQ(hasColour(p->output()), c.colour) << c.rc << "\n" << p->output();
      p->send("\x04");
      EXPECT_EQ(p->wait(), 0);
    }
    // Output that is no terminal gets no colour, whatever the settings say;
    // lines come plainly from standard input, without a prompt.
    std::ofstream(profile + "/.velshrc") << "color=true\n";
    // The empty line prints nothing and is not stored, and "quit" ends the run before "status" is
    // read, so neither the output nor the history mentions it. The sessions above ended with
    // Ctrl-D and added no lines.
    RunResult r = run(velshArgv(), {.input = "nosuch\n\nquit\nstatus\n", .env = {"TERM=xterm-256color"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Quarvel Systems Velshell \n\nnosuch: error with command\n");
    EXPECT_EQ(historyOf(profile), "nosuch\nquit\n");
  });
}

TEST(VelshSession, WindowChangeRedrawsTheLine) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    makeCurrentProfile();
    auto p = PtyProcess::exec(velshArgv({"-c"}), {.env = {}, .columns = 40});
    ASSERT_TRUE(p->waitFor(kPrompt));
    const std::string typed(60, 'w');
    // Typed, then Home: at 40 columns the start of the line shows, as far
    // as it fits.
    p->send(typed + "\x01");
    // Of 40 columns the prompt takes 7 and the last stays free, which leaves 32 for the text. The
    // cursor is then put at column 7, right after the prompt.
    ASSERT_TRUE(p->expect(std::string(kPrompt) + std::string(32, 'w') + "\x1b[0K\r\x1b[7C")) << p->output();
    // Prompt and text need 67 columns, so at 100 the whole line fits. The redraw has to come from
    // the resize alone, as no key is sent.
    p->resize(100, 24);
    EXPECT_TRUE(p->expect(std::string(kPrompt) + typed + "\x1b[0K\r\x1b[7C")) << p->output();
    // The cursor is still at the start, so Ctrl-K empties the line. Without it Ctrl-D would delete
    // one character and the session would go on.
    p->send("\x0b\x04");
    EXPECT_EQ(p->wait(), 0);
    expectRestored(*p);
  });
}
