/*
 * Keeps files at mode 0600 by two routes: whole replacement goes through replaceFileContents,
 * while preparing and narrowing work on one open descriptor, so check and fchmod reach the same
 * file even if the path is renamed meanwhile.
 */
#include "vantor-common/qvl-basic/files/SecretFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantor-common/qvl-basic/files/SyncedFiles.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

bool writeSecretFile(const std::string& path, const std::string& text) {
  return qvl_files::replaceFileContents(path, text, {.exactMode = 0600}) == STATUS_SUCCESS;
}

bool prepareSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older file keeps its mode through O_CREAT.
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

int narrowSecretFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which S_ISREG
  // then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  int result = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = -1;
  } else if ((st.st_mode & 077) != 0) {
    // 0644 & 077 is 044, so 0644 is returned; 0400 gives 0 and stays as it is.
    result = ::fchmod(fd, 0600) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  ::close(fd);
  return result;
}
