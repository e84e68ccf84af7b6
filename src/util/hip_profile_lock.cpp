#include "util/hip_profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

hip_profile_lock refused(int fd, std::string message) {
  if (fd >= 0) ::close(fd);
  hip_profile_lock out;
  out.message = std::move(message);
  return out;
}

}  // namespace

hip_profile_lock hip_lock_profile(const std::string& path) {
  // Not blocking: whatever stands at the path, the open must not wait on it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    // A link could lead the lock to a file another daemon never sees.
    if (err == ELOOP)
      return refused(-1, "hip: the profile lock " + path + " is a symbolic link; remove it, exiting.");
    return refused(-1,
                   "hip: cannot open the profile lock " + path + ": " + std::strerror(err) + ", exiting.");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return refused(fd,
                   "hip: cannot read the profile lock " + path + ": " + std::strerror(errno) + ", exiting.");
  if (!S_ISREG(st.st_mode))
    return refused(fd, "hip: the profile lock " + path + " is not a plain file; remove it, exiting.");
  // Narrowing a file with another name would change that file too.
  if (st.st_nlink != 1)
    return refused(fd,
                   "hip: the profile lock " + path + " has other names (hard links); remove it, exiting.");

  // Whoever can open the file can hold its lock and keep the daemon from
  // starting: as with the files holding secrets, it is made the daemon's
  // alone. One who opened it before can still hold it, which is said below.
  hip_profile_lock out;
  const bool foreign = st.st_uid != ::geteuid();
  if (foreign || (st.st_mode & 077) != 0) {
    if ((foreign && ::fchown(fd, ::geteuid(), ::getegid()) != 0) || ::fchmod(fd, 0600) != 0)
      return refused(fd, "hip: cannot narrow the profile lock " + path + " (owner " +
                             std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) +
                             "): " + std::strerror(errno) + ", exiting.");
    out.notice = "hip: narrowed the profile lock " + path + " to the daemon's own (it had owner " +
                 std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) + ")";
  }

  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK)
      return refused(fd,
                     "hip: cannot lock the profile lock " + path + ": " + std::strerror(err) + ", exiting.");
    // A daemon's lock file is its own and private: the holder of one that
    // was not is someone who could open it.
    if (!out.notice.empty())
      return refused(fd, "hip: the profile lock " + path + " (owner " + std::to_string(st.st_uid) +
                             ", mode " + modeText(st.st_mode) +
                             ") is held by a process that opened it, exiting.");
    std::string folder = path;
    const size_t cut = folder.find_last_of('/');
    folder = cut == std::string::npos ? std::string("./") : folder.substr(0, cut + 1);
    return refused(
        fd, "hip: another daemon runs on the profile " + folder + " (it holds " + path + "), exiting.");
  }
  out.fd = fd;
  out.proceed = true;
  return out;
}
