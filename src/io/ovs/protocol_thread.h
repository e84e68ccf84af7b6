// The protocol thread: the one thread that runs the HIP engine. It waits on
// its input queue for control packets and the data plane's messages, does
// the once-a-second protocol work, sends control packets out, and keeps the
// "hip_proto" row and the ring of association events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hip/hip_assoc.h"
#include "pktbuf_ring.h"
#include "protocol/hip_thread.h"
#include "util/pkt_queue.h"
#include "vantor-common/hipstats/hip_assoc_event.h"

class protocol_thread;
struct singlemon;
struct tmrow;
struct tmtable;

// Base of the daemon's long-running thread objects.
class dataplane_thread {
 public:
  // The input queue is "<name><index>" with a wake-up descriptor.
  dataplane_thread(uint32_t index, const char* name, singlemon* monitor);
  virtual ~dataplane_thread();
  dataplane_thread(const dataplane_thread&) = delete;
  dataplane_thread& operator=(const dataplane_thread&) = delete;

  virtual void loop() = 0;

  uint32_t index() const { return index_; }
  const std::string& name() const { return name_; }
  pkt_queue* input_queue() const { return input_; }
  // Beats the thread's watchdog entry, when it has one.
  void heartbeat();

 protected:
  uint32_t index_;
  pktbuf_ring ring_{};
  std::string name_;
  singlemon* monitor_;
  pkt_queue* input_ = nullptr;
};

// Columns of the thread's tables.
extern const tmcol hip_proto_cols[];

constexpr long PROTOCOL_WAIT_USEC = 500'000;
constexpr int PROTOCOL_BATCH = 64;
constexpr size_t HIP_EVENTS_MAX = 512;
constexpr uint64_t HIP_EVENT_KEEP_USEC = 3'600'000'000;

// What the thread runs of the engine, the relay and the data plane, given at
// construction. Start-up passes daemon_protocol_thread_ops()
// (io/ovs/protocol_thread_ops.cpp); tests pass their own recorders. Times
// are monotonic microseconds. A new operation: one line here, its real
// function in daemon_protocol_thread_ops().
// X(name, result, (parameters))
#define PROTOCOL_THREAD_OP_LIST(X)                                                          \
  X(init_all_R1_caches, void, ())                                                           \
  X(replace_next_R1, void, ())                                                              \
  /* Takes the packet. */                                                                   \
  X(hip_handle_engine_pkt, void, (hip_proto_threadinfo * pt, pkt_buf * packet))             \
  X(hip_retransmit_waiting_packets, void, (hip_proto_threadinfo * pt, uint64_t now))        \
  X(hip_handle_state_timeouts, void, (hip_proto_threadinfo * pt, uint64_t now))             \
  X(hip_handle_cfg_requests, void, (hip_proto_threadinfo * pt, uint64_t now))               \
  /* Non-zero when the underlay changed. */                                                 \
  X(hip_handle_underlay_select, int, (hip_proto_threadinfo * pt, uint64_t now))             \
  X(hip_send_uauth_token_all_associations, void, (hip_proto_threadinfo * pt, uint64_t now)) \
  /* `hit` null: every association. */                                                      \
  X(hip_close_all_associations, void, (hip_proto_threadinfo * pt, const in6_addr* hit))     \
  X(dump_bandwidth_stats, void, (hip_proto_threadinfo * pt, uint64_t now))                  \
  X(hip_do_relay_probes, void, (hip_proto_threadinfo * pt, int first))                      \
  X(hip_do_peer_autoconnects, void, (hip_proto_threadinfo * pt))                            \
  X(flush_hip_associations, void, (hip_proto_threadinfo * pt))                              \
  /* Starts the websocket client that reaches peers through a relay with                    \
     the thread's queue for the control packets it receives; the queue the                  \
     client reads, or null when it cannot start. */                                         \
  X(start_wsclient, pkt_queue*, (pkt_queue * reply_queue, bool protocol_thread))

struct protocol_thread_ops {
#define PROTOCOL_THREAD_OP_FIELD(name, result, parameters) result(*name) parameters = nullptr;
  PROTOCOL_THREAD_OP_LIST(PROTOCOL_THREAD_OP_FIELD)
#undef PROTOCOL_THREAD_OP_FIELD
};

// The daemon's operations: the engine's, the relay's and the websocket
// client's own functions.
protocol_thread_ops daemon_protocol_thread_ops();

class protocol_thread : public dataplane_thread {
 public:
  // `segment` null: the statistics segment of the thread that runs it.
  // Every operation must be given: the first one missing is named in one
  // error line and the construction throws std::invalid_argument.
  protocol_thread(uint32_t index, const protocol_thread_ops& ops, singlemon* monitor = nullptr,
                  tmsegment* segment = nullptr);
  ~protocol_thread() override;

  void loop() override;

  hip_proto_threadinfo* threadinfo() { return &info_; }
  // Points the handle and the table's counters at a "hip_proto" row.
  void set_stats(hip_proto_stats* stats);

  void addDecryptThreadQueue(pkt_queue* queue) { decrypt_queues_.push_back(queue); }
  void addEncryptThreadQueue(pkt_queue* queue) { encrypt_queues_.push_back(queue); }

  // Writes an association event into the next row of the ring, its pid,
  // sequence number and time set here, in one go: the agent copies the rows
  // while we write them. Returns the row written.
  const hip_assoc_event* add_hip_event(const hip_assoc_event& event, uint64_t now);
  size_t event_count() const { return events_.size(); }
  // The newest association event, or null before the first.
  const hip_assoc_event* newest_hip_event() const;

  // Queues one outbound control packet, or frees and counts it.
  void send_pkt(pkt_buf* packet);

  _hip_assoc* find_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit);
  _hip_assoc* find_hip_association(uint32_t spi);
  _hip_assoc* find_or_init_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit);
  int free_hip_assoc(const _hip_assoc* association);
  void free_hip_associations();
  void for_each_hip_assoc(const std::function<cb_result(_hip_assoc*)>& callback);
  size_t association_count() const { return assocs_.size(); }

  // How many waits on the input queue the loop has begun.
  uint64_t wait_count() const { return waits_.load(); }

  // The parts of loop(), in the order it runs them.
  void loop_start();
  void loop_pass();
  void loop_end();

 private:
  tmsegment* segment();
  tmtable* table(const char* name, const tmcol* cols, uint32_t rowsize);
  void drain_input();
  void once_a_second(int64_t pass_start);

  const protocol_thread_ops ops_;
  hip_proto_threadinfo info_{};
  hip_assoc_table assocs_;
  tmsegment* segment_;
  tmrow* stats_row_ = nullptr;
  tmtable* events_table_ = nullptr;
  std::vector<tmrow*> events_;  // a ring: the newest at cursor_, the oldest after it
  size_t cursor_ = 0;
  std::vector<pkt_queue*> decrypt_queues_;
  std::vector<pkt_queue*> encrypt_queues_;
  pkt_queue* ws_queue_ = nullptr;

  std::atomic<uint64_t> waits_{0};
  int64_t last_tick_ = 0;
  int64_t last_r1_ = 0;
  int64_t last_sa_stats_ = 0;
  int64_t next_relay_probe_ = 0;
  int64_t next_autoconnect_ = 0;
  int64_t next_dns_ping_ = 0;
};

// Requests from the configuration plug-in (the hipd request queue), taken
// in the once-a-second work: at most this many per call, oldest first.
constexpr unsigned HIP_CFG_REQUESTS_PER_CALL = 10;
void hip_handle_cfg_requests(hip_proto_threadinfo* pt, uint64_t now);
// Association walks of the requests without "hits": a rekey of each
// ESTABLISHED association; a close of each tunnel being set up or up.
int cmd_rekey_cb(hip_proto_threadinfo* pt, _hip_assoc* association, void* unused);
int hip_close_tunnel_wrap(hip_proto_threadinfo* pt, _hip_assoc* association, void* unused);
