// An owning list of heap strings that answers an index out of range with an
// empty string instead of failing.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/QVSTR.h"

class StringVector {
 public:
  using iterator = std::vector<std::string*>::iterator;
  using const_iterator = std::vector<std::string*>::const_iterator;

  StringVector() = default;
  ~StringVector();
  // A copy would share the owned pointers.
  StringVector(const StringVector&) = delete;
  StringVector& operator=(const StringVector&) = delete;

  int size() const { return static_cast<int>(items_.size()); }
  bool verify(int i) const { return i >= 0 && i < size(); }
  bool bounds(int i) const { return verify(i); }

  const std::string& fetch(int i) const { return verify(i) ? *items_[i] : fallback_; }
  void append(const QVSTR& v);
  void store(int i, const QVSTR& v);
  void remove(int i);
  void clear();

  int cased_find(const QVSTR& v) const;
  int find_nocase(const QVSTR& v) const;

  void sort_strings();
  // Sorts keys and applies every exchange to values too; values must hold at
  // least as many strings as keys.
  static void sort_strings(StringVector& keys, StringVector& values);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  static void insertionSort(StringVector& keys, StringVector* values);

  std::vector<std::string*> items_;
  std::string fallback_;
};
