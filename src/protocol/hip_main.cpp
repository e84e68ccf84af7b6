#include "protocol/hip_main.h"

void hip_retransmit_waiting_packets(hip_proto_threadinfo*, uint64_t) {}
void hip_handle_state_timeouts(hip_proto_threadinfo*, uint64_t) {}
int retransmit_waiting_packets_cb(hip_proto_threadinfo*, _hip_assoc*, void*) {
  return 0;
}
int handle_state_timeouts_cb(hip_proto_threadinfo*, _hip_assoc*, void*) {
  return 0;
}
void hip_close_all_associations(hip_proto_threadinfo*, const in6_addr*) {}
int close_all_associations_callback(hip_proto_threadinfo*, _hip_assoc*, void*) {
  return 0;
}
void hip_close_tunnel(hip_proto_threadinfo*, const in6_addr*, const in6_addr*) {}
void hip_do_relay_probes(hip_proto_threadinfo*, bool) {}
void hip_do_peer_autoconnects(hip_proto_threadinfo*) {}
int hip_handle_underlay_select(hip_proto_threadinfo*, uint64_t) {
  return 0;
}
int hip_send_keepalive(hip_proto_threadinfo*, _hip_assoc*, uint64_t, const sockaddr*, const sockaddr*, int) {
  return 0;
}
void hip_send_uauth_token_hip_assoc(hip_proto_threadinfo*, _hip_assoc*, uint64_t) {}
void hip_send_uauth_token_all_associations(hip_proto_threadinfo*, uint64_t) {}
int token_all_associations_callback(hip_proto_threadinfo*, _hip_assoc*, void*) {
  return 0;
}
void record_hip_assoc_event(hip_proto_threadinfo*, _hip_assoc*, uint64_t, int, int) {}
