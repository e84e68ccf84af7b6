// Keyed token-bucket limiter: keys spread over 2^n buckets by Fibonacci
// hashing; each bucket earns one microsecond of credit per microsecond up to
// a cap and pays `cost` per passing event. No lock: the owner serialises
// checks (a log source calls it under its own mutex).
#pragma once

#include <cstdint>

struct ratelimit;  // one zero-filled block: header, then the buckets

struct ratelimit_info {
  uint16_t order_bits;
  int64_t created;
  uint64_t cost;
  uint32_t initial;         // initial credit / cost, in whole events
  uint32_t burst;           // cap / cost, in whole events
  uint32_t buckets_total;   // 0 unless counted
  uint32_t buckets_used;    // buckets that have seen an event
  uint32_t buckets_active;  // ... within the last 15 minutes
};

// order_bits in 1..12 and cost >= 1 are the caller's duty. Null when out of memory.
ratelimit* alloc_ratelimit(int order_bits, long now, unsigned long cost, unsigned burst, unsigned initial);

// True when the event passes. A refused event spends no credit but still
// moves the bucket's time to `now`.
bool check_ratelimit(ratelimit* limiter, long now, unsigned long key);

// All zero for a null limiter; bucket counts only when count_buckets is true.
ratelimit_info get_ratelimit_info(const ratelimit* limiter, bool count_buckets);

void dealloc_ratelimit(ratelimit* limiter);
