// Address lists of the daemon: the local underlay addresses and, per host
// identity, the addresses a peer can be reached at (directly or by relay).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "vantor-common/qvl-basic/core/Mutex.h"

struct tmrow;
struct _hi_node;
struct _hip_assoc;
struct hip_proto_threadinfo;

enum : int32_t {
  ADDR_UNVERIFIED = 0,
  ADDR_ACTIVE = 1,
  ADDR_DEPRECATED = 2,  // left out of the peer's latest LOCATOR
  ADDR_DELETED = 3,     // to be removed
};

// if_index of an entry that is a relay's address.
constexpr int32_t RELAY_IF_INDEX = -1;

// One address of a list. The first entry of an identity's list is embedded
// in its node; every further entry is a calloc'd block owned by the list.
struct hip_addr_entry {
  sockaddr_in6 addr;        // family 2 or 10; 0 for an empty entry
  sockaddr_in6 local_addr;  // relay address: where to send from towards it
  int32_t if_index;         // 0 unknown, RELAY_IF_INDEX for a relay
  uint32_t lifetime;
  int32_t status;
  int32_t preferred;
  uint32_t nonce;
  uint64_t creation_time;
  int32_t lm_grp;
  tmrow* relay_row;
  void* relay_stats;
  hip_addr_entry* next;
};
static_assert(sizeof(hip_addr_entry) == 120);

// From the configuration plug-in: a relay and the local address towards it.
struct relay_sockaddr_pair {
  sockaddr_in6 relay;
  sockaddr_in6 local;
};

// One address of the link manager's underlay selection.
// if_name is informative only (the daemon goes by if_index): 16 bytes, not
// terminated when the name fills them.
struct lm_addr_info {
  int32_t if_index;
  sockaddr_in6 addr;
  int32_t lm_grp;
  char if_name[16] = {};
};

// The local underlay addresses, replaced whole when the link manager's
// selection changes. The lock guards the head and every entry of the list;
// a cursor handed out past it is good only until the next replacement.
extern qvl::Mutex my_addr_head_mutex;
extern hip_addr_entry* my_addr_head GUARDED_BY(my_addr_head_mutex);

// Generic list operations.
hip_addr_entry* add_address_to_list(hip_addr_entry** list, const sockaddr* address, int if_index);
void delete_address_entry_from_list(hip_addr_entry** list, hip_addr_entry* entry);
void flag_addr_in_list(hip_addr_entry* list, int status);
int find_first_with_flag(const hip_addr_entry* list, int status, int if_index, sockaddr* out);
int address_list_size(const hip_addr_entry* list);
int get_ifindex_for_addr(const hip_addr_entry* list, const sockaddr* address);
void make_address_active(hip_addr_entry* entry);
void set_udp_port_if_zero(sockaddr* address, int port);
// Frees every allocated entry of a list whose first entry is embedded (that
// one is cleared), dropping relay statistics rows first.
void free_addr_list_entries(hip_addr_entry* first);

// An LSI, loopback, HIT, link- or site-local, multicast or ::1 address.
bool is_loopback_local_lsi(const sockaddr* address);

// Local addresses.
int lookup_local_address(const sockaddr* address, int* if_index_out, int* lm_grp_out)
    EXCLUDES(my_addr_head_mutex);
int interface_index_to_lm_group(int if_index, int* out) EXCLUDES(my_addr_head_mutex);
int get_addr_from_list(hip_addr_entry* list, int family, bool filter, sockaddr* out, hip_addr_entry** cursor);
int get_addr_from_my_addr_head(int family, sockaddr* out, hip_addr_entry** cursor)
    EXCLUDES(my_addr_head_mutex);
int select_preferred_address() EXCLUDES(my_addr_head_mutex);
void handle_LM_address_change(hip_proto_threadinfo* pt, const lm_addr_info* records, int count)
    EXCLUDES(my_addr_head_mutex);
unsigned interface_name_to_index(const char* name);
char* interface_index_to_name(int if_index);
char* get_interface_name(const char* text);
// Empties the local list (lock held inside).
void clear_my_addr_head() EXCLUDES(my_addr_head_mutex);
// The same for a caller that holds my_addr_head_mutex.
void clear_my_addr_head_locked() REQUIRES(my_addr_head_mutex);

// Identity addresses.
int add_other_addresses_to_hi(_hi_node* identity, bool local) EXCLUDES(my_addr_head_mutex);
void add_sockaddrs_to_hi(const sockaddr_in6* addresses, int count, _hi_node* identity, int if_index);
void add_relay_sockaddr_pairs_to_hi(const relay_sockaddr_pair* pairs, int count, _hi_node* identity);
void update_peer_addrs(_hi_node* peer);
int set_peer_address(_hip_assoc* association, const sockaddr* address);
int is_address_relayed(const in6_addr* peer_hit, const sockaddr* address);

// Relay cursor: the active window over a peer's relay entries.
int restore_relay_cursor(hip_addr_entry* list, const sockaddr* saved);
int advance_relay_cursor(_hip_assoc* association);

// Readdressing.
int readdress_association(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* address,
                          int if_index);
int readdress_association_x2(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* local_address,
                             const sockaddr* peer_address, int if_index);
int association_replace_address(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* address,
                                int if_index);
// Whether the two hold the same IP address (ports aside); false without b.
bool hip_same_ip(const sockaddr_in6& a, const sockaddr* b);
int LM_addr_change_cb(hip_proto_threadinfo* pt, _hip_assoc* association, void* data);

struct qvl_loglevel_impl;
void log_addrlist_(const qvl_loglevel_impl* level, const hip_addr_entry* list, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
