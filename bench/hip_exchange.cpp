// The responder's costly steps of a base exchange, beside the raw OpenSSL
// operations they are made of, measured in the same run the way `openssl
// speed` does (contexts set up once, the operation alone timed), and in
// each iteration right after the step: renewing one R1 cache slot (a
// Diffie-Hellman key pair and an RSA signature), verifying an I2 (the DH
// value loaded and the secret derived, KEYMAT, the ENCRYPTED host identity
// decrypted and decoded, HMAC and signature checked) and building and
// signing an R2. Each step reports "vs_raw", its time over that of the raw
// operations it needs; the aim is 1.3 at most. BM_BaseExchange runs whole
// exchanges between two peers in the process and reports the responder's
// protocol-thread time per exchange (items_per_second: exchanges a second
// one responder thread completes; the aim is 600 at least). Group 4
// (3072-bit MODP), RSA-2048 identities, suite 7.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "dp/bex_requests.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "hip/hip_plugin_calls.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "protocol/hip_main.h"
#include "protocol/hip_main_engine.h"
#include "usermode/hip_sadb.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/pkt_queue.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr uint8_t kGroup = 4;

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
  protocol_thread thread{0, daemon_protocol_thread_ops()};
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
    memcpy(i2_storage.data(), pkt_cdata(p, HIP_UDP_ZERO_BYTES),
           static_cast<size_t>(p->len - HIP_UDP_ZERO_BYTES));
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

// The raw operations as `openssl speed` times them: everything set up
// once, each call doing the operation alone. DH with the named group's own
// keys; RSA over a SHA-1 digest, PKCS #1 v1.5, as HIP signatures are made.
enum Raw { kRawKeygen, kRawDerive, kRawSign, kRawVerify };

const unsigned char kDigest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

struct RawOps {
  EVP_PKEY_CTX* keygen = nullptr;
  EVP_PKEY* mine = nullptr;
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_CTX* derive = nullptr;
  EVP_PKEY_CTX* sign = nullptr;
  EVP_PKEY_CTX* verify = nullptr;
  unsigned char sig[512];
  size_t sig_len = sizeof sig;

  RawOps() {
    keygen = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("modp_3072"), 0),
        OSSL_PARAM_construct_end()};
    if (!keygen || EVP_PKEY_keygen_init(keygen) != 1 || EVP_PKEY_CTX_set_params(keygen, p) != 1 ||
        EVP_PKEY_generate(keygen, &mine) != 1 || EVP_PKEY_generate(keygen, &peer) != 1)
      std::abort();
    derive = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    if (!derive || EVP_PKEY_derive_init(derive) != 1 || EVP_PKEY_derive_set_peer(derive, peer) != 1)
      std::abort();
    EVP_PKEY* rsa = world().bob->key;
    sign = rsa_context(rsa, true);
    verify = rsa_context(rsa, false);
    if (EVP_PKEY_sign(sign, sig, &sig_len, kDigest, sizeof kDigest) != 1) std::abort();
  }

  static EVP_PKEY_CTX* rsa_context(EVP_PKEY* key, bool signing) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!ctx || (signing ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) != 1)
      std::abort();
    return ctx;
  }

  bool run(Raw op) {
    switch (op) {
      case kRawKeygen: {
        EVP_PKEY* key = nullptr;
        const bool ok = EVP_PKEY_generate(keygen, &key) == 1;
        EVP_PKEY_free(key);
        return ok;
      }
      case kRawDerive: {
        uint8_t secret[1024];
        size_t len = sizeof secret;
        return EVP_PKEY_derive(derive, secret, &len) == 1;
      }
      case kRawSign: {
        unsigned char out[512];
        size_t len = sizeof out;
        return EVP_PKEY_sign(sign, out, &len, kDigest, sizeof kDigest) == 1;
      }
      case kRawVerify:
        return EVP_PKEY_verify(verify, sig, sig_len, kDigest, sizeof kDigest) == 1;
    }
    return false;
  }
};

RawOps& raw_ops() {
  static RawOps* r = new RawOps;
  return *r;
}

void raw_benchmark(benchmark::State& state, Raw op) {
  RawOps& raw = raw_ops();
  for (auto _ : state)
    if (!raw.run(op)) state.SkipWithError("raw operation failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(raw_benchmark, RawDhKeygen, kRawKeygen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_benchmark, RawDhDerive, kRawDerive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_benchmark, RawRsaSign, kRawSign)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_benchmark, RawRsaVerify, kRawVerify)->Unit(benchmark::kMillisecond);

// Each iteration times the step, then the raw operations it needs, so that
// both see the same load on the machine; the reported time is the step's,
// and vs_raw the step's total over the raw operations' total.
template <typename Step>
void beside_raw(benchmark::State& state, std::initializer_list<Raw> needs, Step step) {
  using clock = std::chrono::steady_clock;
  RawOps& raw = raw_ops();
  double step_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    step();
    const auto t1 = clock::now();
    for (Raw op : needs)
      if (!raw.run(op)) state.SkipWithError("raw operation failed");
    const auto t2 = clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    step_seconds += s;
    raw_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  if (raw_seconds > 0) state.counters["vs_raw"] = step_seconds / raw_seconds;
  state.SetLabel("aim: vs_raw <= 1.3");
  state.SetItemsProcessed(state.iterations());
}

// Renewing one slot: a new puzzle, a new DH key pair, the R1 built and signed.
void BM_R1Regeneration(benchmark::State& state) {
  World& w = world();
  int slot = 0;
  beside_raw(state, {kRawKeygen, kRawSign}, [&] {
    if (renew_R1_slot(w.bob, slot) != 0) state.SkipWithError("renewal failed");
    slot = (slot + 1) % R1_CACHE_SLOTS;
  });
}
BENCHMARK(BM_R1Regeneration)->UseManualTime()->Unit(benchmark::kMillisecond);

// The responder's checks of one I2 (the puzzle aside).
void BM_I2Verification(benchmark::State& state) {
  World& w = world();
  _hip_assoc& b = w.b;
  const auto* bytes = reinterpret_cast<const uint8_t*>(w.i2_storage.data());
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  beside_raw(state, {kRawDerive, kRawVerify}, [&] {
    const hiphdr* hdr = nullptr;
    if (hip_parse_hdr(bytes, static_cast<int>(w.i2.size()), reinterpret_cast<sockaddr*>(&from),
                      reinterpret_cast<sockaddr*>(&from), &hdr) != 0) {
      state.SkipWithError("header");
      return;
    }
    const tlv_head* t = nullptr;
    const tlv_head *dh = nullptr, *enc = nullptr, *hmac = nullptr, *sig = nullptr;
    while (hip_next_tlv(hdr, &t, "bench")) {
      switch (tlv_type(t)) {
        case PARAM_DIFFIE_HELLMAN:
          dh = t;
          break;
        case PARAM_ENCRYPTED:
          enc = t;
          break;
        case PARAM_HMAC:
          hmac = t;
          break;
        case PARAM_HIP_SIGNATURE:
          sig = t;
          break;
        default:
          break;
      }
    }
    uint8_t group = 0;
    if (!dh || handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(dh), &group, &b.peer_dh) != 0)
      state.SkipWithError("dh");
    derive_hip_secret(&b, "bench");
    compute_keys(&b);
    int n = 0;
    uint8_t* plain =
        enc ? decrypt_encrypted_tlv(&b, reinterpret_cast<const tlv_encrypted*>(enc), &n) : nullptr;
    _hi_node* peer = nullptr;
    if (!plain || handle_hi(&peer, reinterpret_cast<const tlv_host_id*>(plain)) != 0)
      state.SkipWithError("hi");
    free(plain);
    if (!hmac || validate_hmac(hdr, reinterpret_cast<const tlv_hmac*>(hmac), &b) != 0)
      state.SkipWithError("hmac");
    if (!sig || !peer ||
        validate_signature(b.hip_transform, hdr, reinterpret_cast<const tlv_hip_sig*>(sig), peer->key) != 0)
      state.SkipWithError("signature");
    free_hi_node(peer);
  });
}
BENCHMARK(BM_I2Verification)->UseManualTime()->Unit(benchmark::kMillisecond);

// Building, HMAC_2 and signing of an R2, handed to the sending step.
void BM_R2Signing(benchmark::State& state) {
  World& w = world();
  beside_raw(state, {kRawSign}, [&] {
    if (hip_send_R2(w.thread.threadinfo(), &w.b, false) <= 0) state.SkipWithError("send");
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(w.writer, &p, 1) == 1) free(p);
  });
}
BENCHMARK(BM_R2Signing)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two peers of the process, each with its own protocol thread and writer
// queue: the initiator (World's alice) starts exchanges with the responder
// (bob), and the packets each writer queues are handed to the other side's
// handlers as the dispatcher does.
struct Exchanges {
  World& w = world();
  protocol_thread initiator{0, daemon_protocol_thread_ops()};
  protocol_thread responder{0, daemon_protocol_thread_ops()};
  hip_proto_stats initiator_stats{};
  hip_proto_stats responder_stats{};
  pkt_queue* from_initiator = alloc_pkt_queue("writer", 1, true);
  pkt_queue* from_responder = alloc_pkt_queue("writer", 2, true);
  sockaddr_in6 address{};

  Exchanges() {
    if (!encrypt_sadb_decl.ctx && hip_tmctx_init(&hip_tmctx_singleton) != 0) std::abort();
    hip_sadb_init();
    hip_plugin_for_tests().allowed_peers = [](const in6_addr*, const in6_addr*) { return 1; };
    hip_plugin_for_tests().verify_public_key = [](const in6_addr*, EVP_PKEY*) { return 1; };
    set_g_state(HIP_STATE_STARTED);  // the initiator's puzzle search runs only then
    initiator.set_stats(&initiator_stats);
    responder.set_stats(&responder_stats);
    initiator.addEncryptThreadQueue(from_initiator);
    responder.addEncryptThreadQueue(from_responder);
    // One local address for both: each packet leaves from every address
    // the process calls its own.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(10500);
    inet_pton(AF_INET, "10.1.0.1", &v4->sin_addr);
    {
      qvl::ScopedLock lock(my_addr_head_mutex);
      add_address_to_list(&my_addr_head, reinterpret_cast<sockaddr*>(&address), 1);
    }
    // Both identities are local: each side's handlers find theirs by HIT.
    append_hi_node(&my_hi_head, w.bob);
    append_hi_node(&my_hi_head, w.alice);
    init_all_R1_caches();
  }

  // Hands every packet `from` holds to `to`'s handlers; false when one of
  // them fails.
  static bool deliver(pkt_queue* from, protocol_thread& to) {
    hip_proto_threadinfo* pt = to.threadinfo();
    pkt_buf* p = nullptr;
    bool ok = true;
    while (pkt_queue_dequeue_batch(from, &p, 1) == 1) {
      alignas(8) uint8_t bytes[PKTBUF_DATA_SIZE];
      const int len = p->len - HIP_UDP_ZERO_BYTES;
      memcpy(bytes, pkt_cdata(p, HIP_UDP_ZERO_BYTES), static_cast<size_t>(len));
      const auto* src = reinterpret_cast<const sockaddr*>(&p->src_addr);
      const auto* dst = reinterpret_cast<const sockaddr*>(&p->dst_addr);
      const hiphdr* hdr = nullptr;
      int rc = hip_parse_hdr(bytes, len, src, dst, &hdr);
      if (rc == 0) {
        _hip_assoc* a = find_hip_association_by_hit(pt, &hdr->hit_rcvr, &hdr->hit_sndr);
        char reason[HIP_REASON_MAX];
        int reason_len = 0;
        switch (hdr->packet_type) {
          case HIP_I1:
            rc = hip_handle_I1(pt, hdr, a, src, dst, 1, reason, &reason_len);
            break;
          case HIP_R1:
            rc = a ? hip_handle_R1(pt, hdr, a, src, dst, 1) : -1;
            break;
          case HIP_I2:
            rc = hip_handle_I2(pt, hdr, &a, src, dst, 1);
            break;
          case HIP_R2:
            rc = a ? hip_handle_R2(pt, hdr, a) : -1;
            break;
          default:
            rc = -1;
            break;
        }
      }
      free(p);
      ok = ok && rc == 0;
    }
    return ok;
  }

  // Starts an exchange from `id` on `t` as the data plane's request would:
  // its I1 lands in t's writer queue.
  bool begin(protocol_thread& t, _hi_node* id) const {
    _hip_assoc* a = init_hip_assoc(t.threadinfo(), id, &w.bob->hit);
    if (!a) return false;
    a->peer_hi->addrs.addr = address;
    a->bex_reason = 4;
    if (hip_send_I1(t.threadinfo(), a, false) <= 0) return false;
    set_state(a, I1_SENT);
    return true;
  }

  // One whole exchange: the responder's seconds, or a negative value when
  // the exchange did not complete.
  double run_one() {
    using clock = std::chrono::steady_clock;
    if (!begin(initiator, w.alice)) return -1;
    double responder_seconds = 0;
    bool ok = true;
    for (int leg = 0; leg < 2 && ok; ++leg) {
      const auto start = clock::now();
      ok = deliver(from_initiator, responder);  // I1, then I2
      responder_seconds += std::chrono::duration<double>(clock::now() - start).count();
      ok = ok && deliver(from_responder, initiator);  // R1, then R2
    }
    _hip_assoc* done = find_hip_association_by_hit(initiator.threadinfo(), &w.alice->hit, &w.bob->hit);
    ok = ok && done && done->state == ESTABLISHED;
    // The next exchange starts from nothing again.
    free_hip_associations(initiator.threadinfo());
    free_hip_associations(responder.threadinfo());
    hip_sadb_deinit();
    hip_sadb_init();
    bex_requests_clear();
    return ok ? responder_seconds : -1;
  }
};

Exchanges& exchanges() {
  static Exchanges* x = new Exchanges;
  return *x;
}

void BM_BaseExchange(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  Exchanges* x = &exchanges();
  RawOps& raw = raw_ops();
  double responder_seconds = 0, raw_seconds = 0;
  const auto start = clock::now();
  for (auto _ : state) {
    const double seconds = x->run_one();
    if (seconds < 0) {
      state.SkipWithError("the exchange did not complete");
      break;
    }
    state.SetIterationTime(seconds);
    responder_seconds += seconds;
    // What the responder cannot do without: derive, verify the I2, sign the R2.
    const auto t0 = clock::now();
    for (Raw op : {kRawDerive, kRawVerify, kRawSign})
      if (!raw.run(op)) state.SkipWithError("raw operation failed");
    raw_seconds += std::chrono::duration<double>(clock::now() - t0).count();
  }
  // items_per_second: exchanges a second on the responder's thread; both
  // peers' work together, on this one thread, as whole_per_second; vs_raw
  // as for the steps.
  state.SetItemsProcessed(state.iterations());
  const double whole = std::chrono::duration<double>(clock::now() - start).count() - raw_seconds;
  if (whole > 0) state.counters["whole_per_second"] = static_cast<double>(state.iterations()) / whole;
  if (raw_seconds > 0) state.counters["vs_raw"] = responder_seconds / raw_seconds;
  state.SetLabel("aim: items_per_second >= 600");
}
BENCHMARK(BM_BaseExchange)->UseManualTime()->Unit(benchmark::kMillisecond);

// Identities for many initiators: RSA-2048 keys of one modulus, each with a
// public exponent of its own, so each has its own HIT and costs a verifier
// what a 2048-bit key does, without a keygen of a second or so apiece.
std::vector<_hi_node*> initiator_identities(int count) {
  EVP_PKEY* base = rsa2048();
  BIGNUM *n = nullptr, *p = nullptr, *q = nullptr, *qinv = nullptr;
  if (EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) != 1 ||
      EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) != 1 ||
      EVP_PKEY_get_bn_param(base, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qinv) != 1)
    std::abort();
  BN_CTX* bn = BN_CTX_new();
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *g = BN_new(), *lambda = BN_new();
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_gcd(g, p1, q1, bn);
  BN_mul(lambda, p1, q1, bn);
  BN_div(lambda, nullptr, lambda, g, bn);
  std::vector<_hi_node*> out;
  for (BN_ULONG e = 65539; static_cast<int>(out.size()) < count; e += 2) {
    BIGNUM *be = BN_new(), *dp = BN_new(), *dq = BN_new();
    BN_set_word(be, e);
    BIGNUM* d = BN_mod_inverse(nullptr, be, lambda, bn);
    EVP_PKEY* key = nullptr;
    if (d) {
      BN_mod(dp, d, p1, bn);
      BN_mod(dq, d, q1, bn);
      OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
      const std::pair<const char*, const BIGNUM*> parts[] = {
          {OSSL_PKEY_PARAM_RSA_N, n},          {OSSL_PKEY_PARAM_RSA_E, be},
          {OSSL_PKEY_PARAM_RSA_D, d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
          {OSSL_PKEY_PARAM_RSA_FACTOR2, q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp},
          {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv}};
      for (const auto& [name, value] : parts) OSSL_PARAM_BLD_push_BN(b, name, value);
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
          EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
        std::abort();
      EVP_PKEY_CTX_free(ctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(b);
    } else {
      ERR_clear_error();  // e shares a factor with lambda: the next one
    }
    BN_free(d);
    BN_free(dq);
    BN_free(dp);
    BN_free(be);
    if (!key) continue;
    _hi_node* id = create_new_hi_node();
    id->key = key;
    hi_to_hit(key, &id->hit);
    id->algorithm = HI_ALG_RSA;
    out.push_back(id);
  }
  for (BIGNUM* x : {n, p, q, qinv, p1, q1, g, lambda}) BN_free(x);
  BN_CTX_free(bn);
  EVP_PKEY_free(base);
  return out;
}

// A packet buffer's copy, for a packet handed over more than once.
pkt_buf* copy_packet(const pkt_buf* p) {
  auto* c = static_cast<pkt_buf*>(malloc(sizeof(pkt_buf)));
  if (!c) std::abort();
  memcpy(c, p, offsetof(pkt_buf, data) + static_cast<size_t>(p->offset + p->len));
  return c;
}

const hiphdr* header_of(const pkt_buf* p) {
  return reinterpret_cast<const hiphdr*>(pkt_cdata(p, HIP_UDP_ZERO_BYTES));
}

// A burst of base exchanges from many initiators at one responder that also
// serves an established association. The responder runs the product's
// protocol-thread loop in a thread of its own; the benchmark's thread is the
// network and every other host: it hands the responder the initiators' I1s,
// each initiator's I2 as soon as its R1 is out, and the established peer's
// keep-alive UPDATEs, and times the answers as they leave. The other hosts
// cost nothing here (each has a machine of its own): their I2s and UPDATEs
// are made beforehand, by the same code on other protocol threads, and only
// copied during the burst.
struct Burst {
  static constexpr int kInitiators = 1000;
  // Packets given to the responder and not yet answered at most: its input
  // queue holds 255, and nothing is to be lost to a full one.
  static constexpr int kWindow = 200;
  // The established peer's next keep-alive follows the answer to the last
  // one after this long; keep-alives made beforehand, at most.
  static constexpr std::chrono::milliseconds kKeepalivePause{10};
  static constexpr int kKeepalives = 400;

  Exchanges& x = exchanges();
  World& w = x.w;
  std::vector<_hi_node*> ids = initiator_identities(kInitiators);
  std::vector<pkt_buf*> i1, i2;  // by initiator
  std::map<std::array<uint8_t, 16>, size_t> by_hit;
  hip_sadb_tables others_sadb{};  // the other hosts' SAs, apart from the responder's

  // What one burst showed.
  struct Result {
    double seconds = 0;
    std::vector<double> update_ms;  // each keep-alive's time to its answer
    std::string error;
  };

  static std::array<uint8_t, 16> key(const in6_addr& hit) {
    std::array<uint8_t, 16> k;
    memcpy(k.data(), hit.s6_addr, k.size());
    return k;
  }

  // Runs `step` as one of the other hosts, with their SA database.
  template <typename Step>
  void as_others(Step step) {
    hip_sadb_swap_tables(&others_sadb);
    step();
    hip_sadb_swap_tables(&others_sadb);
  }

  // Hands each packet `from` holds to t's dispatcher; how many.
  static int carry(pkt_queue* from, protocol_thread& t) {
    int n = 0;
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(from, &p, 1) == 1) {
      hip_handle_engine_pkt(t.threadinfo(), p);
      ++n;
    }
    return n;
  }

  Burst() {
    // No R1 slot is renewed while the benchmark runs, so the I2s made here
    // stay acceptable to every responder it starts.
    HCNF.r1_lifetime = std::numeric_limits<decltype(HCNF.r1_lifetime)>::max();
    for (size_t k = 0; k < ids.size(); ++k) by_hit[key(ids[k]->hit)] = k;
    protocol_thread responder{0, daemon_protocol_thread_ops()}, initiators{0, daemon_protocol_thread_ops()};
    hip_proto_stats responder_stats{}, initiator_stats{};
    responder.set_stats(&responder_stats);
    initiators.set_stats(&initiator_stats);
    pkt_queue* to_initiators = alloc_pkt_queue("writer", 3, true);
    pkt_queue* to_responder = alloc_pkt_queue("writer", 4, true);
    responder.addEncryptThreadQueue(to_initiators);
    initiators.addEncryptThreadQueue(to_responder);
    // The initiators are local identities while they make their I2s only.
    _hi_node* tail = my_hi_head;
    while (tail->next) tail = tail->next;
    for (_hi_node* id : ids) append_hi_node(&my_hi_head, id);
    i1.resize(ids.size());
    i2.resize(ids.size());
    as_others([&] {
      for (size_t first = 0; first < ids.size(); first += kWindow) {
        const size_t last = std::min(first + kWindow, ids.size());
        for (size_t k = first; k < last; ++k)
          if (!x.begin(initiators, ids[k])) std::abort();
        pkt_buf* p = nullptr;
        while (pkt_queue_dequeue_batch(to_responder, &p, 1) == 1) {
          i1[by_hit.at(key(header_of(p)->hit_sndr))] = copy_packet(p);
          hip_handle_engine_pkt(responder.threadinfo(), p);
        }
        carry(to_initiators, initiators);  // the R1s
        while (pkt_queue_dequeue_batch(to_responder, &p, 1) == 1) {
          if (header_of(p)->packet_type != HIP_I2) std::abort();
          i2[by_hit.at(key(header_of(p)->hit_sndr))] = p;
        }
      }
      initiators.free_hip_associations();
      hip_sadb_deinit();
      hip_sadb_init();
    });
    for (size_t k = 0; k < ids.size(); ++k)
      if (!i1[k] || !i2[k]) std::abort();
    // Back to the responder's own identities; the initiators are peers.
    tail->next = nullptr;
    for (_hi_node* id : ids) id->next = nullptr;
    release_pkt_queue(to_initiators);
    release_pkt_queue(to_responder);
  }

  // One burst at a responder started afresh, with the established peer
  // (alice) sending keep-alives throughout when `with_peer`.
  Result run(bool with_peer) {
    using clock = std::chrono::steady_clock;
    Result r;
    hip_sadb_deinit();
    hip_sadb_init();
    auto responder = std::make_unique<protocol_thread>(0, daemon_protocol_thread_ops());
    auto peer = std::make_unique<protocol_thread>(0, daemon_protocol_thread_ops());
    hip_proto_stats responder_stats{}, peer_stats{};
    responder->set_stats(&responder_stats);
    peer->set_stats(&peer_stats);
    pkt_queue* from_responder = alloc_pkt_queue("writer", 5, true);
    pkt_queue* from_peer = alloc_pkt_queue("writer", 6, true);
    responder->addEncryptThreadQueue(from_responder);
    peer->addEncryptThreadQueue(from_peer);
    std::vector<pkt_buf*> keepalives;
    if (with_peer && !establish(*responder, *peer, from_responder, from_peer, keepalives))
      r.error = "the established peer's exchange did not complete";

    std::atomic<bool> stop{false};
    std::thread loop([&] {
      while (!stop.load()) responder->loop_pass();
    });
    pkt_queue* in = responder->input_queue();
    auto hand = [&](pkt_buf* p) {
      pkt_buf* c = copy_packet(p);
      if (pkt_queue_enqueue_batch(in, &c, 1) != 1) std::abort();  // kWindow keeps room
    };
    size_t next_i1 = 0, next_keepalive = 0;
    int waiting = 0, done = 0;
    bool keepalive_out = false;
    clock::time_point keepalive_sent, keepalive_due;
    const auto start = clock::now();
    auto progress = start;
    while (r.error.empty() && done < kInitiators) {
      const auto now = clock::now();
      for (; waiting < kWindow && next_i1 < i1.size(); ++waiting) hand(i1[next_i1++]);
      if (with_peer && !keepalive_out && next_keepalive < keepalives.size() && now >= keepalive_due) {
        keepalive_sent = now;
        hand(keepalives[next_keepalive++]);
        keepalive_out = true;
        ++waiting;
      }
      pkt_queue_notify(in);
      pkt_buf* out[PROTOCOL_BATCH];
      const uint32_t n = pkt_queue_dequeue_batch_timeout(from_responder, out, PROTOCOL_BATCH, 1000);
      const auto seen = clock::now();
      for (uint32_t k = 0; k < n; ++k) {
        const hiphdr* h = header_of(out[k]);
        if (h->packet_type == HIP_R1) {
          hand(i2[by_hit.at(key(h->hit_rcvr))]);
        } else if (h->packet_type == HIP_R2) {
          --waiting;
          ++done;
        } else if (h->packet_type == HIP_UPDATE && keepalive_out &&
                   IN6_ARE_ADDR_EQUAL(&h->hit_rcvr, &w.alice->hit)) {
          r.update_ms.push_back(std::chrono::duration<double, std::milli>(seen - keepalive_sent).count());
          keepalive_out = false;
          keepalive_due = seen + kKeepalivePause;
          --waiting;
        }
        free(out[k]);
      }
      if (n > 0) progress = seen;
      if (seen - progress > std::chrono::seconds(30))  // a give-up limit, no target
        r.error = "no answer for 30 s: " + std::to_string(done) + " exchanges done, " +
                  std::to_string(responder_stats.rx_refused) + " packets refused";
    }
    r.seconds = std::chrono::duration<double>(clock::now() - start).count();
    stop = true;
    pkt_queue_notify(in);
    loop.join();
    if (r.error.empty() && (responder_stats.rx_refused || responder_stats.rx_no_assoc))
      r.error = "the responder refused packets";
    for (pkt_buf* p : keepalives) free(p);
    as_others([&] { peer.reset(); });
    responder.reset();
    for (pkt_queue* q : {from_responder, from_peer}) {
      pkt_buf* p = nullptr;
      while (pkt_queue_dequeue_batch(q, &p, 1) == 1) free(p);
      release_pkt_queue(q);
    }
    as_others([] {
      hip_sadb_deinit();
      hip_sadb_init();
    });
    bex_requests_clear();
    return r;
  }

  // Alice's exchange with the responder, her first keep-alive answered, and
  // the keep-alives she will send during the burst, each with the next
  // UPDATE id.
  bool establish(protocol_thread& responder, protocol_thread& peer, pkt_queue* from_responder,
                 pkt_queue* from_peer, std::vector<pkt_buf*>& keepalives) {
    _hip_assoc* a = nullptr;
    auto keepalive = [&] {
      a->use_time = 0;  // idle since long ago: one is due
      return hip_send_keepalive(peer.threadinfo(), a, static_cast<uint64_t>(get_monotonic_time()), nullptr,
                                nullptr, 0) == 1;
    };
    bool ok = true;
    as_others([&] { ok = x.begin(peer, w.alice); });
    for (int leg = 0; ok && leg < 2; ++leg) {
      ok = carry(from_peer, responder) == 1;                            // I1, then I2
      as_others([&] { ok = ok && carry(from_responder, peer) == 1; });  // R1, then R2
    }
    as_others([&] {
      a = find_hip_association_by_hit(peer.threadinfo(), &w.alice->hit, &w.bob->hit);
      ok = ok && a && a->state == ESTABLISHED && keepalive();
    });
    ok = ok && carry(from_peer, responder) == 1;
    as_others([&] { ok = ok && carry(from_responder, peer) == 1 && !a->rekey; });
    _hip_assoc* b = find_hip_association_by_hit(responder.threadinfo(), &w.bob->hit, &w.alice->hit);
    ok = ok && b && b->state == ESTABLISHED;
    as_others([&] {
      for (int k = 0; ok && k < kKeepalives; ++k) {
        pkt_buf* p = nullptr;
        ok = keepalive() && pkt_queue_dequeue_batch(from_peer, &p, 1) == 1;
        if (ok) keepalives.push_back(p);
        free_hipa_rekey(a, true);
        clear_retransmissions(peer.threadinfo(), a);
      }
    });
    return ok;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The burst, each iteration twice at a fresh responder: alone and with the
// established peer's keep-alives among the exchanges. The time is the
// burst with the peer, from the first I1 handed over to the last R2 out;
// alone_ms the same responder's burst without the peer, vs_alone the two
// times' ratio; update_ms_* the keep-alives' times from arrival to answer.
void BM_ExchangeBurst(benchmark::State& state) {
  static Burst* burst = [] {
    auto* b = new Burst;
    // The process's first burst grows its heap and caches: not timed.
    if (!b->run(false).error.empty()) std::abort();
    return b;
  }();
  std::vector<double> update_ms;
  double with_peer = 0, alone = 0;
  for (auto _ : state) {
    // The two in turn, each first every other iteration: the first burst
    // after another tends to run slower.
    Burst::Result runs[2];  // alone, with the peer
    const int first = static_cast<int>(state.iterations() % 2);
    runs[first] = burst->run(first == 1);
    if (runs[first].error.empty()) runs[1 - first] = burst->run(first == 0);
    const std::string error = runs[first].error.empty() ? runs[1 - first].error : runs[first].error;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    const Burst::Result &a = runs[0], &b = runs[1];
    state.SetIterationTime(b.seconds);
    with_peer += b.seconds;
    alone += a.seconds;
    update_ms.insert(update_ms.end(), b.update_ms.begin(), b.update_ms.end());
  }
  const double iterations = static_cast<double>(state.iterations());
  if (with_peer <= 0) return;
  state.counters["exchanges_per_s"] = Burst::kInitiators * iterations / with_peer;
  state.counters["alone_ms"] = alone / iterations * 1e3;
  state.counters["vs_alone"] = with_peer / alone;
  state.counters["updates"] = static_cast<double>(update_ms.size()) / iterations;
  state.counters["update_ms_median"] = median(update_ms);
  state.counters["update_ms_max"] =
      update_ms.empty() ? 0 : *std::max_element(update_ms.begin(), update_ms.end());
}
BENCHMARK(BM_ExchangeBurst)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
