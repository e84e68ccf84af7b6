// SAs for the database's tests: HITs, addresses and keys that a test names
// by small numbers, and a fixture with an empty database, statistics tables
// and a clock the test steps.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ManualClock.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace velomar::test {

constexpr int64_t kSec = 1'000'000;

// 2001:10:0:<n>::<n>00:<n>: byte 12 (the destination cache's bucket) is n,
// and so is byte 7, so relay HIT pairs (first 8 bytes of each) differ too.
inline in6_addr sadbHit(uint8_t n) {
  in6_addr h{};
  h.s6_addr[0] = 0x20;
  h.s6_addr[1] = 0x01;
  h.s6_addr[3] = 0x10;
  h.s6_addr[7] = n;
  h.s6_addr[12] = n;
  h.s6_addr[15] = n;
  return h;
}

// An entry's lock-guarded fields, read and written as the daemon does:
// under the entry's lock. Not for a visitor, which holds it already.
//   sadbRead(&sadb_entry::state, e), sadbWrite(&sadb_entry::idle, e, 1)
template <class T>
T sadbRead(T sadb_entry::*field, sadb_entry* e) {
  qvl::SharedLock lock(e->lock);
  return e->*field;
}
template <class T>
void sadbWrite(T sadb_entry::*field, sadb_entry* e, std::type_identity_t<T> value) {
  qvl::ScopedLock lock(e->lock);
  e->*field = value;
}

// An SPI in network order whose first octet on the wire (its bucket) is
// `bucket`.
inline uint32_t sadbSpi(uint8_t bucket, uint32_t low = 1) {
  return htonl((static_cast<uint32_t>(bucket) << 24) | (low & 0xffffff));
}

inline sockaddr_in v4(const char* ip, uint16_t port = 10500) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline sockaddr_in6 v6(const char* ip, uint16_t port = 10500) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

// Everything an add needs, owned here so the arguments can point at it.
struct SaBuilder {
  in6_addr src_hit = sadbHit(1);
  in6_addr dst_hit = sadbHit(2);
  sockaddr_in src = v4("192.0.2.1");
  sockaddr_in dst = v4("192.0.2.2");
  uint8_t e_key[32] = {1, 2, 3};
  uint8_t a_key[20] = {9, 8, 7};
  hip_bw_ref bw;
  hip_sadb_add_args args{};

  SaBuilder(uint32_t direction, uint32_t spi, uint8_t peer = 2, uint32_t state = ACTIVE) {
    if (direction == SADB_DIRECTION_IN) {
      src_hit = sadbHit(peer);
      dst_hit = sadbHit(1);
    } else {
      dst_hit = sadbHit(peer);
    }
    args.state = state;
    args.mode = SADB_MODE_HIP;
    args.direction = direction;
    args.spi = spi;
    args.e_type = 12;
    args.e_len = sizeof e_key;
    args.a_type = 3;
    args.a_len = sizeof a_key;
    args.lifetime = 0;  // no jitter: expire == created
    args.ifindex = 7;
    args.bw = &bw;
    point();
  }
  SaBuilder(const SaBuilder&) = delete;
  SaBuilder& operator=(const SaBuilder&) = delete;

  // Re-aims the pointers at this object's fields (after changing them).
  hip_sadb_add_args& point() {
    args.src_hit = &src_hit;
    args.dst_hit = &dst_hit;
    args.src = reinterpret_cast<const sockaddr*>(&src);
    args.dst = reinterpret_cast<const sockaddr*>(&dst);
    args.e_key = e_key;
    args.a_key = a_key;
    return args;
  }
  int add() { return hip_sadb_add("test", point()); }
};

inline bool sameHit(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// An empty database with its statistics tables, a manual clock and default
// settings; everything is freed after each test.
class SadbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!encrypt_sadb_decl.ctx) {
      ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
    }
  }
  void SetUp() override {
    hip_conf_set_defaults();
    hip_sadb_init();
  }
  void TearDown() override {
    hip_sadb_deinit();
    hip_conf_set_defaults();
  }

  ManualClock clock{1'000 * kSec};
  ScopedClock scoped{clock};
};

}  // namespace velomar::test
