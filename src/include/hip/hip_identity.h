// Host identities: a public key with its HIT and LSI, kept in the lists of
// local and peer identities and copied into each association.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "hip/hip_addr.h"

enum : uint8_t {
  HI_ALG_UNKNOWN = 0,
  HI_ALG_DSA = 3,
  HI_ALG_RSA = 5,
};

enum : uint8_t {
  HI_DI_NONE = 0,
  HI_DI_FQDN = 1,
  HI_DI_NAI = 2,
};

constexpr int HI_NAME_MAX = 255;

// The 28-bit prefix every HIT carries (2001:10::/28).
inline bool hit_in_prefix(const uint8_t* a) {
  return a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xf0) == 0x10;
}
inline bool hit_in_prefix(const in6_addr& a) {
  return hit_in_prefix(a.s6_addr);
}

// A HIT as text, on the stack, for one log line.
struct hit_str {
  char text[INET6_ADDRSTRLEN];
  explicit hit_str(const in6_addr& hit) { inet_ntop(AF_INET6, &hit, text, sizeof text); }
};
constexpr int R1_CACHE_SLOTS = 8;

// 12 bytes with the layout of a PUZZLE value.
struct hip_puzzle {
  uint8_t k;
  uint8_t lifetime;
  uint16_t opaque;
  uint8_t i[8];
};

// 20 bytes with the layout of a SOLUTION value.
struct hip_solution {
  uint8_t k;
  uint8_t reserved;
  uint16_t opaque;
  uint8_t i[8];
  uint8_t j[8];
};

// One precomputed R1 of a local identity; every pointer is owned.
struct hip_r1_cache_slot {
  uint8_t* packet;
  int32_t length;
  hip_puzzle* current_puzzle;
  hip_puzzle* previous_puzzle;
  EVP_PKEY* current_dh;
  EVP_PKEY* previous_dh;
  uint8_t dh_group_id;
  uint64_t creation_time;
};

struct _hi_node {
  _hi_node* next;
  in6_addr hit;
  in_addr lsi;
  hip_addr_entry addrs;
  EVP_PKEY* key;
  hip_r1_cache_slot r1_cache[R1_CACHE_SLOTS];
  uint64_t r1_gen_count;
  uint32_t update_id;
  uint8_t algorithm;
  uint8_t addr_check_off;
  char name[HI_NAME_MAX + 1];
  int32_t name_len;
};
static_assert(sizeof(_hi_node) == 952);

extern _hi_node* my_hi_head;
extern _hi_node* peer_hi_head;

_hi_node* create_new_hi_node();
void free_hi_node(_hi_node* node);
void append_hi_node(_hi_node** list, _hi_node* node);
_hi_node* find_host_identity(_hi_node* list, const in6_addr* hit);
int delete_host_identity(_hi_node** list, const in6_addr* hit);
int add_peer_hit(const in6_addr* hit, const sockaddr* address, int ifindex);
// Reads the key and domain identifier of a HOST_ID parameter: the bytes
// consumed, -1 on error, -2 when the node already has a key.
int key_data_to_hi(const uint8_t* key_data, uint8_t algorithm, int key_length, uint8_t di_type, int di_length,
                   _hi_node** node, int available);
char* get_hi_name_str(char* text, size_t size, const _hi_node* node);
_hi_node* get_preferred_hi(_hi_node* list);
int get_preferred_lsi(sockaddr* address);
const char* evp_pkey_type(const EVP_PKEY* key);
// Empties a list, freeing every node.
void free_hi_list(_hi_node** list);
