/*
 * Tests the ways DeviceUtils starts other programs, through a shell or directly, along with the
 * helpers around them: quoting, descriptor handling, process lookup, seeking to the end of a file
 * and giving up root. Real commands are run, and the tests look at exit codes, output, log lines
 * and whether children are left behind. Anything that changes the whole process, such as its
 * descriptors, user or set of children, happens inside inChild so the test runner keeps its own
 * state. Tests that need root say so first.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace {

using device_test::findLine;
using device_test::inChild;
using velomar::test::readFile;
using velomar::test::TempDir;

// Reads until the end of the file, which on a pipe comes only when every writer has closed its
// end; a read error also ends the loop.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(DeviceRunCmd, StatusOfTheCommand) {
  struct Case {
    const char* cmd;
    bool ok;
    int status;
  };
  const Case cases[] = {{"true", true, 0},
                        {"exit 3", false, 3},
                        {"velomar-no-such-command-here", false, 127},
                        // Killed by a signal: no exit code, so no success.
                        {"kill -9 $$", false, -1}};
  for (const Case& c : cases) {
    // Starts from a value no case expects, so a status that was never set shows up.
    int status = 12345;
    EXPECT_EQ(DeviceUtils::runCmd(c.cmd, status, false, nullptr), c.ok) << c.cmd;
    EXPECT_EQ(status, c.status) << c.cmd;
  }
}

TEST(DeviceRunCmd, PollCallbackEveryTenthOfASecond) {
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock installed(clock);
  TempDir tmp;
  const std::string flag = tmp.file("go");
  std::vector<int64_t> calls;
  auto poll = [&] {
    calls.push_back(clock.monotonicTicks());
    // The command waits for this file, which only the fifth poll creates, so it cannot end before
    // five calls were made.
    if (calls.size() == 5) tmp.write("go", "");
  };
  int status = -2;
  ASSERT_TRUE(DeviceUtils::runCmd("until [ -e '" + flag + "' ]; do sleep 0.01; done", status, false, poll));
  EXPECT_EQ(status, 0);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls.front(), 1'000'000'000);
  // A tick is a microsecond, so 100'000 of them are the tenth of a second between polls. The
  // manual clock makes the spacing exact instead of roughly right.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i] - calls[i - 1], 100'000) << i;

  calls.clear();
  // A command that ends at once still gets at least one poll, and its exit code is not lost.
  EXPECT_FALSE(DeviceUtils::runCmd("exit 2", status, false, poll));
  EXPECT_GE(calls.size(), 1u);
  EXPECT_EQ(status, 2);
}

TEST(DeviceRunCmd, LowDescriptorsAreClosedInTheShell) {
  inChild([] {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // A descriptor made by dup2 is not close-on-exec, so it would reach the shell unless runCmd
    // closes it. The shell sees 10 gone but 70 still open: only the low range is closed.
    ASSERT_EQ(::dup2(fd, 10), 10);
    ASSERT_EQ(::dup2(fd, 70), 70);
    EXPECT_FALSE(DeviceUtils::runCmd("test -e /proc/self/fd/10", false, nullptr));
    EXPECT_TRUE(DeviceUtils::runCmd("test -e /proc/self/fd/70", false, nullptr));
  });
}

TEST(DeviceRunCmd, VerboseLogging) {
  GlobalCapture capture;
  EXPECT_FALSE(DeviceUtils::runCmd("exit 4", true, nullptr));
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEBUG);
  EXPECT_FALSE(DeviceUtils::runCmd("exit 4", true, nullptr));
  // The log source is shared, so its level goes back to the default for later tests.
  BasicLog::make_logsource_instance("vncommon")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  const CapturedLine* ran = findLine(capture.lines, "running shell command");
  ASSERT_NE(ran, nullptr);
  EXPECT_NE(ran->content.find("exit 4"), std::string::npos);
  const CapturedLine* rc = findLine(capture.lines, "DeviceUtils::runCmd");
  ASSERT_NE(rc, nullptr);
  EXPECT_NE(rc->content.find("rc=4"), std::string::npos) << rc->content;
}

TEST(DeviceRunCmdOutput, TrimsTheWholeOutput) {
  std::string out;
  // True means the output could be read; the exit code 3 does not turn it into a failure. Only the
  // outer blanks go, so the line break between a and b stays.
  EXPECT_TRUE(DeviceUtils::runCmdOutput("printf '  a\\nb  \\n'; exit 3", out, false));
  EXPECT_EQ(out, "a\nb");
  out = "keep:";
  // Output is added to what the string already holds, so callers that reuse one must clear it
  // first.
  EXPECT_TRUE(DeviceUtils::runCmdOutput("head -c 1000 /dev/zero | tr '\\0' x", out, false));
  EXPECT_EQ(out, "keep:" + std::string(1000, 'x'));
}

// printf repeats its format for each further word, so a value that split would show: a b without
// quotes would print [a][b] instead of [a b].
TEST(DeviceShellQuote, ValuesStayOneWord) {
  const char* values[] = {"plain", "",   "a b",    "x; touch /tmp/velomar-pwned", "it's", "$(id)",
                          "`id`",  "-n", "\"q\"\\"};
  for (const char* v : values) {
    std::string out;
    ASSERT_TRUE(DeviceUtils::runCmdOutput("printf '[%s]' " + DeviceUtils::shellQuote(v), out, false));
    EXPECT_EQ(out, std::string("[") + v + "]") << v;
  }
}

TEST(DeviceExecCmd, WaitsAndReportsTheExitCode) {
  GlobalCapture capture;
  auto [pid, status] = DeviceUtils::execCmd("/bin/false", {}, true, 0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(status, 1);
  EXPECT_NE(findLine(capture.lines, "child process exited abnormally"), nullptr);

  // This form takes one command line and splits it into program and arguments itself.
  auto ok = DeviceUtils::execCmd("/bin/sh -c true", true, 0);
  EXPECT_EQ(ok.second, 0);

  // Without waiting, status 0 says only that the program was started. The caller then owns the
  // child and has to reap it, as done here, to learn the exit code 7.
  auto started = DeviceUtils::execCmd("/bin/sh", {"-c", "exit 7"}, false, 0);
  EXPECT_EQ(started.second, 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(started.first, &wstatus, 0), started.first);
  EXPECT_EQ(WEXITSTATUS(wstatus), 7);
}

// A failed exec happens in the child, yet the caller must learn of it in both modes, even when it
// does not wait for the program. The logged errno 2 is ENOENT, no such file.
TEST(DeviceExecCmd, MissingProgramIsReportedAndLeavesNoChild) {
  inChild([] {
    GlobalCapture capture;
    for (const bool wait : {true, false}) {
      auto [pid, status] = DeviceUtils::execCmd("/nonexistent/velomar-prog", {"a"}, wait, 0);
      EXPECT_EQ(pid, -1) << wait;
      EXPECT_EQ(status, -1) << wait;
    }
    const CapturedLine* line = findLine(capture.lines, "Failed to execv()");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->content.find("/nonexistent/velomar-prog"), std::string::npos) << line->content;
    EXPECT_NE(line->content.find("errno=2"), std::string::npos) << line->content;
    // Nothing started is left to reap, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  });
}

TEST(DeviceExecCmd, ChildrenEndReapedAndCountedWhileOtherThreadsStartTheirs) {
  inChild([] {
    // Each thread's exit codes are its own: a wait that took another
    // thread's child, or a start that failed beside the others, shows.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &wrong] {
        for (int i = 0; i < 10; ++i) {
          // Gives each start its own code from 0 to 39, for example 23 for thread 2 in round 3, so
          // a status delivered to the wrong thread cannot match by chance.
          const int code = t * 10 + i;
          const auto [pid, status] =
              DeviceUtils::execCmd("/bin/sh", {"-c", "exit " + std::to_string(code)}, true, 0);
          if (pid <= 0 || status != code) ++wrong;
        }
      });
    }
    // The threads use the counter by reference, so they must have ended before it is read and goes
    // out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  });
}

TEST(DeviceExecCmd, AClosedRedirectionIsLoggedAndTheProgramStillRuns) {
  GlobalCapture capture;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // fds[1] is closed now: standard output stays the inherited one.
  EXPECT_EQ(doExecCmd("/bin/sh", {"-c", "exit 5"}, 1, fds[1], -1).second, 5);
  ::close(fds[0]);
  const CapturedLine* line = findLine(capture.lines, "execCmd: Input redirect failed (dup2)");
  ASSERT_NE(line, nullptr);
  // The log names the descriptor that could not be used, while the exit code 5 above shows that
  // the program ran all the same.
  EXPECT_NE(line->content.find("redir_stdout=" + std::to_string(fds[1])), std::string::npos) << line->content;
}

TEST(DeviceExecCmd, RedirectionFlags) {
  struct Case {
    unsigned flags;
    const char* seen;
  };
  // The flags are bits: 1 silences standard output, 2 standard error, and 3 both.
  const Case cases[] = {{0, "out\nerr\n"}, {1, "err\n"}, {2, "out\n"}, {3, ""}};
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string file = tmp.file("log");
    inChild([&] {
      // Descriptors 1 and 2 become copies of this one, so the two lines land in one file in the
      // order they were written.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ASSERT_GE(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      auto r = DeviceUtils::execCmd("/bin/sh", {"-c", "echo out; echo err >&2"}, true, c.flags);
      EXPECT_EQ(r.second, 0);
    });
    EXPECT_EQ(readFile(file), c.seen) << c.flags;
  }
}

TEST(DeviceExecCmd, ChildKeepsOnlyTheStandardDescriptors) {
  inChild([] {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 70), 70);
    ASSERT_EQ(::dup2(fd, 5), 5);
    // The shell returns 1 only if both tests fail, that is, if neither 70 nor 5 is open. Unlike
    // runCmd, execCmd closes the high descriptor as well.
    EXPECT_EQ(DeviceUtils::execCmd("/bin/sh", {"-c", "test -e /proc/self/fd/70 || test -e /proc/self/fd/5"},
                                   true, 0)
                  .second,
              1);
    EXPECT_EQ(DeviceUtils::execCmd("/bin/sh", {"-c", "test -e /proc/self/fd/2"}, true, 0).second, 0);
  });
}

// Both output streams go into the pipe, so the text sent to standard error arrives too.
TEST(DeviceExecCmd, OutputThroughAPipe) {
  int fd = DeviceUtils::execCmdRedirOut("/bin/sh -c echo");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "\n");
  ::close(fd);
  fd = DeviceUtils::execCmdRedirOut("/bin/sh", {"-c", "echo one; echo two >&2"});
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "one\ntwo\n");
  ::close(fd);
  // The call gives back only the descriptor, not the process ID, so children that have ended are
  // collected here without blocking.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Returns the program and adds the arguments to the vector, leaving what it held. Runs of spaces
// and tabs count as one separator, and a blank line gives an empty program name.
TEST(DeviceExecCmd, SplitCmdLine) {
  std::vector<std::string> args = {"kept"};
  EXPECT_EQ(splitCmdLine("  /usr/bin/lsof \t -p  42 ", args), "/usr/bin/lsof");
  EXPECT_EQ(args, (std::vector<std::string>{"kept", "-p", "42"}));
  EXPECT_EQ(splitCmdLine("   ", args), "");
}

TEST(DeviceFds, ParseFd) {
  struct Case {
    const char* name;
    int fd;
  };
  // The range is that of an int: 2147483647 is the last value accepted. 4294967296 would wrap to 0
  // in 32 bits and must not pass for standard input. The dot names occur when a directory such as
  // /proc/self/fd is listed.
  const Case cases[] = {{".", -1},  {"..", -1}, {"12a", -1}, {"4294967296", -1}, {"2147483648", -1},
                        {"12", 12}, {"0", 0},   {"", -1},    {"-1", -1},         {"2147483647", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(DeviceUtils::parse_fd(c.name), c.fd) << c.name;
  EXPECT_EQ(DeviceUtils::parse_fd(nullptr), -1);
}

TEST(DeviceFds, CloseAllButTheKeptOnes) {
  inChild([] {
    int a = ::open("/dev/null", O_RDONLY);
    int b = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(b, 0);
    bool sawA = false;
    DeviceUtils::foreachFileDescriptor([&](int fd) { sawA = sawA || fd == a; });
    EXPECT_TRUE(sawA);
    // The list names what survives, so the standard descriptors have to be in it along with b.
    DeviceUtils::closeFileDescriptors({0, 1, 2, b});
    // F_GETFD fails on a descriptor that is not open, which makes it a plain test for closed or
    // open.
    EXPECT_EQ(::fcntl(a, F_GETFD), -1);
    EXPECT_NE(::fcntl(b, F_GETFD), -1);
  });
}

// Once a running program's file is unlinked, Linux marks its /proc exe link as deleted, and pgrep
// must find the process in spite of that. The copy gets a name of its own so that no other sleep
// on the machine matches.
TEST(DevicePgrep, FindsDeletedExecutables) {
  TempDir tmp;
  const std::string prog = tmp.file("velomar-pg-sleep");
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(prog, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  auto [pid, status] = DeviceUtils::execCmd(prog, {"30"}, false, 0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::unlink(prog.c_str()), 0);
  std::vector<int> found;
  // The program may not show up at once, so this tries up to 100 times, 10 ms apart, which is
  // about a second.
  for (int i = 0; i < 100 && found.empty(); ++i) {
    found = DeviceUtils::pgrep("velomar-pg-sleep");
    if (found.empty()) ::usleep(10000);
  }
  EXPECT_EQ(found, std::vector<int>{pid});
  // The name must match in full; one letter short finds nothing.
  EXPECT_TRUE(DeviceUtils::pgrep("velomar-pg-slee").empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(DeviceSeekToTail, PositionsAfterTheNthNewlineFromTheEnd) {
  TempDir tmp;
  const std::string small = tmp.write("small", "a\nb\nc\n");
  struct Case {
    int n;
    long pos;
  };
  // The text is 6 bytes long with newlines at 1, 3 and 5. The second newline from the end is at 3,
  // so the position after it is 4. With fewer newlines than asked for the result is 0, and for 0
  // or a negative count it is the end, 6.
  const Case cases[] = {{2, 4}, {1, 6}, {10, 0}, {0, 6}, {-1, 6}};
  for (const Case& c : cases) {
    std::ifstream in(small);
    EXPECT_EQ(static_cast<long>(DeviceUtils::seek_to_tail(in, c.n)), c.pos) << c.n;
  }
  std::ifstream empty(tmp.write("empty", ""));
  EXPECT_EQ(static_cast<long>(DeviceUtils::seek_to_tail(empty, 3)), 0);

  // Lines across several 4096-byte blocks.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  std::ifstream big(tmp.write("big", text));
  std::streampos pos = DeviceUtils::seek_to_tail(big, 31);
  // A seek does nothing while the stream is in a failed state, and the scan may have run into the
  // end of the file.
  big.clear();
  big.seekg(pos);
  std::string first;
  std::getline(big, first);
  EXPECT_EQ(first, "line 2970");
}

TEST(DeviceDropPrivileges, UnknownAccountOrNotRoot) {
  VELOMAR_REQUIRE_ROOT();
  inChild([] {
    GlobalCapture capture;
    EXPECT_FALSE(DeviceUtils::dropPrivileges("velomar-no-such-user"));
    EXPECT_NE(findLine(capture.lines, "dropPrivileges getpwnam_r"), nullptr);
    EXPECT_EQ(::getuid(), 0u);
  });
  inChild([] {
    // This child is no longer root when it asks, so the call refuses without logging anything.
    // Giving up root cannot be undone, hence a separate child for each case.
    ASSERT_EQ(::setuid(65534), 0);
    GlobalCapture capture;
    EXPECT_FALSE(DeviceUtils::dropPrivileges("nobody"));
    EXPECT_TRUE(capture.lines.empty());
  });
}

TEST(DeviceDropPrivileges, BecomesTheAccount) {
  VELOMAR_REQUIRE_ROOT();
  inChild([] {
    // A supplementary group is set beforehand, so the test notices if dropPrivileges leaves it in
    // place; afterwards only the account's primary group may remain.
    gid_t extra = 4;
    ASSERT_EQ(::setgroups(1, &extra), 0);
    ASSERT_TRUE(DeviceUtils::dropPrivileges("nobody"));
    EXPECT_EQ(::getuid(), 65534u);
    EXPECT_EQ(::geteuid(), 65534u);
    gid_t groups[8];
    int n = ::getgroups(8, groups);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(groups[0], ::getgid());
    // Going back to root must fail, which shows that the saved user ID was given up as well, not
    // just the effective one.
    EXPECT_NE(::setuid(0), 0);
  });
}

TEST(DeviceDiagnosticCommands, QuoteOutsideValues) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::PrivateMountOptions opts;
  // An empty file system over /usr/bin hides the installed programs, so the first calls find none
  // and return an empty command. The mounts are private and do not touch the machine.
  opts.extraTmpfs = {"/usr/bin"};
  velomar::test::runInPrivateMounts(
      [] {
        std::string out = "stale";
        EXPECT_EQ(DeviceUtils::get_curl_base_cmd(out), "");
        EXPECT_EQ(DeviceUtils::get_resolvectl_cmd(out, "a.example"), "");
        EXPECT_EQ(DeviceUtils::get_nslookup_cmd(out, "a.example"), "");
        for (const char* prog : {"/usr/bin/curl", "/usr/bin/resolvectl", "/usr/bin/nslookup"}) {
          // Empty executable files are enough, because the functions only look for the program and
          // build the command text; nothing is run.
          int fd = ::open(prog, O_WRONLY | O_CREAT, 0755);
          ASSERT_GE(fd, 0);
          ::close(fd);
        }
        EXPECT_EQ(DeviceUtils::get_resolvectl_cmd(out, "a.example; reboot"),
                  "/usr/bin/resolvectl query 'a.example; reboot'");
        // Inside single quotes a quote cannot be escaped, so the quoting closes, adds an escaped
        // quote and opens again.
        EXPECT_EQ(DeviceUtils::get_nslookup_cmd(out, "it's"), "/usr/bin/nslookup 'it'\\''s'");
        // The command ends with a space, so the address can be appended directly.
        EXPECT_EQ(DeviceUtils::get_curl_base_cmd(out),
                  "/usr/bin/curl --head --location --connect-timeout 3 --write-out %{http_code} --silent "
                  "--output /dev/null -H \"X-QVL-Proxy: true\" -k ");
      },
      opts);
}

}  // namespace
