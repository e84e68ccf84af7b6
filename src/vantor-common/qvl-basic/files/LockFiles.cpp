// The lock folder, lock files and ScopedFileLock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/FilesInternal.h"

void FileUtils::lockdir_path(std::string& out) {
  // Fixed at first use; a folder removed later is not made again.
  static const std::string dir = [] {
    const char* env = std::getenv("QVL_LOCK_DIR");
    std::string d = env != nullptr && *env != '\0' ? env : "/tmp/lock/";
    trailing_dirsep(d);
    (void)::mkdir(d.c_str(), 0750);
    return d;
  }();
  out = dir;
}

void FileUtils::makeLockFilename(std::string& out, const QVSTR& name) {
  lockdir_path(out);
  out.append(name.ptr(), name.length());
}

ScopedFileLock::ScopedFileLock(const std::string& configPath) : fd(-1) {
  size_t cut = configPath.find_last_of("/\\");
  std::string base = cut == std::string::npos ? configPath : configPath.substr(cut + 1);
  FileUtils::makeLockFilename(lockPath, base + ".lock");
  fd = fileutils_acquirelock(lockPath.c_str(), 1);
}

void ScopedFileLock::release() {
  if (fd == -1) return;
  fileutils_releaselock(fd, lockPath.c_str());
  fd = -1;
}

extern "C" {

int fileutils_acquirelock(const char* path, int blocking) {
  if (path == nullptr || *path == '\0') return -1;
  // No link is followed into a file elsewhere.
  int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // Lock files are shared by every user's processes. The mode is set on the
  // descriptor: a umask change would be seen by every other thread's creates.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0666) (void)::fchmod(fd, 0666);
  int op = LOCK_EX | (blocking ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void fileutils_releaselock(int fd, const char* /*path*/) {
  if (fd >= 0) ::close(fd);
}

int fileutils_lockdir_path(char* buf, int size) {
  std::string dir;
  FileUtils::lockdir_path(dir);
  return qvl_files::copyToBuffer(buf, size, dir);
}

int fileutils_makelockfilename(char* buf, int size, const char* name) {
  std::string path;
  FileUtils::makeLockFilename(path, name ? name : "");
  return qvl_files::copyToBuffer(buf, size, path);
}

}  // extern "C"
