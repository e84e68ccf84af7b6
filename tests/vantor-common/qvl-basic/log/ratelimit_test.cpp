#include "vantor-common/qvl-basic/log/ratelimit.h"

#include <gtest/gtest.h>

#include <memory>

#include "ManualClock.h"

namespace {

constexpr unsigned long kSecondRatelimit = 1'000'000;

using Limiter = std::unique_ptr<ratelimit, decltype(&dealloc_ratelimit)>;
Limiter make(int bits, long now, unsigned long cost, unsigned burst, unsigned initial) {
  return Limiter(alloc_ratelimit(bits, now, cost, burst, initial), dealloc_ratelimit);
}

// Two keys that share a bucket and one that does not, for a table of 2 buckets.
unsigned long bucketOf(unsigned long key, int bits) {
  return (key * 0x9e3779b97f4a7c13ull) >> (64 - bits);
}

TEST(RateLimit, FreshBucketPassesInitialMinusOne) {
  auto rl = make(4, 1000, kSecondRatelimit, 5, 3);
  long t = 5 * kSecondRatelimit;
  EXPECT_TRUE(check_ratelimit(rl.get(), t, 42));   // 3s -> 2s
  EXPECT_TRUE(check_ratelimit(rl.get(), t, 42));   // 2s -> 1s
  EXPECT_FALSE(check_ratelimit(rl.get(), t, 42));  // 1s is not more than the cost
}

TEST(RateLimit, QuietBucketHoldsTheCapAndPassesBurstMinusOne) {
  auto rl = make(4, 1000, kSecondRatelimit, 5, 3);
  long t = 10 * kSecondRatelimit;
  EXPECT_TRUE(check_ratelimit(rl.get(), t, 7));
  t += 3600 * kSecondRatelimit;
  int passed = 0;
  while (check_ratelimit(rl.get(), t, 7)) ++passed;
  EXPECT_EQ(passed, 4);
}

TEST(RateLimit, RefusedEventSpendsNoCredit) {
  auto rl = make(4, 1000, kSecondRatelimit, 5, 2);
  long t = 10 * kSecondRatelimit;
  EXPECT_TRUE(check_ratelimit(rl.get(), t, 9));   // 2s -> 1s
  EXPECT_FALSE(check_ratelimit(rl.get(), t, 9));  // 1s kept
  EXPECT_FALSE(check_ratelimit(rl.get(), t, 9));
  // Had the refusals spent anything, half a second would not be enough.
  EXPECT_TRUE(check_ratelimit(rl.get(), t + kSecondRatelimit / 2, 9));  // 1.5s -> 0.5s
  EXPECT_FALSE(check_ratelimit(rl.get(), t + kSecondRatelimit / 2, 9));
}

TEST(RateLimit, KeysInOneBucketShareCredit) {
  const int bits = 1;
  unsigned long a = 1, b = 2;
  while (bucketOf(b, bits) != bucketOf(a, bits)) ++b;
  unsigned long other = b + 1;
  while (bucketOf(other, bits) == bucketOf(a, bits)) ++other;

  auto rl = make(bits, 1000, kSecondRatelimit, 5, 2);
  long t = 10 * kSecondRatelimit;
  EXPECT_TRUE(check_ratelimit(rl.get(), t, a));
  EXPECT_FALSE(check_ratelimit(rl.get(), t, b));     // a spent the shared credit
  EXPECT_TRUE(check_ratelimit(rl.get(), t, other));  // its own bucket
}

TEST(RateLimit, InfoCountsUsedAndActiveBuckets) {
  velomar::test::ManualClock clock(2'000'000'000);
  velomar::test::ScopedClock installed(clock);
  auto rl = make(3, 1234, kSecondRatelimit, 5, 3);

  ratelimit_info none = get_ratelimit_info(nullptr, true);
  EXPECT_EQ(none.order_bits, 0);
  EXPECT_EQ(none.buckets_total, 0u);

  ratelimit_info fresh = get_ratelimit_info(rl.get(), true);
  EXPECT_EQ(fresh.order_bits, 3);
  EXPECT_EQ(fresh.created, 1234);
  EXPECT_EQ(fresh.cost, kSecondRatelimit);
  EXPECT_EQ(fresh.initial, 3u);
  EXPECT_EQ(fresh.burst, 5u);
  EXPECT_EQ(fresh.buckets_total, 8u);
  EXPECT_EQ(fresh.buckets_used, 0u);

  unsigned long k1 = 1, k2 = 2;
  while (bucketOf(k2, 3) == bucketOf(k1, 3)) ++k2;
  check_ratelimit(rl.get(), clock.monotonicTicks() - 1000 * kSecondRatelimit, k1);  // 16+ minutes ago
  check_ratelimit(rl.get(), clock.monotonicTicks() - 10 * kSecondRatelimit, k2);
  ratelimit_info seen = get_ratelimit_info(rl.get(), true);
  EXPECT_EQ(seen.buckets_used, 2u);
  EXPECT_EQ(seen.buckets_active, 1u);

  ratelimit_info uncounted = get_ratelimit_info(rl.get(), false);
  EXPECT_EQ(uncounted.buckets_total, 0u);
  EXPECT_EQ(uncounted.buckets_used, 0u);
  EXPECT_EQ(uncounted.buckets_active, 0u);
}

// A bucket is active while its last event is less than 900 s old.
TEST(RateLimit, ActiveWindowIsNineHundredSecondsExactly) {
  velomar::test::ManualClock clock(5'000'000'000);
  velomar::test::ScopedClock installed(clock);
  const struct {
    long age;
    uint32_t active;
  } cases[] = {{900 * kSecondRatelimit, 0}, {900 * kSecondRatelimit - 1, 1}, {0, 1}};
  for (const auto& c : cases) {
    auto rl = make(2, 1, kSecondRatelimit, 5, 3);
    check_ratelimit(rl.get(), clock.monotonicTicks() - c.age, 3);
    const ratelimit_info info = get_ratelimit_info(rl.get(), true);
    EXPECT_EQ(info.buckets_used, 1u) << c.age;
    EXPECT_EQ(info.buckets_active, c.active) << c.age;
  }
}

// A missing limiter (out of memory, or none configured) reads as all zero
// and is freed like nothing.
TEST(RateLimit, NullLimiterReadsEmptyAndFreesAsNothing) {
  const ratelimit_info none = get_ratelimit_info(nullptr, true);
  EXPECT_EQ(none.order_bits, 0);
  EXPECT_EQ(none.cost, 0u);
  EXPECT_EQ(none.buckets_used, 0u);
  EXPECT_EQ(none.buckets_active, 0u);
  dealloc_ratelimit(nullptr);
}

}  // namespace
