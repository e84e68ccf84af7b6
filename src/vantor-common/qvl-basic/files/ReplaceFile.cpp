#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vantor-common/qvl-basic/files/FilesInternal.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

namespace qvl_files {
namespace {

// A new file beside `target`, created exclusively under an unpredictable name.
int createUniqueBeside(const std::string& target, mode_t mode, std::string& name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return -1;
    name = target + ".";
    for (unsigned char r : random) name += kChars[r % (sizeof(kChars) - 1)];
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int replaceFileContents(const std::string& path, const std::string& text, int exactMode) {
  if (path.empty()) return STATUS_INVALID_ARGUMENT;
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool existed = ::stat(target.c_str(), &st) == 0;
  std::string tmp;
  // A new file gets what a plain create would give it (0666 less the umask);
  // with an exact mode it never has more than that, not even for a moment.
  const mode_t createMode = exactMode >= 0 ? static_cast<mode_t>(exactMode) & 0600 : existed ? 0600 : 0666;
  int fd = createUniqueBeside(target, createMode, tmp);
  if (fd < 0) return STATUS_ERR_OPEN;
  bool ok = true;
  if (existed)
    (void)::fchown(fd, st.st_uid, st.st_gid);  // best effort: matters when root rewrites another's file
  if (exactMode >= 0)
    ok = ::fchmod(fd, static_cast<mode_t>(exactMode) & 07777) == 0;
  else if (existed)
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return STATUS_ERR_WRITE;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return STATUS_ERR_RENAME;
  }
  return STATUS_SUCCESS;
}

}  // namespace qvl_files
