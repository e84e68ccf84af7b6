#include <mutex>

#include "vantor-common/qvl-basic/core/Mutex.h"

class Feature {
  // Kept to the rule: a wrapper, a comment naming std::mutex, a condition
  // variable for the wrapper's lock, and names that only contain the words.
  qvl::Mutex guarded_;
  std::condition_variable_any changed_;
  int my_std_mutex_count = 0;
  void lock_mutex_now();
  // Refused: a bare member.
  std::mutex state_;
};
