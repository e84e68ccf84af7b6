// ESP decryption on any bytes, under every cipher and HMAC pairing and any
// anti-replay state: it never reads outside the packet or its keys, never
// writes past its output, reports a frame only where it said it would, and
// leaves the window untouched whenever it refuses.
//
// Input: byte 0 picks the pairing (bits 0-2) and whether the rest is sealed
// by this harness (bit 3); bytes 1-8 are the window's top (little endian),
// bytes 9-16 a pattern for its bitmap. Unsealed, the rest is the packet as
// received. Sealed, its first four bytes are the sequence number and the
// rest the plaintext (padding and trailer as the input has them), which the
// harness encrypts and authenticates with the SA's keys, so the checks after
// the ICV (padding, decompression, the window's update) are reached.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "pktbuf.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"

namespace {

struct Pairing {
  uint32_t e_type, a_type, a_len;
};
constexpr Pairing kPairings[8] = {{11, 3, 20}, {11, 5, 32}, {12, 3, 20},  {12, 5, 32},
                                  {13, 3, 20}, {13, 5, 32}, {20, 251, 4}, {21, 251, 4}};
constexpr uint32_t kSpi = 0x1000abcd;
constexpr size_t kPrefix = 17;

void require(bool ok) {
  if (!ok) std::abort();
}

bool isGcm(uint32_t e_type) {
  return e_type == 20 || e_type == 21;
}

// SPI, sequence number, IV, ciphertext of `plain`, tag or ICV.
std::vector<uint8_t> seal(const Pairing& p, const uint8_t* e_key, const uint8_t* a_key, uint32_t seq,
                          std::vector<uint8_t> plain) {
  const bool gcm = isGcm(p.e_type);
  const size_t iv_len = p.e_type == 11 ? 0 : gcm ? 12 : 16;
  if (p.e_type == 12 || p.e_type == 13) plain.resize((plain.size() + 15) / 16 * 16);
  std::vector<uint8_t> pkt(8 + iv_len);
  const uint32_t spi = htonl(kSpi), s = htonl(seq);
  std::memcpy(pkt.data(), &spi, 4);
  std::memcpy(pkt.data() + 4, &s, 4);
  for (size_t i = 0; i < iv_len; ++i) pkt[8 + i] = static_cast<uint8_t>(0x30 + i);
  uint8_t nonce[16];
  std::memcpy(nonce, a_key, 4);
  std::memcpy(nonce + 4, pkt.data() + 8, 12 < iv_len ? 12 : iv_len);
  const EVP_CIPHER* cipher = p.e_type == 11 ? EVP_enc_null() : gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int n = 0, total = 0;
  require(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1);
  if (gcm) require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1);
  require(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, p.e_type == 11 ? nullptr : e_key,
                             gcm      ? nonce
                             : iv_len ? pkt.data() + 8
                                      : nullptr) == 1);
  require(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1);
  if (gcm) require(EVP_EncryptUpdate(ctx.get(), nullptr, &n, pkt.data(), 20) == 1);
  std::vector<uint8_t> ct(plain.size() + 32);
  require(EVP_EncryptUpdate(ctx.get(), ct.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1);
  total = n;
  require(EVP_EncryptFinal_ex(ctx.get(), ct.data() + total, &n) == 1);
  total += n;
  pkt.insert(pkt.end(), ct.begin(), ct.begin() + total);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (gcm) {
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, mac) == 1);
    pkt.insert(pkt.end(), mac, mac + 16);
  } else {
    HMAC(p.a_type == 3 ? EVP_sha1() : EVP_sha256(), a_key, static_cast<int>(p.a_len), pkt.data(), pkt.size(),
         mac, &mac_len);
    pkt.insert(pkt.end(), mac, mac + 12);
  }
  return pkt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < kPrefix) return 0;
  const Pairing& p = kPairings[data[0] & 7];
  const bool sealed = (data[0] & 8) != 0;

  // Keys in allocations of exactly their length.
  std::unique_ptr<uint8_t[]> e_key(new uint8_t[32]);
  std::unique_ptr<uint8_t[]> a_key(new uint8_t[p.a_len]);
  for (int i = 0; i < 32; ++i) e_key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint32_t i = 0; i < p.a_len; ++i) a_key[i] = static_cast<uint8_t>(i * 11 + 3);
  sadb_entry sa{};
  // The decryption's caller holds the entry's lock; one thread here.
  qvl::ScopedLock lock(sa.lock);
  sa.spi = htonl(kSpi);
  sa.e_type = p.e_type;
  sa.a_type = p.a_type;
  sa.e_key = e_key.get();
  sa.e_len = 32;
  sa.a_key = a_key.get();
  sa.a_len = p.a_len;
  sa.direction = SADB_DIRECTION_IN;
  std::memcpy(&sa.highest_seq, data + 1, 8);
  sa.seq_hi = static_cast<uint32_t>(sa.highest_seq >> 32);
  uint64_t pattern;
  std::memcpy(&pattern, data + 9, 8);
  for (int i = 0; i < SADB_REPLAY_WORDS; ++i) sa.replay_bitmap[i] = pattern * (2 * i + 1);

  std::vector<uint8_t> packet;
  const uint8_t* rest = data + kPrefix;
  const size_t rest_len = size - kPrefix;
  if (sealed) {
    if (rest_len < 4) return 0;
    uint32_t seq;
    std::memcpy(&seq, rest, 4);
    packet = seal(p, e_key.get(), a_key.get(), ntohl(seq), std::vector<uint8_t>(rest + 4, rest + rest_len));
  } else {
    packet.assign(rest, rest + rest_len);
  }

  // The packet in a buffer of exactly its size; the output a packet buffer's
  // whole data area.
  const size_t n = packet.size();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(exact.get(), packet.data(), n);
  std::unique_ptr<uint8_t[]> out(new uint8_t[PKTBUF_DATA_SIZE]);
  // The window as it was (an entry holds its lock: not copyable whole).
  struct {
    uint64_t highest_seq, pkts_lost;
    uint64_t replay_bitmap[SADB_REPLAY_WORDS];
  } before{sa.highest_seq, sa.pkts_lost, {}};
  std::memcpy(before.replay_bitmap, sa.replay_bitmap, sizeof before.replay_bitmap);
  int offset = -1, length = PKTBUF_DATA_SIZE;
  const int rc = hip_esp_decrypt(exact.get(), static_cast<int>(n), out.get(), &offset, &length, &sa);
  require(rc == 0 || rc == -1);
  if (rc == 0) {
    require(offset == ESP_DECRYPT_OFFSET);
    require(length >= 0 &&
            length <= static_cast<int>(PKTBUF_DATA_SIZE) - static_cast<int>(ESP_DECRYPT_OFFSET));
    require(sa.highest_seq >= before.highest_seq);
    require(sa.seq_hi == static_cast<uint32_t>(sa.highest_seq >> 32));
    // Whatever number it took now reads as a duplicate.
    const std::vector<uint8_t> again(exact.get(), exact.get() + n);
    int o2 = 0, l2 = PKTBUF_DATA_SIZE;
    require(hip_esp_decrypt(again.data(), static_cast<int>(n), out.get(), &o2, &l2, &sa) == -1);
  } else {
    require(sa.highest_seq == before.highest_seq && sa.pkts_lost == before.pkts_lost);
    require(std::memcmp(sa.replay_bitmap, before.replay_bitmap, sizeof sa.replay_bitmap) == 0);
  }
  return 0;
}
