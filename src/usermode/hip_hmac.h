// HMAC-SHA1 and HMAC-SHA256 under a key set once: the digest states after
// the inner and outer pads are kept, so each message costs two state copies
// and the hashing, with no allocation and no parameter look-up per message.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

class hmac_keyed {
 public:
  enum digest : int { kSha1 = 0, kSha256 = 1 };
  static constexpr size_t kMaxLen = 32;  // the longest digest

  hmac_keyed() = default;
  hmac_keyed(const hmac_keyed&) = delete;
  hmac_keyed& operator=(const hmac_keyed&) = delete;
  ~hmac_keyed() { clear(); }

  // Keys the states; a key longer than the digest's block is hashed first,
  // as HMAC asks. False (and no key) when the library fails.
  bool set_key(digest kind, const uint8_t* key, size_t length);
  bool keyed() const { return keyed_; }
  // The full HMAC of data into out (20 or 32 bytes); 0 when not keyed.
  size_t sign(const uint8_t* data, size_t length, uint8_t* out) const;
  // Wipes the key-derived states.
  void clear();

 private:
  union state {
    SHA_CTX sha1;
    SHA256_CTX sha256;
  };
  digest kind_ = kSha1;
  bool keyed_ = false;
  state inner_{};
  state outer_{};
};
