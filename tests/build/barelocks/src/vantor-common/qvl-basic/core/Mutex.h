// The wrappers' header may hold the standard locks it wraps.
#include <mutex>
#include <shared_mutex>
namespace qvl {
class Mutex {
  std::mutex mutex_;
};
class SharedMutex {
  std::shared_mutex mutex_;
};
}  // namespace qvl
