// The protocol thread's periodic work on the associations and their
// closing: retransmissions, state time-outs, relay probes, automatic
// connections, underlay selection, keep-alives, the user token UPDATEs and
// the association events. Everything here runs on the protocol thread;
// `now` is monotonic microseconds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct _hip_assoc;
struct hip_proto_threadinfo;

// Events of "hip_assoc_events".
enum : int {
  HIP_EVENT_ESTABLISHED = 1,
  HIP_EVENT_CLOSED = 2,
  HIP_EVENT_PATH_ERROR = 1024,
};

// Reasons of a closed association (event 2); a CLOSE received carries the
// peer's own reason.
enum : int {
  HIP_CLOSE_CONFIG_REQUEST = 4,
  HIP_CLOSE_IDLE = 7,
  HIP_CLOSE_HA_IDENTITY_UPDATED = 8,
  HIP_CLOSE_DEACTIVATED = 9,
  HIP_CLOSE_R2_TIMEOUT = 10,
  HIP_CLOSE_RELAY_REVOKED = 11,
  HIP_CLOSE_UPDATE_NOT_ACKED = 0x10000,
};

// The once-a-second walks. Associations whose deadline has not come are
// left alone; an association given up on leaves the table.
void hip_retransmit_waiting_packets(hip_proto_threadinfo* pt, uint64_t now);
void hip_handle_state_timeouts(hip_proto_threadinfo* pt, uint64_t now);
// Their callbacks; `now` points at the uint64_t time. 0, or 86 to remove.
int retransmit_waiting_packets_cb(hip_proto_threadinfo* pt, _hip_assoc* association, void* now);
int handle_state_timeouts_cb(hip_proto_threadinfo* pt, _hip_assoc* association, void* now);

// Closes and removes the associations of one peer (`peer_hit`), or every
// association (null).
void hip_close_all_associations(hip_proto_threadinfo* pt, const in6_addr* peer_hit);
// `peer_hit` is the const in6_addr* of the peer, or null for all.
int close_all_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* association, void* peer_hit);

// The close this side starts: the close event with `reason`, `log_text`
// logged, SAs deleted, a CLOSE with `reason` sent, state CLOSING.
void close_association(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now, int reason,
                       const char* log_text);

// A standby node of an HA pair leaves probes, connections and tunnels to
// the active one.
bool hip_ha_standby();

// Closes the established association of the HIT pair on an administrator's
// request: CLOSE sent, SAs deleted, state CLOSING.
void hip_close_tunnel(hip_proto_threadinfo* pt, const in6_addr* local_hit, const in6_addr* peer_hit);

// A PROBE I1 to each configured relay (`record_only`: the probes are only
// recorded, nothing is sent). Nothing on a standby node of an HA pair.
void hip_do_relay_probes(hip_proto_threadinfo* pt, bool record_only);
// A base exchange towards each peer configured for automatic connection.
// Nothing on a standby node of an HA pair.
void hip_do_peer_autoconnects(hip_proto_threadinfo* pt);

// Applies a new underlay selection of the link manager: non-zero when the
// selection changed.
int hip_handle_underlay_select(hip_proto_threadinfo* pt, uint64_t now);

// Sends a keep-alive UPDATE when one is due, from `source` to
// `destination` when given. 1 sent, 0 none due, -1 failed.
int hip_send_keepalive(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now,
                       const sockaddr* source, const sockaddr* destination, int retransmissions);

// The device's user authentication token in an UPDATE to one peer, or to
// every association in R2_SENT or ESTABLISHED.
void hip_send_uauth_token_hip_assoc(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now);
void hip_send_uauth_token_all_associations(hip_proto_threadinfo* pt, uint64_t now);
int token_all_associations_callback(hip_proto_threadinfo* pt, _hip_assoc* association, void* now);

// Writes a row of "hip_assoc_events" for the association.
void record_hip_assoc_event(hip_proto_threadinfo* pt, _hip_assoc* association, uint64_t now, int event,
                            int reason);
