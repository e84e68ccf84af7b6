// Listings, removal, copying and moving of files and trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/FilesInternal.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

namespace {

std::string text(const QVSTR& v) {
  return std::string(v.ptr(), v.length());
}

// The copy behind copyFile and a move across file systems. `exactMode` sets
// the target's mode regardless of the umask and of the mode an existing
// target had (a moved 0600 key must stay 0600).
CommandResult copyContents(const QVSTR& from, const QVSTR& to, bool overwrite, mode_t mode, bool exactMode) {
  if (from.is_empty() || to.is_empty()) return STATUS_INVALID_ARGUMENT;
  // The size taken here bounds the copy, so bytes appended to the source later are left out.
  int64_t size = FileUtils::getFileSize(from);
  if (size < 0) return STATUS_INVALID_ARGUMENT;
  int in = ::open(from.ptr(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CommandResult(STATUS_ERR_OPEN, from, "copyFile");
  // Without overwrite, O_EXCL makes the open itself fail on an existing target, so no other
  // process can slip a file in between a check and the creation.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
  int out = ::open(to.ptr(), flags, mode);
  if (out < 0) {
    ::close(in);
    return CommandResult(STATUS_ERR_OPEN, to, "copyFile");
  }
  CommandResult result(STATUS_SUCCESS);
  // A failure here also skips the copy loop, so no contents are written under the wrong mode.
  if (exactMode && ::fchmod(out, mode) != 0) result = CommandResult(STATUS_ERR_CHMOD, to, "copyFile");
  char buf[4096];
  int64_t copied = 0;
  while (result.is_success() && copied < size) {
    // A source of 10000 bytes is read in steps of at most 4096, 4096 and 1808. Short reads only
    // add rounds, because `copied` grows by what was actually read.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(buf), size - copied));
    ssize_t n = ::read(in, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A source that shrank meanwhile cannot be copied whole.
    if (n <= 0) {
      result = CommandResult(STATUS_ERR_READ, from, "copyFile");
    } else if (!qvl_files::writeAll(out, buf, static_cast<size_t>(n))) {
      result = CommandResult(STATUS_ERR_WRITE, to, "copyFile");
    } else {
      copied += n;
    }
  }
  ::close(in);
  // A delayed write error may show up only at close, so it counts as a failed copy; an earlier
  // error is kept as the more telling one.
  if (::close(out) != 0 && result.is_success()) result = CommandResult(STATUS_ERR_WRITE, to, "copyFile");
  return result;
}

}  // namespace

// Sorts the entries of one folder by kind, without descending. Links are filed by what their
// target is, and one whose target cannot be examined goes to `others`. The names carry no path, so
// callers put the folder in front again.
FileUtils::DirectoryContents::DirectoryContents(const QVSTR& folder)
    : path(text(folder)), status(STATUS_SUCCESS) {
  if (folder.is_empty()) {
    status = STATUS_INVALID_ARGUMENT;
    return;
  }
  DIR* dir = ::opendir(folder.ptr());
  if (dir == nullptr) {
    status = STATUS_ERR_OPENDIR;
    return;
  }
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    switch (e->d_type) {
      case DT_DIR:
        dirs.append(e->d_name);
        break;
      case DT_REG:
        files.append(e->d_name);
        break;
      case DT_LNK: {
        // The stored target is examined as it stands, so a relative one is
        // taken from the working folder.
        std::string target = readLink(path + "/" + e->d_name);
        // A link whose target cannot be read, or is empty, appears in none of the lists.
        if (target.empty()) break;
        struct stat st;
        if (::stat(target.c_str(), &st) != 0)
          others.append(e->d_name);
        else if (S_ISREG(st.st_mode))
          fileLinks.append(e->d_name);
        else if (S_ISDIR(st.st_mode))
          dirLinks.append(e->d_name);
        else
          others.append(e->d_name);
        break;
      }
      default:
        others.append(e->d_name);
        break;
    }
  }
  ::closedir(dir);
}

// A path that is already gone counts as removed, so repeating a removal is harmless.
CommandResult FileUtils::removeFile(const QVSTR& path) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  if (::unlink(path.ptr()) == 0 || errno == ENOENT) return STATUS_SUCCESS;
  return STATUS_ERR_UNLINK;
}

// Removes an empty folder only; removeRecursively relies on this failing while entries remain.
CommandResult FileUtils::removeDir(const QVSTR& path) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  if (::rmdir(path.ptr()) == 0 || errno == ENOENT) return STATUS_SUCCESS;
  return STATUS_ERR_RMDIR;
}

// unlink refuses a folder on Linux, which is what leads on to removeDir. A missing path already
// succeeds in the first step.
CommandResult FileUtils::removeFileOrDir(const QVSTR& path) {
  CommandResult r = removeFile(path);
  return r.is_success() ? r : removeDir(path);
}

// Takes absolute paths only, so the working folder cannot decide what is deleted. The recursion
// keeps to that, since each child path starts with its parent's. A missing path fails lstat and
// ends in removeFile, which reports success.
CommandResult FileUtils::removeRecursively(const QVSTR& path) {
  if (path.is_empty() || path.ptr()[0] != '/') return STATUS_INVALID_ARGUMENT;
  struct stat st;
  // A link is removed itself: following it would empty a folder elsewhere.
  if (::lstat(path.ptr(), &st) != 0 || !S_ISDIR(st.st_mode)) return removeFile(path);
  DirectoryContents contents(path);
  const std::string base = text(path) + "/";
  for (const StringVector* names : {&contents.files, &contents.fileLinks, &contents.dirLinks})
    for (const std::string* name : *names) removeFile(base + *name);
  for (const std::string* name : contents.dirs) removeRecursively(base + *name);
  for (const std::string* name : contents.others) removeFile(base + *name);
  // Results of the single removals are not collected: whatever could not be removed keeps the
  // folder non-empty, and this last step then reports the failure.
  return removeDir(path);
}

// Removes what the link points to and leaves the link itself in place. A path for which no target
// can be read is removed itself.
CommandResult FileUtils::removeLinkTarget(const std::string& link) {
  std::string target = readLink(link);
  return removeFile(target.empty() ? link : target);
}

// The target must be absolute, as removeRecursively refuses a relative one.
CommandResult FileUtils::removeLinkTargetRecursively(const std::string& link) {
  std::string target = readLink(link);
  return removeRecursively(target.empty() ? link : target);
}

CommandResult FileUtils::moveFile(const QVSTR& from, const QVSTR& to, bool overwrite) {
  if (from.is_empty() || to.is_empty()) return STATUS_INVALID_ARGUMENT;
  // rename replaces an existing target silently, so the wish not to overwrite has to be checked
  // beforehand.
  if (!overwrite && fileExists(to)) return STATUS_ERR_RENAME;
  if (::rename(from.ptr(), to.ptr()) == 0) return STATUS_SUCCESS;
  // Only a move between file systems falls back to copying; other rename errors are final.
  if (errno != EXDEV) return STATUS_ERR_RENAME;
  struct stat st;
  if (::stat(from.ptr(), &st) != 0) return STATUS_ERR_RENAME;
  if (!copyContents(from, to, overwrite, st.st_mode & 07777, true).is_success()) return STATUS_ERR_RENAME;
  // The source goes only after a complete copy. If it cannot be removed, both files exist and the
  // move is reported as failed.
  return removeFile(from).is_success() ? STATUS_SUCCESS : STATUS_ERR_RENAME;
}

// `mode` applies to a newly created target and is reduced by the umask; an overwritten file keeps
// the mode it had.
CommandResult FileUtils::copyFile(const QVSTR& from, const QVSTR& to, bool overwrite, ACCESSMODE mode) {
  return copyContents(from, to, overwrite, mode, false);
}

// Copies the link's stored text unchanged, so a relative link is resolved from its new place
// afterwards.
CommandResult FileUtils::copySymlink(const QVSTR& from, const QVSTR& to, bool overwrite) {
  if (from.is_empty() || to.is_empty()) return STATUS_INVALID_ARGUMENT;
  char buf[4096];
  ssize_t n = ::readlink(from.ptr(), buf, sizeof(buf));
  // readlink cuts long targets silently and adds no terminator. A result that fills all 4096 bytes
  // may be cut and is refused, which also leaves room for the NUL.
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf)))
    return CommandResult(STATUS_ERR_READ, from, "copySymlink");
  buf[n] = '\0';
  // symlink fails on an existing name, so overwriting means removing the old entry first.
  if (overwrite && fileExists(to)) removeFile(to);
  if (::symlink(buf, to.ptr()) != 0) return CommandResult(STATUS_ERR_WRITE, to, "copySymlink");
  return STATUS_SUCCESS;
}

// Copies one level: subfolders and the entries in `others` are skipped, and `to` must already
// exist, because it is not created here. After a failure the remaining entries are still tried,
// and the result then says that at least one copy failed.
CommandResult FileUtils::copyDir(const std::string& from, const std::string& to, bool overwrite,
                                 bool withLinks) {
  DirectoryContents contents(from);
  if (!contents.is_success()) return CommandResult(contents.status, from, "copyDir");
  CommandResult result(STATUS_SUCCESS);
  for (const std::string* name : contents.files)
    if (!copyFile(from + "/" + *name, to + "/" + *name, overwrite, 0644).is_success())
      result = STATUS_ERR_COPYFILE;
  if (withLinks) {
    for (const StringVector* links : {&contents.fileLinks, &contents.dirLinks})
      for (const std::string* name : *links)
        if (!copySymlink(from + "/" + *name, to + "/" + *name, overwrite).is_success())
          result = STATUS_ERR_COPYFILE;
  }
  return result;
}
