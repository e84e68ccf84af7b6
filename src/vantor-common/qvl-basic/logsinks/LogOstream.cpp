#include "vantor-common/qvl-basic/log/LogOstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// Splits at the last '.' of the file name, never of a folder above it.
void splitName(const std::string& path, std::string& stem, std::string& ending) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    stem = path;
    ending.clear();
    return;
  }
  stem = path.substr(0, dot);
  ending = path.substr(dot);
}

// Old files carry the log file's own name: "hip.log" rolls to "hip_old_*.log".
bool isOldFileOf(const std::string& name, const std::string& prefix, const std::string& ending) {
  return name.size() > prefix.size() + ending.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

LogOstream::LogOstream(const char* path, int maxSize, int kept)
    : maxSize_(std::clamp(maxSize, kMinSize, kMaxSize)),
      kept_(std::clamp(kept, 0, kMaxKept)),
      path_(path ? path : "") {
  enumerateAllexistingLogFiles();
  // Only the process that owns the file opens it (the shell writes none),
  // so the two empty lines mark one run each.
  if (open(false)) {
    write("\n\n", 2);
    return;
  }
  std::fprintf(stderr, "cannot open log file: %s. Using stdout\n", path_.c_str());
}

LogOstream::~LogOstream() {
  useStdout();
}

bool LogOstream::open(bool truncate) {
  if (path_.empty()) return false;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  const int fd = ::open(path_.c_str(), flags, 0644);
  if (fd < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return true;
}

void LogOstream::useStdout() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogOstream::write(const char* data, size_t size) {
  if (fd_ < 0) {
    std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
    return;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses the line, not the logger
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += n;
  }
}

LogOstream& LogOstream::operator<<(const std::string& text) {
  RollIfNeeded();
  write(text.data(), text.size());
  return *this;
}

LogOstream& LogOstream::operator<<(char c) {
  RollIfNeeded();
  write(&c, 1);
  return *this;
}

void LogOstream::RollIfNeeded() {
  if (fd_ < 0 || kept_ == 0 || IsMoreWriteAllowed()) return;
  ::close(fd_);
  fd_ = -1;
  // A file that could not be moved aside keeps its contents: go on appending.
  const bool rolled = doRollFile();
  if (!open(rolled)) std::fprintf(stderr, "cannot open log file: %s. Using stdout\n", path_.c_str());
}

bool LogOstream::doRollFile() {
  // Never pause here (the logger's mutex is held): a name already taken gets
  // a later stamp instead.
  std::string name = getStampedName(path_, "_old_", 0);
  for (long k = 1; k < 60 && exists_test(name.c_str()); ++k) name = getStampedName(path_, "_old_", k);
  if (!FileUtils::moveFile(path_, name, true).is_success()) return false;
  oldFiles_.push_back(name);
  while (static_cast<int>(oldFiles_.size()) > kept_) {
    FileUtils::removeFileOrDir(oldFiles_.front());
    oldFiles_.pop_front();
  }
  return true;
}

void LogOstream::enumerateAllexistingLogFiles() {
  oldFiles_.clear();
  std::string folder = ".", base, stem, ending;
  if (path_.find('/') != std::string::npos) FileUtils::path_dirname(path_, folder);
  if (folder.empty()) folder = "/";
  FileUtils::path_basename(path_, base);
  splitName(base, stem, ending);
  const std::string prefix = stem + "_old_";
  FileUtils::DirectoryContents listing(folder);
  if (!listing.is_success()) return;
  std::vector<std::string> names;
  for (const auto* list : {&listing.files, &listing.fileLinks})
    for (int i = 0; i < list->size(); ++i)
      if (isOldFileOf(list->fetch(i), prefix, ending)) names.push_back(list->fetch(i));
  std::sort(names.begin(), names.end());
  std::string dir = path_.find('/') == std::string::npos ? std::string() : folder;
  FileUtils::trailing_dirsep(dir);
  for (const auto& n : names) oldFiles_.push_back(dir + n);
  while (static_cast<int>(oldFiles_.size()) > kept_) {
    FileUtils::removeFileOrDir(oldFiles_.front());
    oldFiles_.pop_front();
  }
}

std::string LogOstream::getStampedName(const std::string& path, const std::string& inserted, long offset) {
  std::string stem, ending;
  splitName(path, stem, ending);
  const time_t when = static_cast<time_t>(current_time_usec1970() / 1'000'000 + offset);
  struct tm local {};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stem + inserted + stamp + ending;
}

bool LogOstream::exists_test(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

namespace BasicLog {

void LoggerLogOstreamEmitter::send_one_line(qvl_loglevel, const std::string& header,
                                            const std::string& content) {
  std::string line;
  if (timestamp_) line = header + " ";
  line += content;
  if (!content.empty() && content.back() == '\n') line.pop_back();
  logging_escape(line);
  // Without a header a message with nothing to say would be a blank line.
  if (line.find_first_not_of(' ') == std::string::npos) return;
  line += '\n';
  stream_ << line;
}

}  // namespace BasicLog
