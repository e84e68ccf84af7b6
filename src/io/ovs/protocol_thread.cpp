/*
 * Runs the HIP engine on one thread: loop_start makes the statistics tables and sets the timers,
 * then each loop_pass waits for packets, does the timed work when due, drains the input queue and
 * handles signals, until loop_end flushes the associations. The engine is reached through the
 * operations given at construction, and receives the info_ handle, whose thread pointer leads the
 * free functions at the end back to the object. Outbound control packets leave through send_pkt.
 * The association table, the event ring and the counters are changed without locks here, so they
 * belong to the thread that runs the loop.
 */
#include "io/ovs/protocol_thread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "hip/hip_plugin_calls.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/hip_signals.h"
#include "util/hip_util_log.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

BasicLog::Source* protocolThreadLog() {
  static auto src = BasicLog::make_logsource_instance("hipd");
  return src.get();
}

// The operations given, each there; the first one missing is named.
const protocol_thread_ops& checked_ops(const protocol_thread_ops& ops) {
// Expands to one null check for each entry of the operation list, in list order, so an operation
// added to the list is checked without a change here.
#define PROTOCOL_THREAD_OP_MISSING(name, result, parameters)                                \
  if (ops.name == nullptr) {                                                                \
    QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_ERROR, "protocol thread operation not wired") \
        .add("operation", #name);                                                           \
    throw std::invalid_argument("protocol thread operation not wired: " #name);             \
  }
  PROTOCOL_THREAD_OP_LIST(PROTOCOL_THREAD_OP_MISSING)
#undef PROTOCOL_THREAD_OP_MISSING
  return ops;
}

constexpr size_t kProtocolThreadTableNameMax = 48;
constexpr int64_t kProtocolThreadSecond = 1'000'000;

}  // namespace

// Rows are told apart by pid, and the other columns are marked to be summed. The array is passed
// on without a length, so the null entry with TMCOL_RULE_END has to stay last.
const tmcol hip_proto_cols[] = {
    TMCOL_MEMBER(hip_proto_stats, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(hip_proto_stats, "pkts_allocated", pkts_allocated, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "pkts_released", pkts_released, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "alloc_failures", alloc_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "enqueue_failures", enqueue_failures, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "hip_a_by_hit", hip_a_by_hit, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "hip_a_by_spi", hip_a_by_spi, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "hip_a_for_each", hip_a_for_each, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "rx_hdr_errors", rx_hdr_errors, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "rx_no_assoc", rx_no_assoc, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(hip_proto_stats, "rx_refused", rx_refused, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};

// The name "protocol" with index 2 gives the thread name "protocol2"; the queue gets the two parts
// separately. If the queue cannot be made the constructor throws, and the destructor, which relies
// on a queue, does not run.
dataplane_thread::dataplane_thread(uint32_t index, const char* name, singlemon* monitor)
    : index_(index), name_(std::string(name) + std::to_string(index)), monitor_(monitor) {
  input_ = alloc_pkt_queue(name, static_cast<int>(index), true);
  if (!input_) throw std::bad_alloc();
}

void dataplane_thread::heartbeat() {
  if (monitor_) singlemon_heartbeat(monitor_);
}

dataplane_thread::~dataplane_thread() {
  // The ring has to be emptied by its user beforehand, since only the input queue is drained here.
  PKTBUF_ASSERT("io/ovs/protocol_thread", PKTBUF_RING_LEN(&ring_) == 0);
  // Packets still queued to this thread go with it.
  pkt_buf* left[PROTOCOL_BATCH];
  while (uint32_t n = pkt_queue_dequeue_batch(input_, left, PROTOCOL_BATCH))
    for (uint32_t k = 0; k < n; ++k) free(left[k]);
  release_pkt_queue(input_);
}

// The operations are checked before the association table is built, because members are set up in
// the order of their declaration. When the check throws, the base class is already complete and
// its destructor releases the input queue.
protocol_thread::protocol_thread(uint32_t index, const protocol_thread_ops& ops, singlemon* monitor,
                                 tmsegment* segment)
    : dataplane_thread(index, "protocol", monitor),
      ops_(checked_ops(ops)),
      assocs_(index, segment),
      segment_(segment) {
  info_.thread = this;
  info_.relay_limit = alloc_ratelimit(12, get_monotonic_time(), 900000000, 3, 1);
}

protocol_thread::~protocol_thread() {
  // The associations go before the rows, because the table's counters point into the statistics
  // row that is dropped further down.
  assocs_.free_all();
  for (tmrow* row : events_) tmrow_drop(row);
  if (stats_row_) tmrow_drop(stats_row_);
  if (info_.relay_limit) dealloc_ratelimit(info_.relay_limit);
  free(info_.uauth.data);
}

void protocol_thread::set_stats(hip_proto_stats* stats) {
  info_.stats = stats;
  // With null stats the table receives this set as it was constructed, so it stops counting into
  // the row it was pointed at before.
  hip_assoc_counters c;
  if (stats) {
    c.by_hit = &stats->hip_a_by_hit;
    c.by_spi = &stats->hip_a_by_spi;
    c.for_each = &stats->hip_a_for_each;
  }
  assocs_.set_counters(c);
}

// The segment is looked up at first use and not in the constructor, which usually runs on another
// thread than the loop. From then on the same segment is kept.
tmsegment* protocol_thread::segment() {
  if (!segment_) segment_ = tmstat_singleton_getsegment();
  return segment_;
}

// Finds or makes one of the thread's tables in its segment.
tmtable* protocol_thread::table(const char* name, const tmcol* cols, uint32_t rowsize) {
  // A name of exactly 48 characters still passes; 49 throws.
  if (strlen(name) > kProtocolThreadTableNameMax) throw std::logic_error("Table name too long");
  tmsegment* seg = segment();
  if (!seg) throw std::logic_error("tmsegment_newtable failure");
  // An existing table of that name is reused, so calling this again for the same table does not
  // make a second one.
  tmtable* t = tmstat_table(seg, name);
  if (!t && tmsegment_newtable(seg, &t, name, cols, -1, rowsize) != 0)
    throw std::logic_error("tmsegment_newtable failure");
  return t;
}

// The row after the cursor is the oldest. While it is less than an hour old and the ring has fewer
// than 512 rows, a new row is inserted in front of it; otherwise the oldest row is overwritten.
// With three rows and the cursor at 1, the oldest is at 2: an insert moves it to 3, and the new
// event goes to 2. Either way the rows stay in time order around the ring.
const hip_assoc_event* protocol_thread::add_hip_event(const hip_assoc_event& event, uint64_t now) {
  if (!events_table_)
    events_table_ = table("hip_assoc_events", hip_assoc_event_cols, sizeof(hip_assoc_event));
  const uint32_t pid = info_.stats ? info_.stats->pid : static_cast<uint32_t>(getpid());
  auto newRow = [&]() {
    hip_assoc_event init{};
    init.pid = pid;
    tmrow* row = nullptr;
    if (tmtable_newrow(events_table_, &row, &init) != 0 || !row)
      throw std::logic_error("tmtable_newrow failure");
    return row;
  };
  auto data = [](tmrow* row) { return static_cast<hip_assoc_event*>(tmrow_data(row)); };
  uint32_t seq = 1;
  if (events_.empty()) {
    events_.push_back(newRow());
    cursor_ = 0;
  } else {
    // The number must be read before the cursor moves on and the row is written. In a ring of one
    // row the newest is also the oldest, and may be the very row that gets overwritten.
    seq = data(events_[cursor_])->seq + 1;
    const hip_assoc_event* oldest = data(events_[(cursor_ + 1) % events_.size()]);
    // An age of 3,599,999,999 microseconds still keeps the row, and 3,600,000,000 releases it.
    // Adding to the timestamp, not subtracting it from now, avoids an unsigned wrap when the
    // timestamp is later than now.
    if (oldest->timestamp + (HIP_EVENT_KEEP_USEC - 1) >= now && events_.size() < HIP_EVENTS_MAX)
      events_.insert(events_.begin() + static_cast<ptrdiff_t>(cursor_) + 1, newRow());
    // The size is read after a possible insert. A ring grown from one row to two moves the cursor
    // from 0 to 1, while a full ring goes from 511 back to 0.
    cursor_ = (cursor_ + 1) % events_.size();
  }
  hip_assoc_event row = event;
  row.pid = pid;
  row.seq = seq;
  row.timestamp = now;
  hip_assoc_event* e = data(events_[cursor_]);
  tm_row_write(e, &row, sizeof row);
  return e;
}

// The pointer leads to the live row, which a later event overwrites when the ring comes round to
// it.
const hip_assoc_event* protocol_thread::newest_hip_event() const {
  return events_.empty() ? nullptr : static_cast<const hip_assoc_event*>(tmrow_data(events_[cursor_]));
}

// Takes over the packet in every case: it ends up in a queue or is freed here. A HIT as
// destination selects the WebSocket client's queue, any other address the first encrypt thread's
// queue.
void protocol_thread::send_pkt(pkt_buf* packet) {
  if (!packet) {
    QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_NOTICE, "protocol_thread::send_pkt null packet");
    return;
  }
  pkt_queue* target = nullptr;
  if (is_sockaddr_hit(reinterpret_cast<const sockaddr*>(&packet->dst_addr))) {
    // The client is started by the first packet that needs it. A failed start leaves the pointer
    // null, so the next such packet tries again.
    if (!ws_queue_) ws_queue_ = ops_.start_wsclient(input_, true);
    if (!ws_queue_)
      QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_ERROR,
              "protocol_thread::send_pkt failed to start WebSocket client, dropping packet");
    target = ws_queue_;
  } else if (!encrypt_queues_.empty()) {
    target = encrypt_queues_.front();
  }
  if (target && pkt_queue_enqueue_batch(target, &packet, 1) == 1) {
    // The wake-up follows the enqueue, so that the reader finds the packet when it looks. The
    // packet may not be touched any more at this point.
    pkt_queue_notify(target);
    return;
  }
  // Reached when there is no target queue or the queue did not take the packet; the loss counts
  // both as a release and as an enqueue failure.
  free(packet);
  if (info_.stats) {
    // Load and store are two separate steps, so the counts are exact only while a single thread
    // writes this row.
    tm_store(&info_.stats->pkts_released, tm_load(&info_.stats->pkts_released) + 1);
    tm_store(&info_.stats->enqueue_failures, tm_load(&info_.stats->enqueue_failures) + 1);
  }
}

void protocol_thread::loop() {
  loop_start();
  while (is_g_state_running()) loop_pass();
  loop_end();
}

void protocol_thread::loop_start() {
  thread_setname(name_.c_str());
  // The result is not needed: the call makes sure that the table exists, even before there is an
  // association to show.
  table("hip_assoc", hip_assoc_cols, sizeof(hip_assoc_stats));
  if (!events_table_)
    events_table_ = table("hip_assoc_events", hip_assoc_event_cols, sizeof(hip_assoc_event));
  tmtable* proto = table("hip_proto", hip_proto_cols, sizeof(hip_proto_stats));
  // A second start keeps the row and its counts. The pid is filled in before the row is made
  // because it is the table's key.
  if (!stats_row_) {
    hip_proto_stats init{};
    init.pid = static_cast<uint32_t>(getpid());
    if (tmtable_newrow(proto, &stats_row_, &init) != 0 || !stats_row_)
      throw std::logic_error("tmtable_newrow failure");
    set_stats(static_cast<hip_proto_stats*>(tmrow_data(stats_row_)));
  }

  QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_INFO, "entry into main_loop");
  hip_install_signals();
  ops_.init_all_R1_caches();
  QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_INFO, "Listening for HIP control packets...");

  // The order of the two fallbacks matters, since the relay interval copies the value the first
  // line may have just set. With autoconnect at 60 and both others at 0, all three become 60; with
  // a keep-alive of 20 and no autoconnect, the relay interval becomes 20.
  if (HCNF.peer_autoconnect_interval != 0 || HCNF.keep_alive_interval != 0) {
    if (HCNF.keep_alive_interval == 0) HCNF.keep_alive_interval = HCNF.peer_autoconnect_interval;
    if (HCNF.relay_keep_alive_interval == 0) HCNF.relay_keep_alive_interval = HCNF.keep_alive_interval;
  }

  const int64_t now = get_monotonic_time();
  // The random delay keeps hosts that start together from connecting together. Relay probes come
  // due two seconds earlier: a draw of 5 s puts them at 3 s, and a draw of 1 s puts them in the
  // past, so they run at the first tick.
  next_autoconnect_ = now + random_int(0, 5'000'000);
  next_relay_probe_ = next_autoconnect_ - 2'000'000;
  ops_.hip_do_relay_probes(&info_, 1);
  // The halving drops the remainder, so a value of 15 gives 7 seconds.
  next_dns_ping_ = now + static_cast<int64_t>(HCNF.ual / 2) * kProtocolThreadSecond;
  last_tick_ = last_r1_ = last_sa_stats_ = now;
}

void protocol_thread::loop_pass() {
  static tmrow* profile = nullptr;
  fnprofile_state prof;
  fnprofile_begin(&prof, "protocol_thread::loop", &profile);
  const int64_t pass_start = get_monotonic_time();
  // The wait below ends after half a second at the latest, so an idle thread still beats about
  // twice a second. Long packet handling delays the next beat.
  if (monitor_) singlemon_heartbeat(monitor_);
  fnprofile_event(&prof, "init");
  fnprofile_event(&prof, "jet_sweep");

  pollfd p{pkt_queue_get_wait_fd(input_), POLLIN, 0};
  // This is a fixed point in time, so waits repeated after signals share one half second and do
  // not each start a new one.
  const int64_t deadline = pass_start + PROTOCOL_WAIT_USEC;
  waits_.fetch_add(1);
  int rc;
  // A signal must not end the thread: the wait goes on to its deadline, and
  // the signal is processed at the end of this pass.
  do {
    p.revents = 0;
    rc = qvl::waitReadable({&p, 1}, deadline);
  } while (rc < 0 && errno == EINTR);
  fnprofile_event(&prof, "wait");
  if (rc < 0) QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_WARN, "select() error").addErrno();

  // Due work runs in every pass, also one woken by a packet: a steady flow
  // of control packets must not hold back retransmissions and time-outs.
  if (pass_start - last_tick_ > kProtocolThreadSecond) once_a_second(pass_start);

  // Zero means the wait timed out and a negative value means it failed; in both cases the queue is
  // left alone until the next pass.
  if (rc > 0) {
    if (p.revents & POLLIN) {
      drain_input();
    } else {
      QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_INFO, "protocol_thread::loop: unknown socket activity.");
      QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_INFO,
              "protocol_thread::loop: Unknown file descriptor activity reported by select")
          .add("read_fdset", std::to_string(p.fd) + " ")
          .addInt("queue_fd", p.fd)
          .addInt("s_net", -1);
    }
  }
  fnprofile_event(&prof, "io");
  hip_process_signals();
}

void protocol_thread::loop_end() {
  ops_.flush_hip_associations(&info_);
}

void protocol_thread::drain_input() {
  pkt_queue_poll(input_);
  const int64_t start = get_monotonic_time();
  long total = 0;
  pkt_buf* batch[PROTOCOL_BATCH];
  // Goes on until a batch comes back empty, so packets that arrive during the handling are served
  // in the same call. The timed work and the heartbeat wait until the queue has run dry.
  while (uint32_t n = pkt_queue_dequeue_batch(input_, batch, PROTOCOL_BATCH)) {
    for (uint32_t k = 0; k < n; ++k) {
      // The handler takes ownership of the packet, hence no free here.
      ops_.hip_handle_engine_pkt(&info_, batch[k]);
    }
    total += n;
  }
  const int64_t elapsed = get_monotonic_time() - start;
  // Half a second or more is logged as a notice, and anything above one second as a warning: 0.7 s
  // and exactly 1 s are notices, 1.2 s is a warning.
  if (elapsed >= 500'000) {
    QVL_LOG(protocolThreadLog(), elapsed > kProtocolThreadSecond ? QVL_LOGLEVEL_WARN : QVL_LOGLEVEL_NOTICE,
            "HIP protocol thread spent excessive time servicing packets")
        .addInt("total_packets", total)
        .add("elapsed_time", std::to_string(static_cast<double>(elapsed) / 1e6));
  }
}

// Two times are in use: the tick, read here after the wait, goes to the engine's timers, while the
// longer intervals are mostly measured from the start of the pass. last_tick_ is set before the
// work, so the next run is counted from the start of this one and not from its end.
void protocol_thread::once_a_second(int64_t pass_start) {
  const protocol_thread_ops& out = ops_;
  const hip_plugin_calls& plugin = hip_plugin();
  const int64_t tick = get_monotonic_time();
  last_tick_ = tick;
  const auto t = static_cast<uint64_t>(tick);

  out.hip_retransmit_waiting_packets(&info_, t);
  out.hip_handle_state_timeouts(&info_, t);
  out.hip_handle_cfg_requests(&info_, t);
  // The answer is kept because a changed underlay also makes the relay probes and the autoconnects
  // below due at once.
  const bool underlay_changed = out.hip_handle_underlay_select(&info_, t) != 0;
  if (plugin.hipcfg_getUpdatedUauthToken(&info_.uauth) != 0)
    out.hip_send_uauth_token_all_associations(&info_, t);

  in6_addr failover{};
  // An unspecified address (::) closes all associations and leaves the peer list alone. A specific
  // HIT limits the closing to that peer, whose identity then leaves the list as well.
  if (plugin.hipcfg_getFailoverHIT(&failover) != 0) {
    if (IN6_IS_ADDR_UNSPECIFIED(&failover)) {
      out.hip_close_all_associations(&info_, nullptr);
    } else {
      out.hip_close_all_associations(&info_, &failover);
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &failover, text, sizeof text);
      QVL_LOG(protocolThreadLog(), QVL_LOGLEVEL_INFO, "deleting HI from peer HI list").add("hit", text);
      delete_host_identity(&peer_hi_head, &failover);
    }
  }

  // The division drops fractions, so with an interval of 60 an elapsed 59.9 s counts as 59 and is
  // not yet due. Zero turns the dump off.
  if (HCNF.sa_stats_interval != 0 &&
      (pass_start - last_sa_stats_) / kProtocolThreadSecond >= HCNF.sa_stats_interval) {
    out.dump_bandwidth_stats(&info_, static_cast<uint64_t>(pass_start));
    last_sa_stats_ = pass_start;
  }
  if (HCNF.relay_probe_interval != 0 && (pass_start >= next_relay_probe_ || underlay_changed)) {
    // An interval of 60 gives a next probe 55 to 65 seconds away. With an interval below 5 the
    // result can lie in the past, which makes the probe due again at the next tick. A probe caused
    // by an underlay change restarts the interval too.
    next_relay_probe_ = pass_start + static_cast<int64_t>(HCNF.relay_probe_interval) * kProtocolThreadSecond +
                        random_int(-5'000'000, 5'000'000);
    out.hip_do_relay_probes(&info_, 0);
  }
  if (HCNF.peer_autoconnect_interval != 0 && (pass_start >= next_autoconnect_ || underlay_changed)) {
    next_autoconnect_ = pass_start +
                        static_cast<int64_t>(HCNF.peer_autoconnect_interval) * kProtocolThreadSecond +
                        random_int(-5'000'000, 5'000'000);
    out.hip_do_peer_autoconnects(&info_);
  }
  // There is no off value here: with HCNF.ual at 0 or 1 the half is 0, and the ping runs at every
  // tick.
  if (next_dns_ping_ < pass_start) {
    plugin.hipcfg_ping_per_tunnel_dns();
    next_dns_ping_ = pass_start + static_cast<int64_t>(HCNF.ual / 2) * kProtocolThreadSecond;
  }
  // One exited child of our process group, if any, without waiting.
  (void)waitpid(0, nullptr, WNOHANG);
  // A lifetime of 0 does not switch this off but replaces the R1 at each tick.
  if ((tick - last_r1_) / kProtocolThreadSecond >= HCNF.r1_lifetime) {
    out.replace_next_R1();
    last_r1_ = tick;
  }
}

_hip_assoc* protocol_thread::find_hip_association(const in6_addr* local_hit, const in6_addr* peer_hit) {
  return assocs_.find(local_hit, peer_hit);
}

_hip_assoc* protocol_thread::find_hip_association(uint32_t spi) {
  return assocs_.find_by_spi(spi);
}

_hip_assoc* protocol_thread::find_or_init_hip_association(const in6_addr* local_hit,
                                                          const in6_addr* peer_hit) {
  return assocs_.find_or_init(local_hit, peer_hit);
}

int protocol_thread::free_hip_assoc(const _hip_assoc* association) {
  return assocs_.free_assoc(association);
}

void protocol_thread::free_hip_associations() {
  assocs_.free_all();
}

void protocol_thread::for_each_hip_assoc(const std::function<cb_result(_hip_assoc*)>& callback) {
  assocs_.for_each(callback);
}

// Without a handle or a thread the event is dropped silently, so callers need no check of their
// own.
void protocol_thread_add_hip_event(hip_proto_threadinfo* pt, const hip_assoc_event& event, uint64_t now) {
  if (pt && pt->thread) pt->thread->add_hip_event(event, now);
}

// The packet is freed even when there is no thread to send it, so the caller gives it up in every
// case.
void protocol_thread_send_pkt(hip_proto_threadinfo* pt, pkt_buf* packet) {
  if (pt && pt->thread)
    pt->thread->send_pkt(packet);
  else
    free(packet);
}

void protocol_thread_heartbeat(hip_proto_threadinfo* pt) {
  if (protocol_thread* t = get_protocol_thread(pt)) t->heartbeat();
}

// Zero is also a possible real index, so the result does not tell a missing thread from thread 0.
uint32_t protocol_thread_index(const hip_proto_threadinfo* pt) {
  return pt && pt->thread ? pt->thread->index() : 0;
}
