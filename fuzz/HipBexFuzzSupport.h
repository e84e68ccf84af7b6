// A fixed pair of hosts for the fuzz targets of the base exchange handlers:
// a local identity with its R1 cache, a peer identity, a protocol thread
// without writers (what it sends is freed) and an SA database.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_plugin_calls.h"
#include "io/ovs/protocol_thread.h"
#include "usermode/hip_sadb.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

inline EVP_PKEY* bex_fuzz_rsa_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The I of every local puzzle: seeds carry it in their SOLUTIONs.
constexpr uint8_t kBexFuzzPuzzleI[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct BexFuzz {
  protocol_thread thread{0, daemon_protocol_thread_ops()};
  hip_proto_stats stats{};
  _hi_node* local = nullptr;
  EVP_PKEY* peer_key = bex_fuzz_rsa_key();
  in6_addr peer_hit{};

  BexFuzz() {
    quietLogging();
    if (hip_tmctx_init(&hip_tmctx_singleton) != 0) std::abort();
    hip_conf_set_defaults();
    const uint16_t hip[] = {7, 9, 1, 0};
    const uint16_t esp[] = {7, 9, 11, 0};
    std::memcpy(HCNF.hip_transforms, hip, sizeof hip);
    std::memcpy(HCNF.esp_transforms, esp, sizeof esp);
    // Puzzles any input can solve: no difficulty and one known I (below),
    // so a seed's SOLUTION holds whatever HITs and slot a run has.
    HCNF.cookie_difficulty = 0;
    hip_sadb_init();
    thread.set_stats(&stats);
    hip_plugin_for_tests().allowed_peers = [](const in6_addr*, const in6_addr*) { return 1; };
    hip_plugin_for_tests().verify_public_key = [](const in6_addr*, EVP_PKEY*) { return 1; };
    local = create_new_hi_node();
    local->key = bex_fuzz_rsa_key();
    local->algorithm = HI_ALG_RSA;
    if (hi_to_hit(local->key, &local->hit) != 1 || hi_to_hit(peer_key, &peer_hit) != 1) std::abort();
    append_hi_node(&my_hi_head, local);
    init_all_R1_caches();
    for (hip_r1_cache_slot& slot : local->r1_cache)
      if (slot.current_puzzle) std::memcpy(slot.current_puzzle->i, kBexFuzzPuzzleI, sizeof kBexFuzzPuzzleI);
  }

  hip_proto_threadinfo* pt() { return thread.threadinfo(); }

  // A fresh association with the peer in `state`, its peer identity keyed
  // when `keyed`.
  _hip_assoc* association(int32_t state, bool keyed) {
    _hip_assoc* a = init_hip_assoc(pt(), local, &peer_hit);
    if (!a) std::abort();
    if (keyed && EVP_PKEY_up_ref(peer_key) == 1) {
      a->peer_hi->key = peer_key;
      a->peer_hi->algorithm = HI_ALG_RSA;
    }
    set_state(a, state);
    return a;
  }
};

inline BexFuzz& bex_fuzz() {
  static BexFuzz* f = new BexFuzz;
  return *f;
}
