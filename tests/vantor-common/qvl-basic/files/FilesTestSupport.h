// Small helpers shared by the file tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Subprocess.h"

namespace files_test {

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

using velomar::test::inChild;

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
