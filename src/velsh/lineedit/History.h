// The editor's history: typed lines, oldest first, at most a set number.
// The file holds one entry per line; it is replaced whole on every save and
// created readable by its owner only, since typed lines can hold secrets
// (activation codes among them).
#pragma once

#include <deque>
#include <string>

namespace lineedit {

class History {
 public:
  static constexpr int kDefaultMaxSize = 1000;

  // Line breaks inside an entry become blanks: each entry is one line of
  // the file. An empty entry is not kept.
  void add(const std::string& line);
  int size() const { return static_cast<int>(entries_.size()); }
  const std::string& at(int index) const { return entries_[static_cast<size_t>(index)]; }
  void clear() { entries_.clear(); }
  void setMaxSize(int max);
  int maxSize() const { return max_; }

  // Appends the file's entries; false when it cannot be read.
  bool load(const std::string& path);
  // Writes every entry; false when the file cannot be written.
  bool save(const std::string& path) const;

 private:
  void trim();

  std::deque<std::string> entries_;
  int max_ = kDefaultMaxSize;
};

}  // namespace lineedit
