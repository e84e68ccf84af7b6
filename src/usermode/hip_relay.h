// The HIP relay: a device named as relay passes the base exchanges and ESP
// of its clients between them. It forwards control packets addressed to
// other HITs to the address each client was last heard from, and installs
// forwarding entries in the SA database for the SPIs the clients announce,
// so the data plane passes their ESP on without decrypting it. On the
// client side it watches associations that run through a relay and hands
// over to a better relay address. Everything here runs on the protocol
// thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "util/tmstat.h"

struct _hi_node;
struct _hip_assoc;
struct hip_addr_entry;
struct hip_proto_threadinfo;
struct pkt_buf;

// One row of "relay_peers" per learned address entry.
struct relay_peer_row {
  uint32_t pid;
  uint8_t hit[16];
  uint8_t peer[28];
  uint8_t local[28];
  int32_t ifindex;
  int64_t last_rx;
  int64_t last_changed;
};
static_assert(sizeof(relay_peer_row) == 96);

extern hip_tmdecl relay_peers_decl;

// 1 IPv4, 3 the IPv6 loopback, 2 any other IPv6, 0 anything else.
int relay_address_kind(const sockaddr* address);

// Seconds a learned client address counts as fresh: 2.5 relay probe
// intervals, 75 when probing is off.
int relay_freshness_seconds();

// Whether the packet that names the address passed the sender's signature.
enum relay_learning_trust {
  RELAY_LEARN_SIGNED = 0,
  // An unsigned packet (I1, PROBE I1) may only add the first entry of its
  // kind: anyone can send one naming any HIT.
  RELAY_LEARN_UNSIGNED = 1,
};

// Learns where a client's packets come from. 1 when an existing entry of
// the same address kind was changed (*previous, when given, then holds its
// former contents), 0 otherwise. A null node does nothing.
int relay_client_address_learning(_hi_node* node, const sockaddr* client, const sockaddr* local, int if_index,
                                  const char* label, hip_addr_entry* previous, relay_learning_trust trust);

// Drops the entry's "relay_peers" row, when it has one.
void relay_free_peer_stats(hip_addr_entry* entry);

// A HIP control packet for another HIT, or a PROBE I1 for one of ours: 1
// when it was forwarded (it now belongs to the send path), 0 otherwise (the
// caller frees it).
int hip_handle_relay(hip_proto_threadinfo* pt, pkt_buf* packet);

// For an established association through a relay: 1 when its relay was
// revoked (the caller closes it), 2 when a handoff to a better relay
// address started, 0 otherwise. `now` in monotonic microseconds.
int check_for_relay_updates(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now);
