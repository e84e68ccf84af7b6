#include <mutex>
#include <shared_mutex>

namespace {
// Refused: the recursive, shared and timed standard locks, and a guard
// over a bare one (which a bare one must be behind).
std::recursive_mutex depth;
std::shared_timed_mutex readers;
std::recursive_timed_mutex waits;
void touch(std::lock_guard<std::mutex>& held);
}  // namespace
