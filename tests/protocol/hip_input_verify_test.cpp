// Verification of received parameters: what signatures and HMACs cover,
// ENCRYPTED parameters, HOST_ID, Diffie-Hellman values, the choice of
// transforms in the peer's order and the completion of the peer list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HipExchange.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

bool loggedHipInputVerify(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

int count_logged_hip_input_verify(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.content.find(text) != std::string::npos;
  return n;
}

// A DIFFIE_HELLMAN parameter around `value`, aligned as packet buffers are.
struct DhParam {
  alignas(8) uint8_t bytes[2048] = {};
  explicit DhParam(const std::vector<uint8_t>& value) {
    bytes[0] = PARAM_DIFFIE_HELLMAN >> 8;
    bytes[1] = PARAM_DIFFIE_HELLMAN & 0xff;
    bytes[2] = static_cast<uint8_t>(value.size() >> 8);
    bytes[3] = static_cast<uint8_t>(value.size());
    memcpy(bytes + 4, value.data(), value.size());
  }
  const tlv_diffie_hellman* get() const { return reinterpret_cast<const tlv_diffie_hellman*>(bytes); }
};

// A verify of the test's own with the hash it names, over the bytes the
// signature covers.
bool signedWith(const EVP_MD* md, const hiphdr* hdr, const tlv_hip_sig* sig, EVP_PKEY* key) {
  uint8_t data[HIP_SIGNED_DATA_MAX];
  const int covered = hip_signature_data(hdr, &sig->head, data, sizeof data, "test");
  if (covered < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->signature, tlv_len(&sig->head) - 1u, data,
                          static_cast<size_t>(covered)) == 1;
}

class HipVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    set_transforms({7, 9, 1, 5}, {7, 9});
    HCNF.send_hi_name = 1;
    HCNF.max_retries = 3;
  }
  void TearDown() override {
    free_hi_list(&peer_hi_head);
    hip_conf_set_defaults();
  }

  // The association of `local` with `peer`, knowing the peer's identity
  // the way a receiver learns it: from the HOST_ID the peer sends.
  _hip_assoc* assoc(HipHost& local, HipHost& peer) {
    _hip_assoc* a = init_hip_assoc(wire.pt(), local.id, &peer.id->hit);
    alignas(8) uint8_t tlv[1024];
    EXPECT_GT(build_tlv_hostid(tlv, peer.id, true), 0);
    EXPECT_EQ(handle_hi(&a->peer_hi, reinterpret_cast<const tlv_host_id*>(tlv)), 0);
    a->hi->addrs.addr = sockaddr_of("192.0.2.1", 10500);
    a->peer_hi->addrs.addr = sockaddr_of("192.0.2.2", 10500);
    return a;
  }

  // The one packet the wire carried, parsed.
  void take(HipParsed& out) {
    auto sent = wire.carry();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(hip_parse(sent[0].payload, out));
  }

  HipWire wire;
  HipHost alice{"alice.example"}, bob{"bob.example"};
};

// What HIP_SIGNATURE_2 covers, written out here: the header with the
// receiver's HIT zero, the PROBE bit clear, the checksum 0 and the length
// ending before the signature; the parameters before it, PUZZLE's opaque
// and I zeroed. A plain verify with OpenSSL over those bytes must pass.
TEST_F(HipVerifyTest, R1SignatureCoversWhatEveryReceiverSees) {
  EVP_PKEY* dh = new_dh_parameters(3);
  alignas(8) uint8_t r1[4096] = {};
  const hip_puzzle puzzle{10, 39, htons(0x1234), {9, 8, 7, 6, 5, 4, 3, 2}};
  alice.id->r1_gen_count = 5;
  const int len = hip_generate_R1(r1, alice.id, &puzzle, 3, dh);
  EVP_PKEY_free(dh);
  ASSERT_GT(len, HIP_HDR_SIZE);
  HipParsed p;
  std::vector<uint8_t> payload(4, 0);
  payload.insert(payload.end(), r1, r1 + len);
  ASSERT_TRUE(hip_parse(payload, p));
  EXPECT_EQ(p.types(),
            (std::vector<uint16_t>{PARAM_R1_COUNTER, PARAM_PUZZLE, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                                   PARAM_HOST_ID, PARAM_ESP_TRANSFORM, PARAM_HIP_SIGNATURE_2}));
  const auto* sig = p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE_2);
  const int sig_at = static_cast<int>(reinterpret_cast<const uint8_t*>(sig) - p.bytes);

  std::vector<uint8_t> covered(p.bytes, p.bytes + sig_at);
  covered[1] = static_cast<uint8_t>(sig_at / 8 - 1);
  covered[4] = covered[5] = 0;
  covered[7] &= static_cast<uint8_t>(~HIP_CONTROL_PROBE);
  memset(&covered[24], 0, 16);
  const int puzzle_at = static_cast<int>(reinterpret_cast<const uint8_t*>(p.find(PARAM_PUZZLE)) - p.bytes);
  memset(&covered[static_cast<size_t>(puzzle_at + 6)], 0, 10);  // opaque and I
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, alice.id->key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig->signature, tlv_len(&sig->head) - 1u, covered.data(), covered.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(sig->algorithm, HI_ALG_RSA);

  // Changes that every receiver of a cached R1 sees keep it valid; any
  // other change breaks it.
  struct Case {
    const char* name;
    int offset;    // from the packet's start
    uint8_t flip;  // bits flipped, so the byte changes whatever it held
    int result;
  };
  const Case cases[] = {
      {"receiver's HIT", 39, 0x77, 0},
      {"probe bit", 7, HIP_CONTROL_PROBE, 0},
      {"puzzle opaque", puzzle_at + 6, 0x55, 0},
      {"puzzle I", puzzle_at + 15, 0x55, 0},
      {"puzzle K", puzzle_at + 4, 0x01, -1},
      {"sender's HIT", 20, 0x42, -1},
      {"ESP transform list",
       static_cast<int>(reinterpret_cast<const uint8_t*>(p.find(PARAM_ESP_TRANSFORM)) - p.bytes) + 7, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HipParsed q;
    std::vector<uint8_t> changed = payload;
    changed[static_cast<size_t>(4 + c.offset)] ^= c.flip;
    ASSERT_TRUE(hip_parse(changed, q));
    EXPECT_EQ(validate_signature(0, q.hdr, q.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE_2), alice.id->key),
              c.result);
  }
  GlobalCapture capture;
  EXPECT_EQ(validate_signature(0, p.hdr, sig, bob.id->key), -1);
  EXPECT_TRUE(loggedHipInputVerify(capture.lines, "HIP_R1 <"));
  EXPECT_TRUE(loggedHipInputVerify(
      capture.lines, "HIP_SIGNATURE_2 incorrect RSA signature. key=RSA hip_transform=0 len=128"));
}

// An I2 carries everything the responder checks: the HMAC with the
// initiator's outbound key, the ENCRYPTED host identity and a HIP_SIGNATURE
// whose coverage includes the receiver's HIT and ends at the signature.
TEST_F(HipVerifyTest, ResponderVerifiesTheInitiatorsI2) {
  struct Case {
    uint16_t hip;
    uint8_t group;
  };
  for (const Case c : {Case{7, 3}, Case{9, 3}, Case{1, 3}, Case{5, 3}, Case{7, 4}}) {
    SCOPED_TRACE(testing::Message() << "HIP suite " << c.hip << " group " << int(c.group));
    _hip_assoc* a = init_hip_assoc(wire.pt(), alice.id, &bob.id->hit);
    _hip_assoc* b = init_hip_assoc(wire.pt(), bob.id, &alice.id->hit);
    a->hi->addrs.addr = sockaddr_of("192.0.2.1", 10500);
    a->peer_hi->addrs.addr = sockaddr_of("192.0.2.2", 10500);
    key_pair(a, b, c.hip, 7, c.group);
    a->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
    a->echo->length = 4;
    memcpy(a->echo->data, "ECHO", 4);
    a->echo->nosig = 1;
    ASSERT_GT(hip_send_I2(wire.pt(), a), 0);
    EXPECT_EQ(a->echo, nullptr);
    HipParsed p;
    take(p);
    std::vector<uint16_t> expect{PARAM_ESP_INFO,      PARAM_SOLUTION,      PARAM_DIFFIE_HELLMAN,
                                 PARAM_HIP_TRANSFORM, PARAM_ENCRYPTED,     PARAM_ESP_TRANSFORM,
                                 PARAM_HMAC,          PARAM_HIP_SIGNATURE, PARAM_ECHO_RESPONSE_NOSIG};
    EXPECT_EQ(p.types(), expect);

    // The responder learns the initiator's identity from the ENCRYPTED
    // HOST_ID, then checks HMAC and signature with it.
    int plain_len = 0;
    uint8_t* plain = decrypt_encrypted_tlv(b, p.get<tlv_encrypted>(PARAM_ENCRYPTED), &plain_len);
    ASSERT_NE(plain, nullptr);
    ASSERT_GE(plain_len, 12);
    EXPECT_EQ(plain_len % 16, c.hip == 5 ? plain_len % 16 : 0);
    EXPECT_EQ(tlv_type(reinterpret_cast<const tlv_head*>(plain)), PARAM_HOST_ID);
    ASSERT_EQ(handle_hi(&b->peer_hi, reinterpret_cast<const tlv_host_id*>(plain)), 0);
    free(plain);
    EXPECT_EQ(EVP_PKEY_eq(b->peer_hi->key, alice.id->key), 1);
    EXPECT_EQ(std::string(b->peer_hi->name, static_cast<size_t>(b->peer_hi->name_len)), "alice.example");
    EXPECT_EQ(validate_hmac(p.hdr, p.get<tlv_hmac>(PARAM_HMAC), b), 0);
    EXPECT_EQ(
        validate_signature(b->hip_transform, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), b->peer_hi->key),
        0);
    // Hashed as the association's suite says (SHA-256 under 9), not as the
    // first configured one (7, SHA-1).
    const EVP_MD* md = c.hip == 9 ? EVP_sha256() : EVP_sha1();
    EXPECT_TRUE(signedWith(md, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), alice.id->key));

    // The unsigned echo after the signature may change; a covered byte not.
    auto* echo = const_cast<tlv_head*>(p.find(PARAM_ECHO_RESPONSE_NOSIG));
    const_cast<uint8_t*>(tlv_value(echo))[0] ^= 1;
    EXPECT_EQ(
        validate_signature(b->hip_transform, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), b->peer_hi->key),
        0);
    auto* info = const_cast<tlv_esp_info*>(p.get<tlv_esp_info>(PARAM_ESP_INFO));
    info->new_spi ^= 1;
    EXPECT_EQ(validate_hmac(p.hdr, p.get<tlv_hmac>(PARAM_HMAC), b), -1);
    EXPECT_EQ(
        validate_signature(b->hip_transform, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), b->peer_hi->key),
        -1);
    // The receiver's HIT is covered by HIP_SIGNATURE.
    info->new_spi ^= 1;
    auto* hdr = const_cast<hiphdr*>(p.hdr);
    hdr->hit_rcvr.s6_addr[15] ^= 1;
    EXPECT_EQ(
        validate_signature(b->hip_transform, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), b->peer_hi->key),
        -1);
    free_hip_assoc(wire.pt(), a);
    free_hip_assoc(wire.pt(), b);
  }
}

// The R2's HMAC_2 covers the responder's HOST_ID with its name, which the
// initiator rebuilds from the identity it learnt.
TEST_F(HipVerifyTest, Hmac2CoversTheSendersHostIdentity) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 9, 9);
  ASSERT_GT(hip_send_R2(wire.pt(), b, false), 0);
  HipParsed p;
  take(p);
  EXPECT_EQ(p.types(), (std::vector<uint16_t>{PARAM_ESP_INFO, PARAM_HMAC_2, PARAM_HIP_SIGNATURE}));
  EXPECT_EQ(tlv_len(p.find(PARAM_HMAC_2)), 32);  // SHA-256 under suite 9
  EXPECT_EQ(validate_hmac(p.hdr, p.get<tlv_hmac>(PARAM_HMAC_2), a), 0);
  EXPECT_EQ(
      validate_signature(a->hip_transform, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE), a->peer_hi->key),
      0);
  // Another name for the peer: the HMAC no longer matches.
  a->peer_hi->name[0] = 'B';
  EXPECT_EQ(validate_hmac(p.hdr, p.get<tlv_hmac>(PARAM_HMAC_2), a), -1);
}

// The HMAC parameter's value may be longer than the hash: its last
// hash-size bytes are compared. A suite without a hash never passes, and a
// value shorter than the hash is refused with its text.
TEST_F(HipVerifyTest, HmacSizesAndSuitesWithoutHash) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 7, 7);

  struct Case {
    const char* name;
    uint16_t suite;
    int value_len;  // the HMAC parameter's length
    int place;      // where the computed HMAC goes in the value (-1: nowhere)
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"20 of 20", 7, 20, 0, 0, nullptr},
      {"last 20 of 32", 7, 32, 12, 0, nullptr},
      {"first 20 of 32", 7, 32, 0, -1, "computed hmac: (20) "},
      {"32 of 32 under SHA-256", 9, 32, 0, 0, nullptr},
      {"20 under SHA-256", 9, 20, 0, -1, "validate_hmac: hmac_len - hmac_md_len < 0: (20 - 32) "},
      {"suite without hash, zero value", 11, 20, -1, -1, "HMAC error"},
      {"suite without hash, 32 bytes", 12, 32, -1, -1, "HMAC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->hip_transform = b->hip_transform = c.suite;
    if (c.suite == 9) {
      // Keys of the suite's size on both ends.
      ASSERT_EQ(compute_keys(a), 0);
      ASSERT_EQ(compute_keys(b), 0);
    }
    alignas(8) uint8_t pkt[256] = {};
    auto* h = reinterpret_cast<hiphdr*>(pkt);
    h->nxt_hdr = HIP_NXT_HDR_NONE;
    h->packet_type = HIP_UPDATE;
    h->ver_res = HIP_VER_RES;
    h->hit_sndr = a->hi->hit;
    h->hit_rcvr = b->hi->hit;
    uint8_t* at = pkt + HIP_HDR_SIZE;
    at[1] = 65;  // ESP_INFO
    at[3] = 12;
    at[10] = 0x42;
    at += 16;
    uint8_t mac[EVP_MAX_MD_SIZE] = {};
    unsigned mac_len = sizeof mac;
    const bool built = build_hmac(c.suite, nullptr, pkt, at, get_key(a, HIP_KEY_INTEGRITY, false),
                                  auth_key_len(c.suite), mac, &mac_len);
    EXPECT_EQ(built, c.place >= 0);
    at[0] = static_cast<uint8_t>(PARAM_HMAC >> 8);
    at[1] = static_cast<uint8_t>(PARAM_HMAC);
    at[3] = static_cast<uint8_t>(c.value_len);
    if (c.place >= 0) memcpy(at + 4 + c.place, mac, mac_len);
    const int total = static_cast<int>(at - pkt) + tlv_length_to_parameter_length(c.value_len);
    h->hdr_len = static_cast<uint8_t>(total / 8 - 1);
    GlobalCapture capture;
    EXPECT_EQ(validate_hmac(h, reinterpret_cast<const tlv_hmac*>(at), b), c.result);
    if (c.text) {
      EXPECT_TRUE(loggedHipInputVerify(capture.lines, c.text));
    }
  }
}

// ENCRYPTED round trips under every suite with a cipher, with the padding
// of the format; a parameter too short for its IV, or whose data is not a
// whole number of blocks, gives nothing.
TEST_F(HipVerifyTest, EncryptedParameterRoundTripsAndRefusals) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  const std::vector<uint8_t> plain = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  struct Case {
    uint16_t suite;
    int key_len;
    int iv_len;
  };
  for (const Case c : {Case{1, 16, 16}, Case{7, 32, 16}, Case{9, 32, 16}, Case{5, 0, 0}}) {
    SCOPED_TRACE(c.suite);
    key_pair(a, b, c.suite, 7);
    EXPECT_EQ(b->keys[0].length, static_cast<uint32_t>(c.key_len));
    alignas(8) uint8_t tlv[256] = {};
    const int size = build_tlv_encrypted(tlv, a, plain.data(), static_cast<int>(plain.size()));
    const int padded = c.iv_len ? 32 : 21;
    ASSERT_EQ(size, tlv_length_to_parameter_length(4 + c.iv_len + padded));
    const auto* enc = reinterpret_cast<const tlv_encrypted*>(tlv);
    int n = 0;
    uint8_t* out = decrypt_encrypted_tlv(b, enc, &n);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(n, padded);
    std::vector<uint8_t> expect = plain;
    expect.resize(static_cast<size_t>(padded), static_cast<uint8_t>(padded - 21));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expect);
    free(out);
    if (c.iv_len) {
      // The data is ciphertext, not the plaintext.
      EXPECT_NE(memcmp(tlv + 8 + c.iv_len, plain.data(), plain.size()), 0);
      // One byte short of whole blocks.
      reinterpret_cast<tlv_head*>(tlv)->length = htons(static_cast<uint16_t>(4 + c.iv_len + padded - 1));
      EXPECT_EQ(decrypt_encrypted_tlv(b, enc, &n), nullptr);
      EXPECT_EQ(n, 0);
    }
    GlobalCapture capture;
    reinterpret_cast<tlv_head*>(tlv)->length = htons(static_cast<uint16_t>(c.iv_len + 11));
    EXPECT_EQ(decrypt_encrypted_tlv(b, enc, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(capture.lines.empty());
  }
  // The GCM suites have no cipher for ENCRYPTED.
  a->hip_transform = 11;
  alignas(8) uint8_t tlv[256] = {};
  GlobalCapture capture;
  EXPECT_EQ(build_tlv_encrypted(tlv, a, plain.data(), static_cast<int>(plain.size())), 0);
  EXPECT_TRUE(loggedHipInputVerify(capture.lines, "build_tlv_encrypted: invalid HIP transform"));
}

TEST_F(HipVerifyTest, HostIdParameters) {
  alignas(8) uint8_t good[1024] = {};
  const int size = build_tlv_hostid(good, alice.id, true);
  ASSERT_EQ(size, build_tlv_hostid_len(alice.id, true));
  ASSERT_EQ(size % 8, 0);
  struct Case {
    const char* name;
    int length;     // -1: as built
    int hi_length;  // -1: as built
    bool node_has_key;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {"as built", -1, -1, false, 0, nullptr},
      {"length 8", 8, -1, false, -1, "can't cast data to tlv_host_id (size 12) because we only have 8 bytes"},
      {"key longer than the parameter", -1, 400, false, -1, nullptr},
      {"node already holds a key", -1, -1, true, -2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(8) uint8_t tlv[1024];
    memcpy(tlv, good, sizeof tlv);
    auto* hi = reinterpret_cast<tlv_host_id*>(tlv);
    if (c.length >= 0) hi->head.length = htons(static_cast<uint16_t>(c.length));
    if (c.hi_length >= 0) hi->hi_length = htons(static_cast<uint16_t>(c.hi_length));
    _hi_node* node = nullptr;
    if (c.node_has_key) {
      node = create_new_hi_node();
      node->key = testRsaKey(512);
    }
    GlobalCapture capture;
    EXPECT_EQ(handle_hi(&node, hi), c.result);
    if (c.text) {
      EXPECT_TRUE(loggedHipInputVerify(capture.lines, c.text));
    }
    if (c.result == 0) {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(EVP_PKEY_eq(node->key, alice.id->key), 1);
      EXPECT_EQ(node->algorithm, HI_ALG_RSA);
      EXPECT_EQ(std::string(node->name, static_cast<size_t>(node->name_len)), "alice.example");
      EXPECT_EQ(validate_hit(&alice.id->hit, node), 1);
    }
    free_hi_node(node);
  }
}

// DIFFIE_HELLMAN offers of one or two values: the higher valid group wins,
// lengths are held to the parameter, and values outside 2..p-2 are refused.
TEST_F(HipVerifyTest, DiffieHellmanOffers) {
  EVP_PKEY* g3 = new_dh_parameters(3);
  EVP_PKEY* g4 = new_dh_parameters(4);
  ASSERT_TRUE(g3 && g4);
  auto value = [](EVP_PKEY* k) {
    alignas(8) uint8_t tlv[1024];
    const int n = build_tlv_dh(tlv, 0, k);
    const int len = tlv_len(reinterpret_cast<tlv_head*>(tlv));
    (void)n;
    return std::vector<uint8_t>(tlv + 7, tlv + 4 + len);  // the public value alone
  };
  const std::vector<uint8_t> v3 = value(g3), v4 = value(g4);
  EXPECT_EQ(v3.size(), 192u);
  EXPECT_EQ(v4.size(), 384u);
  std::vector<uint8_t> one(192, 0);
  one.back() = 1;

  struct Offer {
    uint8_t group;
    std::vector<uint8_t> value;
    int claimed = -1;  // the length field, -1: the value's size
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    int result;
    uint8_t group;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"3 then 4", {{3, v3}, {4, v4}}, 0, 4, nullptr},
      {"4 then 3", {{4, v4}, {3, v3}}, 0, 4, nullptr},
      {"3 then 9", {{3, v3}, {9, v4}}, 0, 3, "Warning: DH group of second DH value is unsupported 9"},
      {"group 7", {{7, v3}}, -1, 0, "DH group unsupported 7"},
      {"group 0", {{0, v3}}, -1, 0, "DH group unsupported 0"},
      {"first too long",
       {{3, v3, 200}},
       -1,
       0,
       "Error: public key length specified (200) was longer than TLV length!"},
      {"second too long",
       {{3, v3}, {4, v4, 500}},
       -1,
       0,
       "Error: second public key length specified (500) was longer than TLV length!"},
      {"value 1", {{3, one}}, -1, 0, "handle_dh: failed to load peer DH public key"},
      {"group without a name", {{1, v3}}, -1, 0, "handle_dh: failed to load peer DH public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> v;
    for (const Offer& o : c.offers) {
      const int len = o.claimed >= 0 ? o.claimed : static_cast<int>(o.value.size());
      v.push_back(o.group);
      v.push_back(static_cast<uint8_t>(len >> 8));
      v.push_back(static_cast<uint8_t>(len));
      v.insert(v.end(), o.value.begin(), o.value.end());
    }
    const DhParam tlv(v);
    EVP_PKEY* peer = nullptr;
    uint8_t group = 0;
    GlobalCapture capture;
    EXPECT_EQ(handle_dh(tlv.get(), &group, &peer), c.result);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(peer != nullptr, c.result == 0);
    if (c.text) {
      EXPECT_TRUE(loggedHipInputVerify(capture.lines, c.text));
    }
    if (peer) {
      EXPECT_EQ(EVP_PKEY_eq(peer, c.group == 4 ? g4 : g3), 1);
    }
    EVP_PKEY_free(peer);
  }
  // An empty value that ends the received bytes: its group byte is not there
  // to read (the heap buffer holds only the header, so ASan sees a read).
  {
    auto tlv = std::make_unique<uint8_t[]>(4);
    tlv[0] = PARAM_DIFFIE_HELLMAN >> 8;
    tlv[1] = PARAM_DIFFIE_HELLMAN & 0xff;
    tlv[2] = 0;
    tlv[3] = 0;
    EVP_PKEY* peer = nullptr;
    uint8_t group = 0;
    EXPECT_EQ(handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(tlv.get()), &group, &peer), -1);
    EXPECT_EQ(peer, nullptr);
  }
  EVP_PKEY_free(g3);
  EVP_PKEY_free(g4);
}

// The peer's value must lie in 2..p-2: 0, 1, p-1 and values at or past the
// prime are refused as they are loaded. The ends of the range are taken and
// give a secret, p-2 too, though it lies outside the subgroup of prime
// order: for these safe primes such a value can reveal no more than the
// private value's lowest bit, so no full-length check of the subgroup is
// made (it would cost more than the derivation).
TEST_F(HipVerifyTest, PeerValuesOutsideTwoToPrimeLessTwoAreRefused) {
  BIGNUM* p = get_dh_prime(3);
  ASSERT_NE(p, nullptr);
  auto plus = [&](long delta) {
    BIGNUM* v = BN_dup(p);
    if (delta < 0) BN_sub_word(v, static_cast<BN_ULONG>(-delta));
    if (delta > 0) BN_add_word(v, static_cast<BN_ULONG>(delta));
    return v;
  };
  auto word = [](BN_ULONG w) {
    BIGNUM* v = BN_new();
    BN_set_word(v, w);
    return v;
  };
  BIGNUM* past = BN_new();
  BN_set_bit(past, 1536);  // 2^1536, one byte longer than the prime
  struct Case {
    const char* name;
    BIGNUM* value;
    bool taken;
  } cases[] = {
      {"0", word(0), false},    {"1", word(1), false}, {"2", word(2), true},    {"p-2", plus(-2), true},
      {"p-1", plus(-1), false}, {"p", plus(0), false}, {"p+1", plus(1), false}, {"2^1536", past, false},
  };
  _hip_assoc* a = assoc(alice, bob);
  a->dh = new_dh_parameters(3);
  ASSERT_NE(a->dh, nullptr);
  BIGNUM* mine = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(a->dh, OSSL_PKEY_PARAM_PUB_KEY, &mine), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = std::max(192, BN_num_bytes(c.value));
    std::vector<uint8_t> v = {3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    v.resize(3 + static_cast<size_t>(n));
    BN_bn2binpad(c.value, v.data() + 3, n);
    const DhParam tlv(v);
    EVP_PKEY_free(a->peer_dh);
    a->peer_dh = nullptr;
    uint8_t group = 0;
    GlobalCapture capture;
    EXPECT_EQ(handle_dh(tlv.get(), &group, &a->peer_dh), c.taken ? 0 : -1);
    if (!c.taken) {
      EXPECT_EQ(a->peer_dh, nullptr);
      EXPECT_TRUE(loggedHipInputVerify(capture.lines, "handle_dh: failed to load peer DH public key"));
      continue;
    }
    ASSERT_NE(a->peer_dh, nullptr);
    if (a->dh_secret) OPENSSL_clear_free(a->dh_secret, a->dh_secret_len);
    a->dh_secret = nullptr;
    a->dh_secret_len = 0;
    derive_hip_secret(a, "test");
    ASSERT_EQ(a->dh_secret_len, 192u);
    // 2^x is our own public value; (p-2)^x = (-2)^x is it or p less it.
    BIGNUM* secret = BN_bin2bn(a->dh_secret, 192, nullptr);
    BIGNUM* other = BN_new();
    BN_sub(other, p, mine);
    EXPECT_TRUE(BN_cmp(secret, mine) == 0 || (std::string(c.name) == "p-2" && BN_cmp(secret, other) == 0));
    BN_free(other);
    BN_free(secret);
  }
  for (const Case& c : cases) BN_free(c.value);
  BN_free(mine);
  BN_free(p);
}

// Both ends derive the same secret, as long as the prime; a failed
// derivation keeps the secret there was.
TEST_F(HipVerifyTest, DerivedSecretIsSharedAndKeptOnFailure) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 7, 7, 3);
  ASSERT_EQ(a->dh_secret_len, 192u);
  ASSERT_EQ(b->dh_secret_len, 192u);
  EXPECT_EQ(memcmp(a->dh_secret, b->dh_secret, 192), 0);
  const std::vector<uint8_t> before(a->dh_secret, a->dh_secret + 192);
  // The peer's key of another group cannot be combined with ours.
  EVP_PKEY_free(a->peer_dh);
  a->peer_dh = new_dh_parameters(4);
  GlobalCapture capture;
  derive_hip_secret(a, "caller_name");
  EXPECT_TRUE(loggedHipInputVerify(capture.lines, "caller_name failed to derive DH secret"));
  EXPECT_EQ(std::vector<uint8_t>(a->dh_secret, a->dh_secret + a->dh_secret_len), before);
}

TEST_F(HipVerifyTest, TransformChoiceFollowsThePeersOrder) {
  _hip_assoc* a = assoc(alice, bob);
  struct Case {
    const char* name;
    bool esp;
    std::vector<uint16_t> list;
    int result;
    uint16_t chosen;
    const char* text;
    int text_count;
  };
  // Accepted here: HIP 7, 9, 1, 5; ESP 7, 9 (local preference 7 first).
  const std::vector<Case> cases = {
      {"HIP 9 before 7", false, {9, 7}, 0, 9, nullptr, 0},
      {"HIP 7, 1", false, {7, 1}, 0, 7, nullptr, 0},
      {"HIP 0, 13, 1", false, {0, 13, 1}, 0, 1, "Ignoring invalid transform (", 2},
      {"HIP outside the set", false, {2, 3, 11}, -1, 0, "Couldn't find a suitable HIP transform.", 1},
      {"ESP 9 before 7", true, {9, 7}, 0, 9, nullptr, 0},
      {"ESP only reserved bytes", true, {}, -1, 0, "Couldn't find a suitable ESP transform.", 1},
      {"ESP 1 not accepted", true, {1, 5}, -1, 0, "Couldn't find a suitable ESP transform.", 1},
      {"14 suites",
       false,
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5},
       0,
       5,
       "Warning: There are 14 transforms present but the maximum number is 12.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> wire_list;
    for (uint16_t t : c.list) wire_list.push_back(htons(t));
    a->hip_transform = a->esp_transform = 99;
    GlobalCapture capture;
    EXPECT_EQ(handle_transforms(a, wire_list.data(), static_cast<int>(2 * wire_list.size()), c.esp),
              c.result);
    EXPECT_EQ(c.esp ? a->esp_transform : a->hip_transform, c.chosen);
    if (c.text) {
      EXPECT_EQ(count_logged_hip_input_verify(capture.lines, c.text), c.text_count);
    }
  }
}

// The peer's LSI: from its own entry, from a named placeholder entry
// (which is then removed), or derived from its HIT.
TEST_F(HipVerifyTest, PeerListGivesTheAssociationItsLsi) {
  HCNF.lsi_prefix.s_addr = htonl(0x01000000);
  auto lsi = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
  };
  auto text = [](in_addr a) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return std::string(t);
  };
  struct Case {
    const char* name;
    const char* own_lsi;          // the peer's own entry
    const char* placeholder_lsi;  // an all-zero HIT entry named like the peer; null: none
    std::string expect;
    bool placeholder_left;
  };
  char derived[INET_ADDRSTRLEN];
  snprintf(derived, sizeof derived, "1.%u.%u.%u", bob.id->hit.s6_addr[13], bob.id->hit.s6_addr[14],
           bob.id->hit.s6_addr[15]);
  const Case cases[] = {
      {"own entry", "1.2.3.4", nullptr, "1.2.3.4", false},
      {"placeholder", "0.0.0.0", "1.9.9.9", "1.9.9.9", false},
      {"placeholder outside the prefix", "0.0.0.0", "10.9.9.9", derived, true},
      {"derived", "0.0.0.0", nullptr, derived, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free_hi_list(&peer_hi_head);
    _hi_node* own = create_new_hi_node();
    own->hit = bob.id->hit;
    own->lsi = lsi(c.own_lsi);
    append_hi_node(&peer_hi_head, own);
    if (c.placeholder_lsi) {
      _hi_node* ph = create_new_hi_node();
      ph->lsi = lsi(c.placeholder_lsi);
      strcpy(ph->name, "bob.example");
      ph->name_len = 11;
      append_hi_node(&peer_hi_head, ph);
    }
    _hip_assoc* a = assoc(alice, bob);
    a->peer_hi->lsi = in_addr{};
    update_peer_list(a);
    EXPECT_EQ(text(a->peer_hi->lsi), c.expect);
    EXPECT_EQ(text(own->lsi), c.expect);
    EXPECT_EQ(own->algorithm, HI_ALG_RSA);
    EXPECT_EQ(std::string(own->name, static_cast<size_t>(own->name_len)), "bob.example");
    int entries = 0;
    for (_hi_node* n = peer_hi_head; n; n = n->next) ++entries;
    EXPECT_EQ(entries, 1 + (c.placeholder_left ? 1 : 0));
    free_hip_assoc(wire.pt(), a);
  }
}

}  // namespace
