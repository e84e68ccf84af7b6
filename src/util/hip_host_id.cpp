#include "util/hip_host_id.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hip/hip_identity.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
constexpr const char* kLogUnit = "util/hip_conf";

// Written on the main thread before any daemon thread starts.
std::vector<hipcfg_host_id*>& identities() {
  static std::vector<hipcfg_host_id*> list;
  return list;
}

// The engine's node of an identity: algorithm from the key type, the node
// named after the host and the key size ("default" without a host name).
_hi_node* make_local_node(const hipcfg_host_id* id) {
  int algorithm = 0;
  int size = 0;
  switch (EVP_PKEY_get_base_id(id->key)) {
    case EVP_PKEY_RSA:
      algorithm = HI_ALG_RSA;
      size = EVP_PKEY_get_size(id->key);
      break;
    case EVP_PKEY_DSA:
      algorithm = HI_ALG_DSA;
      size = 1024;
      break;
    default:
      return nullptr;
  }
  _hi_node* node = create_new_hi_node();
  if (node == nullptr) return nullptr;
  if (EVP_PKEY_up_ref(id->key) != 1) {
    free_hi_node(node);
    return nullptr;
  }
  node->key = id->key;
  node->hit = id->hit;
  node->lsi = id->lsi;
  node->algorithm = static_cast<uint8_t>(algorithm);
  char host[HI_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "default");
  std::snprintf(node->name, sizeof node->name, "%s-%d", host, size);
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  return node;
}
}  // namespace

void hip_local_host_ids_clear() {
  for (auto* id : identities()) hipcfg_freeHostId(id);
  identities().clear();
  free_hi_list(&my_hi_head);
}

bool hip_local_host_id_append(hipcfg_host_id* id) {
  if (id == nullptr) return false;
  _hi_node* node = make_local_node(id);
  if (node == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLogUnit, "Error creating host identity from public key");
    hipcfg_freeHostId(id);
    return false;
  }
  identities().push_back(id);
  append_hi_node(&my_hi_head, node);
  return true;
}

const hipcfg_host_id* hip_local_host_id_preferred() {
  return identities().empty() ? nullptr : identities().front();
}
