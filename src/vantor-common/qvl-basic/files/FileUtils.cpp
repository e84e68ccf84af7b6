/*
 * Answers questions about paths, reads and writes whole files, makes uniquely named files and
 * wraps the same operations for C callers. Type, size and date queries share one stat helper, so
 * an empty path and a failed stat look alike to them. Text reads go through one opener and one
 * line splitter that feeds a callback, and the write functions pass their output step to one
 * helper that opens, sets the mode and gathers errors. The only state kept between calls is the
 * log source and the temporary folder's path, both set up on first use.
 */
#include "vantor-common/qvl-basic/files/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FilesInternal.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/status/errorutils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace qvl_files {
BasicLog::Source& logSource() {
  static auto src = BasicLog::make_logsource_instance("basiclib");
  return *src;
}
}  // namespace qvl_files

namespace {

using qvl_files::logSource;

// Fills `st` only when it returns true, so callers must test the result before reading any field.
bool statPath(const QVSTR& path, struct stat& st) {
  return path.has_text() && ::stat(path.ptr(), &st) == 0;
}

bool hasType(const QVSTR& path, mode_t type) {
  struct stat st;
  return statPath(path, st) && (st.st_mode & S_IFMT) == type;
}

// Opens a file for reading as text; a folder counts as a file that cannot be
// opened.
int openForReading(const QVSTR& path) {
  int fd = ::open(path.ptr(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Opening a folder read-only succeeds and only a later read would fail, so the type is checked
  // here, on the descriptor already open.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// Hands every line to `take` (line end removed, text cut at its first NUL)
// until `take` says stop. A line over the limit fails the read rather than
// passing off a truncated file as whole.
int readLines(int fd, const std::function<bool(std::string&)>& take) {
  std::string line;
  char buf[65536];
  bool done = false;
  auto deliver = [&]() {
    // The cut at the NUL comes before the carriage returns are stripped, so "ab\r", NUL, "c" is
    // delivered as "ab".
    size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    done = !take(line);
    // `take` may have moved the text out; clearing gives the string a known empty state before the
    // next append.
    line.clear();
  };
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return STATUS_ERR_READ;
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end && !done) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = lf ? lf : end;
      // `line` may already hold the start of this line from earlier reads, so the limit applies to
      // the sum. It is tested before appending, which keeps the buffer from growing past the
      // limit.
      if (line.size() + (stop - p) > FileUtils::kMaxLineBytes) return STATUS_ERR_READ;
      line.append(p, stop);
      // No line end in the rest of the buffer: the partial line stays in `line` and the next read
      // continues it.
      if (!lf) break;
      p = lf + 1;
      deliver();
    }
  }
  // A last line without a line end still counts, but nothing is added after a final one: "a\nb"
  // gives two lines, "a\n" gives one.
  if (!done && !line.empty()) deliver();
  return STATUS_SUCCESS;
}

// Lines reach `add` as they are read, so on a read error the caller already holds those before the
// failure and must go by the status.
CommandResult readAllLines(const QVSTR& path, const std::function<void(std::string&)>& add) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  int fd = openForReading(path);
  if (fd < 0) return STATUS_ERR_OPEN;
  int status = readLines(fd, [&](std::string& line) {
    add(line);
    return true;
  });
  ::close(fd);
  return status;
}

// Opens for writing (truncating), sets 0640 and reports any failed write,
// including the one that only shows when the buffers are flushed.
CommandResult writeWhole(const QVSTR& path, const char* fmode, const std::function<void(FILE*)>& write) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  FILE* f = std::fopen(path.ptr(), fmode);
  if (f == nullptr) return STATUS_ERR_OPEN;
  (void)::fchmod(fileno(f), 0640);
  write(f);
  // The stream's error flag stays set after a failed write, which is why the callbacks need not
  // check each call. It has to be read before fclose, which ends the stream's life.
  bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0) failed = true;
  return failed ? STATUS_ERR_WRITE : STATUS_SUCCESS;
}

}  // namespace

std::string FileUtils::getBinariesDirectory() {
  return "/opt/qvl/";
}

CommandResult FileUtils::getBinariesDirectory(std::string& out) {
  out = getBinariesDirectory();
  return STATUS_SUCCESS;
}

CommandResult FileUtils::getBinariesDirectoryForDebugging(std::string& out) {
  return getBinariesDirectory(out);
}

CommandResult FileUtils::getWorkingDirectory(std::string& out) {
  // The size includes the closing NUL; a longer path makes getcwd fail, and `out` is then emptied.
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) {
    out.clear();
    return STATUS_ERR_GETCWD;
  }
  out = buf;
  return STATUS_SUCCESS;
}

void FileUtils::tempdir_path(std::string& out) {
  // Runs once per process. The path must end in a slash because makeTempFilename appends the name
  // directly.
  static const std::string dir = [] {
    std::string d = "/tmp/";
    (void)::mkdir(d.c_str(), 0750);  // an existing folder is left as it is
    return d;
  }();
  out = dir;
}

void FileUtils::makeTempFilename(std::string& out, const QVSTR& name) {
  tempdir_path(out);
  out.append(name.ptr(), name.length());
}

std::string& FileUtils::trailing_dirsep(std::string& path) {
  // An empty path stays empty; adding a slash would turn "nothing" into the root folder.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Gives the text after the last slash: "/a/b" gives "b", "/a/" gives an empty string, and "b"
// stays "b".
void FileUtils::path_basename(const std::string& path, std::string& out) {
  size_t slash = path.rfind('/');
  out = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the last slash and drops it: "/a/b" gives "/a" and "/a" gives an empty string. A path
// without a slash is returned whole.
void FileUtils::path_dirname(const std::string& path, std::string& out) {
  size_t slash = path.rfind('/');
  out = slash == std::string::npos ? path : path.substr(0, slash);
}

void FileUtils::join_filename(std::string& out, const QVSTR& p1, const QVSTR& p2, const QVSTR& p3,
                              const QVSTR& p4, const QVSTR& p5, const QVSTR& p6, const QVSTR& p7,
                              const QVSTR& p8, const QVSTR& p9, const QVSTR& p10) {
  // Cleared before the parts are read, so no part may refer to the text of `out` itself.
  out.clear();
  for (const QVSTR* p : {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8, &p9, &p10}) {
    if (p->is_empty()) continue;
    // Adds a slash only where one is lacking, and none before the first part: "a", "", "b/", "c"
    // become "a/b/c". A part's own leading slash is kept, so "a", "/b" become "a//b".
    trailing_dirsep(out);
    out.append(p->ptr(), p->length());
  }
}

std::string FileUtils::quoteFileName(const std::string& name) {
  return name;
}

bool FileUtils::pathExists(const QVSTR& path) {
  struct stat st;
  return statPath(path, st);
}

bool FileUtils::fileExists(const QVSTR& path) {
  return hasType(path, S_IFREG);
}

bool FileUtils::dirExists(const QVSTR& path) {
  return hasType(path, S_IFDIR);
}

bool FileUtils::fifoExists(const QVSTR& path) {
  return hasType(path, S_IFIFO);
}

bool FileUtils::sockExists(const QVSTR& path) {
  return hasType(path, S_IFSOCK);
}

bool FileUtils::fifoHasReader(const QVSTR& path) {
  if (path.is_empty()) return false;
  // A non-blocking open of a FIFO for writing fails at once when nobody has it open for reading;
  // without O_NONBLOCK the call would wait for a reader.
  int fd = ::open(path.ptr(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool FileUtils::fileIsRecent(const QVSTR& path, long window) {
  struct stat st;
  if (!statPath(path, st) || !S_ISREG(st.st_mode)) return false;
  // `window` is in microseconds. A file modified at second 1000 with a window of 5000000 is recent
  // until the clock reaches 1005000000; a modification time in the future also counts as recent.
  return current_time_usec1970() < static_cast<long>(st.st_mtime) * 1000000L + window;
}

int64_t FileUtils::getFileSize(const QVSTR& path) {
  struct stat st;
  return statPath(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

// Microseconds since 1970, but only to whole-second precision; 0 means the stat failed.
int64_t FileUtils::getFileModifiedDate(const QVSTR& path) {
  struct stat st;
  return statPath(path, st) ? static_cast<int64_t>(st.st_mtime) * 1000000 : 0;
}

std::string FileUtils::readLink(const std::string& path) {
  if (path.empty()) return {};
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  // readlink cuts long targets silently and adds no NUL, so a completely filled buffer may be
  // incomplete and is treated as a failure.
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf))) return {};
  return std::string(buf, n);
}

// True means different or not comparable. Two missing files both have size -1 and pass the size
// test, but then fail to open and count as different.
bool FileUtils::diffFile(const QVSTR& a, const QVSTR& b) {
  if (getFileSize(a) != getFileSize(b)) return true;
  std::unique_ptr<FILE, int (*)(FILE*)> fa(a.has_text() ? std::fopen(a.ptr(), "rb") : nullptr, std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> fb(b.has_text() ? std::fopen(b.ptr(), "rb") : nullptr, std::fclose);
  if (!fa || !fb) return true;
  char ba[1024];
  char bb[1024];
  for (;;) {
    size_t na = std::fread(ba, 1, sizeof(ba), fa.get());
    size_t nb = std::fread(bb, 1, sizeof(bb), fb.get());
    if (na != nb || std::memcmp(ba, bb, na) != 0) return true;
    bool endA = std::feof(fa.get()) || std::ferror(fa.get());
    bool endB = std::feof(fb.get()) || std::ferror(fb.get());
    // With equal contents both streams normally end in the same round. For sizes that are a
    // multiple of 1024, that is an extra round in which both read nothing.
    if (endA || endB) return endA != endB;
  }
}

CommandResult FileUtils::readOneLine(std::string& out, const QVSTR& path) {
  out.clear();
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  int fd = openForReading(path);
  // Having no regular file at the path is not an error: the result is success with empty text.
  // Only a file that exists but cannot be opened is reported.
  if (fd < 0) return fileExists(path) ? STATUS_ERR_OPEN : STATUS_SUCCESS;
  int status = readLines(fd, [&](std::string& line) {
    string_trim(out, line);
    // Asks for more lines while the trimmed text is empty, so leading blank lines are skipped and
    // reading stops at the first one with content.
    return out.empty();
  });
  ::close(fd);
  if (!is_success(status)) out.clear();
  return status;
}

CommandResult FileUtils::readTextFile(std::vector<std::string>& lines, const QVSTR& path) {
  lines.clear();
  return readAllLines(path, [&](std::string& line) { lines.push_back(std::move(line)); });
}

CommandResult FileUtils::readTextFile(StringVector& lines, const QVSTR& path) {
  lines.clear();
  return readAllLines(path, [&](std::string& line) { lines.append(line); });
}

// An empty path or a failed stat leaves `data` as it was; later failures empty it. The size is
// taken once up front, so bytes appended afterwards are not read.
CommandResult FileUtils::readBinaryFile(std::vector<char>& data, const QVSTR& path) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  int64_t size = getFileSize(path);
  if (size < 0) return STATUS_ERR_STAT;
  data.clear();
  if (size == 0) return STATUS_SUCCESS;
  int fd = ::open(path.ptr(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return STATUS_ERR_OPEN;
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  int status = STATUS_SUCCESS;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank while it was read gives no whole copy either.
    if (n <= 0) {
      status = STATUS_ERR_READ;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (status != STATUS_SUCCESS) data.clear();
  return status;
}

CommandResult FileUtils::writeFile(const QVSTR& path, const std::vector<std::string>& lines) {
  return writeWhole(path, "w", [&](FILE* f) {
    for (const auto& line : lines) {
      // fputs stops at the first NUL, so a line holding one is written only up to it; the overload
      // taking a single text writes by length instead.
      std::fputs(line.c_str(), f);
      std::fputc('\n', f);
    }
  });
}

CommandResult FileUtils::writeFile(const QVSTR& path, const StringVector& lines) {
  return writeWhole(path, "w", [&](FILE* f) {
    for (const std::string* line : lines) {
      std::fputs(line->c_str(), f);
      std::fputc('\n', f);
    }
  });
}

CommandResult FileUtils::writeFile(const QVSTR& path, const QVSTR& text, bool newline) {
  return writeWhole(path, "w", [&](FILE* f) {
    std::fwrite(text.ptr(), 1, text.length(), f);
    if (newline) std::fputc('\n', f);
  });
}

CommandResult FileUtils::writeBinaryFile(const QVSTR& path, const char* data, unsigned size) {
  return writeWhole(path, "wb", [&](FILE* f) {
    // With size 0 `data` is not touched and may be null; the file still ends up empty, as opening
    // it truncated it.
    if (size > 0) std::fwrite(data, 1, size, f);
  });
}

FILE* FileUtils::makeUniqueFile(const QVSTR& base, std::string& path, ACCESSMODE mode) {
  std::string pattern = std::string(base.ptr(), base.length()) + ".XXXXXX";
  // The suffix takes 7 characters, so the longest accepted base is 4088.
  if (pattern.size() > 4095) return nullptr;
  for (int attempt = 0; attempt < 11; ++attempt) {
    // mkstemp overwrites the X characters in place, so every attempt needs a fresh copy of the
    // pattern.
    std::string name = pattern;
    // Created exclusively under a fresh name, so nothing planted beforehand
    // can be opened in its place.
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
      // Saved first, since the logging calls may change errno.
      int err = errno;
      QVL_LOG(&logSource(), QVL_LOGLEVEL_ERROR, "failed to open file").add("error", std::strerror(err));
      continue;
    }
    (void)::fchmod(fd, mode);
    FILE* f = ::fdopen(fd, "w+");
    if (f == nullptr) {
      ::close(fd);
      continue;
    }
    // Set only on success; when every attempt fails, the caller's `path` is unchanged.
    path = name;
    return f;
  }
  return nullptr;
}

std::string FileUtils::makeUniqueTempFile(const std::string& baseName, ACCESSMODE mode) {
  std::string base;
  makeTempFilename(base, baseName);
  std::string path;
  FILE* f = makeUniqueFile(base, path, mode);
  if (f == nullptr) {
    QVL_LOG(&logSource(), QVL_LOGLEVEL_ERROR, "makeUniqueTempFile failed").add("baseName", baseName);
    return {};
  }
  // The empty file stays on disk to keep its name taken; the caller has to remove it. An empty
  // result means failure.
  std::fclose(f);
  return path;
}

CommandResult FileUtils::makeDir(const QVSTR& path, ACCESSMODE mode) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  // An existing entry keeps its mode. For a new folder the umask still applies to `mode`, and
  // missing parents are not created.
  if (::mkdir(path.ptr(), mode) == 0 || errno == EEXIST) return STATUS_SUCCESS;
  return STATUS_ERR_MKDIR;
}

CommandResult FileUtils::setAccess(const QVSTR& path, ACCESSMODE mode) {
  if (path.is_empty()) return STATUS_INVALID_ARGUMENT;
  if (::chmod(path.ptr(), mode) == 0) return STATUS_SUCCESS;
  struct stat st;
  // chmod fails for a user who does not own the file, yet that does no harm if the bits already
  // match: asking for 0644 on another user's 0644 file succeeds.
  if (statPath(path, st) && (st.st_mode & 0777) == mode) return STATUS_SUCCESS;
  return STATUS_ERR_CHMOD;
}

void safe_fclose(FILE* f) {
  if (f != nullptr) std::fclose(f);
}

extern "C" {

int fileutils_file_exists(const char* path) {
  return path && FileUtils::fileExists(path) ? 1 : 0;
}

int fileutils_remove_file(const char* path) {
  // The condition covers both the null test and the call, so a null path returns 1, the failure
  // value.
  return path && FileUtils::removeFile(path).is_success() ? 0 : 1;
}

int fileutils_remove_dir(const char* path) {
  return path && FileUtils::removeDir(path).is_success() ? 0 : 1;
}

int fileutils_remove_fileordir(const char* path) {
  return path && FileUtils::removeFileOrDir(path).is_success() ? 0 : 1;
}

int fileutils_remove_recursively(const char* path) {
  return path && FileUtils::removeRecursively(path).is_success() ? 0 : 1;
}

int fileutils_move_file(const char* from, const char* to, int overwrite) {
  return from && to && FileUtils::moveFile(from, to, overwrite != 0).is_success() ? 0 : 1;
}

int fileutils_copy_file(const char* from, const char* to, int overwrite) {
  // Null arguments give 0, which is failure here, unlike in the move and remove functions.
  return from && to && FileUtils::copyFile(from, to, overwrite != 0, 0644).is_success() ? 1 : 0;
}

FILE* fileutils_mkunique(const char* base, char** path) {
  if (base == nullptr || path == nullptr) return nullptr;
  std::string name;
  FILE* f = FileUtils::makeUniqueFile(base, name, 0644);
  if (f == nullptr) return nullptr;
  *path = ::strdup(name.c_str());
  // Without a name the caller could not find the file, so the stream is closed rather than handed
  // out; `*path` is then null.
  if (*path == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

int fileutils_tempdir_path(char* buf, int size) {
  std::string dir;
  FileUtils::tempdir_path(dir);
  return qvl_files::copyToBuffer(buf, size, dir);
}

int fileutils_maketempfilename(char* buf, int size, const char* name) {
  std::string path;
  // A null name counts as empty, which yields just the temporary folder.
  FileUtils::makeTempFilename(path, name ? name : "");
  return qvl_files::copyToBuffer(buf, size, path);
}

}  // extern "C"
