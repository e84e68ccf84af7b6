// A batch's memory of SADB lookups: 16 slots of a key (an SPI or a HIT)
// and the SA found for it. A key lives in its home slot or one of the two
// after it, so each destination or SPI costs one SADB lookup per batch.
// The SA pointers stay valid for the batch: entries are freed only after
// the worker's next quiescent point.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

struct sadb_entry;

template <int KeyLen>
struct sa_lookup_cache {
  struct slot {
    uint8_t key[KeyLen];
    sadb_entry* sa;
  };
  slot slots[16] = {};

  // The home slot of a key: the XOR of its last four bytes, folded to four
  // bits.
  static unsigned home(const uint8_t* key) {
    const uint8_t* k = key + KeyLen - 4;
    unsigned x = k[0] ^ k[1] ^ k[2] ^ k[3];
    x ^= x >> 4;
    return x & 15u;
  }

  // The SA for `key`, asking `lookup` on a miss; *hit tells which it was.
  template <class Lookup>
  sadb_entry* find(const uint8_t* key, Lookup lookup, bool* hit) {
    const unsigned h = home(key);
    for (unsigned i = 0; i < 3; ++i) {
      const slot& s = slots[(h + i) & 15u];
      if (s.sa == nullptr) break;
      if (std::memcmp(s.key, key, KeyLen) == 0) {
        *hit = true;
        return s.sa;
      }
    }
    *hit = false;
    sadb_entry* sa = lookup(key);
    if (sa == nullptr) return nullptr;
    // One slot per key, so keys sharing a home slot each keep one.
    for (unsigned i = 0; i < 3; ++i) {
      slot& s = slots[(h + i) & 15u];
      if (s.sa == nullptr || std::memcmp(s.key, key, KeyLen) == 0) {
        std::memcpy(s.key, key, KeyLen);
        s.sa = sa;
        break;
      }
    }
    return sa;
  }
};
