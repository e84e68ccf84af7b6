// The protocol thread: its loop and once-a-second work on the process
// clock, its input queue, outbound packets and the association events ring.
#include "io/ovs/protocol_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HipTestData.h"
#include "ManualClock.h"
#include "SavedDaemonCalls.h"
#include "hip/hip_identity.h"
#include "usermode/hip_umh_main.h"
#include "util/hip_conf.h"
#include "util/hip_signals.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

in6_addr hit(const char* text) {
  return velomar::test::testHit(text);
}

// What the loop asked of the engine, the plug-in and the data plane.
struct RecordProtocolThread {
  std::mutex m;
  std::vector<std::string> steps;
  std::atomic<int> packets{0};
  std::atomic<int> underlay_changed{0};
  std::atomic<int> token_changed{0};
  std::atomic<int> failover{0};
  in6_addr failover_hit{};

  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    steps.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    out.swap(steps);
    return out;
  }
};
RecordProtocolThread* rec = nullptr;

// Where the recorder's thread starts its websocket client: each case its own.
pkt_queue* (*recorder_ws_start)(pkt_queue* reply, bool protocol_thread) = nullptr;

// The plug-in's answers the once-a-second work asks.
void install_recorders() {
  hip_plugin_calls& p = hip_plugin_for_tests();
  p.hipcfg_getUpdatedUauthToken = [](qvl_uauth_token*) { return rec->token_changed.load(); };
  p.hipcfg_getFailoverHIT = [](in6_addr* h) {
    *h = rec->failover_hit;
    return rec->failover.load();
  };
  p.hipcfg_ping_per_tunnel_dns = [] { rec->add("dns_ping"); };
}

// The thread's operations, each recording that it ran.
protocol_thread_ops recorder_ops() {
  protocol_thread_ops o;
  o.init_all_R1_caches = [] { rec->add("init_R1"); };
  o.hip_handle_engine_pkt = [](hip_proto_threadinfo*, pkt_buf* p) {
    rec->packets++;
    free(p);
  };
  o.hip_retransmit_waiting_packets = [](hip_proto_threadinfo*, uint64_t) { rec->add("retransmit"); };
  o.hip_handle_state_timeouts = [](hip_proto_threadinfo*, uint64_t) { rec->add("timeouts"); };
  o.hip_handle_cfg_requests = [](hip_proto_threadinfo*, uint64_t) { rec->add("cfg_requests"); };
  o.hip_handle_underlay_select = [](hip_proto_threadinfo*, uint64_t) {
    rec->add("underlay");
    return rec->underlay_changed.load();
  };
  o.hip_send_uauth_token_all_associations = [](hip_proto_threadinfo*, uint64_t) { rec->add("uauth"); };
  o.hip_close_all_associations = [](hip_proto_threadinfo*, const in6_addr* h) {
    char text[INET6_ADDRSTRLEN] = "all";
    if (h) inet_ntop(AF_INET6, h, text, sizeof text);
    rec->add(std::string("close ") + text);
  };
  o.dump_bandwidth_stats = [](hip_proto_threadinfo*, uint64_t) { rec->add("sa_stats"); };
  o.hip_do_relay_probes = [](hip_proto_threadinfo*, int first) {
    rec->add(first ? "relay_probes first" : "relay_probes");
  };
  o.hip_do_peer_autoconnects = [](hip_proto_threadinfo*) { rec->add("autoconnect"); };
  o.replace_next_R1 = [] { rec->add("replace_R1"); };
  o.flush_hip_associations = [](hip_proto_threadinfo*) { rec->add("flush"); };
  o.start_wsclient = [](pkt_queue* reply, bool protocol_thread) {
    return recorder_ws_start ? recorder_ws_start(reply, protocol_thread) : nullptr;
  };
  return o;
}

pkt_buf* packet_to(const char* address) {
  pkt_buf* p = pkt_alloc();
  if (std::strchr(address, ':')) {
    sockaddr_in6& d = p->dst_addr;
    d.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &d.sin6_addr);
  } else {
    auto* d = reinterpret_cast<sockaddr_in*>(&p->dst_addr);
    d->sin_family = AF_INET;
    inet_pton(AF_INET, address, &d->sin_addr);
  }
  return p;
}

class ProtocolThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.take();
    rec = &record_;
    install_recorders();
    hip_conf_set_defaults();
    set_g_state(HIP_STATE_STARTED);
  }
  void TearDown() override {
    if (runner_.joinable()) stop();
    thread_.reset();
    set_g_state(HIP_STATE_NONE);
    saved_.restore();
    recorder_ws_start = nullptr;
    rec = nullptr;
    hip_conf_set_defaults();
    free_hi_list(&peer_hi_head);
    // The thread's signal handlers stamp a state-dump request on SIGUSR1: an
    // I/O worker started later in this process would write it out at once.
    state_dump_requested.store(0);
  }

  void start() {
    thread_ = std::make_unique<protocol_thread>(0, ops_);
    runner_ = std::thread([this] { thread_->loop(); });
    await_wait(1);
  }
  void stop() {
    set_g_state(HIP_STATE_NONE);
    pkt_queue_notify(thread_->input_queue());
    runner_.join();
  }
  // Until the loop has begun its n-th wait (bounded real time).
  void await_wait(uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_->wait_count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(thread_->wait_count(), n);
  }
  // Lets `passes` waits of the loop time out, one after the other.
  void quiet_passes(int passes) {
    for (int k = 0; k < passes; ++k) {
      const uint64_t n = thread_->wait_count();
      await_wait(n);
      clock_.advance(PROTOCOL_WAIT_USEC);
      await_wait(n + 1);
    }
  }
  void queue_packets(int n) {
    for (int k = 0; k < n; ++k) {
      pkt_buf* p = pkt_alloc();
      ASSERT_EQ(pkt_queue_enqueue_batch(thread_->input_queue(), &p, 1), 1u);
    }
    pkt_queue_notify(thread_->input_queue());
  }
  int count(const std::vector<std::string>& steps, const std::string& name) {
    return static_cast<int>(std::count(steps.begin(), steps.end(), name));
  }

  ManualClock clock_;
  ScopedClock scoped_{clock_};
  RecordProtocolThread record_;
  SavedDaemonCalls saved_;
  const protocol_thread_ops ops_ = recorder_ops();
  std::unique_ptr<protocol_thread> thread_;
  std::thread runner_;
};

TEST_F(ProtocolThreadTest, QuietLoopDoesTheSecondlyWorkInOrder) {
  HCNF.sa_stats_interval = 1;
  HCNF.ual = 2;  // a DNS ping due after one second
  HCNF.r1_lifetime = 1;
  HCNF.peer_autoconnect_interval = 60;
  record_.underlay_changed = 1;
  record_.token_changed = 1;
  record_.failover = 1;  // all-zero HIT: every association
  start();
  EXPECT_EQ(record_.take(), (std::vector<std::string>{"init_R1", "relay_probes first"}));
  // The second counts from the loop's start to the start of a pass: the
  // fourth pass starts at 1.5 s and does the work once its wait is over.
  quiet_passes(3);
  EXPECT_TRUE(record_.take().empty());
  quiet_passes(1);
  EXPECT_EQ(record_.take(), (std::vector<std::string>{"retransmit", "timeouts", "cfg_requests", "underlay",
                                                      "uauth", "close all", "sa_stats", "relay_probes",
                                                      "autoconnect", "dns_ping", "replace_R1"}));
  // A quiet daemon keeps at it: the tick is taken after the wait, so in
  // 500 ms passes the work comes every 2 s, four times in eight seconds.
  record_.failover = 0;
  quiet_passes(16);
  const auto later = record_.take();
  EXPECT_EQ(count(later, "retransmit"), 4);
  EXPECT_EQ(count(later, "replace_R1"), 4);
  stop();
  EXPECT_EQ(record_.take(), std::vector<std::string>{"flush"});
}

// A control packet every 400 ms keeps every wait from timing out; the due
// work must run all the same.
TEST_F(ProtocolThreadTest, SteadyPacketsDoNotStarveTheSecondlyWork) {
  start();
  record_.take();
  for (int k = 1; k <= 8; ++k) {
    const uint64_t n = thread_->wait_count();
    clock_.advance(400'000);
    queue_packets(1);
    await_wait(n + 1);
  }
  EXPECT_EQ(record_.packets, 8);
  const auto steps = record_.take();
  // Passes start every 400 ms: those starting at 1.2 s and 2.8 s do the work.
  EXPECT_EQ(count(steps, "retransmit"), 2);
  EXPECT_EQ(count(steps, "cfg_requests"), 2);
}

// Signals arrive on any thread; one that interrupts the protocol thread's
// wait must neither end the thread nor cut the wait short.
TEST_F(ProtocolThreadTest, SignalDuringTheWaitDoesNotEndTheLoop) {
  std::atomic<bool> finished{false};
  thread_ = std::make_unique<protocol_thread>(0, ops_);
  runner_ = std::thread([this, &finished] {
    thread_->loop();
    finished = true;
  });
  await_wait(1);
  for (int k = 0; k < 5; ++k) {
    pthread_kill(runner_.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(finished);
  EXPECT_EQ(thread_->wait_count(), 1u);
  clock_.advance(PROTOCOL_WAIT_USEC);
  await_wait(2);
  EXPECT_FALSE(finished);
  stop();
  EXPECT_TRUE(finished);
}

TEST_F(ProtocolThreadTest, DrainsTheWholeQueueInOnePass) {
  start();
  const uint64_t n = thread_->wait_count();
  queue_packets(200);
  await_wait(n + 1);
  EXPECT_EQ(record_.packets, 200);
}

TEST_F(ProtocolThreadTest, UnderlayChangeTriggersRelayAndAutoconnectCycles) {
  const struct {
    uint32_t relay_interval;
    uint32_t autoconnect_interval;
    int relay_cycles;
    int autoconnect_cycles;
  } cases[] = {{3600, 3600, 1, 1}, {0, 3600, 0, 1}, {3600, 0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_interval);
    HCNF.relay_probe_interval = c.relay_interval;
    HCNF.peer_autoconnect_interval = c.autoconnect_interval;
    record_.underlay_changed = 1;
    start();
    quiet_passes(4);
    auto steps = record_.take();
    EXPECT_EQ(count(steps, "relay_probes first"), 1);
    EXPECT_EQ(count(steps, "relay_probes"), c.relay_cycles);
    EXPECT_EQ(count(steps, "autoconnect"), c.autoconnect_cycles);
    stop();
    thread_.reset();
    set_g_state(HIP_STATE_STARTED);
  }
}

TEST_F(ProtocolThreadTest, FailoverClosesAndForgetsThePeer) {
  const in6_addr peer = hit("2001:10::77");
  _hi_node* node = create_new_hi_node();
  node->hit = peer;
  append_hi_node(&peer_hi_head, node);
  record_.failover = 1;
  record_.failover_hit = peer;
  GlobalCapture capture;
  start();
  quiet_passes(4);
  record_.failover = 0;
  stop();
  const auto steps = record_.take();
  EXPECT_EQ(count(steps, "close 2001:10::77"), 1);
  EXPECT_EQ(find_host_identity(peer_hi_head, &peer), nullptr);
  bool logged = false;
  for (const auto& l : capture.lines)
    logged |= l.content.find("deleting HI from peer HI list") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ProtocolThreadTest, KeepAliveDefaults) {
  const struct {
    uint32_t autoconnect, keep_alive, relay_keep_alive;
    uint32_t want_keep_alive, want_relay;
  } cases[] = {
      {60, 0, 0, 60, 60}, {60, 0, 15, 60, 15}, {0, 20, 0, 20, 20}, {0, 0, 0, 0, 0}, {60, 30, 0, 30, 30},
  };
  for (const auto& c : cases) {
    HCNF.peer_autoconnect_interval = c.autoconnect;
    HCNF.keep_alive_interval = c.keep_alive;
    HCNF.relay_keep_alive_interval = c.relay_keep_alive;
    protocol_thread t(0, ops_);
    t.loop_start();
    EXPECT_EQ(HCNF.keep_alive_interval, c.want_keep_alive) << c.autoconnect << "/" << c.keep_alive;
    EXPECT_EQ(HCNF.relay_keep_alive_interval, c.want_relay) << c.autoconnect << "/" << c.keep_alive;
  }
}

TEST_F(ProtocolThreadTest, EventRingKeepsAnHourOrAtMost512Rows) {
  protocol_thread t(0, ops_);
  const uint64_t t0 = 1'000'000'000;
  hip_assoc_event event{};
  event.id = 7;
  event.seq = 99;  // set by the ring
  event.local_hit = hit("2001:10::1");
  event.event = 3;
  const hip_assoc_event* first = t.add_hip_event(event, t0);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->timestamp, t0);
  EXPECT_EQ(first->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(first->id, 7u);
  EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&first->local_hit, &event.local_hit));
  EXPECT_EQ(first->event, 3u);
  for (uint32_t k = 2; k <= 512; ++k) EXPECT_EQ(t.add_hip_event({}, t0 + k)->seq, k);
  EXPECT_EQ(t.event_count(), 512u);
  // The 513th event within the hour reuses the oldest row, all of it.
  const hip_assoc_event* e = t.add_hip_event({}, t0 + 600);
  EXPECT_EQ(e, first);
  EXPECT_EQ(e->seq, 513u);
  EXPECT_EQ(e->timestamp, t0 + 600);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&e->local_hit));
  EXPECT_EQ(e->event, 0u);
  EXPECT_EQ(t.event_count(), 512u);
}

TEST_F(ProtocolThreadTest, EventRowOlderThanAnHourIsReused) {
  const uint64_t t0 = 5'000'000'000;
  const struct {
    uint64_t later;
    bool grows;
  } cases[] = {{3'599'999'999, true}, {3'600'000'000, false}};
  for (const auto& c : cases) {
    protocol_thread t(0, ops_);
    const hip_assoc_event* oldest = t.add_hip_event({}, t0);
    t.add_hip_event({}, t0 + 1);
    const hip_assoc_event* e = t.add_hip_event({}, t0 + c.later);
    EXPECT_EQ(t.event_count(), c.grows ? 3u : 2u) << c.later;
    EXPECT_EQ(e == oldest, !c.grows) << c.later;
    EXPECT_EQ(e->seq, 3u);
  }
}

// Queries copy the "hip_proto" row and the event rows while the thread
// counts (packets dropped, associations looked up) and records events:
// what they copy never goes back, and every count and event lands (under
// ThreadSanitizer a plain store fails the test).
TEST_F(ProtocolThreadTest, CountsAndEventsLandWhileQueriesCopyTheRows) {
  alignas(8) hip_proto_stats stats{};  // read a word at a time, as a row is
  protocol_thread t(0, ops_);
  t.set_stats(&stats);
  constexpr uint32_t kMarkedId = 4242;  // the events of this case
  t.add_hip_event({}, 1);               // the table, before the query subscribes
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::atomic<bool> wentBack{false};
  std::atomic<uint32_t> newestSeen{0};
  std::thread query([&] {
    // The daemon's queries read the published segment, copying live rows.
    tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
    hip_proto_stats last{};
    while (!done.load()) {
      alignas(8) hip_proto_stats copy;
      tm_row_read(&copy, &stats, sizeof copy);
      if (copy.pkts_released < last.pkts_released || copy.enqueue_failures < last.enqueue_failures ||
          copy.hip_a_by_spi < last.hip_a_by_spi)
        wentBack = true;
      last = copy;
      uint32_t newest = 0;
      view.for_each_row<hip_assoc_event>("hip_assoc_events", [&newest](const hip_assoc_event& e) {
        if (e.id == kMarkedId) newest = std::max(newest, e.seq);
      });
      if (newest < newestSeen.load()) wentBack = true;
      newestSeen = newest;
      copies.fetch_add(1);
    }
  });
  // They copy before the first count.
  const auto copiedPast = [&copies](int n) {
    while (copies.load() <= n) std::this_thread::yield();
  };
  copiedPast(0);
  constexpr uint32_t kCounts = 200;
  const uint64_t t0 = 1'000'000'000;
  for (uint32_t i = 0; i < kCounts; ++i) {
    t.send_pkt(packet_to("192.0.2.1"));  // no data-plane queue: dropped
    EXPECT_EQ(t.find_hip_association(0x1000u + i), nullptr);
    hip_assoc_event event{};
    event.id = kMarkedId;
    t.add_hip_event(event, t0 + i);
  }
  // A whole copy begun after the last count.
  copiedPast(copies.load() + 1);
  done = true;
  query.join();

  EXPECT_FALSE(wentBack.load());
  EXPECT_EQ(stats.pkts_released, kCounts);
  EXPECT_EQ(stats.enqueue_failures, kCounts);
  EXPECT_EQ(stats.hip_a_by_spi, kCounts);
  EXPECT_EQ(newestSeen.load(), kCounts + 1);  // after the first, unmarked one
}

TEST_F(ProtocolThreadTest, SendPacketGoesToItsQueueOrIsCounted) {
  hip_proto_stats stats{};
  protocol_thread t(0, ops_);
  t.set_stats(&stats);
  pkt_queue* writer = alloc_pkt_queue("writer", 0, true);
  pkt_queue* relay = alloc_pkt_queue("wsclient", 0, true);
  static pkt_queue* relay_queue;
  static int starts;
  relay_queue = relay;
  starts = 0;
  pkt_buf* out[PKT_QUEUE_SLOTS];

  // Without a data-plane queue the packet is dropped and counted.
  t.send_pkt(packet_to("192.0.2.1"));
  EXPECT_EQ(stats.pkts_released, 1u);
  EXPECT_EQ(stats.enqueue_failures, 1u);

  t.addEncryptThreadQueue(writer);
  t.send_pkt(packet_to("::ffff:192.0.2.1"));
  EXPECT_EQ(pkt_queue_dequeue_batch(writer, out, PKT_QUEUE_SLOTS), 1u);
  free(out[0]);
  EXPECT_TRUE(pkt_queue_poll(writer));

  // A full writer queue: dropped and counted.
  for (int k = 0; k < 255; ++k) t.send_pkt(packet_to("192.0.2.1"));
  EXPECT_EQ(stats.enqueue_failures, 1u);
  t.send_pkt(packet_to("192.0.2.1"));
  EXPECT_EQ(stats.pkts_released, 2u);
  EXPECT_EQ(stats.enqueue_failures, 2u);

  // A peer behind a relay: its HIT is the destination. A client that
  // cannot start drops the packet.
  GlobalCapture capture;
  recorder_ws_start = [](pkt_queue*, bool) -> pkt_queue* {
    ++starts;
    return nullptr;
  };
  t.send_pkt(packet_to("2001:10::5"));
  EXPECT_EQ(stats.enqueue_failures, 3u);
  ASSERT_FALSE(capture.lines.empty());
  EXPECT_EQ(capture.lines.back().content,
            "protocol_thread::send_pkt failed to start WebSocket client, dropping packet");
  // The protocol thread registers its own input queue as the one that
  // takes the relay's control packets.
  static pkt_queue* registered;
  static bool as_protocol;
  recorder_ws_start = [](pkt_queue* reply, bool protocol_thread) {
    ++starts;
    registered = reply;
    as_protocol = protocol_thread;
    return relay_queue;
  };
  t.send_pkt(packet_to("2001:10::5"));
  t.send_pkt(packet_to("2001:10::6"));
  EXPECT_EQ(starts, 2);  // started once it could be
  EXPECT_EQ(registered, t.input_queue());
  EXPECT_TRUE(as_protocol);
  EXPECT_EQ(pkt_queue_dequeue_batch(relay, out, PKT_QUEUE_SLOTS), 2u);
  free(out[0]);
  free(out[1]);
  EXPECT_EQ(stats.enqueue_failures, 3u);

  t.send_pkt(nullptr);
  EXPECT_EQ(capture.lines.back().content, "protocol_thread::send_pkt null packet");
  EXPECT_EQ(stats.pkts_released, 3u);

  uint32_t n;
  while ((n = pkt_queue_dequeue_batch(writer, out, PKT_QUEUE_SLOTS)) != 0)
    for (uint32_t k = 0; k < n; ++k) free(out[k]);
  release_pkt_queue(writer);
  release_pkt_queue(relay);
}

}  // namespace

// The daemon's record has every operation; one left out stops the start
// with one line naming it, whichever it is.
TEST_F(ProtocolThreadTest, AnOperationLeftOutStopsTheStartWithOneLine) {
  EXPECT_NO_THROW(protocol_thread(0, daemon_protocol_thread_ops()));
  const struct {
    const char* name;
    void (*leave_out)(protocol_thread_ops&);
  } cases[] = {
      {"init_all_R1_caches", [](protocol_thread_ops& o) { o.init_all_R1_caches = nullptr; }},
      {"hip_handle_engine_pkt", [](protocol_thread_ops& o) { o.hip_handle_engine_pkt = nullptr; }},
      {"start_wsclient", [](protocol_thread_ops& o) { o.start_wsclient = nullptr; }},
  };
  for (const auto& c : cases) {
    protocol_thread_ops ops = daemon_protocol_thread_ops();
    c.leave_out(ops);
    GlobalCapture capture;
    EXPECT_THROW(protocol_thread(0, ops), std::invalid_argument) << c.name;
    ASSERT_EQ(capture.lines.size(), 1u) << c.name;
    EXPECT_EQ(capture.lines[0].level, QVL_LOGLEVEL_ERROR);
    EXPECT_NE(capture.lines[0].content.find("protocol thread operation not wired"), std::string::npos);
    EXPECT_NE(capture.lines[0].content.find(c.name), std::string::npos) << capture.lines[0].content;
  }
}
