// The responder's R1 cache and the Diffie-Hellman groups.
//
// Each local identity keeps R1_CACHE_SLOTS finished R1 packets, each with
// its own puzzle and DH key pair, so that answering an I1 costs neither a
// signature nor a key generation. An initiator's HIT and a secret pick its
// slot; slots are renewed one at a time, and a renewed slot's previous
// puzzle and key stay acceptable for one more cycle. Protocol thread only.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>

#include "hip/hip_identity.h"
#include "hip/hip_packet.h"

// Group IDs of the base exchange; the primes are the RFC 3526 MODP primes.
enum : uint8_t {
  DH_GROUP_MODP_1536 = 3,
  DH_GROUP_MODP_3072 = 4,
  DH_GROUP_MODP_6144 = 5,
  DH_GROUP_MODP_8192 = 6,
};

// The slot (0 to 7) for an initiator's HIT under the current or the
// previous index secret.
int compute_R1_cache_index(const in6_addr* hit, bool current);
// Fills every slot of every local identity and sets the secrets; the
// protocol thread calls it once before its loop.
void init_all_R1_caches();
// Renews the next slot of every local identity; called every r1_lifetime
// seconds.
void replace_next_R1();
// Renews one slot of one identity, as replace_next_R1 does (the
// regeneration step on its own, for measurements). 0, or -1 when the key
// pair or the packet could not be made (see replace_next_R1).
int renew_R1_slot(_hi_node* identity, int slot);

// A new key pair of the group, owned by the caller, or null (logged).
EVP_PKEY* new_dh_parameters(uint8_t group_id);
// "modp_1536" ... "modp_8192", or null (logged) for another ID.
const char* get_dh_group_name(uint8_t group_id);
// The group's prime as a new big number the caller frees, or null (logged).
BIGNUM* get_dh_prime(uint8_t group_id);
// The upper bound of the identity's R1 under the current settings.
int r1_buffer_size(const _hi_node* identity);

// The I2's check of one slot: true when J solves the slot's current puzzle
// or, failing that, its previous one (each only while its key pair exists);
// then *dh holds a new reference to that puzzle's key pair and *group the
// slot's group. The HITs are the header's sender (initiator) and receiver.
bool validate_r1_cache_solution(hip_r1_cache_slot* slot, const hiphdr* hdr, const tlv_solution* solution,
                                uint64_t j, EVP_PKEY** dh, uint8_t* group);
// The slot the initiator's HIT selects with the current secret, then the
// one with the previous secret: the first that accepts the solution, or -1.
int find_r1_cache_solution(_hi_node* identity, const hiphdr* hdr, const tlv_solution* solution, uint64_t j,
                           EVP_PKEY** dh, uint8_t* group);

// The index secrets and the next slot to renew, for the state dump and tests.
uint32_t r1_cache_secret(bool current);
void r1_cache_set_secrets(uint32_t current, uint32_t previous);
int r1_cache_next_slot();
void r1_cache_set_next_slot(int slot);
