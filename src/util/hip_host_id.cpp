/*
 * Fills and reads the engine's global list my_hi_head: clearing, appending and the preferred
 * lookup all work on that one list and take no lock here.
 */
#include "util/hip_host_id.h"

#include <openssl/evp.h>

#include <cstring>

#include "hip/hip_identity.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
constexpr const char* kHostIdLogUnit = "util/hip_conf";
}  // namespace

void hip_local_host_ids_clear() {
  free_hi_list(&my_hi_head);
}

bool hip_local_host_id_append(const _hi_node* identity) {
  if (identity == nullptr || identity->key == nullptr ||
      (identity->algorithm != HI_ALG_RSA && identity->algorithm != HI_ALG_DSA)) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kHostIdLogUnit, "Error creating host identity from public key");
    return false;
  }
  _hi_node* node = create_new_hi_node();
  if (node == nullptr) return false;
  // Taken before the key is stored in the node, so on failure the node is freed without ever
  // pointing at the plug-in's key.
  if (EVP_PKEY_up_ref(identity->key) != 1) {
    free_hi_node(node);
    return false;
  }
  node->key = identity->key;
  node->hit = identity->hit;
  node->lsi = identity->lsi;
  node->algorithm = identity->algorithm;
  node->r1_gen_count = identity->r1_gen_count;
  static_assert(sizeof node->name == sizeof identity->name);
  std::memcpy(node->name, identity->name, sizeof node->name);
  // The copy takes the whole array, so a name that fills it loses its last byte here and strlen
  // stops inside the array.
  node->name[sizeof node->name - 1] = '\0';
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  append_hi_node(&my_hi_head, node);
  return true;
}

const _hi_node* hip_local_host_id_preferred() {
  return get_preferred_hi(my_hi_head);
}
