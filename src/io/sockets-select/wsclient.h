// The websocket transport: peers that cannot be reached over UDP are reached
// through a TLS websocket relay. One thread, "wsclient", owns one session
// per peer HIT; every datagram travels as one binary websocket message, and
// every message that arrives goes back to the protocol thread (HIP control)
// or to a data-plane receive queue (ESP), as if it came in on the HIP port.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"

struct lws;
struct lws_context;
struct lws_vhost;
struct lws_protocols;

// A row of "hip_ws_sessions"; the columns' order is cols()'s, not memory's.
struct hip_ws_session_stats {
  uint32_t pid;
  uint32_t seq;
  in6_addr peer_hit;
  int64_t connected_at;  // seconds since the epoch
  int64_t closed_at;
  char state[80];
  char iface[16];
  char relay_name[256];
  sockaddr_in6 relay_addr;
  uint32_t tx_queue;
  uint64_t bytes_tx;
  uint64_t bytes_rx;
  uint64_t pkts_tx;
  uint64_t pkts_rx;
  uint64_t last_tx;  // monotonic microseconds
  uint64_t last_rx;
  // Packets refused because the session's queue was full, and messages
  // dropped because they did not fit a packet buffer (or were too short to
  // be one).
  uint64_t tx_drops;
  uint64_t rx_drops;

  static const tmcol* cols();
};
static_assert(offsetof(hip_ws_session_stats, relay_addr) == 392);
static_assert(offsetof(hip_ws_session_stats, tx_queue) == 420);
static_assert(offsetof(hip_ws_session_stats, last_rx) == 464);
static_assert(sizeof(hip_ws_session_stats) == 488);

// The receive queue among n data-plane consumers for a message whose first
// four bytes, first byte least significant, are w: a multiply and two
// shifts, so all packets of one SPI reach the same consumer. n > 0.
uint32_t ws_rx_queue_index(uint32_t w, uint32_t n);

// The library's log callback: "wsclient " and the line, from the "hipd"
// log source.
void ws_log(int level, const char* line);
// The library's enumerator name of a callback reason, or "unknown
// LWS_CALLBACK <n>" (in one static buffer).
const char* lws_cb_reason_name(int reason);

// Reconnection attempts, earliest due first; of two due at the same
// microsecond, the greater HIT first.
class ws_retry_queue {
 public:
  using Hit = std::array<uint8_t, 16>;
  void push(int64_t due, const in6_addr& hit);
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  // The first entry due before `now`, taken off the queue.
  bool pop_due(int64_t now, in6_addr* hit);

 private:
  // Key: the negated due time, so the greatest key is the earliest.
  std::priority_queue<std::pair<int64_t, Hit>> queue_;
};

class wsclient : public dataplane_thread {
 public:
  struct Options {
    // The peer's websocket information; empty: the configuration plug-in's.
    std::function<WebSocketPeerInfo(const in6_addr&)> peer_info;
    // Trust store (a hashed folder) for the relay's certificate; empty: the
    // configuration folder's "ca-certs", the manager connection's store.
    std::string ca_path;
    // The HIT sent as "x-hit:"; null: the preferred local HIT.
    const in6_addr* local_hit = nullptr;
    // Packets a session keeps while its connection is not writable.
    size_t tx_queue_limit = 256;
  };

  class Session {
   public:
    Session(wsclient* owner, const in6_addr& hit, WebSocketPeerInfo info, tmrow* row);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True when a connection attempt was started.
    bool connect(lws_context* context);
    hip_ws_session_stats* row() const { return static_cast<hip_ws_session_stats*>(tmrow_data(stats)); }

    wsclient* owner;
    IPAddress peer_hit;
    WebSocketPeerInfo peer_info;
    uint32_t retries = 0;
    lws* wsi = nullptr;
    std::deque<pkt_buf*> tx_queue;
    tmrow* stats;
    // The message being put together from its chunks.
    pkt_buf* rx_partial = nullptr;
    bool rx_oversize = false;
    // Inside the library's connect call, and whether it failed there.
    bool connecting = false;
    bool connect_failed = false;
  };

  static constexpr uint32_t kRetryIntervals[] = {1, 1, 2, 3, 5, 8};
  static constexpr size_t kStatsRingMax = 128;
  static constexpr uint32_t kDrainBatch = 10;
  static constexpr int kRxBufferSize = 4096;

  wsclient();
  explicit wsclient(Options options);
  ~wsclient() override;

  void loop() override;
  // Starts the thread on loop() when it does not run.
  void start_thread();
  // Clears `running` and joins the thread.
  void stop_thread();
  bool running() const { return running_.load(); }

  // Registration of the consumers' receive queues: false when the queue is
  // registered already (connect) or unknown (disconnect).
  bool connect_pkt_queue(pkt_queue* queue, bool protocol_thread);
  bool disconnect_pkt_queue(pkt_queue* queue);
  bool has_rx_queues();

  // Takes one outbound packet for the HIT in its dst_addr.
  void tx_pkt(pkt_buf* packet);
  // A chunk of a received message; `final` ends the message, which is
  // handed on whole when it fits a packet buffer.
  void rx_chunk(Session* s, const uint8_t* data, size_t len, bool final);
  // Hands a received packet to its consumer, or frees it; true when queued.
  bool deliver(Session* s, pkt_buf* packet);
  // Moves everything queued for the transport into the sessions.
  void drain_input();
  void run_due_retries();
  void queue_for_retry_or_remove(Session* s);
  void remove_session(const IPAddress& hit);
  tmrow* next_session_stats();

  // wsclient thread only.
  Session* session(const in6_addr& hit);
  // Readable from any thread: connection attempts made, sessions and
  // scheduled retries now.
  uint32_t connect_attempts() const { return attempts_.load(); }
  size_t session_count() const { return session_count_.load(); }
  size_t retry_count() const { return retry_count_.load(); }
  const std::vector<tmrow*>& stats_ring() const { return stats_ring_; }
  size_t stats_cursor() const { return stats_cursor_; }

  static int ws_cb(lws* wsi, int reason, void* user, void* in, size_t len);
  static const lws_protocols client_protocols[];

 private:
  int on_callback(lws* wsi, int reason, void* user, void* in, size_t len);
  int on_writeable(Session* s);
  bool verify_server_cert(lws* wsi, void* store_ctx, int preverify_ok);
  void load_trust_store(void* ssl_ctx);

  struct HitHash {
    size_t operator()(const ws_retry_queue::Hit& h) const noexcept;
  };

  Options options_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> attempts_{0};
  std::atomic<size_t> session_count_{0};
  std::atomic<size_t> retry_count_{0};
  std::thread thread_;
  // Guards the consumers' queues.
  qvl::Mutex mutex_;
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  // For IPv4 relay addresses: with IPv6 on, the library binds a connection
  // to its named link with an IPv6 address, which an IPv4 socket refuses.
  lws_vhost* vhost4_ = nullptr;
  lws* input_wsi_ = nullptr;
  pkt_queue* hipd_rx_queue_ GUARDED_BY(mutex_) = nullptr;
  std::vector<pkt_queue*> rx_queues_ GUARDED_BY(mutex_);
  std::unordered_map<ws_retry_queue::Hit, std::unique_ptr<Session>, HitHash> sessions_;
  ws_retry_queue retry_queue_;
  tmtable* stats_table_ = nullptr;
  std::vector<tmrow*> stats_ring_;
  size_t stats_cursor_ = 0;
};

// The process's transport: created and started by the first call, which
// registers `reply_queue` (the protocol thread's when the flag is set).
// The transport's input queue goes to *input (when given) and the client
// is returned; null when the queue was registered already.
wsclient* start_wsclient(pkt_queue* reply_queue, pkt_queue** input, bool protocol_thread);
// The same, giving only the queue the client reads (null when it cannot
// start): how every sender of packets for a HIT reaches the transport.
pkt_queue* start_wsclient_queue(pkt_queue* reply_queue, bool protocol_thread);
// What the data plane's workers start it with: start_wsclient_queue, unless
// tests/io/sockets-select (io_common_worker_test, io_posix_threads_test)
// put their fake transport there.
pkt_queue* (*&wsclient_start_for_workers())(pkt_queue* reply_queue, bool protocol_thread);
// The options the process's transport is made with (tests change them
// before the first start).
wsclient::Options& wsclient_process_options();
// Unregisters the queue; the last one stops the thread.
void stop_wsclient(wsclient* client, pkt_queue* reply_queue);
