/*
 * Turns key lines into a map and a map back into a file, and guards both with the lock of the
 * file's path. Reads run from the locking entry points through readLocked to the stream reader,
 * which parses line by line. Writes go through writeLocked, which parses the old lines again so
 * that comments and order survive, and replaces the file only when something differs. readLocked
 * and writeLocked take no lock themselves: their callers hold it, which lets a single-key change
 * read, edit and rewrite under one hold.
 */
#include "vantor-common/qvl-basic/files/ConfigUtils.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/FilesInternal.h"
#include "vantor-common/qvl-basic/files/SecretFiles.h"
#include "vantor-common/qvl-basic/files/SyncedFiles.h"
#include "vantor-common/qvl-basic/status/errorutils.h"

namespace {

using Values = ConfigUtils::Values;

bool hasLineBreak(const std::string& s) {
  return s.find('\n') != std::string::npos;
}

// Parses a copy, because the parser trims the line it is given and the caller still wants to write
// that line.
bool valueReadsBack(const std::string& line, const std::string& value, char separator) {
  std::string copy = line;
  std::string key;
  std::string parsed;
  std::string comment;
  return ConfigUtils::parseConfigKeyValue(copy, key, parsed, comment, separator) && parsed == value;
}

// A key line that reads back with `value`. The bare form is used wherever it
// does; quotes are added only where the grammar would otherwise change the
// value (blanks at its ends, quotes of its own), and a comment is dropped only
// where it would otherwise be read as part of the value.
std::string renderKeyLine(const std::string& key, const std::string& value, const std::string& comment,
                          char separator) {
  // With the value "#ff" and the comment " # x", the bare line reads back as "#ff # x", and the
  // quoted ones are cut at the first "#". The fourth candidate, without the comment, reads back as
  // "#ff" and is chosen.
  std::string head;
  ConfigUtils::renderConfigLine(head, key, "", separator);
  const std::string candidates[] = {
      head + value + comment,
      head + '"' + value + '"' + comment,
      head + '\'' + value + '\'' + comment,
      head + value,
  };
  for (const auto& line : candidates)
    if (valueReadsBack(line, value, separator)) return line;
  return candidates[0];
}

// The caller holds the file's lock. A folder can open as a stream on Linux, so it is turned away
// explicitly.
bool readLocked(const std::string& path, Values& values, char separator) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open() || FileUtils::dirExists(path)) return false;
  return ConfigUtils::getConfig(in, values, separator);
}

// Makes the key lines match `values` while the caller holds the lock. Lines whose key is missing
// from the map are dropped, the others keep their place, and new keys follow at the end in map
// order. An exactMode of 0 or more also demands those permission bits; -1 leaves them out of the
// comparison.
bool writeLocked(const std::string& path, const Values& values, char separator, int exactMode = -1) {
  // A line break would end the line early and plant further keys.
  for (const auto& [key, value] : values)
    if (hasLineBreak(key) || hasLineBreak(value)) return false;

  std::vector<std::string> lines;
  if (!FileUtils::readTextFile(lines, path).is_success()) {
    if (FileUtils::pathExists(path)) return false;  // never erase what could not be read
    lines.clear();
  }

  bool changed = false;
  std::set<std::string> seen;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    std::string key;
    std::string value;
    std::string comment;
    if (ConfigUtils::parseConfigKeyValue(line, key, value, comment, separator)) {
      auto it = values.find(key);
      if (it == values.end()) {
        changed = true;
        continue;
      }
      // A key that occurs twice has both lines rewritten with the map's value, so k=1 and k=2 with
      // the map holding 2 become two lines k=2, and the first one marks the file as changed.
      seen.insert(key);
      if (it->second != value) changed = true;
      text += renderKeyLine(key, it->second, comment, separator);
      text += '\n';
    } else {
      // Each kept line gets its own line feed below, so an empty last entry would otherwise add a
      // blank line at every rewrite.
      if (line.empty() && i + 1 == lines.size()) continue;
      text += line;
      text += '\n';
    }
  }
  for (const auto& [key, value] : values) {
    if (seen.count(key)) continue;
    changed = true;
    text += renderKeyLine(key, value, "", separator);
    text += '\n';
  }
  // Equal text is not enough when a mode is demanded: a file that is missing or has other
  // permission bits is still replaced.
  if (!changed && exactMode >= 0) {
    struct stat st;
    changed = ::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != static_cast<mode_t>(exactMode);
  }
  if (!changed) return true;
  return qvl_files::replaceFileContents(path, text, {.exactMode = exactMode}) == STATUS_SUCCESS;
}

}  // namespace

// Splits at the first separator. "port = 80 # web" has it at 5 and the "#" at 10, which gives the
// key "port", the value "80" and the comment " # web".
bool ConfigUtils::parseConfigKeyValue(std::string& line, std::string& key, std::string& value,
                                      std::string& comment, char separator) {
  string_ltrim(line);
  size_t at = line.find(separator);
  if (at == std::string::npos) return false;
  size_t hash = line.find('#');
  // A "#" ahead of the separator makes this no key line, which covers commented-out settings.
  // Without a "#", find gives npos, the largest size, and the test is false.
  if (hash < at) return false;

  // A "#" right after the separator belongs to the value, as does the rest.
  size_t valueEnd = line.size();
  std::string trailing;
  if (hash != std::string::npos && hash >= at + 2) {
    trailing = " " + line.substr(hash);
    valueEnd = hash;
  }
  std::string k = line.substr(0, at);
  std::string v = line.substr(at + 1, valueEnd - at - 1);
  string_trim(k);
  string_trim(v);
  // One matching pair of quotes is taken off after trimming, so blanks inside it survive. The
  // length test keeps a lone quote as a value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  key = std::move(k);
  value = std::move(v);
  comment = std::move(trailing);
  return true;
}

std::string& ConfigUtils::renderConfigLine(std::string& out, const QVSTR& key, const QVSTR& value,
                                           char separator) {
  out.assign(key.ptr(), key.length());
  out += separator;
  out.append(value.ptr(), value.length());
  return out;
}

bool ConfigUtils::getConfig(std::istream& in, Values& values, char separator) {
  if (!in.good()) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string key;
    std::string value;
    std::string comment;
    if (parseConfigKeyValue(line, key, value, comment, separator)) values[key] = value;
  }
  // The loop normally ends with the fail bit set at the end of the stream, so only the bad bit
  // tells a read error.
  return !in.bad();
}

bool ConfigUtils::getConfig(const std::string& path, Values& values, char separator) {
  ScopedFileLock lock(path);
  return lock.is_valid() && readLocked(path, values, separator);
}

bool ConfigUtils::writeConfig(const std::string& path, const Values& values, char separator) {
  ScopedFileLock lock(path);
  return lock.is_valid() && writeLocked(path, values, separator);
}

// Also tightens an existing file: one that already holds the same values but has a mode other than
// 0600 is replaced.
bool writeSecretConfig(const std::string& path, const ConfigUtils::Values& values, char separator) {
  ScopedFileLock lock(path);
  return lock.is_valid() && writeLocked(path, values, separator, 0600);
}

bool ConfigUtils::setConfigValue(const std::string& path, const std::string& key, const std::string& value) {
  // A NUL would end the setting early for a reader in C. Only the new one
  // is refused: a file that already holds one must still take settings.
  if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return false;
  ScopedFileLock lock(path);
  if (!lock.is_valid()) return false;
  Values values;
  // A missing file counts as empty and is created by the write; one that exists but cannot be read
  // stops the change.
  if (!readLocked(path, values, '=') && FileUtils::pathExists(path)) return false;
  auto it = values.find(key);
  // An absent key equals an empty value here, as it does for getConfigValue, so setting an absent
  // key to "" succeeds without writing.
  if ((it == values.end() ? std::string() : it->second) == value) return true;
  values[key] = value;
  return writeLocked(path, values, '=');
}

// Every line with the key goes, duplicates included. An absent key is a success that leaves the
// file alone, but an unreadable or missing file is a failure.
bool ConfigUtils::removeConfigValue(const std::string& path, const std::string& key, char separator) {
  ScopedFileLock lock(path);
  if (!lock.is_valid()) return false;
  Values values;
  if (!readLocked(path, values, separator)) return false;
  values.erase(key);
  return writeLocked(path, values, separator);
}

// An absent key, an empty value and a failed read all give the same empty text.
std::string ConfigUtils::getConfigValue(const std::string& path, const std::string& key) {
  Values values;
  if (!getConfig(path, values, '=')) return {};
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

int ConfigUtils::getConfigValue(const std::string& path, const std::string& key, int defaultValue) {
  std::string text = getConfigValue(path, key);
  if (text.empty()) return defaultValue;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // Text without a leading number and numbers outside int give the default. Text after the digits
  // is ignored, so "12ms" gives 12.
  if (end == text.c_str() || errno == ERANGE || n < INT_MIN || n > INT_MAX) return defaultValue;
  return static_cast<int>(n);
}

// With root set to "/opt", "${root}/log" has its brace at 6 and becomes "/opt/log". The result is
// not expanded again, and "${}" or an unknown name leaves the value unchanged.
bool ConfigUtils::expandConfigValue(std::string& value, const Values& values) {
  if (value.compare(0, 2, "${") != 0) return false;
  size_t close = value.find('}', 2);
  if (close == std::string::npos || close == 2) return false;
  auto it = values.find(value.substr(2, close - 2));
  if (it == values.end()) return false;
  value = it->second + value.substr(close + 1);
  return true;
}

extern "C" {

int configutils_writeconfig(const char* path, const char* key, const char* value) {
  if (path == nullptr || key == nullptr || value == nullptr) return 0;
  return ConfigUtils::setConfigValue(path, key, value) ? 1 : 0;
}

int configutils_readconfig(char* buf, int size, const char* path, const char* key) {
  // A null path or key reads as an empty value, so the result then depends only on whether that
  // fits the buffer.
  std::string value = path && key ? ConfigUtils::getConfigValue(path, key) : std::string();
  return qvl_files::copyToBuffer(buf, size, value) == 0 ? 1 : 0;
}

int configutils_removeconfig(const char* path, const char* key, int separator) {
  if (path == nullptr || key == nullptr) return 0;
  return ConfigUtils::removeConfigValue(path, key, static_cast<char>(separator)) ? 1 : 0;
}

}  // extern "C"
