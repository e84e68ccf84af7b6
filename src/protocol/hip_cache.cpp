// The R1 cache of the local identities and the Diffie-Hellman groups.
#include "hip/hip_cache.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "hip/hip_funcs.h"
#include "protocol/hip_engine_seams.h"
#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr const char* kCacheSrc = "protocol/hip_cache";
// Bytes of an R1 beyond its variable parts: header, R1_COUNTER, PUZZLE and
// a HIP_SIGNATURE_2 of up to 512 signature bytes.
constexpr int kR1FixedBytes = 599;

struct dh_group {
  uint8_t id;
  const char* name;
  BIGNUM* (*prime)(BIGNUM*);
  // Bits of the private exponent: more than twice the group's security
  // strength, which RFC 3526 allows in place of one as long as the prime.
  // A full-length exponent would make each key generation and derivation
  // about ten times slower for no gain; these are the lengths the crypto
  // library gives its named groups, fixed here so that they stay ours.
  int private_bits;
};

constexpr dh_group kGroups[] = {
    {DH_GROUP_MODP_1536, "modp_1536", BN_get_rfc3526_prime_1536, 200},
    {DH_GROUP_MODP_3072, "modp_3072", BN_get_rfc3526_prime_3072, 275},
    {DH_GROUP_MODP_6144, "modp_6144", BN_get_rfc3526_prime_6144, 375},
    {DH_GROUP_MODP_8192, "modp_8192", BN_get_rfc3526_prime_8192, 400},
};
constexpr size_t kGroupCount = sizeof kGroups / sizeof kGroups[0];

// Protocol thread only.
uint32_t g_secret_current = 0;
uint32_t g_secret_previous = 0;
int g_next_slot = 0;
// The secret is rotated once per renewal of slot 2 or 6, also when that
// renewal fails and is retried: a second rotation would drop a secret that
// initiators in the middle of an exchange still depend on.
bool g_rotated_for_next = false;

const dh_group* find_group(uint8_t id) {
  for (const auto& g : kGroups)
    if (g.id == id) return &g;
  return nullptr;
}

const char* crypto_error_text() {
  static thread_local char text[256];
  const unsigned long e = ERR_get_error();
  if (e == 0) return "no error reported";
  ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Each group's domain parameters, made once for the process and then only
// read: every key generation of the group starts from them.
EVP_PKEY* make_group_parameters(const dh_group& g) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(g.name), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_PKEY_paramgen_init(ctx) <= 0 || EVP_PKEY_CTX_set_params(ctx, params) <= 0 ||
      EVP_PKEY_generate(ctx, &key) <= 0) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY* group_parameters(const dh_group& g) {
  struct table {
    EVP_PKEY* key[kGroupCount];
    table() {
      for (size_t i = 0; i < kGroupCount; ++i) key[i] = make_group_parameters(kGroups[i]);
    }
  };
  static const table made;
  return made.key[&g - kGroups];
}

// A key generation context per group, set up at a thread's first key of
// that group and kept for the next ones (a context serves one thread).
EVP_PKEY_CTX* keygen_context(const dh_group& g) {
  struct contexts {
    EVP_PKEY_CTX* ctx[kGroupCount] = {};
    ~contexts() {
      for (EVP_PKEY_CTX* c : ctx) EVP_PKEY_CTX_free(c);
    }
  };
  thread_local contexts kept;
  EVP_PKEY_CTX*& ctx = kept.ctx[&g - kGroups];
  if (ctx) return ctx;
  EVP_PKEY* params = group_parameters(g);
  EVP_PKEY_CTX* made = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
  int bits = g.private_bits;
  OSSL_PARAM length[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &bits),
                         OSSL_PARAM_construct_end()};
  if (made && EVP_PKEY_keygen_init(made) > 0 && EVP_PKEY_CTX_set_params(made, length) > 0)
    ctx = made;
  else
    EVP_PKEY_CTX_free(made);
  return ctx;
}

uint32_t random_secret() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "random generator failed: %s", crypto_error_text());
  return v;
}

hip_puzzle* new_puzzle() {
  auto* p = static_cast<hip_puzzle*>(std::calloc(1, sizeof(hip_puzzle)));
  if (!p) return nullptr;
  p->k = static_cast<uint8_t>(HCNF.cookie_difficulty);
  p->lifetime = static_cast<uint8_t>(HCNF.cookie_lifetime);
  p->opaque = 0;
  if (RAND_bytes(p->i, sizeof p->i) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "random generator failed: %s", crypto_error_text());
    std::free(p);
    return nullptr;
  }
  return p;
}

int count_transforms(const uint16_t (&list)[HIP_CONF_TRANSFORMS]) {
  int n = 0;
  for (uint16_t t : list)
    if (t != 0) ++n;
  return n;
}

// The size of the identity's HOST_ID parameter as the R1 carries it.
int host_id_size(const _hi_node* identity) {
  const int key = identity->key ? khi_hi_input(identity->key, nullptr) : 0;
  const int name = HCNF.send_hi_name ? identity->name_len : 0;
  return tlv_length_to_parameter_length(8 + key + name);
}

// The packet-construction unit's builder, unless a test builds its own.
int build_cached_r1(uint8_t* buffer, const _hi_node* identity, const hip_puzzle* puzzle, uint8_t group,
                    EVP_PKEY* dh) {
  return hip_engine().hip_generate_R1(buffer, identity, puzzle, group, dh);
}

// Builds the slot's packet from its current puzzle and key into a fresh
// buffer; false (the slot left empty) when the buffer cannot be had.
bool fill_packet(hip_r1_cache_slot& slot, const _hi_node* identity, int size) {
  std::free(slot.packet);
  slot.packet = nullptr;
  slot.length = 0;
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size)));
  if (!buffer) return false;
  slot.packet = buffer;
  // Without a HIP transform no R1 can be right (start-up said so once):
  // the slot stays empty and no R1 goes out, rather than a malformed one
  // logged at every build.
  if (HCNF.hip_transforms[0] == 0) return true;
  slot.length = build_cached_r1(buffer, identity, slot.current_puzzle, slot.dh_group_id, slot.current_dh);
  if (slot.length < 0 || slot.length > size) slot.length = 0;
  slot.creation_time = static_cast<uint64_t>(get_monotonic_time());
  return true;
}

void clear_slot(hip_r1_cache_slot& slot) {
  std::free(slot.packet);
  std::free(slot.current_puzzle);
  std::free(slot.previous_puzzle);
  EVP_PKEY_free(slot.current_dh);
  EVP_PKEY_free(slot.previous_dh);
  slot = {};
}

void init_R1_cache(_hi_node* identity) {
  char name[HI_NAME_MAX + 16];
  QVL_LOGF(QVL_LOGLEVEL_INFO, kCacheSrc, "Initializing R1 cache entries for identity %s (%d slots).",
           get_hi_name_str(name, sizeof name, identity), R1_CACHE_SLOTS);
  if (identity->r1_gen_count != 0) ++identity->r1_gen_count;
  const int size = r1_buffer_size(identity);
  for (auto& slot : identity->r1_cache) clear_slot(slot);
  for (auto& slot : identity->r1_cache) {
    slot.dh_group_id = HCNF.dh_group;
    slot.current_puzzle = new_puzzle();
    slot.current_dh = new_dh_parameters(slot.dh_group_id);
    if (!slot.current_puzzle || !slot.current_dh) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "%s: error generating puzzle or DH context.", "init_R1_cache");
      return;
    }
    if (!fill_packet(slot, identity, size)) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "%s: error allocating R1 packet.", "init_R1_cache");
      return;
    }
  }
}

// One candidate of a slot: J checked only against the puzzle whose I the
// solution carries, so trying the current puzzle first logs no mismatch.
bool try_puzzle(const hip_puzzle* puzzle, EVP_PKEY* key, const hiphdr* hdr, const hip_solution* solution,
                uint64_t j) {
  if (!puzzle || !key) return false;
  if (std::memcmp(puzzle->i, solution->i, sizeof puzzle->i) != 0) return false;
  return validate_solution(puzzle, solution, &hdr->hit_sndr, &hdr->hit_rcvr, j) == 0;
}
}  // namespace

int compute_R1_cache_index(const in6_addr* hit, bool current) {
  uint32_t sum = current ? g_secret_current : g_secret_previous;
  if (hit) {
    uint32_t words[4];
    std::memcpy(words, hit->s6_addr, sizeof words);
    for (uint32_t w : words) sum += w;
  }
  return static_cast<int>(sum & (R1_CACHE_SLOTS - 1));
}

const char* get_dh_group_name(uint8_t group_id) {
  if (const dh_group* g = find_group(group_id)) return g->name;
  QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "%s: invalid DH group_id %d", "get_dh_group_name", group_id);
  return nullptr;
}

BIGNUM* get_dh_prime(uint8_t group_id) {
  if (const dh_group* g = find_group(group_id)) return g->prime(nullptr);
  QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "%s: invalid DH group_id %d", "get_dh_prime", group_id);
  return nullptr;
}

EVP_PKEY* new_dh_parameters(uint8_t group_id) {
  const dh_group* g = get_dh_group_name(group_id) ? find_group(group_id) : nullptr;
  EVP_PKEY_CTX* ctx = g ? keygen_context(*g) : nullptr;
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_generate(ctx, &key) <= 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "DH key generation failed (group_id=%u) error: %s", group_id,
             crypto_error_text());
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

int r1_buffer_size(const _hi_node* identity) {
  int prime_bytes = 0;
  if (BIGNUM* p = get_dh_prime(HCNF.dh_group)) {
    prime_bytes = (BN_num_bits(p) + 7) / 8;
    BN_free(p);
  }
  const int e = count_transforms(HCNF.esp_transforms);
  const int h = count_transforms(HCNF.hip_transforms);
  const int l = identity ? host_id_size(identity) : 0;
  const int size =
      ((prime_bytes + 15) & ~7) + ((2 * e + 13) & ~7) + ((2 * h + 11) & ~7) + ((l + 19) & ~7) + kR1FixedBytes;
  return size & ~7;
}

void init_all_R1_caches() {
  g_secret_current = random_secret();
  g_secret_previous = 0;
  g_next_slot = 0;
  g_rotated_for_next = false;
  for (_hi_node* identity = my_hi_head; identity; identity = identity->next) init_R1_cache(identity);
}

int renew_R1_slot(_hi_node* identity, int i) {
  if (!identity || i < 0 || i >= R1_CACHE_SLOTS) return -1;
  hip_r1_cache_slot& slot = identity->r1_cache[i];
  if (slot.dh_group_id == 0) slot.dh_group_id = HCNF.dh_group;  // a slot that init never reached
  // The new puzzle and key first: when either fails the slot stays as it
  // was, so the R1 it still hands out keeps its puzzle and key acceptable.
  hip_puzzle* puzzle = new_puzzle();
  EVP_PKEY* key = puzzle ? new_dh_parameters(slot.dh_group_id) : nullptr;
  if (!key) {
    std::free(puzzle);
    QVL_LOGF(QVL_LOGLEVEL_WARN, kCacheSrc, "%s: failed to create DH", "replace_next_R1");
    return -1;
  }
  std::free(slot.previous_puzzle);
  slot.previous_puzzle = slot.current_puzzle;
  slot.current_puzzle = puzzle;
  EVP_PKEY_free(slot.previous_dh);
  slot.previous_dh = slot.current_dh;
  slot.current_dh = key;
  const int size = r1_buffer_size(identity);
  if (!fill_packet(slot, identity, size)) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kCacheSrc, "%s: Malloc error! Trying to create R1 packet (%d bytes).",
             "replace_next_R1", size);
    return -1;
  }
  if (i == R1_CACHE_SLOTS - 1 && identity->r1_gen_count != 0) ++identity->r1_gen_count;
  return 0;
}

void replace_next_R1() {
  const int i = g_next_slot;
  if (i % 4 == 2 && !g_rotated_for_next) {
    g_secret_previous = g_secret_current;
    g_secret_current = random_secret();
    g_rotated_for_next = true;
  }
  for (_hi_node* identity = my_hi_head; identity; identity = identity->next)
    if (renew_R1_slot(identity, i) != 0) return;  // the same slot is tried again next time
  g_next_slot = (i + 1) % R1_CACHE_SLOTS;
  g_rotated_for_next = false;
}

bool validate_r1_cache_solution(hip_r1_cache_slot* slot, const hiphdr* hdr, const tlv_solution* solution,
                                uint64_t j, EVP_PKEY** dh, uint8_t* group) {
  if (!slot || !hdr || !solution || !dh || !group) return false;
  // The SOLUTION's value has the layout of hip_solution.
  const auto* value = reinterpret_cast<const hip_solution*>(tlv_value(&solution->head));
  EVP_PKEY* key = nullptr;
  if (try_puzzle(slot->current_puzzle, slot->current_dh, hdr, value, j))
    key = slot->current_dh;
  else if (try_puzzle(slot->previous_puzzle, slot->previous_dh, hdr, value, j))
    key = slot->previous_dh;
  if (!key) return false;
  if (EVP_PKEY_up_ref(key) != 1) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kCacheSrc, "%s: Failed to obtain reference to DH params %p",
             "validate_r1_cache_solution", static_cast<void*>(key));
    return false;
  }
  *dh = key;
  *group = slot->dh_group_id;
  return true;
}

int find_r1_cache_solution(_hi_node* identity, const hiphdr* hdr, const tlv_solution* solution, uint64_t j,
                           EVP_PKEY** dh, uint8_t* group) {
  if (!identity || !hdr) return -1;
  const int by_current = compute_R1_cache_index(&hdr->hit_sndr, true);
  if (validate_r1_cache_solution(&identity->r1_cache[by_current], hdr, solution, j, dh, group))
    return by_current;
  const int by_previous = compute_R1_cache_index(&hdr->hit_sndr, false);
  if (by_previous != by_current &&
      validate_r1_cache_solution(&identity->r1_cache[by_previous], hdr, solution, j, dh, group))
    return by_previous;
  return -1;
}

uint32_t r1_cache_secret(bool current) {
  return current ? g_secret_current : g_secret_previous;
}

void r1_cache_set_secrets(uint32_t current, uint32_t previous) {
  g_secret_current = current;
  g_secret_previous = previous;
}

int r1_cache_next_slot() {
  return g_next_slot;
}

void r1_cache_set_next_slot(int slot) {
  g_next_slot = slot % R1_CACHE_SLOTS;
  g_rotated_for_next = false;
}
