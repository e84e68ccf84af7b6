/*
 * Manages a list of individually allocated strings through raw pointers, each owned by the list
 * until it is replaced, removed or cleared. Sorting exchanges pointers and leaves the strings
 * where they are.
 */
#include "vantor-common/qvl-basic/core/StringVector.h"

#include <utility>

#include "vantor-common/qvl-basic/core/StringUtils.h"

StringVector::~StringVector() {
  clear();
}

void StringVector::append(const QVSTR& v) {
  // Copies up to the first NUL of v.
  items_.push_back(new std::string(v.ptr()));
}

void StringVector::store(int i, const QVSTR& v) {
  if (!verify(i)) return;
  // The copy is made before the delete, so v may refer to the very string being replaced.
  std::string* replacement = new std::string(v.ptr());
  delete items_[i];
  items_[i] = replacement;
}

void StringVector::remove(int i) {
  if (!verify(i)) return;
  delete items_[i];
  items_.erase(items_.begin() + i);
}

void StringVector::clear() {
  for (std::string* s : items_) delete s;
  items_.clear();
}

int StringVector::cased_find(const QVSTR& v) const {
  // An empty search text is never found, even if the list holds an empty string.
  if (v.is_empty()) return -1;
  for (int i = 0; i < size(); ++i) {
    if (cased_equals(*items_[i], v)) return i;
  }
  return -1;
}

int StringVector::find_nocase(const QVSTR& v) const {
  if (v.is_empty()) return -1;
  for (int i = 0; i < size(); ++i) {
    if (equals_nocase(*items_[i], v)) return i;
  }
  return -1;
}

void StringVector::sort_strings() {
  insertionSort(*this, nullptr);
}

void StringVector::sort_strings(StringVector& keys, StringVector& values) {
  insertionSort(keys, &values);
}

// Stable: an entry moves toward the front only past neighbours strictly
// greater than it.
void StringVector::insertionSort(StringVector& keys, StringVector* values) {
  std::vector<std::string*>& k = keys.items_;
  for (size_t i = 1; i < k.size(); ++i) {
    // For "b", "c", "a", the last entry passes "c" and then "b". Equal neighbours stop the loop,
    // which keeps their order.
    for (size_t j = i; j > 0 && cased_compare(*k[j - 1], *k[j]) > 0; --j) {
      std::swap(k[j - 1], k[j]);
      if (values != nullptr && j < values->items_.size()) std::swap(values->items_[j - 1], values->items_[j]);
    }
  }
}
