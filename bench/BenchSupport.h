// What the benchmarks share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vantor-common/qvl-basic/log/Emitter.h"

namespace bench_support {

// Drops every log line: a benchmark measures the work, not the logging.
class Quiet : public BasicLog::Emitter {
 public:
  void send_one_line(qvl_loglevel, const std::string&, const std::string&) override {}
};

// A fresh folder "velomar-bench-<tag>-XXXXXX" for this process in `base`
// ($TMPDIR or /tmp when empty), removed once the process has ended, however
// it ended: an abort, a sanitizer's report or the test runner's kill leave
// nothing behind. A helper in a process group of its own reads a pipe only
// this process holds open and removes the folder when the pipe closes.
inline std::string scratchFolder(const std::string& tag, std::string base = "") {
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string path = base + "/velomar-bench-" + tag + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return std::string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", "cat >/dev/null; rm -rf -- \"$0\"", path.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) std::abort();
  // The write end stays open, unwritten, until this process ends.
  return path;
}

}  // namespace bench_support
