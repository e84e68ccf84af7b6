#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vantor-common/qvl-basic/files/FilesInternal.h"
#include "vantor-common/qvl-basic/files/SyncedFiles.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

namespace qvl_files {
namespace {

void note(const WriteOptions& options, WriteStep step, const std::string& path,
          const std::string& from = {}) {
  if (options.observer) options.observer(step, path, from);
}

// The permission bits the file ends with; -1 leaves what the create gives.
int finalMode(const WriteOptions& options) {
  if (options.exactMode >= 0) return options.exactMode & 07777;
  if (options.like != nullptr) return static_cast<int>(options.like->st_mode & 07777);
  return -1;
}

// A new file gets what a plain create would give it (0666 less the umask);
// with a mode to set it never has more than that, not even for a moment.
int openNew(const std::string& path, const WriteOptions& options) {
  const int mode = finalMode(options);
  const mode_t createMode = mode >= 0 ? static_cast<mode_t>(mode) & 0600 : 0666;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
}

// Fills the new file behind `fd` and syncs it; on a failure removes it,
// keeping the errno of the step that failed.
bool fillNew(int fd, const std::string& path, std::string_view text, const WriteOptions& options) {
  // Best effort: matters when root rewrites another's file.
  if (options.like != nullptr) (void)::fchown(fd, options.like->st_uid, options.like->st_gid);
  const int mode = finalMode(options);
  bool ok = mode < 0 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  ok = ok && writeAll(fd, text.data(), text.size());
  if (ok) note(options, WriteStep::Written, path);
  ok = ok && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    errno = error;
    return false;
  }
  note(options, WriteStep::Synced, path);
  return true;
}

// A new file beside `target`, created exclusively under an unpredictable name.
int createUniqueBeside(const std::string& target, const WriteOptions& options, std::string& name) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return -1;
    name = target + ".";
    for (unsigned char r : random) name += kChars[r % (sizeof(kChars) - 1)];
    const int fd = openNew(name, options);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeNewFile(const std::string& path, std::string_view text, const WriteOptions& options) {
  const int fd = openNew(path, options);
  return fd >= 0 && fillNew(fd, path, text, options);
}

int replaceFileContents(const std::string& path, std::string_view text, const WriteOptions& options) {
  if (path.empty()) return STATUS_INVALID_ARGUMENT;
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  WriteOptions own = options;
  if (own.like == nullptr && ::stat(target.c_str(), &st) == 0) own.like = &st;
  std::string tmp = own.temporary;
  int fd = -1;
  if (tmp.empty()) {
    fd = createUniqueBeside(target, own, tmp);
  } else {
    ::unlink(tmp.c_str());
    fd = openNew(tmp, own);
  }
  if (fd < 0) return STATUS_ERR_OPEN;
  if (!fillNew(fd, tmp, text, own)) return STATUS_ERR_WRITE;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    errno = error;
    return STATUS_ERR_RENAME;
  }
  note(own, WriteStep::Renamed, target, tmp);
  return STATUS_SUCCESS;
}

}  // namespace qvl_files
