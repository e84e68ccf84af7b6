// Host identity nodes: HOST_ID keys read back byte for byte against keys
// made with OpenSSL, the length rules, the domain identifier, the lists and
// the LSI lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "TestKeys.h"
#include "hip/hip_identity.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"
#include "vantor-common/qvl-basic/os/run_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a key number big-endian. Width 0 takes the shortest form; a positive width pads with
// leading zeros, so a Q whose top byte is zero still fills 20 bytes instead of 19.
Bytes bn_param(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Bytes out(width > 0 ? width : BN_num_bytes(bn));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// RSA: exponent length byte, exponent, modulus.
Bytes rsa_encoding(EVP_PKEY* key) {
  // With exponent 65537 a 2048-bit key takes 1 + 3 + 256 = 260 bytes. The modulus has no length of
  // its own; it is what the key length leaves over.
  Bytes e = bn_param(key, OSSL_PKEY_PARAM_RSA_E, 0);
  Bytes n = bn_param(key, OSSL_PKEY_PARAM_RSA_N, 0);
  Bytes out{static_cast<uint8_t>(e.size())};
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

// DSA: T, Q (20 bytes), then P, G, Y of 64 + 8T bytes each.
Bytes dsa_encoding(EVP_PKEY* key) {
  const int pbytes = EVP_PKEY_get_bits(key) / 8;
  // A 1024-bit P is 128 bytes, so T = (128 - 64) / 8 = 8 and the whole encoding is 1 + 20 + 3 *
  // 128 = 405 bytes.
  const int t = (pbytes - 64) / 8;
  Bytes out{static_cast<uint8_t>(t)};
  // The format carries no length per number, so a reader finds each one from T alone. Dropping a
  // leading zero byte would shift what follows.
  for (auto [name, width] : {std::pair{OSSL_PKEY_PARAM_FFC_Q, 20},
                             {OSSL_PKEY_PARAM_FFC_P, pbytes},
                             {OSSL_PKEY_PARAM_FFC_G, pbytes},
                             {OSSL_PKEY_PARAM_PUB_KEY, pbytes}}) {
    Bytes b = bn_param(key, name, width);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

struct Keys {
  EVP_PKEY* rsa = velomar::test::make_key("RSA", OSSL_PKEY_PARAM_RSA_BITS, 2048);
  EVP_PKEY* dsa = velomar::test::make_key("DSA", OSSL_PKEY_PARAM_FFC_PBITS, 1024);
};

// Built on the first call and shared by the tests, which only borrow these keys: a node that frees
// its key must be given a duplicate.
const Keys& keys() {
  static Keys k;
  return k;
}

class IdentityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // node is still null in tests that never set it. Emptying the two global lists keeps one
    // test's nodes out of the next.
    free_hi_node(node);
    free_hi_list(&peer_hi_head);
    free_hi_list(&my_hi_head);
  }
  _hi_node* node = nullptr;
};

TEST_F(IdentityTest, HostIdEncodingsReadBackToTheSameKey) {
  for (auto [key, alg, encoding] : {std::tuple{keys().rsa, HI_ALG_RSA, rsa_encoding(keys().rsa)},
                                    std::tuple{keys().dsa, HI_ALG_DSA, dsa_encoding(keys().dsa)}}) {
    SCOPED_TRACE(evp_pkey_type(key));
    ASSERT_NE(key, nullptr);
    // The layout written here is the one the identity code sends.
    Bytes sent(khi_hi_input(key, nullptr));
    // The call with a null buffer returned the size; this one fills the buffer.
    khi_hi_input(key, sent.data());
    ASSERT_EQ(sent, encoding);

    const std::string di = "gw-1.example.net";
    Bytes param = encoding;
    // The identifier follows the key with nothing between them, so the parser splits them by key
    // length. For DSA that makes 405 + 16 = 421 bytes, the value expected in used.
    param.insert(param.end(), di.begin(), di.end());
    _hi_node* hi = nullptr;
    int used = key_data_to_hi(param.data(), alg, static_cast<int>(encoding.size()), HI_DI_FQDN,
                              static_cast<int>(di.size()), &hi, static_cast<int>(param.size()));
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(used, static_cast<int>(param.size()));
    EXPECT_EQ(hi->algorithm, alg);
    EXPECT_EQ(EVP_PKEY_eq(hi->key, key), 1);
    EXPECT_EQ(std::string(hi->name), di);
    EXPECT_EQ(hi->name_len, static_cast<int>(di.size()));
    free_hi_node(hi);
  }
}

TEST_F(IdentityTest, DsaKeyOfTEightIs405Bytes) {
  Bytes enc = dsa_encoding(keys().dsa);
  ASSERT_EQ(enc[0], 8);
  EXPECT_EQ(enc.size(), 405u);
}

// key_length is the length claimed for the key, available what the parameter holds. Either can be
// smaller than data, so the parser must go by these numbers.
struct BadKey {
  std::string what;
  uint8_t algorithm;
  Bytes data;
  int key_length;
  int available;
  std::string warning;
};

void PrintTo(const BadKey& c, std::ostream* os) {
  *os << c.what;
}

// The first byte is T for DSA and the exponent length for RSA; the rest is filler. size must be at
// least 1.
Bytes with_first(uint8_t first, size_t size) {
  Bytes b(size, 0x5a);
  b[0] = first;
  return b;
}

class BadKeyTest : public ::testing::TestWithParam<BadKey> {};

TEST_P(BadKeyTest, FailsWithItsWarningAndLeavesNoKey) {
  const BadKey& c = GetParam();
  GlobalCapture capture;
  _hi_node* hi = nullptr;
  EXPECT_EQ(key_data_to_hi(c.data.data(), c.algorithm, c.key_length, HI_DI_NONE, 0, &hi, c.available), -1);
  // A failure may leave no node or a node without a key; both are accepted.
  if (hi) {
    EXPECT_EQ(hi->key, nullptr);
  }
  free_hi_node(hi);
  EXPECT_EQ(countPrefix(capture.lines, c.warning), 1) << c.warning;
}

// T = 25 stands for 264-byte numbers, 813 bytes in all, yet 700 are given: the size limit must be
// reported before a short length. The two 404 cases fall one byte short, first in the key length
// and then in the parameter, each with its own message. A key length of 3 with a 3-byte exponent
// leaves 3 - 1 - 3 = -1 bytes of modulus.
INSTANTIATE_TEST_SUITE_P(
    LengthRules, BadKeyTest,
    ::testing::Values(
        BadKey{"dsa_t_above_24", HI_ALG_DSA, with_first(25, 700), 700, 700,
               "Maximum size for HI (2048 bits) exceeded."},
        BadKey{"dsa_key_length_404", HI_ALG_DSA, with_first(8, 405), 404, 405,
               "HI length too short for T value 8"},
        BadKey{"dsa_available_404", HI_ALG_DSA, with_first(8, 405), 405, 404,
               "Length too short for T value 8"},
        BadKey{"rsa_three_byte_exponent_form", HI_ALG_RSA, with_first(0, 64), 64, 64,
               "HI RSA public exponent >= 2^2048 not supported"},
        BadKey{"rsa_negative_modulus", HI_ALG_RSA, with_first(3, 8), 3, 8, "RSA HI length too short: 3 3"},
        BadKey{"rsa_past_parameter", HI_ALG_RSA, with_first(3, 64), 64, 63,
               "Length too short for E length 3"},
        BadKey{"unknown_algorithm", 7, with_first(3, 64), 64, 64, "Invalid HI type in RDATA: 7"},
        BadKey{"empty_key", HI_ALG_RSA, with_first(3, 1), 0, 0, "HI length too short"}),
    velomar::test::caseName<BadKey>);

TEST_F(IdentityTest, DomainIdentifierIsCutAt255AndToTheParameter) {
  Bytes enc = rsa_encoding(keys().rsa);
  const int klen = static_cast<int>(enc.size());
  struct DiCase {
    int di_length;
    int extra;  // DI bytes present after the key
    int name_len;
  } cases[] = {{300, 300, 255}, {255, 255, 255}, {40, 10, 10}, {0, 0, 0}};
  for (const DiCase& c : cases) {
    SCOPED_TRACE(c.di_length);
    Bytes param = enc;
    // Letters are never zero, so the strlen check below measures the whole name.
    for (int i = 0; i < c.extra; ++i) param.push_back(static_cast<uint8_t>('a' + i % 26));
    _hi_node* hi = nullptr;
    int used = key_data_to_hi(param.data(), HI_ALG_RSA, klen, HI_DI_NAI, c.di_length, &hi,
                              static_cast<int>(param.size()));
    ASSERT_NE(hi, nullptr);
    // The return value counts bytes taken, not claimed: 40 claimed with 10 present gives klen +
    // 10, and 300 gives klen + 255.
    EXPECT_EQ(used, klen + c.name_len);
    EXPECT_EQ(hi->name_len, c.name_len);
    EXPECT_EQ(strlen(hi->name), static_cast<size_t>(c.name_len));
    free_hi_node(hi);
  }
}

TEST_F(IdentityTest, DomainIdentifierTypes) {
  Bytes enc = rsa_encoding(keys().rsa);
  Bytes param = enc;
  param.insert(param.end(), 8, 'x');
  const int klen = static_cast<int>(enc.size());
  {
    GlobalCapture capture;
    // The 8 bytes are left unread: the result is klen, not klen + 8, and the mismatch costs a
    // warning, not the key.
    EXPECT_EQ(
        key_data_to_hi(param.data(), HI_ALG_RSA, klen, HI_DI_NONE, 8, &node, static_cast<int>(param.size())),
        klen);
    EXPECT_EQ(node->name_len, 0);
    EXPECT_EQ(
        countPrefix(capture.lines, "warning: DI type of NONE with a non-zero length (type 0, length 8)"), 1);
  }
  free_hi_node(node);
  // Without this the next call would be handed a freed node.
  node = nullptr;
  GlobalCapture capture;
  EXPECT_EQ(key_data_to_hi(param.data(), HI_ALG_RSA, klen, 3, 8, &node, static_cast<int>(param.size())), -1);
  EXPECT_EQ(countPrefix(capture.lines, "Unknown DI type (3) in HI"), 1);
  // The key was read before the DI failed and stays.
  EXPECT_NE(node->key, nullptr);
}

TEST_F(IdentityTest, SecondKeyIsRefusedAndNothingChanges) {
  Bytes enc = rsa_encoding(keys().rsa);
  Bytes param = enc;
  param.insert(param.end(), {'a', 'b'});
  const int klen = static_cast<int>(enc.size());
  ASSERT_GT(
      key_data_to_hi(param.data(), HI_ALG_RSA, klen, HI_DI_FQDN, 2, &node, static_cast<int>(param.size())),
      0);
  EVP_PKEY* first = node->key;
  Bytes dsa = dsa_encoding(keys().dsa);
  // The DSA data is well formed, so the refusal comes from the key already in the node; -2 sets it
  // apart from the -1 of unreadable data.
  EXPECT_EQ(key_data_to_hi(dsa.data(), HI_ALG_DSA, static_cast<int>(dsa.size()), HI_DI_NONE, 0, &node,
                           static_cast<int>(dsa.size())),
            -2);
  EXPECT_EQ(node->key, first);
  EXPECT_EQ(node->algorithm, HI_ALG_RSA);
  EXPECT_EQ(std::string(node->name), "ab");
}

in6_addr hit_of(uint8_t last) {
  in6_addr h{};
  inet_pton(AF_INET6, "2001:10::", &h);
  h.s6_addr[15] = last;
  return h;
}

_hi_node* node_with(uint8_t last, const char* name = "") {
  _hi_node* n = create_new_hi_node();
  n->hit = hit_of(last);
  snprintf(n->name, sizeof(n->name), "%s", name);
  n->name_len = static_cast<int>(strlen(name));
  return n;
}

TEST_F(IdentityTest, ListsFindAndDelete) {
  _hi_node* list = nullptr;
  in6_addr h1 = hit_of(1), h2 = hit_of(2), h3 = hit_of(3), h9 = hit_of(9);
  EXPECT_EQ(find_host_identity(list, &h1), nullptr);
  EXPECT_EQ(get_preferred_hi(list), nullptr);
  for (uint8_t i : {1, 2, 3}) append_hi_node(&list, node_with(i));
  EXPECT_EQ(find_host_identity(list, &h2), list->next);
  EXPECT_EQ(delete_host_identity(&list, &h9), 0);
  // Removing the head has to move the caller's pointer, which is why the list goes in by address.
  EXPECT_EQ(delete_host_identity(&list, &h1), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(memcmp(&list->hit, &h2, 16), 0);
  EXPECT_EQ(get_preferred_hi(list), list);
  EXPECT_EQ(delete_host_identity(&list, &h3), 1);
  EXPECT_EQ(list->next, nullptr);
  free_hi_list(&list);
  EXPECT_EQ(list, nullptr);
}

TEST_F(IdentityTest, NodeOwnsItsKeyAndAddresses) {
  node = create_new_hi_node();
  // A duplicate, because freeing the node frees its key and the shared one must outlive this test.
  node->key = EVP_PKEY_dup(keys().rsa);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  for (int i = 0; i < 3; ++i) {
    a.sin_addr.s_addr = htonl(0x0a000001 + i);
    // The first entry is part of the node itself. Three additions give a size of 3, so the first
    // one fills that entry instead of leaving it blank in front.
    hip_addr_entry* head = &node->addrs;
    ASSERT_NE(add_address_to_list(&head, reinterpret_cast<sockaddr*>(&a), 1), nullptr);
  }
  EXPECT_EQ(address_list_size(&node->addrs), 3);
  // Released by TearDown; ASan reports anything left behind.
}

TEST_F(IdentityTest, NameText) {
  char text[64];
  _hi_node* named = node_with(1, "site#gw-1");
  _hi_node* unnamed = node_with(2);
  EXPECT_STREQ(get_hi_name_str(text, sizeof(text), named), "site#gw-1");
  EXPECT_STREQ(get_hi_name_str(text, sizeof(text), unnamed), "(null)");
  EXPECT_STREQ(get_hi_name_str(text, sizeof(text), nullptr), "(null hi)");
  free_hi_node(named);
  free_hi_node(unnamed);
}

TEST_F(IdentityTest, KeyTypeText) {
  EXPECT_STREQ(evp_pkey_type(keys().rsa), "RSA");
  EXPECT_STREQ(evp_pkey_type(keys().dsa), "DSA");
  EXPECT_STREQ(evp_pkey_type(nullptr), "(null)");
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EXPECT_EQ(std::string(evp_pkey_type(ec)), "Unknown key " + std::to_string(EVP_PKEY_EC));
  EVP_PKEY_free(ec);
}

TEST_F(IdentityTest, PeerFromAnI1TakesTheLinkGroupOfItsInterface) {
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &local.sin6_addr);
  // Interface 7 in link group 3. The local address is IPv6 and the peer's IPv4, so the group has
  // to come from the interface index.
  lm_addr_info rec{7, local, 3};
  handle_LM_address_change(nullptr, &rec, 1);

  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(10500);
  inet_pton(AF_INET, "192.0.2.9", &from.sin_addr);
  in6_addr h = hit_of(5);
  ASSERT_EQ(add_peer_hit(&h, reinterpret_cast<sockaddr*>(&from), 7), 0);
  _hi_node* p = find_host_identity(peer_hi_head, &h);
  ASSERT_NE(p, nullptr);
  // Covers the port and padding too, so the peer keeps port 10500; from was zeroed at the start,
  // which makes the padding comparable.
  EXPECT_EQ(memcmp(&p->addrs.addr, &from, sizeof(from)), 0);
  EXPECT_EQ(p->addrs.if_index, 7);
  EXPECT_EQ(p->addrs.lm_grp, 3);

  GlobalCapture capture;
  in6_addr h2 = hit_of(6);
  // No address was registered for interface 8. The peer is still accepted with 0, and a warning
  // tells of the gap.
  ASSERT_EQ(add_peer_hit(&h2, reinterpret_cast<sockaddr*>(&from), 8), 0);
  EXPECT_EQ(countPrefix(capture.lines, "add_peer_hit(): local address info not available interface (8)"), 1);
  // The fixture's TearDown does not cover the address list.
  clear_my_addr_head();
}

class LsiTest : public IdentityTest {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    vn_set_g_state(4);
  }
  // This override replaces the base version, which must be called here or the nodes in my_hi_head
  // would stay for the next test.
  void TearDown() override {
    vn_set_g_state(0);
    IdentityTest::TearDown();
  }
};

TEST_F(LsiTest, PreferredLsiFromPrefixAndHit) {
  _hi_node* me = create_new_hi_node();
  inet_pton(AF_INET6, "2001:10::a0b:c", &me->hit);
  // Bytes 13 to 15 become 10, 11 and 12, the last three octets of 1.10.11.12. Byte 12 is also 10
  // and must not show: the first octet is 1.
  me->hit.s6_addr[13] = 0x0a;
  me->hit.s6_addr[14] = 0x0b;
  me->hit.s6_addr[15] = 0x0c;
  append_hi_node(&my_hi_head, me);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(get_preferred_lsi(reinterpret_cast<sockaddr*>(&v4)), 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)), "1.10.11.12");

  // An LSI set on the node wins over the one built from the HIT. Changing me works because the
  // list holds this very node, not a copy.
  inet_pton(AF_INET, "1.2.3.4", &me->lsi);
  ASSERT_EQ(get_preferred_lsi(reinterpret_cast<sockaddr*>(&v4)), 0);
  EXPECT_STREQ(inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)), "1.2.3.4");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // The family set by the caller picks the answer: IPv6 receives the HIT, IPv4 the LSI, and
  // AF_UNIX below is refused with -1.
  ASSERT_EQ(get_preferred_lsi(reinterpret_cast<sockaddr*>(&v6)), 0);
  EXPECT_EQ(memcmp(&v6.sin6_addr, &me->hit, 16), 0);

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(get_preferred_lsi(&other), -1);
  EXPECT_EQ(get_preferred_lsi(nullptr), -1);
}

TEST_F(LsiTest, StopsWaitingWhenTheDaemonStops) {
  vn_set_g_state(5);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x7f000001);
  // With no identity in the list, the call returns 0 and leaves the address as it was, so the
  // result alone does not tell a caller that no LSI was found.
  EXPECT_EQ(get_preferred_lsi(reinterpret_cast<sockaddr*>(&v4)), 0);
  EXPECT_EQ(v4.sin_addr.s_addr, htonl(0x7f000001));
}

}  // namespace
