// Start-up's local identity, the configuration plug-in's node, reaches the
// protocol engine's list, which the base exchange and the LSI look-up read.
#include "util/hip_host_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TestKeys.h"
#include "hip/hip_identity.h"

namespace {

// A node as the plug-in hands it out: a single block with the device key.
_hi_node* pluginNode(EVP_PKEY* key, uint8_t algorithm, uint8_t last) {
  // calloc leaves the fields not set below at zero, so next is null, and it ties the block to
  // std::free. The node takes over the caller's reference to the key.
  auto* node = static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
  node->key = key;
  node->algorithm = algorithm;
  node->hit.s6_addr[0] = 0x20;
  node->hit.s6_addr[1] = 0x01;
  node->hit.s6_addr[15] = last;
  // Kept in network byte order: last = 7 gives 1.0.0.7.
  node->lsi.s_addr = htonl(0x01000000u | last);
  node->r1_gen_count = 10;
  std::snprintf(node->name, sizeof node->name, "node-%u", last);
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  return node;
}

// The key goes first, because its pointer lives in the block being freed. The keyless node below
// relies on EVP_PKEY_free accepting null.
struct NodeFree {
  void operator()(_hi_node* node) const {
    EVP_PKEY_free(node->key);
    std::free(node);
  }
};
using PluginNode = std::unique_ptr<_hi_node, NodeFree>;

class LocalHostIds : public ::testing::Test {
 protected:
  void SetUp() override {
    my_hi_head = nullptr;  // another test's nodes are not ours to free
    hip_local_host_ids_clear();
  }
  // Runs after the test body's PluginNode objects are gone, so nodes still in the list must not
  // lean on the plug-in's memory or key reference.
  void TearDown() override { hip_local_host_ids_clear(); }
};

struct KeyCaseHipHostId {
  const char* type;
  uint8_t algorithm;
};

// WithParamInterface adds only the parameter; TestWithParam would bring a second ::testing::Test
// base beside the one from LocalHostIds.
class LocalHostIdKeys : public LocalHostIds, public ::testing::WithParamInterface<KeyCaseHipHostId> {};

TEST_P(LocalHostIdKeys, ACopyJoinsTheEngineList) {
  const KeyCaseHipHostId& c = GetParam();
  EVP_PKEY* key = std::strcmp(c.type, "RSA") == 0
                      ? velomar::test::make_key("RSA", OSSL_PKEY_PARAM_RSA_BITS, 2048)
                      : velomar::test::make_key("DSA", OSSL_PKEY_PARAM_FFC_PBITS, 1024);
  ASSERT_NE(key, nullptr);
  PluginNode mine(pluginNode(key, c.algorithm, 7));
  ASSERT_TRUE(hip_local_host_id_append(mine.get()));

  const _hi_node* node = hip_local_host_id_preferred();
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node, mine.get()) << "the plug-in keeps its own node";
  EXPECT_EQ(node, my_hi_head);
  EXPECT_EQ(node->next, nullptr);
  // The same pointer, not merely an equal key: both nodes share one counted EVP_PKEY, and the copy
  // needs a reference of its own.
  EXPECT_EQ(node->key, key);
  EXPECT_EQ(std::memcmp(&node->hit, &mine->hit, sizeof node->hit), 0);
  EXPECT_EQ(node->lsi.s_addr, mine->lsi.s_addr);
  EXPECT_EQ(node->algorithm, c.algorithm);
  EXPECT_EQ(node->r1_gen_count, 10u);
  EXPECT_STREQ(node->name, "node-7");
  EXPECT_EQ(node->name_len, 6);
  EXPECT_EQ(find_host_identity(my_hi_head, &mine->hit), node);

  // Emptying the list leaves the plug-in's node and key usable; each side
  // frees its own reference (the sanitizer build checks both).
  hip_local_host_ids_clear();
  EXPECT_EQ(my_hi_head, nullptr);
  EXPECT_EQ(hip_local_host_id_preferred(), nullptr);
  // Had the clear dropped the plug-in's reference as well, this would read a freed key.
  EXPECT_EQ(EVP_PKEY_get_base_id(mine->key), std::strcmp(c.type, "RSA") == 0 ? EVP_PKEY_RSA : EVP_PKEY_DSA);
}

INSTANTIATE_TEST_SUITE_P(Types, LocalHostIdKeys,
                         ::testing::Values(KeyCaseHipHostId{"RSA", HI_ALG_RSA},
                                           KeyCaseHipHostId{"DSA", HI_ALG_DSA}));

TEST_F(LocalHostIds, NoIdentityNoKeyOrAnotherAlgorithmIsRefused) {
  EXPECT_FALSE(hip_local_host_id_append(nullptr));
  PluginNode keyless(pluginNode(nullptr, HI_ALG_RSA, 8));
  EXPECT_FALSE(hip_local_host_id_append(keyless.get()));
  PluginNode unknown(pluginNode(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), 0, 9));
  // Without a key this node would be refused like the keyless one, and the algorithm case would go
  // untested.
  ASSERT_NE(unknown->key, nullptr);
  EXPECT_FALSE(hip_local_host_id_append(unknown.get()));
  EXPECT_EQ(my_hi_head, nullptr);
  EXPECT_EQ(hip_local_host_id_preferred(), nullptr);
}

TEST_F(LocalHostIds, FirstIdentityIsPreferred) {
  // EVP_PKEY_Q_keygen takes the RSA size through variable arguments and reads a size_t, hence the
  // cast.
  PluginNode first(
      pluginNode(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), HI_ALG_RSA, 1));
  PluginNode second(
      pluginNode(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), HI_ALG_RSA, 2));
  ASSERT_TRUE(hip_local_host_id_append(first.get()));
  ASSERT_TRUE(hip_local_host_id_append(second.get()));
  ASSERT_NE(hip_local_host_id_preferred(), nullptr);
  // Preference is list order: the HIT ending in 1 was appended first and stays at the head, with 2
  // behind it.
  EXPECT_EQ(hip_local_host_id_preferred()->hit.s6_addr[15], 1);
  ASSERT_NE(my_hi_head->next, nullptr);
  EXPECT_EQ(my_hi_head->next->hit.s6_addr[15], 2);
}

}  // namespace
