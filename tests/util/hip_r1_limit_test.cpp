// The responder's R1 limiter: a few R1s per source and then one a second,
// a shared budget for sources the initiator's identity does not list, and
// nothing limited until the daemon enables it.
#include "util/hip_r1_limit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr long kSecond = 1000000;

sockaddr_storage sourceAddress(const std::string& text, uint16_t port = 10500) {
  sockaddr_storage out{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  }
  return out;
}
const sockaddr* asSockaddr(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

struct R1Family {
  const char* name;
  std::string (*nth)(int);
};

class R1Limiter : public ::testing::TestWithParam<R1Family> {
 protected:
  void SetUp() override { limiter->enable(true); }
  std::string nth(int i) const { return GetParam().nth(i); }
  // Starts well after 0, as the monotonic clock does.
  long t0 = 1000 * kSecond;
  std::unique_ptr<hip_r1_limiter> limiter = std::make_unique<hip_r1_limiter>();
};

TEST_P(R1Limiter, ASourceGetsABurstThenOneASecond) {
  const sockaddr_storage peer = sourceAddress(nth(1));
  for (long i = 0; i < hip_r1_limiter::kSourceBurst; ++i)
    EXPECT_TRUE(limiter->allow(asSockaddr(peer), true, t0)) << i;
  EXPECT_FALSE(limiter->allow(asSockaddr(peer), true, t0));
  // Another port of the same address is the same source.
  EXPECT_FALSE(limiter->allow(asSockaddr(sourceAddress(nth(1), 4444)), true, t0 + kSecond / 2));
  EXPECT_TRUE(limiter->allow(asSockaddr(peer), true, t0 + kSecond));
  EXPECT_FALSE(limiter->allow(asSockaddr(peer), true, t0 + kSecond));
  EXPECT_EQ(limiter->refused(), 3u);
  // Quiet for a while, the burst is whole again.
  for (long i = 0; i < hip_r1_limiter::kSourceBurst; ++i)
    EXPECT_TRUE(limiter->allow(asSockaddr(peer), true, t0 + 60 * kSecond)) << i;
}

// Spoofed I1s from ever new addresses: all of them together get the
// strangers' budget, while a peer at a listed address is still answered.
TEST_P(R1Limiter, AFloodFromNewSourcesGetsTheSharedBudgetOnly) {
  int answered = 0;
  long now = t0;
  // Ten thousand a second for three seconds.
  for (int i = 0; i < 30000; ++i, now += 100)
    answered += limiter->allow(asSockaddr(sourceAddress(nth(1000 + i))), false, now);
  const long allowed = hip_r1_limiter::kStrangerBurst + (now - t0) / hip_r1_limiter::kStrangerInterval;
  EXPECT_GE(answered, allowed - 1);
  EXPECT_LE(answered, allowed + 1);
  EXPECT_EQ(limiter->refused(), static_cast<uint64_t>(30000 - answered));
  const sockaddr_storage peer = sourceAddress(nth(1));
  for (long i = 0; i < hip_r1_limiter::kSourceBurst; ++i)
    EXPECT_TRUE(limiter->allow(asSockaddr(peer), true, now)) << i;
  // Unlisted, they wait for the shared budget: one more in its interval.
  int more = 0;
  for (int i = 0; i < 100; ++i) more += limiter->allow(asSockaddr(sourceAddress(nth(2 + i))), false, now);
  EXPECT_LE(more, 1);
  EXPECT_TRUE(
      limiter->allow(asSockaddr(sourceAddress(nth(200))), false, now + hip_r1_limiter::kStrangerInterval));
}

TEST_P(R1Limiter, DisabledEveryR1Goes) {
  limiter->enable(false);
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(limiter->allow(asSockaddr(sourceAddress(nth(i % 3))), false, t0));
  EXPECT_EQ(limiter->refused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, R1Limiter,
                         ::testing::Values(R1Family{"IPv4",
                                                    [](int i) {
                                                      return "10." + std::to_string(i >> 16 & 255) + "." +
                                                             std::to_string(i >> 8 & 255) + "." +
                                                             std::to_string(i & 255);
                                                    }},
                                           R1Family{"IPv6",
                                                    [](int i) {
                                                      return "2001:db8:66::" + std::to_string(i % 10000) +
                                                             ":" + std::to_string(i / 10000 + 1);
                                                    }}),
                         [](const ::testing::TestParamInfo<R1Family>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
