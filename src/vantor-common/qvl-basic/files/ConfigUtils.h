// Key=value configuration files: the line grammar, reading a file or stream
// into a map, rewriting a file from a map while keeping its comments and line
// order, and single-value get, set and remove. Every read and rewrite of a
// file holds an exclusive lock on a lock file named after its base name.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "vantor-common/qvl-basic/core/QVSTR.h"

class ConfigUtils {
 public:
  using Values = std::map<std::string, std::string>;

  // True for a key line. Trims leading white space off `line` in any case;
  // for other lines key, value and comment are left as they were. comment is
  // empty or a blank followed by the text from the line's "#".
  static bool parseConfigKeyValue(std::string& line, std::string& key, std::string& value,
                                  std::string& comment, char separator);
  static std::string& renderConfigLine(std::string& out, const QVSTR& key, const QVSTR& value,
                                       char separator);

  // Later lines win over earlier ones and over entries already in values.
  // False when the stream is not readable at the start or fails on the way.
  static bool getConfig(std::istream& in, Values& values, char separator);
  // False when the lock cannot be taken or the file cannot be read.
  static bool getConfig(const std::string& path, Values& values, char separator);
  // Makes the file hold exactly the keys of values; other lines stay, and an
  // unchanged file is not touched. False for a key or value holding a line
  // break, and when the file cannot be read or written.
  static bool writeConfig(const std::string& path, const Values& values, char separator);
  // Read and rewrite under one hold of the lock, so concurrent writers of
  // other keys keep their changes.
  static bool setConfigValue(const std::string& path, const std::string& key, const std::string& value);
  static bool removeConfigValue(const std::string& path, const std::string& key, char separator);
  static std::string getConfigValue(const std::string& path, const std::string& key);
  static int getConfigValue(const std::string& path, const std::string& key, int defaultValue);
  // Replaces a leading "${name}" by values[name]; true when it did.
  static bool expandConfigValue(std::string& value, const Values& values);
};

// Holds the lock of one configuration file while it lives; waits for it.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& configPath);
  ~ScopedFileLock() { release(); }
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  bool is_valid() const { return fd != -1; }
  void release();

  std::string lockPath;
  int fd;
};

extern "C" {
// The locked descriptor of the lock file at path, or -1.
int fileutils_acquirelock(const char* path, int blocking);
// Closes fd, which releases the lock. The lock file stays: removing it would
// let a waiter on the old file and a newcomer on a new one both hold "the" lock.
void fileutils_releaselock(int fd, const char* path);
// 0 when the whole text fitted into buf, 1 when it was cut.
int fileutils_lockdir_path(char* buf, int size);
int fileutils_makelockfilename(char* buf, int size, const char* name);
// 1 on success, 0 on failure.
int configutils_writeconfig(const char* path, const char* key, const char* value);
// 1 when the whole value fitted (an absent key gives an empty text), 0 when it was cut.
int configutils_readconfig(char* buf, int size, const char* path, const char* key);
// 1 on success, 0 on failure.
int configutils_removeconfig(const char* path, const char* key, int separator);
}
