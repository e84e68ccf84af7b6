// Small helpers shared by the file tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace files_test {

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs `body` in a forked child and gives its exit status (or 128 + signal).
inline int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child whose files cannot grow past `bytes`, so writes fail
// the way they do on a full disk (root included). 10 when the limit could not
// be set, otherwise what body returned.
inline int withFileSizeLimit(rlim_t bytes, const std::function<int()>& body) {
  return inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      bytes, bytes
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    return body();
  });
}

}  // namespace files_test
