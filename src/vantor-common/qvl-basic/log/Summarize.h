// A container as one log parameter: at most `limit` elements, then a count
// of the rest, optionally pointing out one element:
//   "10.0.0.1, 10.0.0.2, 10.0.0.3, ... (4 addresses)"
// Holds references only: make it inside the log statement.
#pragma once

#include <ostream>
#include <string>

namespace BasicLog {

template <typename C>
class Summarize {
 public:
  using const_iterator = typename C::const_iterator;

  Summarize(const C& container, const std::string& noun, unsigned limit)
      : container_(container), marked_(container.end()), noun_(noun), limit_(limit) {}
  Summarize(const C& container, const_iterator marked, const std::string& noun, unsigned limit)
      : container_(container), marked_(marked), noun_(noun), limit_(limit) {}

  std::ostream& emit(std::ostream& out) const {
    unsigned i = 0;
    bool markShown = false;
    bool cut = false;
    for (auto it = container_.begin(); it != container_.end(); ++it) {
      if (i > 0) out << ", ";
      if (i >= limit_) {
        cut = true;
        break;
      }
      if (it == marked_) {
        out << '*';
        markShown = true;
      }
      out << *it;
      ++i;
    }
    if (cut) {
      out << "... (" << container_.size() - limit_ << ' ' << noun_ << ')';
      if (marked_ != container_.end() && !markShown) out << ", it=" << *marked_;
    }
    return out;
  }

 private:
  const C& container_;
  const_iterator marked_;
  const std::string& noun_;
  unsigned limit_;
};

template <typename C>
std::ostream& operator<<(std::ostream& out, const Summarize<C>& s) {
  return s.emit(out);
}

}  // namespace BasicLog
