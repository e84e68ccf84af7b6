// The log file: appends whole lines, and once the file has reached its
// maximum size moves it aside to "<stem>_old_<YYYYmmdd_HHMMSS><ending>"
// beside it and starts afresh, keeping at most a given number of old files
// (the oldest go first). Used only under the logger's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "vantor-common/qvl-basic/log/Emitter.h"

class LogOstream {
 public:
  static constexpr int kMinSize = 2048;
  static constexpr int kMaxSize = 0x6fffffff;
  static constexpr int kMaxKept = 50;

  // Sizes are clamped to 2,048 .. 0x6fffffff bytes and kept files to 0 .. 50
  // (0: never roll). A file that cannot be opened sends everything to
  // standard output.
  LogOstream(const char* path, int maxSize, int kept);
  ~LogOstream();
  LogOstream(const LogOstream&) = delete;
  LogOstream& operator=(const LogOstream&) = delete;

  // Rolls first when the file is full, then writes the text in one piece.
  LogOstream& operator<<(const std::string& text);
  LogOstream& operator<<(char c);

  void useStdout();
  bool usingStdout() const { return fd_ < 0; }
  bool IsMoreWriteAllowed() const { return size_ < maxSize_; }
  void RollIfNeeded();
  bool doRollFile();
  // Rebuilds the list of old files from the log file's folder, removing the
  // oldest beyond the number to keep.
  void enumerateAllexistingLogFiles();
  const std::deque<std::string>& oldFiles() const { return oldFiles_; }
  int maxSize() const { return maxSize_; }
  int kept() const { return kept_; }

  // path split at the last '.' of its file name: stem + inserted + local
  // time now plus offset seconds ("%Y%m%d_%H%M%S") + ending.
  static std::string getStampedName(const std::string& path, const std::string& inserted, long offset);
  static bool exists_test(const char* path);

 private:
  bool open(bool truncate);
  void write(const char* data, size_t size);

  int fd_ = -1;  // -1: standard output
  int64_t size_ = 0;
  int maxSize_;
  int kept_;
  std::string path_;
  std::deque<std::string> oldFiles_;  // full paths, oldest first
};

namespace BasicLog {

// Writes each line, header first when timestamps are on, to a LogOstream.
// Control bytes are neutralised as in every other emitter, so no message can
// forge a line of its own.
class LoggerLogOstreamEmitter : public Emitter {
 public:
  LoggerLogOstreamEmitter(const char* path, int maxSize, int kept, bool timestamp)
      : stream_(path, maxSize, kept), timestamp_(timestamp) {}
  void send_one_line(qvl_loglevel level, const std::string& header, const std::string& content) override;
  LogOstream& stream() { return stream_; }

 private:
  LogOstream stream_;
  bool timestamp_;
};

}  // namespace BasicLog
