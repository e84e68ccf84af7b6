/*
 * Starts other programs, and holds helpers for descriptors, processes, privileges and log tails.
 * runCmd and runCmdOutput pass a command line to the shell, while execCmd, execCmdRedirOut and
 * runArgsOutput go through doExecCmd, which starts a program directly with an argument list. Text
 * that goes into a shell command has to pass through shellQuote first, as the get_..._cmd builders
 * do with names. Children inherit the environment of this process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

// POSIX leaves this declaration to the program. Both spawn calls pass it on.
extern char** environ;

namespace {
// Spawned shells start with these descriptors closed; higher ones are inherited.
constexpr int kFirstClosedFd = 3;
constexpr int kLastClosedFd = 63;
// The pause between two looks at the child while runCmd has a poll callback: a tenth of a second.
constexpr long kPollIntervalUsec = 100'000;
constexpr int kTailBlock = 4096;
const char* const kFdFolder = "/proc/self/fd";

// Async-signal-safe parse of a descriptor name; -1 when it is none.
int parseFdName(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  long value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value is at most INT_MAX before the next multiplication and a
    // 64-bit long cannot overflow, however long the name is.
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

// A descriptor the child's standard output or error is to become, or -1
// when there is none or it is not open: such a redirection is logged and
// left out, and the child keeps the descriptor it inherits.
int redirection(int fd, const char* key, const char* what) {
  if (fd <= 0) return -1;
  if (::fcntl(fd, F_GETFD) != -1) return fd;
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, what).addInt(key, fd).addErrno();
  return -1;
}

// Returns the pid once the child has been reaped, 0 when block is false and it is still running,
// or -1 on an error. A wait interrupted by a signal is repeated, so callers never see EINTR.
pid_t waitForChild(pid_t pid, int& wstatus, bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, block ? 0 : WNOHANG);
    if (r >= 0 || errno != EINTR) return r;
  }
}
}  // namespace

// Returns true only when the command exits with code 0. Otherwise status holds the exit code, such
// as the shell's 127 for a command it cannot find, or -1 when the shell could not be started or
// waited for, or was ended by a signal.
bool DeviceUtils::runCmd(const std::string& cmd, int& status, bool log, const std::function<void()>& poll) {
  const bool verbose =
      log || deviceutils_detail::logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__);
  if (verbose)
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "running shell command").add("cmd", cmd);

  // argv takes pointers to writable characters, hence the copies of the command and of the two
  // literals.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  char shName[] = "sh";
  char shFlag[] = "-c";
  char* argv[] = {shName, shFlag, line.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd = kFirstClosedFd; fd <= kLastClosedFd; ++fd) ::posix_spawn_file_actions_addclose(&actions, fd);
  // A child inherits the signal mask of the thread that spawns it. Starting it with an empty mask
  // lets signals such as SIGTERM reach the command even if the calling thread blocks them.
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int wstatus = 0;
  bool waited = false;
  if (::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0) {
    if (!poll) {
      waited = waitForChild(pid, wstatus, true) == pid;
    } else {
      // poll runs at least once, even for a command that ends at once, and it runs on the calling
      // thread, so a slow callback delays noticing the end. Any result but 0 ends the loop: the
      // pid means reaped, -1 a failed wait.
      for (;;) {
        poll();
        pid_t r = waitForChild(pid, wstatus, false);
        if (r != 0) {
          waited = r == pid;
          break;
        }
        thread_nap(kPollIntervalUsec);
      }
    }
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);

  if (!waited) {
    status = -1;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to run command").add("cmd", cmd);
    return false;
  }
  if (WIFSIGNALED(wstatus)) {
    // No exit code: the command did not finish its work.
    status = -1;
    if (verbose)
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DeviceUtils::runCmd")
          .add("cmd", cmd)
          .addInt("signal", WTERMSIG(wstatus));
    return false;
  }
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (status != 0) {
    if (verbose)
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DeviceUtils::runCmd")
          .add("cmd", cmd)
          .addInt("rc", status);
    return false;
  }
  return true;
}

bool DeviceUtils::runCmd(const std::string& cmd, bool log, const std::function<void()>& poll) {
  int status = 0;
  return runCmd(cmd, status, log, poll);
}

// True means that the command was started, not that it succeeded, because its exit code is
// dropped. Output is appended to out, and the trim then covers the whole string, earlier content
// included.
bool DeviceUtils::runCmdOutput(const std::string& cmd, std::string& out, bool log) {
  if (log)
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO, "DeviceUtils::runCmdOutput").add("cmd", cmd);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return false;
  char buf[127];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  string_trim(out);
  return true;
}

// Returns the first word as the program and appends the others to args. A blank line gives an
// empty path and leaves args alone.
std::string splitCmdLine(const std::string& cmdline, std::vector<std::string>& args) {
  std::vector<std::string> words;
  split_string_by_ws(cmdline, words);
  if (words.empty()) return std::string();
  args.insert(args.end(), words.begin() + 1, words.end());
  return words.front();
}

// Starts the program at path without a shell and without a search of PATH. Returns the pid and
// status, or -1 for both when the start fails. Without wait the status is 0 and says nothing about
// the outcome, and the child is still to be reaped by whoever holds the pid.
std::pair<int, int> doExecCmd(const std::string& path, const std::vector<std::string>& args, int wait,
                              int fdOut, int fdErr, int fdIn) {
  std::string name;
  FileUtils::path_basename(path, name);
  // The pointers in argv refer to these copies and to name, so neither may change until the spawn
  // is done. Two extra slots are reserved for the program name and the closing null.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 2);
  argv.push_back(name.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // posix_spawn, not fork: the agent that runs these has many threads and a
  // large sanitizer-mapped address space, whose page tables a fork copies
  // only for the child to replace them at once; a spawn shares the memory
  // until the exec and is safe beside other threads.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added: the dup2 calls have to precede the
  // closing of 3 and above, or their sources would be gone. The copies made by dup2 lack the
  // close-on-exec flag, so callers can open their own ends with O_CLOEXEC.
  const int out = redirection(fdOut, "redir_stdout", "execCmd: Input redirect failed (dup2)");
  const int err = redirection(fdErr, "redir_stderr", "execCmd: Output redirect failed (dup2)");
  if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (fdIn > 0 && ::fcntl(fdIn, F_GETFD) != -1)
    ::posix_spawn_file_actions_adddup2(&actions, fdIn, STDIN_FILENO);
  // Only the standard descriptors reach the program.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    // The child that could not exec has ended and been reaped.
    errno = failed;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_FATAL, "Failed to execv()")
        .addErrno()
        .add("path", path);
    return {-1, -1};
  }

  int status = 0;
  if (wait) {
    int wstatus = 0;
    if (waitForChild(pid, wstatus, true) != pid) {
      status = -1;
    } else if (WIFEXITED(wstatus)) {
      status = WEXITSTATUS(wstatus);
    } else {
      status = -1;
    }
    if (status != 0)
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "child process exited abnormally")
          .addInt("status", status);
  }
  return {pid, status};
}

// Flag bit 1 sends standard output to /dev/null and bit 2 standard error, so 3 silences both. If
// /dev/null cannot be opened, the descriptor stays -1 and the child keeps the inherited output.
std::pair<int, int> DeviceUtils::execCmd(const std::string& path, const std::vector<std::string>& args,
                                         bool wait, unsigned flags) {
  int devnull = -1;
  if ((flags & 3U) != 0) devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int fdOut = (flags & 1U) != 0 ? devnull : -1;
  int fdErr = (flags & 2U) != 0 ? devnull : -1;
  auto result = doExecCmd(path, args, wait ? 1 : 0, fdOut, fdErr);
  if (devnull >= 0) ::close(devnull);
  return result;
}

std::pair<int, int> DeviceUtils::execCmd(const std::string& cmdline, bool wait, unsigned flags) {
  std::vector<std::string> args;
  std::string path = splitCmdLine(cmdline, args);
  return execCmd(path, args, wait, flags);
}

// Returns the read end of a pipe that carries both output and error of the program, or -1. The
// caller owns the descriptor and has to close it. The program is still running at this point, so
// its exit code is not reported.
int DeviceUtils::execCmdRedirOut(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to create pipe()").addErrno();
    return -1;
  }
  auto [pid, status] = doExecCmd(path, args, 0, fds[1], fds[1]);
  ::close(fds[1]);
  if (pid < 0 || status < 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to exec command with output redirect");
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// argv[0] has to be a path to an executable file. Only standard output is captured; errors go
// where this process sends its own. The result is true whatever exit code the program ends with.
bool DeviceUtils::runArgsOutput(const std::vector<std::string>& argv, std::string& out, bool log) {
  if (argv.empty()) return false;
  if (log) {
    std::string line;
    for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO, "DeviceUtils::runArgsOutput").add("cmd", line);
  }
  if (::access(argv.front().c_str(), X_OK) != 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  // The parent closes its write end right after the start. While any copy of it is open the read
  // loop below would never see the end of the output.
  const pid_t pid = doExecCmd(argv.front(), args, 0, fds[1], -1).first;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  // Reading to the end comes before waiting for the child. The other way round, a program that
  // fills the pipe would block on writing while this thread blocks on its exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  waitForChild(pid, wstatus, true);
  string_trim(out);
  return true;
}

int DeviceUtils::execCmdRedirOut(const std::string& cmdline) {
  std::vector<std::string> args;
  std::string path = splitCmdLine(cmdline, args);
  return execCmdRedirOut(path, args);
}

// Switches a root process to the given user for good. The order is fixed: setgroups and setgid
// need root rights, which setuid gives up, so the user ID goes last. A false result can come after
// the groups have already changed.
bool DeviceUtils::dropPrivileges(const std::string& username) {
  if (::getuid() != 0) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  int rc = ::getpwnam_r(username.c_str(), &pw, buf, sizeof(buf), &found);
  // An unknown user is reported as rc 0 with a null result; the log entry then carries errno 0.
  if (rc != 0 || found == nullptr) {
    errno = rc;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dropPrivileges getpwnam_r")
        .add("username", username)
        .addErrno();
    return false;
  }
  gid_t gid = pw.pw_gid;
  // Replaces the supplementary groups inherited from root, which setgid alone would leave in
  // place.
  if (::setgroups(1, &gid) != 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dropPrivileges setgroups")
        .add("username", username)
        .addInt("gid", static_cast<long>(gid))
        .addErrno();
    return false;
  }
  if (::setgid(gid) != 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dropPrivileges setgid")
        .add("username", username)
        .addInt("gid", static_cast<long>(gid))
        .addErrno();
    return false;
  }
  if (::setuid(pw.pw_uid) != 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dropPrivileges setuid")
        .add("username", username)
        .addInt("uid", static_cast<long>(pw.pw_uid))
        .addErrno();
    return false;
  }
  return true;
}

int DeviceUtils::parse_fd(const char* name) {
  return parseFdName(name);
}

// Calls fn for each open descriptor of this process. "." and ".." parse to -1 and are passed over,
// as is the descriptor of the listing itself; closeFileDescriptors relies on that, since closing
// it would break the loop.
void DeviceUtils::foreachFileDescriptor(const std::function<void(int)>& fn) {
  DIR* dir = ::opendir(kFdFolder);
  if (dir == nullptr) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to read file descriptors")
        .add("dir", kFdFolder)
        .addErrno();
    return;
  }
  const int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    int fd = parse_fd(entry->d_name);
    if (fd >= 0 && fd != own) fn(fd);
  }
  ::closedir(dir);
}

void DeviceUtils::closeFileDescriptors(const std::set<int>& keep) {
  foreachFileDescriptor([&keep](int fd) {
    if (keep.count(fd) == 0) ::close(fd);
  });
}

std::vector<int> DeviceUtils::pgrep(const std::string& name) {
  std::vector<int> found;
  FileUtils::DirectoryContents listing("/proc");
  // Linux adds this suffix to the exe link once the program's file has been removed or replaced,
  // as an upgrade does, so a process still running the old file is found too.
  const std::string deleted = name + " (deleted)";
  for (int i = 0; i < listing.dirs.size(); ++i) {
    const std::string& entry = listing.dirs.fetch(i);
    int pid = parse_fd(entry.c_str());
    // Only the numeric entries of /proc are processes. One that has ended since the listing, or
    // whose link cannot be read, yields no name and is left out.
    if (pid < 0) continue;
    std::string exe;
    FileUtils::path_basename(FileUtils::readLink("/proc/" + entry + "/exe"), exe);
    if (!exe.empty() && (exe == name || exe == deleted)) found.push_back(pid);
  }
  return found;
}

// Returns the offset at which the last lines begin; the stream is not left there, so the caller
// has to seek. Newlines are counted from the end, a closing one included: for a, b, c on a line
// each, 6 bytes in all, lines = 2 gives 4, the start of c. With fewer newlines than asked for the
// result is 0.
std::streampos DeviceUtils::seek_to_tail(std::ifstream& fs, int lines) {
  fs.clear();
  fs.seekg(0, std::ios::end);
  const std::streamoff size = fs.tellg();
  if (size < 0) {
    fs.clear();
    return 0;
  }
  if (lines <= 0 || size == 0) return size;
  char buf[kTailBlock];
  // The first block takes the odd remainder, so that all later ones are full and start on
  // multiples of 4096. A file of 10000 bytes is read as 1808 bytes from 8192, then 4096 from 4096,
  // then 4096 from 0.
  std::streamoff block = size % kTailBlock != 0 ? size % kTailBlock : kTailBlock;
  std::streamoff start = size - block;
  int counted = 0;
  for (;;) {
    fs.seekg(start);
    fs.read(buf, block);
    if (fs.gcount() != block) {
      // The file shrank under us (rotation): read it from the start.
      fs.clear();
      return 0;
    }
    for (std::streamoff i = block - 1; i >= 0; --i) {
      if (buf[i] == '\n' && ++counted == lines) return start + i + 1;
    }
    if (start == 0) return 0;
    block = kTailBlock;
    start -= kTailBlock;
  }
}

// Inside single quotes the shell treats each character literally except the quote itself. That one
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'. An empty text gives '', which still counts as an argument.
std::string DeviceUtils::shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Leaves out empty when the program is not installed, so callers can test for that. The same holds
// for the two builders below.
std::string& DeviceUtils::get_resolvectl_cmd(std::string& out, const std::string& name) {
  out.clear();
  const char* program = "/usr/bin/resolvectl";
  if (FileUtils::fileExists(program)) out = std::string(program) + " query " + shellQuote(name);
  return out;
}

std::string& DeviceUtils::get_nslookup_cmd(std::string& out, const std::string& name) {
  out.clear();
  const char* program = "/usr/bin/nslookup";
  if (FileUtils::fileExists(program)) out = std::string(program) + " " + shellQuote(name);
  return out;
}

std::string& DeviceUtils::get_curl_base_cmd(std::string& out) {
  out.clear();
  const char* program = "/usr/bin/curl";
  if (FileUtils::fileExists(program)) {
    // The headers go to /dev/null, so the HTTP status code is all that is printed. The trailing
    // space lets the caller append the URL directly; it has to be quoted for the shell.
    out = std::string(program) +
          " --head --location --connect-timeout 3 --write-out %{http_code} --silent --output /dev/null -H "
          "\"X-QVL-Proxy: true\" -k ";
  }
  return out;
}
