/*
 * Runs code as nobody in a child, so the test process keeps its own user.
 */
#include "Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Subprocess.h"

namespace velomar::test {

int asNobody(const std::function<int()>& fn) {
  return inChild([&] {
    // Groups go first: once the user id is given up, the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      return 125;
    return fn();
  });
}

bool readableByNobody(const std::string& path) {
  return asNobody([&] {
           const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0) return 1;
           ::close(fd);
           return 0;
         }) == 0;
}

void openPathToOthers(const std::string& path) {
  std::string dir = path;
  for (;;) {
    // For "/tmp/a/f" this visits "/tmp/a", then "/tmp"; `path` itself and "/" stay as they are.
    const size_t cut = dir.find_last_of('/');
    if (cut == std::string::npos || cut == 0) break;
    dir.resize(cut);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 011) != 011)
      (void)::chmod(dir.c_str(), st.st_mode | 011);
  }
}

}  // namespace velomar::test
