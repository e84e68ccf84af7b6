// The protocol engine's calls that tests replace. Everything else the engine
// calls directly; these few go through one record whose members start as
// the real functions, so nothing has to register them. A test replaces a
// member through hip_engine_seams_for_tests() and puts the record back
// (tests/support/SavedDaemonCalls.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "protocol/hip_thread.h"
#include "usermode/hip_relay.h"

struct hip_proto_threadinfo;
struct pkt_buf;

// The real functions behind the members (the engine's own, adapted to the
// calls' shape where needed).
// Readdressing: the association's SAs torn down.
void hip_readdress_delete_associations(hip_proto_threadinfo* pt, _hip_assoc* association);
// A new local address: both SAs keep their SPIs and take the address on the
// local side.
int hip_readdress_rebuild_sa(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* address);
// New addresses on both sides.
int hip_readdress_rebuild_sa_x2(hip_proto_threadinfo* pt, _hip_assoc* association,
                                const sockaddr* local_address, const sockaddr* peer_address);
// Readdressing sends its UPDATE from the new address; 0 when it went out.
int hip_readdress_send_update(hip_proto_threadinfo* pt, _hip_assoc* association, const sockaddr* source,
                              bool mtu_changed, const char* text, int retries);
// A row of "hip_assoc_events" for the association, stamped now.
void hip_record_assoc_event_now(hip_proto_threadinfo* pt, _hip_assoc* association, int event, int reason);

// X(name, result, (parameters), real function): the real function is part
// of the line, so a member cannot be left without one.
#define HIP_ENGINE_SEAM_LIST(X)                                                                             \
  /* tests/protocol/hip_main_test.cpp counts the watchdog's beats. */                                       \
  X(heartbeat, void, (hip_proto_threadinfo * pt), protocol_thread_heartbeat)                                \
  /* tests/protocol/hip_cache_test.cpp and hip_base_exchange_test.cpp build                                 \
     their own R1 packets. */                                                                               \
  X(hip_generate_R1, int,                                                                                   \
    (uint8_t * buffer, const _hi_node* identity, const hip_puzzle* puzzle, uint8_t group_id, EVP_PKEY* dh), \
    ::hip_generate_R1)                                                                                      \
  /* tests/protocol/hip_close_test.cpp records the association events. */                                   \
  X(record_hip_assoc_event, void,                                                                           \
    (hip_proto_threadinfo * pt, _hip_assoc * association, int event, int reason),                           \
    hip_record_assoc_event_now)                                                                             \
  /* tests/protocol/hip_main_engine_test.cpp: the relay's part of a                                         \
     received control packet, 1 when it forwarded the packet (then the                                      \
     send path's). */                                                                                       \
  X(hip_handle_relay, int, (hip_proto_threadinfo * pt, pkt_buf * packet), ::hip_handle_relay)               \
  /* tests/protocol/hip_main_test.cpp: 1 when the association's relay was                                   \
     revoked (the caller closes it), 2 when a handoff started, 0 otherwise. */                              \
  X(check_for_relay_updates, int, (hip_proto_threadinfo * pt, _hip_assoc * association, uint64_t now),      \
    ::check_for_relay_updates)                                                                              \
  /* tests/protocol/hip_addr_test.cpp counts what readdressing does to the                                  \
     SAs and the UPDATEs it sends. */                                                                       \
  X(delete_associations, void, (hip_proto_threadinfo * pt, _hip_assoc * association),                       \
    hip_readdress_delete_associations)                                                                      \
  X(rebuild_sa, int, (hip_proto_threadinfo * pt, _hip_assoc * association, const sockaddr* address),        \
    hip_readdress_rebuild_sa)                                                                               \
  X(rebuild_sa_x2, int,                                                                                     \
    (hip_proto_threadinfo * pt, _hip_assoc * association, const sockaddr* local_address,                    \
     const sockaddr* peer_address),                                                                         \
    hip_readdress_rebuild_sa_x2)                                                                            \
  X(send_update, int,                                                                                       \
    (hip_proto_threadinfo * pt, _hip_assoc * association, const sockaddr* source, bool mtu_changed,         \
     const char* text, int retries),                                                                        \
    hip_readdress_send_update)

struct hip_engine_seams {
#define HIP_ENGINE_SEAM_FIELD(name, result, parameters, real) result(*name) parameters = real;
  HIP_ENGINE_SEAM_LIST(HIP_ENGINE_SEAM_FIELD)
#undef HIP_ENGINE_SEAM_FIELD
};

// The record the engine calls: the real functions unless a test replaced one.
const hip_engine_seams& hip_engine();
hip_engine_seams& hip_engine_seams_for_tests();
