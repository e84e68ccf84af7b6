// The protocol thread's operations in the daemon: each the one function
// that does it.
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/wsclient.h"
#include "protocol/hip_main.h"
#include "protocol/hip_main_engine.h"
#include "usermode/hip_bw.h"

protocol_thread_ops daemon_protocol_thread_ops() {
  protocol_thread_ops ops;
  ops.init_all_R1_caches = init_all_R1_caches;
  ops.replace_next_R1 = replace_next_R1;
  ops.hip_handle_engine_pkt = hip_handle_engine_pkt;
  ops.hip_retransmit_waiting_packets = hip_retransmit_waiting_packets;
  ops.hip_handle_state_timeouts = hip_handle_state_timeouts;
  ops.hip_handle_cfg_requests = hip_handle_cfg_requests;
  ops.hip_handle_underlay_select = hip_handle_underlay_select;
  ops.hip_send_uauth_token_all_associations = hip_send_uauth_token_all_associations;
  ops.hip_close_all_associations = hip_close_all_associations;
  ops.dump_bandwidth_stats = dump_bandwidth_stats;
  // The first call after start records the probes without sending them.
  ops.hip_do_relay_probes = [](hip_proto_threadinfo* pt, int record_only) {
    hip_do_relay_probes(pt, record_only != 0);
  };
  ops.hip_do_peer_autoconnects = hip_do_peer_autoconnects;
  ops.flush_hip_associations = [](hip_proto_threadinfo* pt) { flush_hip_associations(pt); };
  ops.start_wsclient = start_wsclient_queue;
  return ops;
}
