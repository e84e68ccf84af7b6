// Removes a folder once this process has ended, however it ends: an exit,
// an _exit, an abort or a kill. A helper in a process group of its own
// reads a pipe whose other end only this process holds, and removes the
// folder when the pipe closes. For what no destructor will remove: a death
// test's child, a benchmark that aborts.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

namespace velomar::test {

// False when the helper could not be started.
inline bool removeWhenThisProcessEnds(const std::string& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", "cat >/dev/null; rm -rf -- \"$0\"", folder.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // The write end stays open, unwritten, until this process ends.
  if (rc != 0) ::close(fds[1]);
  return rc == 0;
}

}  // namespace velomar::test
