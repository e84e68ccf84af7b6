/*
 * Starts programs and forked children for tests and reports how they ended. run spawns through
 * spawnInOwnGroup, then a single poll loop feeds the input and gathers both outputs until they
 * close or time runs out; ip and rerunAlone build on it. inChild goes through forkAlone, which
 * refuses while otherThreads finds a thread besides the caller and the noted runtime ones. That
 * noted set is filled during static initialisation and replaced in a child made by forkAlone.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

extern char** environ;

namespace velomar::test {
namespace {

// Setting -1 marks the stream as finished for the loop in run and makes a second call harmless.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ids.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
  return ids;
}

// The threads a sanitizer runtime starts (ThreadSanitizer's background
// thread): they take no lock the child's code needs. ThreadSanitizer starts
// its thread at the process's first thread start, so one is started here to
// have it noted before any case runs; a child forked alone gets one anew.
std::set<pid_t>& runtimeThreads() {
  static std::set<pid_t> ids = [] {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    std::thread([] {}).join();
#endif
#endif
    return threadIds();
  }();
  return ids;
}
// Makes the first call during static initialisation. Threads alive at that call are taken for the
// runtime's, so a later first call could hide a thread of a test.
[[maybe_unused]] const bool runtimeThreadsNoted = !runtimeThreads().empty();

}  // namespace

std::vector<std::string> otherThreads() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  auto listed = [self] {
    std::set<pid_t> ids = threadIds();
    ids.erase(self);
    for (pid_t id : runtimeThreads()) ids.erase(id);
    return ids;
  };
  // A joined thread stays listed for a moment after the join returns (the
  // kernel ends its exit after waking the joiner): one still listed after
  // this short grace really runs.
  std::set<pid_t> ids = listed();
  // Looks up to 100 times, 1 ms apart, so threads that really run cost about a tenth of a second
  // before they are reported.
  for (int look = 0; !ids.empty() && look < 100; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ids = listed();
  }
  std::vector<std::string> others;
  for (pid_t id : ids) {
    std::string name = readFile("/proc/self/task/" + std::to_string(id) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    others.push_back(std::to_string(id) + " " + name);
  }
  return others;
}

// Returns 0 or an error number, without relying on errno. The new group's id is the child's pid,
// so kill(-pid) also reaches descendants that stay in the group. argv[0] is searched for in PATH,
// which lets callers pass a bare "ip".
int spawnInOwnGroup(char* const argv[], char* const envp[], int in, int out, int err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int failed = posix_spawnp(&pid, argv[0], &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return failed;
}

// Runs the current case again in a process of its own and returns true once that has happened.
// False means the body should run here: either no case is running, or this process is the rerun,
// recognised by its own name in the variable.
bool rerunAlone() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return false;
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* rerun = std::getenv("VELOMAR_RERUN_ALONE");
  if (rerun != nullptr && name == rerun) return false;
  RunOptions opts;
  opts.timeout = std::chrono::minutes(10);
  opts.env = {"VELOMAR_RERUN_ALONE=" + name};
  // The spawned child resolves this path while it is still a copy of the test program, so it
  // starts the same binary.
  const RunResult r = run({"/proc/self/exe", "--gtest_filter=" + name}, opts);
  EXPECT_EQ(r.exitCode, 0) << "the case run alone failed" << (r.timedOut ? " (timed out)" : "") << ":\n"
                           << r.out << r.err;
  return true;
}

// A forked child has only the calling thread; a lock another thread held at that moment would stay
// locked in it for good. A refusal fails the test and returns -1 with errno set to EDEADLK.
pid_t forkAlone() {
  const std::vector<std::string> others = otherThreads();
  if (!others.empty()) {
    std::string list;
    for (const std::string& t : others) list += (list.empty() ? "" : ", ") + t;
    ADD_FAILURE() << "fork refused: other threads run in this process (" << list << ")";
    errno = EDEADLK;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only this thread was copied: any other one is the runtime's.
    runtimeThreads() = threadIds();
    runtimeThreads().erase(static_cast<pid_t>(::syscall(SYS_gettid)));
  }
  return pid;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("run: empty argv");
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's ends out of the child. A stray copy of a write end would hold
  // back the end of file that the loop waits for.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : opts.env) envStore.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(argv);
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int failed = spawnInOwnGroup(args.data(), envp.data(), inPipe[0], outPipe[1], errPipe[1], pid);
  if (failed != 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    RunResult r;
    r.exitCode = 127;
    r.err = std::string("exec ") + args[0] + ": " + strerror(failed) + "\n";
    return r;
  }
  // With the child's write ends still open here, the reads would never reach end of file and each
  // run would last until its timeout.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult r;
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  size_t written = 0;
  // Without input the child sees end of file at once. Otherwise the pipe must not block, or a
  // large input could stall this loop while the child waits for its output to be read.
  if (opts.input.empty())
    closeFd(inFd);
  else
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Writing to a child that has stopped reading then fails with EPIPE instead of killing the test
  // process. The signal stays ignored after run returns.
  signal(SIGPIPE, SIG_IGN);

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // Ends when both outputs are closed, not when the child exits, so a descendant holding one open
  // keeps it going.
  while (outFd >= 0 || errFd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that closed its input also wakes poll; the write then fails and feeding stops.
        if (w < 0 || written == opts.input.size()) closeFd(inFd);
        continue;
      }
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == outFd;
      if (got > 0)
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
      else
        closeFd(isOut ? outFd : errFd);
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Sets either exitCode or signal, and the other keeps its default.
  if (WIFEXITED(status))
    r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  return r;
}

std::string ip(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), words.begin(), words.end());
  RunResult r = run(argv);
  // Throws with the whole command and its error output, so callers need not check a status.
  if (!r.ok()) {
    std::string cmd;
    for (const auto& w : argv) cmd += w + " ";
    throw std::runtime_error(cmd + "failed: " + r.err);
  }
  return r.out;
}

// Returns fn's result cut to eight bits, 128+n for signal n, or -1 when no child was made. _exit
// does not flush stdio, so fn must flush what it prints.
int inChild(const std::function<int()>& fn) {
  const pid_t pid = forkAlone();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velomar::test
