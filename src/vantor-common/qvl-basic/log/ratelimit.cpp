/*
 * Limits events per key by letting time earn credit that passing events spend. One allocation
 * holds the settings and, right behind them, the bucket array, so a single free releases both.
 * Keys that hash to the same bucket share its credit.
 */
#include "vantor-common/qvl-basic/log/ratelimit.h"

#include <cstdlib>

#include "vantor-common/qvl-basic/time/Clock.h"

struct ratelimit {
  uint16_t order_bits;
  uint64_t cost;
  uint64_t cap;
  uint64_t initial_credit;
  int64_t created;
};

namespace {

struct ratelimit_bucket {
  int64_t last;  // 0: never used
  uint64_t credit;
};

constexpr int64_t kActiveWindow = 900'000'000;  // 15 minutes

ratelimit_bucket* bucketsOf(ratelimit* rl) {
  return reinterpret_cast<ratelimit_bucket*>(rl + 1);
}
const ratelimit_bucket* bucketsOf(const ratelimit* rl) {
  return reinterpret_cast<const ratelimit_bucket*>(rl + 1);
}

}  // namespace

// The buckets start directly after the header, so its size must keep them aligned.
static_assert(sizeof(ratelimit) % alignof(ratelimit_bucket) == 0);

ratelimit* alloc_ratelimit(int order_bits, long now, unsigned long cost, unsigned burst, unsigned initial) {
  const size_t buckets = size_t{1} << order_bits;
  // Zero filling matters: a last of 0 marks a bucket as unused, and its first check then grants
  // the initial credit.
  auto* rl = static_cast<ratelimit*>(std::calloc(1, sizeof(ratelimit) + buckets * sizeof(ratelimit_bucket)));
  if (!rl) return nullptr;
  rl->order_bits = static_cast<uint16_t>(order_bits);
  rl->cost = cost;
  rl->cap = static_cast<uint64_t>(cost) * static_cast<uint64_t>(burst);
  rl->initial_credit = static_cast<uint64_t>(cost) * static_cast<uint64_t>(initial);
  rl->created = now;
  return rl;
}

bool check_ratelimit(ratelimit* rl, long now, unsigned long key) {
  const uint64_t hash = static_cast<uint64_t>(key) * 0x9e3779b97f4a7c13ull;
  // The top bits of the product choose the bucket; with 3 order bits the shift is 61, giving 0 to
  // 7. Zero order bits would shift by 64, which is undefined.
  ratelimit_bucket& b = bucketsOf(rl)[hash >> (64 - rl->order_bits)];
  if (b.last == 0)
    b.credit = rl->initial_credit;
  else
    b.credit += static_cast<uint64_t>(now) - static_cast<uint64_t>(b.last);
  if (b.credit > rl->cap) b.credit = rl->cap;
  // Moved on refusal too, since the elapsed time is already in the credit and would otherwise be
  // counted twice.
  b.last = now;
  if (b.credit > rl->cost) {
    b.credit -= rl->cost;
    return true;
  }
  return false;
}

ratelimit_info get_ratelimit_info(const ratelimit* rl, bool count_buckets) {
  ratelimit_info info{};
  if (!rl) return info;
  info.order_bits = rl->order_bits;
  info.created = rl->created;
  info.cost = rl->cost;
  info.initial = static_cast<uint32_t>(rl->initial_credit / rl->cost);
  info.burst = static_cast<uint32_t>(rl->cap / rl->cost);
  if (!count_buckets) return info;
  const uint32_t total = 1u << rl->order_bits;
  const int64_t mono = qvl::currentClock().monotonicTicks();
  // In the first 15 minutes of the clock the threshold stays 0, so unused buckets are not counted
  // as active. The comparison makes sense only if callers pass monotonic ticks as now.
  const int64_t threshold = mono > kActiveWindow ? mono - kActiveWindow : 0;
  info.buckets_total = total;
  const ratelimit_bucket* b = bucketsOf(rl);
  for (uint32_t i = 0; i < total; ++i) {
    if (b[i].last != 0) ++info.buckets_used;
    if (b[i].last > threshold) ++info.buckets_active;
  }
  return info;
}

void dealloc_ratelimit(ratelimit* rl) {
  std::free(rl);
}
