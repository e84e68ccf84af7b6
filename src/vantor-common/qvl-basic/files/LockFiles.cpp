// The lock folder, lock files and ScopedFileLock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/FilesInternal.h"

namespace {

// Where root's locks go when the chosen folder is not safe: /run is root's
// alone, so nobody else can make this folder first.
constexpr char kRootLockDir[] = "/run/velomar-lock/";

// Set when root found no folder it can trust: every lock is refused then,
// so no other user can hold the agent's reads and writes up.
std::atomic<bool> noTrustedLockDir{false};

// Anyone else who owns the folder, or may write into it, can plant lock
// files or swap them and so hold every locked access of root up.
bool trustedByRoot(std::string dir, struct stat& st) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string chooseLockDir(const std::string& wanted) {
  (void)::mkdir(wanted.c_str(), 0750);
  if (::geteuid() != 0) return wanted;
  struct stat st {};
  if (trustedByRoot(wanted, st)) return wanted;
  const bool exists = st.st_mode != 0;
  (void)::mkdir(kRootLockDir, 0700);
  struct stat own {};
  if (trustedByRoot(kRootLockDir, own)) {
    QVL_LOG(&qvl_files::logSource(), QVL_LOGLEVEL_WARN, "Lock folder not trusted - using another")
        .add("folder", wanted)
        .add("using", kRootLockDir)
        .addInt("owner", exists ? static_cast<long>(st.st_uid) : -1)
        .add("mode", modeText(st.st_mode));
    return kRootLockDir;
  }
  QVL_LOG(&qvl_files::logSource(), QVL_LOGLEVEL_ERROR, "No trusted lock folder - refusing every file lock")
      .add("folder", wanted)
      .add("other", kRootLockDir);
  noTrustedLockDir.store(true);
  return kRootLockDir;
}

}  // namespace

void FileUtils::lockdir_path(std::string& out) {
  // Fixed at first use; a folder removed later is not made again.
  static const std::string dir = [] {
    const char* env = std::getenv("QVL_LOCK_DIR");
    std::string d = env != nullptr && *env != '\0' ? env : "/tmp/lock/";
    trailing_dirsep(d);
    return chooseLockDir(d);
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
  const bool root = ::geteuid() == 0;
  if (root) {
    std::string dir;
    FileUtils::lockdir_path(dir);
    if (noTrustedLockDir.load()) return -1;
  }
  // No link is followed into a file elsewhere.
  int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, root ? 0600 : 0666);
  if (fd < 0) return -1;
  // Lock files of other users are shared by every user's processes; root's
  // are its own, since anyone who can open one can hold it. The mode is set
  // on the descriptor: a umask change would be seen by every other thread's
  // creates.
  struct stat st;
  if (::fstat(fd, &st) != 0 || (root && st.st_uid != 0)) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      QVL_LOG(&qvl_files::logSource(), QVL_LOGLEVEL_WARN, "Lock file not trusted - refusing the lock")
          .add("file", path);
    ::close(fd);
    return -1;
  }
  const mode_t mode = root ? 0600 : 0666;
  if ((st.st_mode & 0777) != mode) (void)::fchmod(fd, mode);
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
