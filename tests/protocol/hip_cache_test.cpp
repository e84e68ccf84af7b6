// The R1 cache of the local identities and the Diffie-Hellman groups: the
// groups' primes and names, the slots with their puzzles and key pairs, the
// renewal cycle with the secret's rotation, and the I2's check against a
// renewed slot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "HipTestData.h"
#include "ManualClock.h"
#include "SavedDaemonCalls.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "io/ovs/protocol_thread.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

bool loggedHipCache(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

std::string group_name_of(const EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return "";
  return name;
}

// Private values: more than twice the group's security strength (96, 128,
// 176 and 192 bits for these primes), far shorter than the prime.
TEST(DhGroups, Rfc3526PrimesNamesAndKeyPairs) {
  struct Case {
    uint8_t id;
    const char* name;
    int bits;
    int private_bits;
  } cases[] = {{3, "modp_1536", 1536, 200},
               {4, "modp_3072", 3072, 275},
               {5, "modp_6144", 6144, 375},
               {6, "modp_8192", 8192, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(get_dh_group_name(c.id), nullptr);
    EXPECT_STREQ(get_dh_group_name(c.id), c.name);
    BIGNUM* p = get_dh_prime(c.id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(BN_num_bits(p), c.bits);
    // Every MODP prime of RFC 3526 is 2^n - 2^(n-64) - 1 + 2^64 * ([2^(n-130) pi] + k):
    // 64 one bits at each end, and the binary digits of pi after the top ones.
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, bytes.data());
    const uint8_t pi[] = {0xc9, 0x0f, 0xda, 0xa2, 0x21, 0x68, 0xc2, 0x34,
                          0xc4, 0xc6, 0x62, 0x8b, 0x80, 0xdc, 0x1c, 0xd1};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), std::vector<uint8_t>(8, 0xff));
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()), std::vector<uint8_t>(8, 0xff));
    EXPECT_EQ(std::memcmp(bytes.data() + 8, pi, sizeof pi), 0);

    EVP_PKEY* key = new_dh_parameters(c.id);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(group_name_of(key), c.name);
    BIGNUM* key_p = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &key_p), 1);
    EXPECT_EQ(BN_cmp(key_p, p), 0);
    // The public value, and so the shared secret, is as long as the prime.
    EXPECT_EQ(EVP_PKEY_get_size(key), c.bits / 8);
    // The public value is 2 to the private one; the private value has the
    // short length (a shorter one by 32 bits or more: one time in 2^32),
    // and the next key of the group is another.
    BIGNUM *x = nullptr, *y = nullptr, *x2 = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &x), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y), 1);
    EXPECT_LE(BN_num_bits(x), c.private_bits);
    EXPECT_GT(BN_num_bits(x), c.private_bits - 32);
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* expected = BN_new();
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    ASSERT_EQ(BN_mod_exp(expected, two, x, p, bn), 1);
    EXPECT_EQ(BN_cmp(expected, y), 0);
    BN_free(two);
    EVP_PKEY* next = new_dh_parameters(c.id);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(EVP_PKEY_get_bn_param(next, OSSL_PKEY_PARAM_PRIV_KEY, &x2), 1);
    EXPECT_NE(BN_cmp(x, x2), 0);
    EVP_PKEY_free(next);
    BN_clear_free(x);
    BN_clear_free(x2);
    BN_free(y);
    BN_free(expected);
    BN_CTX_free(bn);
    BN_free(key_p);
    BN_free(p);
    EVP_PKEY_free(key);
  }
}

TEST(DhGroups, SmallestPrimeIsASafePrime) {
  BIGNUM* p = get_dh_prime(DH_GROUP_MODP_1536);
  ASSERT_NE(p, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_check_prime(p, ctx, nullptr), 1);
  BIGNUM* q = BN_dup(p);
  BN_rshift1(q, q);
  EXPECT_EQ(BN_check_prime(q, ctx, nullptr), 1);
  BN_free(q);
  BN_free(p);
  BN_CTX_free(ctx);
}

TEST(DhGroups, KeyPairsOfOneGroupAgree) {
  EVP_PKEY* a = new_dh_parameters(DH_GROUP_MODP_1536);
  EVP_PKEY* b = new_dh_parameters(DH_GROUP_MODP_1536);
  ASSERT_TRUE(a && b);
  auto derive = [](EVP_PKEY* mine, EVP_PKEY* theirs) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, theirs);
    size_t len = 0;
    EVP_PKEY_derive(ctx, nullptr, &len);
    std::vector<uint8_t> out(len);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return out;
  };
  const auto ab = derive(a, b);
  EXPECT_FALSE(ab.empty());
  EXPECT_EQ(ab, derive(b, a));
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

TEST(DhGroups, OtherIdsHaveNoNamePrimeOrKey) {
  for (int id : {0, 1, 2, 7, 255}) {
    SCOPED_TRACE(id);
    GlobalCapture capture;
    EXPECT_EQ(get_dh_group_name(static_cast<uint8_t>(id)), nullptr);
    EXPECT_EQ(get_dh_prime(static_cast<uint8_t>(id)), nullptr);
    EXPECT_EQ(new_dh_parameters(static_cast<uint8_t>(id)), nullptr);
    EXPECT_TRUE(
        loggedHipCache(capture.lines, "get_dh_group_name: invalid DH group_id " + std::to_string(id)));
    EXPECT_TRUE(loggedHipCache(capture.lines, "get_dh_prime: invalid DH group_id " + std::to_string(id)));
    EXPECT_TRUE(loggedHipCache(capture.lines,
                               "DH key generation failed (group_id=" + std::to_string(id) + ") error: "));
  }
}

TEST(R1CacheIndex, BytesZeroFourEightTwelveAndTheSecret) {
  // Bytes 0, 4, 8 and 12 are 0x20, 0x03, 0x00 and 0x0d; the others do not
  // reach the low three bits of the sum.
  const in6_addr h = velomar::test::testHit("2001:10:3ff:ffff:ff:ffff:dff:ffff");
  struct Case {
    uint32_t current, previous;
    bool use_current;
    int slot;
  } cases[] = {
      {0, 9, true, 0},  {5, 0, true, 5},          {0, 5, false, 5},
      {7, 0, false, 0}, {0xfffffff8, 0, true, 0}, {3, 0, true, 3},
  };
  const uint32_t saved_current = r1_cache_secret(true), saved_previous = r1_cache_secret(false);
  for (const auto& c : cases) {
    r1_cache_set_secrets(c.current, c.previous);
    EXPECT_EQ(compute_R1_cache_index(&h, c.use_current), c.slot) << c.current << " " << c.previous;
  }
  r1_cache_set_secrets(saved_current, saved_previous);
}

// Records what the R1 builder was asked to build and writes the puzzle it
// was given where a test can read it back.
struct BuiltR1 {
  const _hi_node* identity;
  const hip_puzzle* puzzle;
  uint8_t group;
  EVP_PKEY* dh;
};
std::vector<BuiltR1>* g_built = nullptr;

int record_r1(uint8_t* buffer, const _hi_node* identity, const hip_puzzle* puzzle, uint8_t group,
              EVP_PKEY* dh) {
  g_built->push_back({identity, puzzle, group, dh});
  auto* hdr = reinterpret_cast<hiphdr*>(buffer);
  hdr->packet_type = HIP_R1;
  hdr->hit_sndr = identity->hit;
  std::memcpy(buffer + HIP_HDR_SIZE, puzzle, sizeof *puzzle);
  return HIP_HDR_SIZE + 16;
}

class R1CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.take();
    hip_conf_set_defaults();
    HCNF.dh_group = DH_GROUP_MODP_1536;
    HCNF.cookie_difficulty = 4;
    const uint16_t hipx[] = {7, 9};
    const uint16_t espx[] = {9, 11, 7};
    std::memcpy(HCNF.hip_transforms, hipx, sizeof hipx);
    std::memcpy(HCNF.esp_transforms, espx, sizeof espx);
    g_built = &built_;
    hip_engine_seams_for_tests().hip_generate_R1 = record_r1;
    set_g_state(HIP_STATE_STARTED);
  }
  void TearDown() override {
    free_hi_list(&my_hi_head);
    saved_.restore();
    g_built = nullptr;
    set_g_state(HIP_STATE_NONE);
    hip_conf_set_defaults();
  }

  _hi_node* add_identity(const char* name, uint64_t r1_gen_count) {
    _hi_node* n = create_new_hi_node();
    n->key = velomar::test::testRsaKey();
    hi_to_hit(n->key, &n->hit);
    n->algorithm = HI_ALG_RSA;
    n->name_len = static_cast<int32_t>(std::strlen(name));
    std::memcpy(n->name, name, static_cast<size_t>(n->name_len));
    n->r1_gen_count = r1_gen_count;
    append_hi_node(&my_hi_head, n);
    return n;
  }

  SavedDaemonCalls saved_;
  std::vector<BuiltR1> built_;
};

TEST_F(R1CacheTest, ProtocolThreadHooksAreTheRealFunctions) {
  const protocol_thread_ops ops = daemon_protocol_thread_ops();
  EXPECT_EQ(ops.init_all_R1_caches, &init_all_R1_caches);
  EXPECT_EQ(ops.replace_next_R1, &replace_next_R1);
}

// Without a HIP transform (said once when hip.conf is read) no R1 is built,
// at start or at renewal: none would be right, and each build logged.
TEST_F(R1CacheTest, NoHipTransformBuildsNoR1) {
  std::memset(HCNF.hip_transforms, 0, sizeof HCNF.hip_transforms);
  _hi_node* a = add_identity("alpha-1024", 0);
  ManualClock clock;
  ScopedClock scoped(clock);
  init_all_R1_caches();
  EXPECT_EQ(renew_R1_slot(a, 0), 0);
  EXPECT_TRUE(built_.empty());
  for (const auto& slot : a->r1_cache) EXPECT_EQ(slot.length, 0);
}

TEST_F(R1CacheTest, InitFillsEightSlotsPerIdentity) {
  _hi_node* a = add_identity("alpha-1024", 10);
  _hi_node* b = add_identity("beta-1024", 0);
  ManualClock clock;
  ScopedClock scoped(clock);
  GlobalCapture capture;
  init_all_R1_caches();
  EXPECT_TRUE(
      loggedHipCache(capture.lines, "Initializing R1 cache entries for identity alpha-1024 (8 slots)."));
  EXPECT_TRUE(
      loggedHipCache(capture.lines, "Initializing R1 cache entries for identity beta-1024 (8 slots)."));
  EXPECT_EQ(r1_cache_secret(false), 0u);
  EXPECT_EQ(r1_cache_next_slot(), 0);
  // A counter in use advances with each fill; 0 means none is carried.
  EXPECT_EQ(a->r1_gen_count, 11u);
  EXPECT_EQ(b->r1_gen_count, 0u);
  ASSERT_EQ(built_.size(), 16u);
  std::set<std::string> puzzles_i;
  std::set<EVP_PKEY*> keys;
  for (_hi_node* n : {a, b}) {
    for (int s = 0; s < R1_CACHE_SLOTS; ++s) {
      SCOPED_TRACE(std::string(n->name) + " slot " + std::to_string(s));
      const hip_r1_cache_slot& slot = n->r1_cache[s];
      ASSERT_NE(slot.packet, nullptr);
      EXPECT_EQ(slot.length, HIP_HDR_SIZE + 16);
      ASSERT_NE(slot.current_puzzle, nullptr);
      EXPECT_EQ(slot.current_puzzle->k, 4);
      EXPECT_EQ(slot.current_puzzle->lifetime, 39);
      EXPECT_EQ(slot.current_puzzle->opaque, 0);
      // The packet carries the slot's own puzzle and key.
      EXPECT_EQ(std::memcmp(slot.packet + HIP_HDR_SIZE, slot.current_puzzle, sizeof(hip_puzzle)), 0);
      const BuiltR1& b_call = built_[static_cast<size_t>((n == a ? 0 : 8) + s)];
      EXPECT_EQ(b_call.identity, n);
      EXPECT_EQ(b_call.dh, slot.current_dh);
      EXPECT_EQ(b_call.group, DH_GROUP_MODP_1536);
      EXPECT_EQ(slot.previous_puzzle, nullptr);
      EXPECT_EQ(slot.previous_dh, nullptr);
      EXPECT_EQ(slot.dh_group_id, DH_GROUP_MODP_1536);
      ASSERT_NE(slot.current_dh, nullptr);
      EXPECT_EQ(group_name_of(slot.current_dh), "modp_1536");
      EXPECT_EQ(slot.creation_time, static_cast<uint64_t>(clock.monotonicTicks()));
      puzzles_i.insert(std::string(reinterpret_cast<const char*>(slot.current_puzzle->i), 8));
      keys.insert(slot.current_dh);
    }
  }
  // Every slot has its own puzzle and key pair.
  EXPECT_EQ(puzzles_i.size(), 16u);
  EXPECT_EQ(keys.size(), 16u);
}

TEST_F(R1CacheTest, SlotsKeepPuzzlesWhenTheBuilderMakesNoPacket) {
  hip_engine_seams_for_tests().hip_generate_R1 = [](uint8_t*, const _hi_node*, const hip_puzzle*, uint8_t,
                                                    EVP_PKEY*) { return 0; };
  _hi_node* a = add_identity("alpha", 0);
  init_all_R1_caches();
  for (const auto& slot : a->r1_cache) {
    EXPECT_EQ(slot.length, 0);
    EXPECT_NE(slot.current_puzzle, nullptr);
    EXPECT_NE(slot.current_dh, nullptr);
  }
}

TEST_F(R1CacheTest, FailedKeyGenerationLeavesTheRestEmpty) {
  _hi_node* a = add_identity("alpha", 0);
  HCNF.dh_group = 7;  // never a settings value: stands for a failing generator
  GlobalCapture capture;
  init_all_R1_caches();
  EXPECT_TRUE(loggedHipCache(capture.lines, "init_R1_cache: error generating puzzle or DH context."));
  EXPECT_TRUE(built_.empty());
  for (const auto& slot : a->r1_cache) {
    EXPECT_EQ(slot.length, 0);
    EXPECT_EQ(slot.packet, nullptr);
  }
}

// The bound holds for the largest R1 the settings and the identity allow.
TEST_F(R1CacheTest, BufferSizeBoundsTheLargestR1) {
  auto pad8 = [](int n) { return (n + 7) & ~7; };
  _hi_node* a = add_identity("a-rather-long-host-name-for-the-domain-identifier-2048", 0);
  EVP_PKEY_free(a->key);
  a->key = velomar::test::testRsaKey(2048);
  for (int i = 0; i < HIP_CONF_TRANSFORMS; ++i) HCNF.hip_transforms[i] = HCNF.esp_transforms[i] = 7;
  for (uint8_t group : {3, 4, 5, 6}) {
    for (uint8_t with_name : {0, 1}) {
      SCOPED_TRACE(std::to_string(group) + " " + std::to_string(with_name));
      HCNF.dh_group = group;
      HCNF.send_hi_name = with_name;
      BIGNUM* p = get_dh_prime(group);
      const int prime = BN_num_bytes(p);
      BN_free(p);
      const int host_id = pad8(4 + 8 + khi_hi_input(a->key, nullptr) + (with_name ? a->name_len : 0));
      const int largest = HIP_HDR_SIZE + 16 /* R1_COUNTER */ + 16 /* PUZZLE */ + pad8(4 + 3 + prime) +
                          pad8(4 + 2 * 13) + host_id + pad8(4 + 2 + 2 * 13) + pad8(4 + 1 + 512);
      const int size = r1_buffer_size(a);
      EXPECT_GE(size, largest);
      EXPECT_EQ(size % 8, 0);
    }
  }
}

TEST_F(R1CacheTest, RenewalCycleRotatesPuzzlesKeysAndSecret) {
  _hi_node* a = add_identity("alpha", 10);
  _hi_node* b = add_identity("beta", 0);
  init_all_R1_caches();
  built_.clear();
  for (int call = 0; call < R1_CACHE_SLOTS; ++call) {
    SCOPED_TRACE(call);
    ASSERT_EQ(r1_cache_next_slot(), call);
    const uint32_t secret = r1_cache_secret(true);
    hip_puzzle* old_puzzle[2] = {a->r1_cache[call].current_puzzle, b->r1_cache[call].current_puzzle};
    EVP_PKEY* old_key[2] = {a->r1_cache[call].current_dh, b->r1_cache[call].current_dh};
    replace_next_R1();
    // Only the renewals of slots 2 and 6 change the secret; the old one stays
    // as the previous secret.
    if (call == 2 || call == 6) {
      EXPECT_NE(r1_cache_secret(true), secret);
      EXPECT_EQ(r1_cache_secret(false), secret);
    } else {
      EXPECT_EQ(r1_cache_secret(true), secret);
    }
    int n = 0;
    for (_hi_node* id : {a, b}) {
      const hip_r1_cache_slot& slot = id->r1_cache[call];
      EXPECT_EQ(slot.previous_puzzle, old_puzzle[n]);
      EXPECT_EQ(slot.previous_dh, old_key[n]);
      EXPECT_NE(slot.current_dh, old_key[n]);
      ASSERT_NE(slot.current_puzzle, nullptr);
      EXPECT_NE(std::memcmp(slot.current_puzzle->i, old_puzzle[n]->i, 8), 0);
      EXPECT_EQ(std::memcmp(slot.packet + HIP_HDR_SIZE, slot.current_puzzle, sizeof(hip_puzzle)), 0);
      ++n;
    }
  }
  EXPECT_EQ(built_.size(), 16u);
  EXPECT_EQ(r1_cache_next_slot(), 0);
  // A full renewal of the cache advances a counter in use.
  EXPECT_EQ(a->r1_gen_count, 12u);
  EXPECT_EQ(b->r1_gen_count, 0u);
}

// A failed key generation leaves the slot as it was and the same slot is
// tried again; the secret turns once for that slot, not once per attempt.
TEST_F(R1CacheTest, FailedRenewalIsRetriedWithoutLosingTheSlotOrTheSecret) {
  _hi_node* a = add_identity("alpha", 0);
  init_all_R1_caches();
  r1_cache_set_next_slot(2);
  hip_r1_cache_slot& slot = a->r1_cache[2];
  hip_puzzle* puzzle = slot.current_puzzle;
  EVP_PKEY* key = slot.current_dh;
  uint8_t* packet = slot.packet;
  const uint32_t secret = r1_cache_secret(true);
  slot.dh_group_id = 7;  // the generator fails for this slot
  GlobalCapture capture;
  replace_next_R1();
  replace_next_R1();
  EXPECT_TRUE(loggedHipCache(capture.lines, "replace_next_R1: failed to create DH"));
  EXPECT_EQ(r1_cache_next_slot(), 2);
  EXPECT_EQ(slot.current_puzzle, puzzle);
  EXPECT_EQ(slot.current_dh, key);
  EXPECT_EQ(slot.packet, packet);
  EXPECT_EQ(slot.previous_dh, nullptr);
  EXPECT_EQ(r1_cache_secret(false), secret);
  const uint32_t rotated = r1_cache_secret(true);

  slot.dh_group_id = DH_GROUP_MODP_1536;
  replace_next_R1();
  EXPECT_EQ(r1_cache_next_slot(), 3);
  EXPECT_EQ(slot.previous_dh, key);
  EXPECT_EQ(r1_cache_secret(true), rotated);
  EXPECT_EQ(r1_cache_secret(false), secret);
}

// An initiator that answers the R1 of its slot: its I2 is checked against
// the slot's puzzles as the slot is renewed.
class R1SolutionTest : public R1CacheTest {
 public:
  void SetUp() override {
    R1CacheTest::SetUp();
    // A wrong J passes 16 zero bits by a 1 in 65,536 chance only.
    HCNF.cookie_difficulty = 16;
    responder_ = add_identity("responder", 0);
    init_all_R1_caches();
    r1_cache_set_secrets(0, 0);
    initiator_ = velomar::test::testHit("2001:10::77:1");
    slot_ = compute_R1_cache_index(&initiator_, true);
  }

  // The I2 that answers the R1 the slot carries now.
  void answer_current_r1() {
    const hip_puzzle* puzzle = responder_->r1_cache[slot_].current_puzzle;
    std::memset(&i2_, 0, sizeof i2_);
    i2_.hdr.packet_type = HIP_I2;
    i2_.hdr.hit_sndr = initiator_;
    i2_.hdr.hit_rcvr = responder_->hit;
    i2_.solution.head.type = htons(PARAM_SOLUTION);
    i2_.solution.head.length = htons(20);
    i2_.solution.k = puzzle->k;
    i2_.solution.reserved = puzzle->lifetime;
    i2_.solution.opaque = puzzle->opaque;
    std::memcpy(i2_.solution.i, puzzle->i, 8);
    ASSERT_EQ(solve_puzzle(puzzle, &j_, &initiator_, &responder_->hit), 0);
    std::memcpy(i2_.solution.j, &j_, 8);
    r1_key_ = responder_->r1_cache[slot_].current_dh;
  }

  void renew_whole_cache() {
    for (int n = 0; n < R1_CACHE_SLOTS; ++n) replace_next_R1();
    // Keep the initiator's HIT on its slot.
    r1_cache_set_secrets(0, 0);
  }

  // The slot that accepts the I2, or -1; the key it hands out is checked
  // and released.
  int check() {
    EVP_PKEY* dh = nullptr;
    uint8_t group = 0;
    const int found = find_r1_cache_solution(responder_, &i2_.hdr, &i2_.solution, j_, &dh, &group);
    if (found >= 0) {
      EXPECT_EQ(dh, r1_key_);
      EXPECT_EQ(group, DH_GROUP_MODP_1536);
      EVP_PKEY_free(dh);
    } else {
      EXPECT_EQ(dh, nullptr);
    }
    return found;
  }

  struct {
    hiphdr hdr;
    tlv_solution solution;
  } i2_{};
  _hi_node* responder_ = nullptr;
  in6_addr initiator_{};
  int slot_ = 0;
  uint64_t j_ = 0;
  EVP_PKEY* r1_key_ = nullptr;
};

TEST_F(R1SolutionTest, OnceReplacedR1AcceptedTwiceReplacedRefused) {
  answer_current_r1();
  EXPECT_EQ(check(), slot_);
  renew_whole_cache();
  EXPECT_EQ(responder_->r1_cache[slot_].previous_dh, r1_key_);
  EXPECT_EQ(check(), slot_);
  renew_whole_cache();
  EXPECT_EQ(check(), -1);
  // The R1 the slot carries now is answered again.
  answer_current_r1();
  EXPECT_EQ(check(), slot_);
}

TEST_F(R1SolutionTest, SlotOfThePreviousSecretIsTried) {
  answer_current_r1();
  // A new current secret moves the HIT to another slot; the previous one
  // still leads to the R1 it was given.
  r1_cache_set_secrets(1, 0);
  ASSERT_NE(compute_R1_cache_index(&initiator_, true), slot_);
  EXPECT_EQ(check(), slot_);
  // Neither secret leads there any more.
  r1_cache_set_secrets(1, 2);
  EXPECT_EQ(check(), -1);
}

TEST_F(R1SolutionTest, WrongAnswersAreRefused) {
  struct Case {
    const char* what;
    void (*change)(R1SolutionTest&);
  } cases[] = {
      {"J of another search", [](R1SolutionTest& t) { t.j_ ^= 0x100; }},
      {"another initiator", [](R1SolutionTest& t) { t.i2_.hdr.hit_sndr.s6_addr[15] ^= 8; }},
      {"another I", [](R1SolutionTest& t) { t.i2_.solution.i[0] ^= 1; }},
      {"another K", [](R1SolutionTest& t) { t.i2_.solution.k = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_current_r1();
    c.change(*this);
    // The changed sender keeps its slot (only byte 15 changed), so the check
    // is the puzzle's, not the index's.
    EXPECT_EQ(check(), -1);
  }
}

// The key handed to the I2's association outlives the slot's renewals.
TEST_F(R1SolutionTest, AcceptedKeyOutlivesRenewals) {
  answer_current_r1();
  EVP_PKEY* dh = nullptr;
  uint8_t group = 0;
  ASSERT_TRUE(
      validate_r1_cache_solution(&responder_->r1_cache[slot_], &i2_.hdr, &i2_.solution, j_, &dh, &group));
  renew_whole_cache();
  renew_whole_cache();
  EXPECT_EQ(EVP_PKEY_get_size(dh), 192);
  EXPECT_EQ(group_name_of(dh), "modp_1536");
  EVP_PKEY_free(dh);
}

}  // namespace
