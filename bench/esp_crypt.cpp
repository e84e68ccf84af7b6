// ESP encryption and decryption of 1,400-byte frames, one core, for
// AES-256-GCM and AES-256-CBC with HMAC-SHA256, beside the bare EVP work on
// the same bytes in the same run: the cipher alone over the padded
// plaintext (context and key set up once, only the IV changes), and for CBC
// also the cipher followed by the HMAC, which the packet needs as well.
// bytes_per_second counts frame bytes in every case. EspAnswer: a worker
// answering pings, one small frame checked under the inbound SA's key and
// its answer sealed under the outbound SA's, beside the same work done as
// a run of checks and then a run of seals. Each SA's lock is held for the
// whole run, as the engines hold it around a call: the figures are the
// transforms' own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pktbuf.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"

namespace {

constexpr int kFrame = 1400;

struct BenchSa {
  sadb_entry e{};
  uint8_t ekey[32];
  uint8_t akey[32];
  BenchSa(uint32_t e_type, uint32_t a_type, uint8_t seed = 0) {
    for (int i = 0; i < 32; ++i)
      ekey[i] = static_cast<uint8_t>(i + 1 + seed), akey[i] = static_cast<uint8_t>(0x80 + i + seed);
    e.e_type = e_type;
    e.a_type = a_type;
    e.spi = htonl(0x1000abcd);
    e.e_key = ekey;
    e.e_len = 32;
    e.a_key = akey;
    e.a_len = a_type == 251 ? 4 : 32;
  }
  BenchSa(const BenchSa&) = delete;
  BenchSa& operator=(const BenchSa&) = delete;
  ~BenchSa() { BN_free(e.gcm_iv_counter); }
};

std::vector<uint8_t> frame(int size = kFrame) {
  std::vector<uint8_t> f(static_cast<size_t>(size));
  uint32_t x = 7;
  for (uint8_t& b : f) b = static_cast<uint8_t>((x = x * 1103515245u + 12345) >> 16);
  return f;
}

void EspEncrypt(benchmark::State& state, uint32_t e_type, uint32_t a_type) {
  BenchSa sa(e_type, a_type);
  qvl::ScopedLock hold(sa.e.lock);
  const std::vector<uint8_t> in = frame();
  std::vector<uint8_t> out(PKTBUF_DATA_SIZE);
  for (auto _ : state) {
    int len = PKTBUF_DATA_SIZE;
    if (hip_esp_encrypt(in.data(), kFrame, out.data(), &len, &sa.e) != 0)
      state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}

void EspDecrypt(benchmark::State& state, uint32_t e_type, uint32_t a_type) {
  BenchSa tx(e_type, a_type), rx(e_type, a_type);
  qvl::ScopedLock hold_tx(tx.e.lock);
  qvl::ScopedLock hold_rx(rx.e.lock);
  const std::vector<uint8_t> in = frame();
  // Numbers 1 to 1,024 in order; the window starts afresh after the last.
  std::vector<std::vector<uint8_t>> packets(1024);
  for (auto& p : packets) {
    p.resize(PKTBUF_DATA_SIZE);
    int len = PKTBUF_DATA_SIZE;
    if (hip_esp_encrypt(in.data(), kFrame, p.data(), &len, &tx.e) != 0) state.SkipWithError("encrypt failed");
    p.resize(static_cast<size_t>(len));
  }
  std::vector<uint8_t> out(PKTBUF_DATA_SIZE);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = packets[i];
    int offset = 0, len = PKTBUF_DATA_SIZE;
    if (hip_esp_decrypt(p.data(), static_cast<int>(p.size()), out.data(), &offset, &len, &rx.e) != 0)
      state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
    if (++i == packets.size()) {
      i = 0;
      rx.e.highest_seq = 0;
      rx.e.seq_hi = 0;
      std::memset(rx.e.replay_bitmap, 0, sizeof rx.e.replay_bitmap);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}

// Pairs of a check of a ping-sized frame (98 bytes) under one SA and a
// seal under another (other keys), one pair after another (`alternate`),
// or 64 checks and then 64 seals; items are pairs.
void EspAnswer(benchmark::State& state, uint32_t e_type, uint32_t a_type, bool alternate) {
  constexpr int kPing = 98;
  constexpr size_t kRun = 64;
  BenchSa peer(e_type, a_type, 1), in(e_type, a_type, 1), out(e_type, a_type, 2);
  qvl::ScopedLock hold_peer(peer.e.lock);
  qvl::ScopedLock hold_in(in.e.lock);
  qvl::ScopedLock hold_out(out.e.lock);
  const std::vector<uint8_t> ping = frame(kPing);
  std::vector<std::vector<uint8_t>> packets(1024);
  for (auto& p : packets) {
    p.resize(PKTBUF_DATA_SIZE);
    int len = PKTBUF_DATA_SIZE;
    if (hip_esp_encrypt(ping.data(), kPing, p.data(), &len, &peer.e) != 0)
      state.SkipWithError("encrypt failed");
    p.resize(static_cast<size_t>(len));
  }
  std::vector<uint8_t> opened(PKTBUF_DATA_SIZE), sealed(PKTBUF_DATA_SIZE);
  size_t next = 0;
  auto check = [&]() REQUIRES(in.e.lock) {
    const std::vector<uint8_t>& p = packets[next];
    int offset = 0, len = PKTBUF_DATA_SIZE;
    if (hip_esp_decrypt(p.data(), static_cast<int>(p.size()), opened.data(), &offset, &len, &in.e) != 0)
      state.SkipWithError("decrypt failed");
    if (++next == packets.size()) {
      next = 0;
      in.e.highest_seq = 0;
      in.e.seq_hi = 0;
      std::memset(in.e.replay_bitmap, 0, sizeof in.e.replay_bitmap);
    }
  };
  auto seal = [&]() REQUIRES(out.e.lock) {
    int len = PKTBUF_DATA_SIZE;
    if (hip_esp_encrypt(ping.data(), kPing, sealed.data(), &len, &out.e) != 0)
      state.SkipWithError("encrypt failed");
  };
  for (auto _ : state) {
    if (alternate) {
      for (size_t i = 0; i < kRun; ++i) {
        check();
        seal();
      }
    } else {
      for (size_t i = 0; i < kRun; ++i) check();
      for (size_t i = 0; i < kRun; ++i) seal();
    }
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRun));
}

// The bare EVP operations on the same padded plaintext (1,400 bytes and the
// trailer: 1,404 for GCM, 1,408 for CBC).
void RawEvp(benchmark::State& state, bool gcm, bool hmac, bool encrypt) {
  const int padded = gcm ? 1404 : 1408;
  std::vector<uint8_t> plain = frame();
  plain.resize(static_cast<size_t>(padded), 1);
  uint8_t key[32], mac_key[32], iv[16] = {}, tag[16] = {};
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<uint8_t>(i + 1), mac_key[i] = static_cast<uint8_t>(0x80 + i);
  std::vector<uint8_t> buf(static_cast<size_t>(padded) + 64), text(static_cast<size_t>(padded) + 64);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, nullptr, nullptr,
                    encrypt ? 1 : 0);
  if (gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_init(mctx, mac_key, sizeof mac_key, params);
  const uint8_t aad[20] = {};
  const uint8_t* input = plain.data();
  if (!encrypt) {
    // Ciphertext (and tag) to decrypt, made once.
    int n = 0;
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, nullptr, nullptr);
    if (gcm) EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_EncryptInit_ex(e, nullptr, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(e, 0);
    if (gcm) EVP_EncryptUpdate(e, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(e, text.data(), &n, plain.data(), padded);
    EVP_EncryptFinal_ex(e, text.data() + n, &n);
    if (gcm) EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(e);
    input = text.data();
  }
  for (auto _ : state) {
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) == 1;
    if (hmac && !encrypt) {
      uint8_t out[32];
      size_t outl = 0;
      ok = ok && EVP_MAC_init(mctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mctx, input, padded) == 1 &&
           EVP_MAC_final(mctx, out, &outl, sizeof out) == 1;
      benchmark::DoNotOptimize(out);
    }
    if (gcm) {
      ok = ok && EVP_CipherUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1;
      if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    }
    ok = ok && EVP_CipherUpdate(ctx, buf.data(), &n, input, padded) == 1 &&
         EVP_CipherFinal_ex(ctx, buf.data() + n, &m) == 1;
    if (gcm && encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    if (hmac && encrypt) {
      uint8_t out[32];
      size_t outl = 0;
      ok = ok && EVP_MAC_init(mctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(mctx, buf.data(), padded) == 1 && EVP_MAC_final(mctx, out, &outl, sizeof out) == 1;
      benchmark::DoNotOptimize(out);
    }
    if (!ok) state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(ctx);
}

BENCHMARK_CAPTURE(EspEncrypt, aes256_gcm, 20, 251);
BENCHMARK_CAPTURE(RawEvp, encrypt_aes256_gcm, true, false, true);
BENCHMARK_CAPTURE(EspEncrypt, aes256_cbc_hmac_sha256, 12, 5);
BENCHMARK_CAPTURE(RawEvp, encrypt_aes256_cbc_hmac_sha256, false, true, true);
BENCHMARK_CAPTURE(RawEvp, encrypt_aes256_cbc, false, false, true);
BENCHMARK_CAPTURE(EspDecrypt, aes256_gcm, 20, 251);
BENCHMARK_CAPTURE(RawEvp, decrypt_aes256_gcm, true, false, false);
BENCHMARK_CAPTURE(EspDecrypt, aes256_cbc_hmac_sha256, 12, 5);
BENCHMARK_CAPTURE(RawEvp, decrypt_aes256_cbc_hmac_sha256, false, true, false);
BENCHMARK_CAPTURE(RawEvp, decrypt_aes256_cbc, false, false, false);
BENCHMARK_CAPTURE(EspAnswer, aes256_cbc_hmac_sha1_alternating, 12, 3, true);
BENCHMARK_CAPTURE(EspAnswer, aes256_cbc_hmac_sha1_in_runs, 12, 3, false);

}  // namespace
