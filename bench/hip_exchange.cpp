// The responder's costly steps of a base exchange, beside the raw OpenSSL
// operations they are made of, in the same run: renewing one R1 cache slot
// (a Diffie-Hellman key pair and an RSA signature), verifying an I2 (the DH
// value loaded and the secret derived, KEYMAT, the ENCRYPTED host identity
// decrypted and decoded, HMAC and signature checked) and building and
// signing an R2. Group 4 (3072-bit MODP), RSA-2048 identities, suite 7.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchSupport.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "util/hip_conf.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace {

constexpr uint8_t kGroup = 4;
const unsigned char kMessage[] = "a HIP packet's signed bytes, some hundred of them in practice........";

using bench_support::Quiet;

EVP_PKEY* rsa2048() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return key;
}

_hi_node* identity(const char* name) {
  _hi_node* n = create_new_hi_node();
  n->key = rsa2048();
  hi_to_hit(n->key, &n->hit);
  n->algorithm = HI_ALG_RSA;
  n->name_len = static_cast<int32_t>(strlen(name));
  memcpy(n->name, name, static_cast<size_t>(n->name_len));
  return n;
}

// A node holding another identity's public half only, as a peer knows it.
_hi_node* known_as_peer(const _hi_node* id) {
  _hi_node* n = create_new_hi_node();
  n->hit = id->hit;
  EVP_PKEY_up_ref(id->key);
  n->key = id->key;
  n->algorithm = id->algorithm;
  memcpy(n->name, id->name, sizeof n->name);
  n->name_len = id->name_len;
  return n;
}

// Initiator and responder with their associations keyed to each other, a
// protocol thread whose writer queue the initiator's I2 lands in.
struct World {
  _hi_node* alice;
  _hi_node* bob;
  _hip_assoc a{};
  _hip_assoc b{};
  protocol_thread thread{0};
  hip_proto_stats stats{};
  pkt_queue* writer = alloc_pkt_queue("writer", 0, true);
  std::vector<uint8_t> i2;  // the I2's bytes, 8-aligned storage below
  std::vector<uint64_t> i2_storage;

  World() {
    BasicLog::set_emitter(new Quiet);
    hip_conf_set_defaults();
    const uint16_t suites[] = {7, 0};
    memcpy(HCNF.hip_transforms, suites, sizeof suites);
    memcpy(HCNF.esp_transforms, suites, sizeof suites);
    HCNF.dh_group = kGroup;
    HCNF.send_hi_name = 1;
    thread.set_stats(&stats);
    thread.addEncryptThreadQueue(writer);
    alice = identity("alice.example");
    bob = identity("bob.example");
    for (auto [x, me, peer] : {std::tuple{&a, alice, bob}, std::tuple{&b, bob, alice}}) {
      x->hi = known_as_peer(me);
      x->peer_hi = known_as_peer(peer);
      x->hi->addrs.addr.sin6_family = AF_INET6;
      x->hi->addrs.addr.sin6_port = htons(10500);
      x->peer_hi->addrs.addr = x->hi->addrs.addr;
      x->hip_transform = 7;
      x->esp_transform = 7;
      x->dh_group_id = kGroup;
      x->dh = new_dh_parameters(kGroup);
      x->available_transforms = conf_transforms_to_mask();
      x->puzzle = hip_puzzle{10, 39, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
      x->solution_j = 42;
    }
    a.peer_dh = public_half(b.dh);
    b.peer_dh = public_half(a.dh);
    derive_hip_secret(&a, "bench");
    derive_hip_secret(&b, "bench");
    if (compute_keys(&a) != 0 || compute_keys(&b) != 0) std::abort();
    if (hip_send_I2(thread.threadinfo(), &a) <= 0) std::abort();
    pkt_buf* p = nullptr;
    if (pkt_queue_dequeue_batch(writer, &p, 1) != 1) std::abort();
    i2_storage.resize(static_cast<size_t>(p->len) / 8 + 1);
    memcpy(i2_storage.data(), pkt_cdata(p, HIP_UDP_ZERO_BYTES), static_cast<size_t>(p->len - HIP_UDP_ZERO_BYTES));
    i2.resize(static_cast<size_t>(p->len - HIP_UDP_ZERO_BYTES));
    free(p);
    clear_retransmissions(thread.threadinfo(), &a);
  }

  static EVP_PKEY* public_half(EVP_PKEY* dh) {
    alignas(8) uint8_t tlv[2048];
    if (build_tlv_dh(tlv, kGroup, dh) <= 0) std::abort();
    EVP_PKEY* out = nullptr;
    uint8_t group = 0;
    if (handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(tlv), &group, &out) != 0) std::abort();
    return out;
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Renewing one slot: a new puzzle, a new DH key pair, the R1 built and signed.
void BM_R1Regeneration(benchmark::State& state) {
  World& w = world();
  int slot = 0;
  for (auto _ : state) {
    if (renew_R1_slot(w.bob, slot) != 0) state.SkipWithError("renewal failed");
    slot = (slot + 1) % R1_CACHE_SLOTS;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R1Regeneration)->Unit(benchmark::kMillisecond);

// The responder's checks of one I2 (the puzzle aside).
void BM_I2Verification(benchmark::State& state) {
  World& w = world();
  _hip_assoc& b = w.b;
  const auto* bytes = reinterpret_cast<const uint8_t*>(w.i2_storage.data());
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  for (auto _ : state) {
    const hiphdr* hdr = nullptr;
    if (hip_parse_hdr(bytes, static_cast<int>(w.i2.size()), reinterpret_cast<sockaddr*>(&from),
                      reinterpret_cast<sockaddr*>(&from), &hdr) != 0)
      state.SkipWithError("header");
    const tlv_head* t = nullptr;
    const tlv_head *dh = nullptr, *enc = nullptr, *hmac = nullptr, *sig = nullptr;
    while (hip_next_tlv(hdr, &t, "bench")) {
      switch (tlv_type(t)) {
        case PARAM_DIFFIE_HELLMAN: dh = t; break;
        case PARAM_ENCRYPTED: enc = t; break;
        case PARAM_HMAC: hmac = t; break;
        case PARAM_HIP_SIGNATURE: sig = t; break;
        default: break;
      }
    }
    uint8_t group = 0;
    if (!dh || handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(dh), &group, &b.peer_dh) != 0)
      state.SkipWithError("dh");
    derive_hip_secret(&b, "bench");
    compute_keys(&b);
    int n = 0;
    uint8_t* plain = enc ? decrypt_encrypted_tlv(&b, reinterpret_cast<const tlv_encrypted*>(enc), &n) : nullptr;
    _hi_node* peer = nullptr;
    if (!plain || handle_hi(&peer, reinterpret_cast<const tlv_host_id*>(plain)) != 0) state.SkipWithError("hi");
    free(plain);
    if (!hmac || validate_hmac(hdr, reinterpret_cast<const tlv_hmac*>(hmac), &b) != 0) state.SkipWithError("hmac");
    if (!sig || validate_signature(b.hip_transform, hdr, reinterpret_cast<const tlv_hip_sig*>(sig), peer->key) != 0)
      state.SkipWithError("signature");
    free_hi_node(peer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_I2Verification)->Unit(benchmark::kMillisecond);

// Building, HMAC_2 and signing of an R2, handed to the sending step.
void BM_R2Signing(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (hip_send_R2(w.thread.threadinfo(), &w.b, false) <= 0) state.SkipWithError("send");
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(w.writer, &p, 1) == 1) free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R2Signing)->Unit(benchmark::kMillisecond);

// The primitives alone.
void BM_RawDhKeygen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("modp_3072"), 0),
                      OSSL_PARAM_construct_end()};
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, p) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
      state.SkipWithError("keygen");
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawDhKeygen)->Unit(benchmark::kMillisecond);

void BM_RawDhDerive(benchmark::State& state) {
  World& w = world();
  uint8_t secret[1024];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, w.b.dh, nullptr);
    size_t len = sizeof secret;
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, w.b.peer_dh) != 1 ||
        EVP_PKEY_derive(ctx, secret, &len) != 1)
      state.SkipWithError("derive");
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawDhDerive)->Unit(benchmark::kMillisecond);

void BM_RawRsaSign(benchmark::State& state) {
  World& w = world();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, w.bob->key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, kMessage, sizeof kMessage) != 1)
      state.SkipWithError("sign");
    EVP_MD_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRsaSign)->Unit(benchmark::kMillisecond);

void BM_RawRsaVerify(benchmark::State& state) {
  World& w = world();
  unsigned char sig[512];
  size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, w.bob->key);
  EVP_DigestSign(ctx, sig, &len, kMessage, sizeof kMessage);
  EVP_MD_CTX_free(ctx);
  for (auto _ : state) {
    ctx = EVP_MD_CTX_new();
    if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, w.bob->key) != 1 ||
        EVP_DigestVerify(ctx, sig, len, kMessage, sizeof kMessage) != 1)
      state.SkipWithError("verify");
    EVP_MD_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRsaVerify)->Unit(benchmark::kMillisecond);

}  // namespace
