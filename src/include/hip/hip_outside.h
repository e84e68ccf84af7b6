// What identities, associations and address lists need from units that are
// built elsewhere: the configuration plug-in, the protocol engine and the
// relay. Each call is a function pointer that its unit
// installs; an empty one is skipped (or answers "nothing known"), so these
// units run on their own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct _hip_assoc;
struct _hi_node;
struct hip_addr_entry;
struct hip_proto_threadinfo;
struct relay_sockaddr_pair;

struct hip_outside_calls {
  // Configuration plug-in.
  int (*get_llips)(const in6_addr* hit, sockaddr_in6* out, int max, bool lock) = nullptr;
  int (*get_peer_relay_addrs)(const in6_addr* hit, relay_sockaddr_pair* out, int max) = nullptr;
  int (*get_best_peer_relay_addrs)(const in6_addr* hit, relay_sockaddr_pair* out, int max) = nullptr;
  void (*set_underlay_ip_address)(const char* text) = nullptr;
  void (*probe_history_reset)() = nullptr;
  // Protocol engine.
  void (*delete_associations)(hip_proto_threadinfo* pt, _hip_assoc* association) = nullptr;
  int (*rebuild_sa)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* address) = nullptr;
  int (*rebuild_sa_x2)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* local_address,
                       const sockaddr* peer_address) = nullptr;
  int (*build_rekey)(_hip_assoc* association) = nullptr;
  int (*send_update)(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* source,
                     bool mtu_changed, const char* text, int retries) = nullptr;
  int (*interface_mtu)(int if_index) = nullptr;
  void (*heartbeat)(hip_proto_threadinfo* pt) = nullptr;
  // The relay.
  void (*relay_free_peer_stats)(hip_addr_entry* entry) = nullptr;
};

hip_outside_calls& hip_outside();
