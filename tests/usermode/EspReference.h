// ESP packets built the long way, with OpenSSL's EVP and one-shot HMAC and a
// fresh context each time: what the ESP tests compare the daemon's packets
// with, and how they make packets the daemon would never send (bad padding,
// odd lengths, any sequence number).
#pragma once

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace velomar::test {

using Bytes = std::vector<uint8_t>;

// An SA of its own (not in the database), its keys in allocations of
// exactly their length so a read past them is an ASan report.
struct EspSa {
  sadb_entry e{};
  std::unique_ptr<uint8_t[]> ekey;
  std::unique_ptr<uint8_t[]> akey;

  EspSa(uint32_t e_type, uint32_t a_type, uint32_t spi_host = 0x1000abcd, uint32_t e_len = 32,
        uint32_t a_len = 0) {
    e.e_type = e_type;
    e.a_type = a_type;
    e.spi = htonl(spi_host);
    e.direction = SADB_DIRECTION_OUT;
    e.mode = SADB_MODE_HIP;
    if (a_len == 0) a_len = a_type == 3 ? 20 : a_type == 5 ? 32 : 4;
    setKeys(e_len, a_len);
  }
  EspSa(const EspSa&) = delete;
  EspSa& operator=(const EspSa&) = delete;
  ~EspSa() { BN_free(e.gcm_iv_counter); }

  // Under the entry's lock, as a rekey swaps an SA's key pointers.
  void setKeys(uint32_t e_len, uint32_t a_len) {
    qvl::ScopedLock lock(e.lock);
    ekey.reset(e_len ? new uint8_t[e_len] : nullptr);
    akey.reset(a_len ? new uint8_t[a_len] : nullptr);
    for (uint32_t i = 0; i < e_len; ++i) ekey[i] = static_cast<uint8_t>(0x10 + 3 * i);
    for (uint32_t i = 0; i < a_len; ++i) akey[i] = static_cast<uint8_t>(0xa0 + 5 * i);
    e.e_key = ekey.get();
    e.e_len = e_len;
    e.a_key = akey.get();
    e.a_len = a_len;
  }
  Bytes eKey() const { return Bytes(ekey.get(), ekey.get() + e.e_len); }
  Bytes aKey() const { return Bytes(akey.get(), akey.get() + e.a_len); }
};

inline bool isGcm(uint32_t e_type) {
  return e_type == 20 || e_type == 21;
}
inline bool isDeflate(uint32_t e_type) {
  return e_type == 13 || e_type == 21;
}
inline int ivLen(uint32_t e_type) {
  return e_type == 11 ? 0 : isGcm(e_type) ? 12 : 16;
}
inline int blockOf(uint32_t e_type) {
  return e_type == 11 ? 4 : isGcm(e_type) ? 12 : 16;
}

// payload, 1, 2, ..., p, p, 0 with p = B - ((len + 2) mod B).
inline Bytes withTrailer(const Bytes& payload, int block) {
  Bytes p = payload;
  const int pad = block - static_cast<int>((payload.size() + 2) % block);
  for (int i = 1; i <= pad; ++i) p.push_back(static_cast<uint8_t>(i));
  p.push_back(static_cast<uint8_t>(pad));
  p.push_back(0);
  return p;
}

inline Bytes deflate9(const Bytes& frame) {
  uLongf n = compressBound(frame.size());
  Bytes out(n);
  if (compress2(out.data(), &n, frame.data(), frame.size(), 9) != Z_OK) throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

inline void evpCheck(int rc, const char* what) {
  if (rc != 1) throw std::runtime_error(what);
}

// A whole ESP packet around `plain` (already padded as the caller wants it):
// SPI, sequence number, IV, ciphertext, then the GCM tag or the HMAC's first
// 12 bytes over everything before it.
inline Bytes referenceSeal(uint32_t e_type, uint32_t a_type, uint32_t spi_net, uint32_t seq, const Bytes& iv,
                           const Bytes& e_key, const Bytes& a_key, const Bytes& plain) {
  Bytes pkt(8);
  std::memcpy(pkt.data(), &spi_net, 4);
  const uint32_t seq_net = htonl(seq);
  std::memcpy(pkt.data() + 4, &seq_net, 4);
  pkt.insert(pkt.end(), iv.begin(), iv.end());
  const EVP_CIPHER* cipher = e_type == 11    ? EVP_enc_null()
                             : isGcm(e_type) ? EVP_aes_256_gcm()
                                             : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes ct(plain.size() + 32);
  int n = 0, total = 0;
  if (isGcm(e_type)) {
    Bytes nonce(a_key.begin(), a_key.begin() + 4);
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    evpCheck(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), "init");
    evpCheck(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), "ivlen");
    evpCheck(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, e_key.data(), nonce.data()), "key");
    evpCheck(EVP_EncryptUpdate(ctx.get(), nullptr, &n, pkt.data(), 20), "aad");
  } else {
    evpCheck(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, e_type == 11 ? nullptr : e_key.data(),
                                iv.empty() ? nullptr : iv.data()),
             "init");
  }
  evpCheck(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "padding");
  evpCheck(EVP_EncryptUpdate(ctx.get(), ct.data(), &n, plain.data(), static_cast<int>(plain.size())),
           "update");
  total = n;
  evpCheck(EVP_EncryptFinal_ex(ctx.get(), ct.data() + total, &n), "final");
  total += n;
  pkt.insert(pkt.end(), ct.begin(), ct.begin() + total);
  if (isGcm(e_type)) {
    uint8_t tag[16];
    evpCheck(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag), "tag");
    pkt.insert(pkt.end(), tag, tag + 16);
  } else {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(a_type == 3 ? EVP_sha1() : EVP_sha256(), a_key.data(), static_cast<int>(a_key.size()), pkt.data(),
         pkt.size(), mac, &len);
    pkt.insert(pkt.end(), mac, mac + 12);
  }
  return pkt;
}

// The plaintext (trailer included) of a packet; the ICV is not checked,
// the GCM tag is.
inline Bytes referenceOpen(uint32_t e_type, const Bytes& e_key, const Bytes& a_key, const Bytes& pkt) {
  const int iv = ivLen(e_type);
  const bool gcm = isGcm(e_type);
  const EVP_CIPHER* cipher = e_type == 11 ? EVP_enc_null() : gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const int ct = static_cast<int>(pkt.size()) - 8 - iv - (gcm ? 16 : 12);
  int n = 0, total = 0;
  if (gcm) {
    Bytes nonce(a_key.begin(), a_key.begin() + 4);
    nonce.insert(nonce.end(), pkt.begin() + 8, pkt.begin() + 20);
    evpCheck(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), "init");
    evpCheck(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), "ivlen");
    evpCheck(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, e_key.data(), nonce.data()), "key");
    evpCheck(EVP_DecryptUpdate(ctx.get(), nullptr, &n, pkt.data(), 20), "aad");
    Bytes tag(pkt.end() - 16, pkt.end());
    evpCheck(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), "tag");
  } else {
    evpCheck(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, e_type == 11 ? nullptr : e_key.data(),
                                iv ? pkt.data() + 8 : nullptr),
             "init");
  }
  evpCheck(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "padding");
  Bytes plain(ct + 32);
  evpCheck(EVP_DecryptUpdate(ctx.get(), plain.data(), &n, pkt.data() + 8 + iv, ct), "update");
  total = n;
  evpCheck(EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &n), "final");
  plain.resize(total + n);
  return plain;
}

}  // namespace velomar::test
