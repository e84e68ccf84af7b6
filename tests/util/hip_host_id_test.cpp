// Start-up's local identity reaches the protocol engine's list, which the
// base exchange and the LSI look-up read.
#include "util/hip_host_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestKeys.h"
#include "hip/hip_identity.h"

namespace {

hipcfg_host_id* identityWith(EVP_PKEY* key, uint8_t last) {
  auto* id = static_cast<hipcfg_host_id*>(std::calloc(1, sizeof(hipcfg_host_id)));
  id->key = key;
  id->hit.s6_addr[0] = 0x20;
  id->hit.s6_addr[1] = 0x01;
  id->hit.s6_addr[15] = last;
  id->lsi.s_addr = htonl(0x01000000u | last);
  return id;
}

std::string hostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "default";
  return host;
}

class LocalHostIds : public ::testing::Test {
 protected:
  void SetUp() override {
    my_hi_head = nullptr;  // another test's nodes are not ours to free
    hip_local_host_ids_clear();
  }
  void TearDown() override { hip_local_host_ids_clear(); }
};

struct KeyCase {
  const char* type;
  int algorithm;
  const char* suffix;
};

class LocalHostIdKeys : public LocalHostIds, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(LocalHostIdKeys, PublishedToTheEngineList) {
  const KeyCase& c = GetParam();
  EVP_PKEY* key = std::strcmp(c.type, "RSA") == 0
                      ? velomar::test::make_key("RSA", OSSL_PKEY_PARAM_RSA_BITS, 2048)
                      : velomar::test::make_key("DSA", OSSL_PKEY_PARAM_FFC_PBITS, 1024);
  ASSERT_NE(key, nullptr);
  hipcfg_host_id* id = identityWith(key, 7);
  ASSERT_TRUE(hip_local_host_id_append(id));

  EXPECT_EQ(hip_local_host_id_preferred(), id);
  _hi_node* node = get_preferred_hi(my_hi_head);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->key, key) << "the node shares the record's key";
  EXPECT_EQ(std::memcmp(&node->hit, &id->hit, sizeof node->hit), 0);
  EXPECT_EQ(node->lsi.s_addr, id->lsi.s_addr);
  EXPECT_EQ(node->algorithm, c.algorithm);
  EXPECT_EQ(std::string(node->name), hostName() + c.suffix);
  EXPECT_EQ(node->name_len, static_cast<int32_t>(std::strlen(node->name)));
  EXPECT_EQ(find_host_identity(my_hi_head, &id->hit), node);

  // Both lists go together, and the shared key is freed once each.
  hip_local_host_ids_clear();
  EXPECT_EQ(my_hi_head, nullptr);
  EXPECT_EQ(hip_local_host_id_preferred(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, LocalHostIdKeys,
                         ::testing::Values(KeyCase{"RSA", HI_ALG_RSA, "-256"},
                                           KeyCase{"DSA", HI_ALG_DSA, "-1024"}));

TEST_F(LocalHostIds, OtherKeyTypesAreRefused) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(hip_local_host_id_append(identityWith(key, 9)));
  EXPECT_EQ(my_hi_head, nullptr);
  EXPECT_EQ(hip_local_host_id_preferred(), nullptr);
}

TEST_F(LocalHostIds, FirstIdentityIsPreferred) {
  hipcfg_host_id* first =
      identityWith(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), 1);
  hipcfg_host_id* second =
      identityWith(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), 2);
  ASSERT_TRUE(hip_local_host_id_append(first));
  ASSERT_TRUE(hip_local_host_id_append(second));
  EXPECT_EQ(hip_local_host_id_preferred(), first);
  ASSERT_NE(my_hi_head, nullptr);
  EXPECT_EQ(my_hi_head->hit.s6_addr[15], 1);
  ASSERT_NE(my_hi_head->next, nullptr);
  EXPECT_EQ(my_hi_head->next->hit.s6_addr[15], 2);
}

}  // namespace
