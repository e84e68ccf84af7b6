#include "util/hip_r1_limit.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

uint64_t r1_source_key(const sockaddr* address) {
  uint64_t out = 0;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    out = 0x400000000ULL | in->sin_addr.s_addr;
  } else if (address->sa_family == AF_INET6) {
    uint64_t halves[2];
    std::memcpy(halves, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof halves);
    out = halves[0] * 0x9e3779b97f4a7c15ULL ^ halves[1];
  }
  // 0 marks a free slot.
  return out == 0 ? 1 : out;
}

// Whether one more R1 fits a cell whose next time is `next`, and its next
// time after it.
bool fits(long next, long now, long burst, long interval, long& after) {
  const long start = std::max(next, now);
  if (start - now > (burst - 1) * interval) return false;
  after = start + interval;
  return true;
}

}  // namespace

bool hip_r1_limiter::allow(const sockaddr* destination, bool listed, long now) {
  if (!enabled_.load(std::memory_order_relaxed)) return true;
  if (!destination) return false;
  const uint64_t key = r1_source_key(destination);
  qvl::ScopedLock lock(mutex_);
  slot& s = slots_[(key ^ key >> 29) % kSlots];
  // Another source in the slot: the new one starts with a full burst, so a
  // flood cannot spend a listed peer's share by landing on its slot.
  const long next = s.key == key ? s.next : 0;
  long source_after = 0, strangers_after = strangers_next_;
  if (!fits(next, now, kSourceBurst, kSourceInterval, source_after) ||
      (!listed && !fits(strangers_next_, now, kStrangerBurst, kStrangerInterval, strangers_after))) {
    ++refused_;
    return false;
  }
  s.key = key;
  s.next = source_after;
  strangers_next_ = strangers_after;
  return true;
}

void hip_r1_limiter::reset() {
  qvl::ScopedLock lock(mutex_);
  for (slot& s : slots_) s = slot{};
  strangers_next_ = 0;
  refused_ = 0;
}

hip_r1_limiter& hip_r1_limit() {
  static hip_r1_limiter limiter;
  return limiter;
}
