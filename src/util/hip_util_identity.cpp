// Host identity nodes and their lists, and the reading of a HOST_ID's key
// and domain identifier into a node.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_identity.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/run_state.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {
constexpr const char* kUtilIdentitySrc = "util/hip_util";
// Gives fields of 64 + 8 * 24 = 256 bytes, the 2048 bits named in the warning of key_data_to_hi.
constexpr int kDsaMaxT = 24;

// Size of a DSA key on the wire: one byte for T, 20 for Q, then P, G and Y of 64 + 8T bytes each.
// T = 8 gives 21 + 3 * 128 = 405 bytes.
int dsa_key_bytes(int t) {
  return 21 + 3 * (64 + 8 * t);
}

// Empties the slot after freeing its packet, puzzles and DH keys, so no freed pointer stays
// behind. Slots that were never filled are fine, as each free accepts null.
void free_r1_slot(hip_r1_cache_slot& s) {
  free(s.packet);
  free(s.current_puzzle);
  free(s.previous_puzzle);
  EVP_PKEY_free(s.current_dh);
  EVP_PKEY_free(s.previous_dh);
  s = {};
}

// Describes the oldest error in OpenSSL's queue and discards the rest, so they are not blamed on a
// later call. The buffer belongs to the thread and is overwritten by its next call.
const char* openssl_error_text() {
  static thread_local char text[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// The number is handed to the caller through `keep` even when the push fails, and the caller frees
// it. It must live until the builder has produced its parameters, because the builder only refers
// to it.
bool push_bn(OSSL_PARAM_BLD* bld, const char* name, const uint8_t* bytes, int length, BIGNUM** keep) {
  *keep = BN_bin2bn(bytes, length, nullptr);
  return *keep && OSSL_PARAM_BLD_push_BN(bld, name, *keep) == 1;
}

// A public key from big-endian fields: {name, bytes, length} triples.
struct key_field {
  const char* name;
  // Borrowed from the caller's buffer; BN_bin2bn makes its own copy.
  const uint8_t* bytes;
  int length;
};

// Each step runs only if the previous ones succeeded, and all paths meet at the frees below, which
// accept null. Returns a key the caller owns, or null; the reason is then in OpenSSL's error
// queue.
EVP_PKEY* build_public_key(const char* type, const key_field* fields, int count) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Room for four numbers, as many as DSA needs, so `count` must not exceed 4.
  BIGNUM* bns[4] = {};
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = bld != nullptr;
  for (int i = 0; ok && i < count; ++i)
    ok = push_bn(bld, fields[i].name, fields[i].bytes, fields[i].length, &bns[i]);
  if (ok) ok = (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
  if (ok) ok = (ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr)) != nullptr;
  if (ok) ok = EVP_PKEY_fromdata_init(ctx) == 1;
  if (ok && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // Only now may the numbers go: the finished parameters hold copies of the values.
  for (BIGNUM* bn : bns) BN_free(bn);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

// Head of the local identities, which get_preferred_lsi waits for. A node should be complete
// before it is linked here, since that reader uses it at once.
_hi_node* my_hi_head = nullptr;
_hi_node* peer_hi_head = nullptr;

// Zeroed memory matters: a null key means none is loaded yet, and a null next ends the list.
// Release it with free_hi_node; null is returned when memory runs out.
_hi_node* create_new_hi_node() {
  auto* node = static_cast<_hi_node*>(calloc(1, sizeof(_hi_node)));
  if (!node) QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Malloc error: creating new hi_node");
  return node;
}

// Frees the node and what it owns but does not unlink it, so it must be off its list first. The
// nodes behind it are untouched.
void free_hi_node(_hi_node* node) {
  if (!node) return;
  EVP_PKEY_free(node->key);
  free_addr_list_entries(&node->addrs);
  for (auto& slot : node->r1_cache) free_r1_slot(slot);
  free(node);
}

// Moves the head on before each node is freed, so the list is never left pointing at freed memory
// and ends as null.
void free_hi_list(_hi_node** list) {
  while (*list) {
    _hi_node* n = *list;
    *list = n->next;
    free_hi_node(n);
  }
}

// Adds at the tail and takes over the node. Its next should be null, or the nodes behind it join
// the list too. Duplicate HITs are not checked; find_host_identity returns the earlier one.
void append_hi_node(_hi_node** list, _hi_node* node) {
  if (!list || !node) return;
  while (*list) list = &(*list)->next;
  *list = node;
}

_hi_node* find_host_identity(_hi_node* list, const in6_addr* hit) {
  if (!hit) return nullptr;
  for (; list; list = list->next)
    if (memcmp(&list->hit, hit, sizeof(in6_addr)) == 0) return list;
  return nullptr;
}

// Steps along the links rather than the nodes, so removing the head needs no special case. Only
// the first match is deleted; returns 1 for that and 0 if there was none.
int delete_host_identity(_hi_node** list, const in6_addr* hit) {
  if (!list || !hit) return 0;
  for (; *list; list = &(*list)->next) {
    if (memcmp(&(*list)->hit, hit, sizeof(in6_addr)) == 0) {
      _hi_node* gone = *list;
      *list = gone->next;
      free_hi_node(gone);
      return 1;
    }
  }
  return 0;
}

// Needs a non-null HIT; the address may be null. Only a failed allocation gives -1: without a
// local address group for the interface the peer is still added, with a warning.
int add_peer_hit(const in6_addr* hit, const sockaddr* address, int ifindex) {
  _hi_node* node = create_new_hi_node();
  if (!node) return -1;
  node->hit = *hit;
  if (address) {
    // Copies only what the address's own family takes up, and nothing if that does not fit the
    // storage.
    int len = sockaddr_len(address);
    if (len > 0 && len <= static_cast<int>(sizeof(node->addrs.addr))) memcpy(&node->addrs.addr, address, len);
  }
  node->addrs.if_index = ifindex;
  int grp = 0;
  if (interface_index_to_lm_group(ifindex, &grp))
    node->addrs.lm_grp = grp;
  else
    QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "%s(): local address info not available interface (%d)",
             "add_peer_hit", ifindex);
  append_hi_node(&peer_hi_head, node);
  return 0;
}

// Returns the bytes used by key and domain identifier together, -1 for bad input and -2 if the
// node already has a key. `available` bounds what may be read from key_data, whatever key_length
// and di_length claim. A null *node is replaced by a new one, which stays with the caller even if
// a later step fails.
int key_data_to_hi(const uint8_t* key_data, uint8_t algorithm, int key_length, uint8_t di_type, int di_length,
                   _hi_node** node, int available) {
  if (!key_data || !node) return -1;
  if (key_length < 1 || available < 1) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "HI length too short: %d %d", key_length, available);
    return -1;
  }
  int consumed = 0;
  int e_len = 0;
  int mod_len = 0;
  int t = 0;
  switch (algorithm) {
    case HI_ALG_DSA:
      t = key_data[0];
      if (t > kDsaMaxT) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Maximum size for HI (%d bits) exceeded.", 2048);
        return -1;
      }
      // The size follows from T alone, so both the bytes present and the stated length are checked
      // against it before any field is read.
      consumed = dsa_key_bytes(t);
      if (available < consumed) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Length too short for T value %u", t);
        return -1;
      }
      if (key_length < consumed) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "HI length too short for T value %u", t);
        return -1;
      }
      break;
    case HI_ALG_RSA:
      e_len = key_data[0];
      // The first byte is the exponent's length; zero announces the longer form, which is refused.
      if (e_len == 0) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "HI RSA public exponent >= 2^2048 not supported");
        return -1;
      }
      // The modulus is what remains of the key: key_length 260 with a 3-byte exponent leaves 260 -
      // 3 - 1 = 256 bytes.
      mod_len = key_length - e_len - 1;
      if (mod_len < 0) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "RSA HI length too short: %u %u", key_length, e_len);
        return -1;
      }
      consumed = 1 + e_len + mod_len;
      if (consumed > available) {
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Length too short for E length %u", e_len);
        return -1;
      }
      break;
    default:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Invalid HI type in RDATA: %u", algorithm);
      return -1;
  }

  // Made only after the lengths have passed, so malformed input allocates nothing.
  if (!*node) {
    *node = create_new_hi_node();
    if (!*node) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Malloc error for storing HI");
      return -1;
    }
  }
  _hi_node* hi = *node;
  // A loaded key is never replaced, which would leak it.
  if (hi->key) return -2;
  hi->algorithm = algorithm;

  if (algorithm == HI_ALG_DSA) {
    // P, G and Y share this size; on the wire Q comes first, then P, G and Y.
    const int field = 64 + 8 * t;
    const uint8_t* q = key_data + 1;
    const uint8_t* p = q + 20;
    const uint8_t* g = p + field;
    const uint8_t* y = g + field;
    const key_field fields[] = {{OSSL_PKEY_PARAM_FFC_P, p, field},
                                {OSSL_PKEY_PARAM_FFC_Q, q, 20},
                                {OSSL_PKEY_PARAM_FFC_G, g, field},
                                {OSSL_PKEY_PARAM_PUB_KEY, y, field}};
    hi->key = build_public_key("DSA", fields, 4);
    if (!hi->key) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "%s: failed to load DSA public key: %s", __func__,
               openssl_error_text());
      return -1;
    }
  } else {
    // With an exponent of 3 bytes it sits at offsets 1 to 3 and the modulus starts at 4.
    const key_field fields[] = {{OSSL_PKEY_PARAM_RSA_E, key_data + 1, e_len},
                                {OSSL_PKEY_PARAM_RSA_N, key_data + 1 + e_len, mod_len}};
    hi->key = build_public_key("RSA", fields, 2);
    if (!hi->key) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "%s: failed to load RSA public key: %s", __func__,
               openssl_error_text());
      return -1;
    }
  }

  switch (di_type) {
    case HI_DI_FQDN:
    case HI_DI_NAI: {
      // A DI that runs past the parameter is cut to what is there.
      int len = di_length < 0 ? 0 : di_length;
      if (len > HI_NAME_MAX) len = HI_NAME_MAX;
      // Not negative, as the checks above made sure that consumed fits available. With 270 bytes
      // available, 260 consumed and a stated length of 40, at most 10 are copied.
      if (len > available - consumed) len = available - consumed;
      memset(hi->name, 0, sizeof(hi->name));
      memcpy(hi->name, key_data + consumed, len);
      hi->name_len = len;
      consumed += len;
      break;
    }
    case HI_DI_NONE:
      if (di_length != 0)
        QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc,
                 "warning: DI type of NONE with a non-zero length (type %d, length %d)", di_type, di_length);
      break;
    default:
      QVL_LOGF(QVL_LOGLEVEL_WARN, kUtilIdentitySrc, "Unknown DI type (%d) in HI", di_type);
      return -1;
  }
  return consumed;
}

// Prints by length, as a name that fills its field may lack a terminator. Returns `text`, so the
// call can stand inside a log statement.
char* get_hi_name_str(char* text, size_t size, const _hi_node* node) {
  if (!text || size == 0) return text;
  if (!node)
    snprintf(text, size, "(null hi)");
  else if (node->name_len <= 0)
    snprintf(text, size, "(null)");
  else
    snprintf(text, size, "%.*s", node->name_len > HI_NAME_MAX ? HI_NAME_MAX : node->name_len, node->name);
  return text;
}

// The first identity in the list is the preferred one; an empty list gives null.
_hi_node* get_preferred_hi(_hi_node* list) {
  return list;
}

// Blocks until a local identity exists or the daemon stops. The caller chooses the kind through
// sa_family: AF_INET gets the LSI, AF_INET6 the HIT. Only the address field is written, so port
// and family stay as they were.
int get_preferred_lsi(sockaddr* address) {
  if (!address) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kUtilIdentitySrc, "Calling get_preferred_lsi with nullptr");
    return -1;
  }
  QVL_LOGF(QVL_LOGLEVEL_INFO, kUtilIdentitySrc, "Waiting for LSI...");
  while (vn_is_solvix_running()) {
    // Start-up publishes the head once; other threads only read it.
    const _hi_node* hi = __atomic_load_n(&my_hi_head, __ATOMIC_ACQUIRE);
    if (hi) {
      if (address->sa_family == AF_INET) {
        in_addr lsi = hi->lsi;
        if (lsi.s_addr == 0) {
          auto* b = reinterpret_cast<uint8_t*>(&lsi.s_addr);
          b[0] = reinterpret_cast<const uint8_t*>(&HCNF.lsi_prefix.s_addr)[0];
          memcpy(b + 1, &hi->hit.s6_addr[13], 3);
        }
        reinterpret_cast<sockaddr_in*>(address)->sin_addr = lsi;
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kUtilIdentitySrc, "Got LSI IPv4...");
        return 0;
      }
      if (address->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_addr = hi->hit;
        QVL_LOGF(QVL_LOGLEVEL_DEBUG, kUtilIdentitySrc, "Got LSI IPv6...");
        return 0;
      }
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kUtilIdentitySrc, "Non- IPv4|IPv6 in Calling get_prefered_lsi");
      return -1;
    }
    qvl::currentClock().sleepMicros(250);
  }
  return 0;
}

const char* evp_pkey_type(const EVP_PKEY* key) {
  static char text[20];
  if (!key) return "(null)";
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) return "RSA";
  if (id == EVP_PKEY_DSA) return "DSA";
  snprintf(text, sizeof(text), "Unknown key %d", id);
  return text;
}
