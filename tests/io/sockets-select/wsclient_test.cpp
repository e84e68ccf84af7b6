// The websocket transport: its rules on their own (receive-queue choice,
// retry order, statistics ring, log levels and reason names), and the
// transport against a loopback TLS relay.
#include "io/sockets-select/wsclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "WsRelayServer.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LwsLogLevel.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace velomar::test {
namespace {

// The result starts as zero and inet_pton returns 1 only on success, so a mistyped address fails
// the check with its text.
in6_addr hitOfWsclient(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

const in6_addr kLocalHitWsclient = hitOfWsclient("2001:10::a");
const in6_addr kPeerHitWsclient = hitOfWsclient("2001:10::b");

// A packet of `bytes` for the HIT, as a sender hands it to the transport.
pkt_buf* packetFor(const in6_addr& hit, const std::string& bytes) {
  // The caller owns the packet until it hands it to a queue, deliver() or tx_pkt(). The size is
  // not checked here, so `bytes` must fit behind the default headroom.
  pkt_buf* p = pkt_alloc();
  p->dst_addr.sin6_family = AF_INET6;
  p->dst_addr.sin6_addr = hit;
  std::memcpy(pkt_data(p, 0), bytes.data(), bytes.size());
  p->len = static_cast<int32_t>(bytes.size());
  return p;
}

// Copies by length, so zero bytes inside the packet are kept; the packet itself still has to be
// freed.
std::string bytesOf(const pkt_buf* p) {
  return std::string(reinterpret_cast<const char*>(pkt_cdata(p, 0)), static_cast<size_t>(p->len));
}

// Takes batches of up to 64 until one comes back empty. The packets then belong to the caller.
std::vector<pkt_buf*> drainWsclient(pkt_queue* q) {
  std::vector<pkt_buf*> out;
  pkt_buf* batch[64];
  while (uint32_t n = pkt_queue_dequeue_batch(q, batch, 64)) out.insert(out.end(), batch, batch + n);
  return out;
}

void freeAllWsclient(const std::vector<pkt_buf*>& packets) {
  for (pkt_buf* p : packets) free(p);
}

// An ESP-like payload: a non-zero SPI, then a pattern.
std::string espMessage(size_t size, uint8_t seed = 1) {
  // The first word must not be zero, since that marks a control packet. The size must be at least
  // 4 because those bytes are written unconditionally. Different seeds let a test tell messages of
  // equal length apart.
  std::string m(size, '\0');
  m[0] = 0x11;
  m[1] = 0x22;
  m[2] = 0x33;
  m[3] = 0x44;
  for (size_t i = 4; i < size; ++i) m[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return m;
}

// A HIP control packet as it travels: the zero marker, then a HIP header
// whose receiver HIT is `to`.
std::string controlMessage(const in6_addr& from, const in6_addr& to) {
  // 52 bytes: the 4-byte marker, a 40-byte header and 8 bytes after it.
  std::string m(4 + 40 + 8, '\0');
  m[4 + 2] = 1;  // I1
  // Offsets are counted behind the marker, so the sender's HIT lies at byte 12 of the message and
  // the receiver's at byte 28.
  std::memcpy(m.data() + 4 + 8, &from, 16);
  std::memcpy(m.data() + 4 + 24, &to, 16);
  return m;
}

// The word is scaled to the number of queues rather than taken modulo it, so the word range is
// split into equal stretches. With two queues, words up to 0x7FFFFFFF go to the first and the rest
// to the second.
TEST(WsRxQueueChoice, IndexFromTheFirstWord) {
  struct Case {
    uint32_t w, n, index;
  } cases[] = {
      {0x80000000u, 3, 1},  // (0x20000000 * 3) >> 30
      {0x00000000u, 3, 0}, {0xFFFFFFFFu, 3, 2}, {0x12345678u, 1, 0},
      {0xFFFFFFFFu, 2, 1}, {0x7FFFFFFFu, 2, 0}, {0xFFFFFFFFu, 7, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ws_rx_queue_index(c.w, c.n), c.index) << std::hex << c.w << " n=" << c.n;
  // Every index is a queue, for any count and word.
  for (uint32_t n = 2; n <= 64; ++n)
    for (uint32_t w : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu})
      EXPECT_LT(ws_rx_queue_index(w, n), n);
}

// The receive side without a connection: which consumer gets a message.
class WsDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) dataplane[i] = alloc_pkt_queue("ws_test_dp", i, true);
    protocol = alloc_pkt_queue("ws_test_proto", 0, true);
  }
  // Packets a test leaves behind are freed before their queue is released, so tests need to free
  // only what they drain themselves.
  void TearDown() override {
    for (pkt_queue* q : dataplane) {
      freeAllWsclient(drainWsclient(q));
      release_pkt_queue(q);
    }
    freeAllWsclient(drainWsclient(protocol));
    release_pkt_queue(protocol);
  }
  // Clears the destination that packetFor set, so deliver() has only the packet's bytes to choose
  // a queue by.
  pkt_buf* received(const std::string& bytes) {
    pkt_buf* p = packetFor(in6addr_any, bytes);
    p->dst_addr.sin6_family = 0;
    return p;
  }
  pkt_queue* dataplane[3] = {};
  pkt_queue* protocol = nullptr;
  wsclient client;
};

TEST_F(WsDelivery, ControlToTheProtocolThreadEspByItsSpi) {
  ASSERT_TRUE(client.connect_pkt_queue(dataplane[0], false));
  ASSERT_TRUE(client.connect_pkt_queue(dataplane[1], false));
  ASSERT_TRUE(client.connect_pkt_queue(dataplane[2], false));
  // Without the protocol thread's queue a control packet is chosen like ESP.
  EXPECT_TRUE(client.deliver(nullptr, received(std::string("\0\0\0\0hip", 7))));
  // The first word is 0, which scales to index 0, so the packet must be in the first of the three
  // queues.
  auto p = drainWsclient(dataplane[0]);
  EXPECT_EQ(p.size(), 1u);
  freeAllWsclient(p);
  // The same bytes are delivered again, so the change of consumer is due to this registration
  // alone.
  ASSERT_TRUE(client.connect_pkt_queue(protocol, true));
  EXPECT_TRUE(client.deliver(nullptr, received(std::string("\0\0\0\0hip", 7))));
  p = drainWsclient(protocol);
  ASSERT_EQ(p.size(), 1u);
  freeAllWsclient(p);
  // 00 00 00 80: w = 0x80000000 among three queues is the second.
  EXPECT_TRUE(client.deliver(nullptr, received(std::string("\0\0\0\x80"
                                                           "esp",
                                                           7))));
  p = drainWsclient(dataplane[1]);
  ASSERT_EQ(p.size(), 1u);
  // The literal is split after \x80 because a hex escape would otherwise take the following "e" as
  // another digit. The bytes 00 00 00 80 make 0x80000000 when read in little-endian order; read
  // the other way they would be 0x80 and select the first queue.
  EXPECT_EQ(bytesOf(p[0]), std::string("\0\0\0\x80"
                                       "esp",
                                       7));
  freeAllWsclient(p);
  // Checks that the packet went to one queue only.
  EXPECT_TRUE(drainWsclient(dataplane[0]).empty());
  EXPECT_TRUE(drainWsclient(dataplane[2]).empty());
}

// deliver() takes the packet even when it returns false, so the test must not free it afterwards.
TEST_F(WsDelivery, NoConsumerOrAFullQueueReleasesThePacket) {
  EXPECT_FALSE(client.deliver(nullptr, received(espMessage(40))));  // nothing registered
  ASSERT_TRUE(client.connect_pkt_queue(dataplane[0], false));
  // With one queue registered all packets go there, whatever their first word. It holds 255, and
  // the next one is refused.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(client.deliver(nullptr, received(espMessage(40))));
  EXPECT_FALSE(client.deliver(nullptr, received(espMessage(40))));
}

TEST_F(WsDelivery, RegisteringTwiceOrUnknownIsRefusedAndLogged) {
  GlobalCapture capture;
  ASSERT_TRUE(client.connect_pkt_queue(dataplane[0], false));
  EXPECT_FALSE(client.connect_pkt_queue(dataplane[0], false));
  EXPECT_EQ(capture.snapshot().back().content,
            "wsclient::connect_pkt_queue: attempt to connect wsclient twice from single consumer");
  EXPECT_FALSE(client.disconnect_pkt_queue(dataplane[1]));
  EXPECT_EQ(capture.snapshot().back().content,
            "wsclient::disconnect_pkt_queue: attempt to disconnect unknown pkt_queue");
  // The first registration stays.
  EXPECT_TRUE(client.deliver(nullptr, received(espMessage(40))));
  freeAllWsclient(drainWsclient(dataplane[0]));
  EXPECT_TRUE(client.disconnect_pkt_queue(dataplane[0]));
  // One disconnect empties the list, which shows that the refused second registration had not been
  // added.
  EXPECT_FALSE(client.has_rx_queues());
}

// Every packet queued before a wake-up is taken, and the wake-up is cleared
// before the taking, so one that comes after is not lost.
TEST(WsInputDrain, TakesEverythingAndKeepsLaterWakeUps) {
  // The lookup answers with an empty peer, so packets are taken from the queue without any session
  // or network coming into play.
  wsclient client(wsclient::Options{[](const in6_addr&) { return WebSocketPeerInfo(); }, "", nullptr, 256});
  pkt_queue* input = client.input_queue();
  for (int i = 0; i < 25; ++i) {
    pkt_buf* p = packetFor(kPeerHitWsclient, espMessage(40));
    ASSERT_EQ(pkt_queue_enqueue_batch(input, &p, 1), 1u);
  }
  // One wake-up stands for all 25 packets, so drain_input() has to empty the queue and not take
  // one packet for each notification.
  pkt_queue_notify(input);
  client.drain_input();
  pkt_buf* left = nullptr;
  EXPECT_EQ(pkt_queue_dequeue_batch(input, &left, 1), 0u);
  // The wake-up must be gone as well, or a waiting loop would spin on a queue that holds nothing.
  EXPECT_FALSE(pkt_queue_poll(input));
  EXPECT_EQ(client.session_count(), 0u);  // the peer has no relay
  pkt_buf* p = packetFor(kPeerHitWsclient, espMessage(40));
  ASSERT_EQ(pkt_queue_enqueue_batch(input, &p, 1), 1u);
  pkt_queue_notify(input);
  EXPECT_TRUE(pkt_queue_poll(input));
  // Takes the last packet so that none is left in the queue when the client goes.
  client.drain_input();
}

TEST(WsPeerInfo, APeerWithoutHostOrAddressIsDeclined) {
  GlobalCapture capture;
  static int asked = 0;
  // A static keeps its value when the test is repeated in the same process, so it is reset here.
  asked = 0;
  // The three ways to be unusable: nothing at all, an address without a host name, and a host name
  // without an address.
  const std::vector<std::function<WebSocketPeerInfo()>> answers = {
      [] { return WebSocketPeerInfo(); },
      [] { return WebSocketPeerInfo("", 443, {IPAddress(std::string("127.0.0.1"))}, {}); },
      [] { return WebSocketPeerInfo("relay.test", 443, {}, {}); },
  };
  for (const auto& answer : answers) {
    wsclient client(wsclient::Options{[&](const in6_addr&) {
                                        ++asked;
                                        return answer();
                                      },
                                      "", nullptr, 256});
    // tx_pkt() is called directly on the test's thread; the client's own thread is not started.
    client.tx_pkt(packetFor(kPeerHitWsclient, espMessage(40)));
    client.tx_pkt(packetFor(kPeerHitWsclient, espMessage(40)));
    EXPECT_EQ(client.session_count(), 0u);
  }
  // Three answers with two packets each. A refusal is not remembered, so a peer that gains a relay
  // later can be reached.
  EXPECT_EQ(asked, 6);  // asked again for every packet
  const std::string last = capture.snapshot().back().content;
  // rfind with position 0 matches only at the start of the string, so this is a prefix test.
  EXPECT_EQ(last.rfind("wsclient::tx_pkt peer doesn't support WebSockets: ", 0), 0u) << last;
  EXPECT_NE(last.find("hit=2001:10::b"), std::string::npos) << last;
}

// The same HIT is pushed with two times and must come out twice: the queue does not merge entries.
TEST(WsRetryQueue, EarliestFirstThenTheGreaterHit) {
  ws_retry_queue q;
  q.push(2'000, hitOfWsclient("2001:10::1"));
  q.push(1'000, hitOfWsclient("2001:10::1"));
  q.push(1'000, hitOfWsclient("2001:10::3"));
  q.push(1'000, hitOfWsclient("2001:10::2"));
  in6_addr hit{};
  // The comparison is strict, which is also why the loop below asks with 2001 to get the entry at
  // 2000.
  EXPECT_FALSE(q.pop_due(1'000, &hit));  // due at 1000 is not before 1000
  std::vector<std::string> order;
  while (q.pop_due(2'001, &hit)) {
    char text[INET6_ADDRSTRLEN];
    order.push_back(::inet_ntop(AF_INET6, &hit, text, sizeof text));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"2001:10::3", "2001:10::2", "2001:10::1", "2001:10::1"}));
}

// When several bits are set, the lowest known one decides: 3 gives the level of 1, and 12 the
// level of 4. No bits, or only an unlisted one, give TRACE.
TEST(WsLog, LibraryLevelsAndLines) {
  struct Case {
    int bits;
    qvl_loglevel level;
  } cases[] = {
      {1, QVL_LOGLEVEL_WARN},  {2, QVL_LOGLEVEL_NOTICE}, {4, QVL_LOGLEVEL_INFO}, {8, QVL_LOGLEVEL_DEBUG},
      {0, QVL_LOGLEVEL_TRACE}, {16, QVL_LOGLEVEL_TRACE}, {3, QVL_LOGLEVEL_WARN}, {12, QVL_LOGLEVEL_INFO},
  };
  for (const Case& c : cases) EXPECT_EQ(map_lws_loglevel(c.bits), c.level) << c.bits;
  GlobalCapture capture;
  // The line goes in with a newline and must come out without it and with the client's prefix.
  ws_log(1, "[2026/12/15 10:00:00:0000] E: boom\n");
  ASSERT_FALSE(capture.lines.empty());
  EXPECT_EQ(capture.lines.back().level, QVL_LOGLEVEL_WARN);
  EXPECT_EQ(capture.lines.back().content, "wsclient [2026/12/15 10:00:00:0000] E: boom");
}

// Covers known reasons, numbers in gaps between them and a negative one. An unknown number must
// give a text that contains it, not a lookup outside the names.
TEST(WsLog, ReasonNames) {
  struct Case {
    int reason;
    const char* name;
  } cases[] = {
      {0, "LWS_CALLBACK_ESTABLISHED"},
      {1, "LWS_CALLBACK_CLIENT_CONNECTION_ERROR"},
      {58, "LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION"},
      {1000, "LWS_CALLBACK_USER"},
      {68, "unknown LWS_CALLBACK 68"},
      {150, "unknown LWS_CALLBACK 150"},
      {-1, "unknown LWS_CALLBACK -1"},
  };
  for (const Case& c : cases) EXPECT_STREQ(lws_cb_reason_name(c.reason), c.name);
}

class WsStatsRing : public ::testing::Test {
 protected:
  void SetUp() override { qvl::setClock(&clock); }
  // Drops one reference for each time a row was handed out, so a reused row is dropped more than
  // once. The global clock is reset because it points to a member of this fixture.
  void TearDown() override {
    for (tmrow* r : handed) tmrow_drop(r);
    qvl::setClock(nullptr);
  }
  // Takes the next row, notes it for TearDown and returns its data. The pointer stays usable until
  // then because the reference is held in `handed`.
  hip_ws_session_stats* next() {
    handed.push_back(client.next_session_stats());
    return static_cast<hip_ws_session_stats*>(tmrow_data(handed.back()));
  }
  ManualClock clock;
  wsclient client;
  std::vector<tmrow*> handed;
};

TEST_F(WsStatsRing, FirstRowThenGrowthWhileSessionsAreYoung) {
  hip_ws_session_stats* first = next();
  EXPECT_EQ(first->seq, 1u);
  EXPECT_STREQ(first->state, "NEW");
  EXPECT_EQ(first->pid, static_cast<uint32_t>(getpid()));
  // The clock counts microseconds and the row stores whole seconds.
  EXPECT_EQ(first->connected_at, clock.wallTicks() / 1'000'000);
  // Stands in for a session that has ended, so the checks below can tell an untouched row from a
  // cleared one.
  std::strcpy(first->state, "RELAY CLOSED");
  first->pkts_tx = 9;
  hip_ws_session_stats* second = next();
  EXPECT_EQ(second->seq, 2u);
  // The two expectations differ: the very first row starts as "NEW", while one added later starts
  // with an empty state.
  EXPECT_STREQ(second->state, "");
  EXPECT_EQ(client.stats_ring().size(), 2u);
  // The first session's row keeps its last values.
  EXPECT_STREQ(first->state, "RELAY CLOSED");
  // Reading through `first` also relies on the rows staying where they are while the ring grows.
  EXPECT_EQ(first->pkts_tx, 9u);
}

TEST_F(WsStatsRing, OldestRowReusedAfterAnHourOrAtTheLimit) {
  hip_ws_session_stats* first = next();
  next();
  clock.sleepMicros(3600LL * 1'000'000);  // the oldest started an hour ago
  hip_ws_session_stats* third = next();
  // The row is the same memory, but it counts as a new session: the sequence number goes on to 3
  // and the closing time is cleared.
  EXPECT_EQ(third, first);
  EXPECT_EQ(third->seq, 3u);
  EXPECT_EQ(client.stats_ring().size(), 2u);
  EXPECT_EQ(third->closed_at, 0);

  while (client.stats_ring().size() < wsclient::kStatsRingMax) next();
  // The cursor points at the row handed out last, so this is the highest sequence number so far.
  const uint32_t seq =
      static_cast<hip_ws_session_stats*>(tmrow_data(client.stats_ring()[client.stats_cursor()]))->seq;
  // Rows are used in ring order, so the one after the newest is the oldest, and the modulo leads
  // from the last slot back to the first.
  const size_t oldest = (client.stats_cursor() + 1) % client.stats_ring().size();
  // Noted before next(), which moves the cursor.
  tmrow* oldestRow = client.stats_ring()[oldest];
  hip_ws_session_stats* reused = next();  // young, but the ring is full
  EXPECT_EQ(client.stats_ring().size(), wsclient::kStatsRingMax);
  EXPECT_EQ(reused, tmrow_data(oldestRow));
  EXPECT_EQ(reused->seq, seq + 1);
}

// ---------------------------------------------------------------------------
// Against the loopback relay

class WsRelayTest : public ::testing::Test {
 protected:
  wsclient::Options options(const WsRelayServer& relay, const std::string& host = "relay.test",
                            std::vector<IPAddress> addresses = {IPAddress(std::string("127.0.0.1"))}) {
    relay.writeTrustStore(trust.path());
    const int port = relay.port();
    wsclient::Options o;
    // Host, port and addresses are captured by value because the relay is a local of the test: it
    // is destroyed before TearDown stops a client that may still be asking.
    o.peer_info = [host, port, addresses](const in6_addr&) {
      return WebSocketPeerInfo(host, port, addresses, {});
    };
    o.ca_path = trust.path();
    // The client gets a pointer, so the HIT has to outlive it; a constant of the namespace does.
    o.local_hit = &kLocalHitWsclient;
    return o;
  }
  // Both consumers are registered before the thread runs, so no message can arrive without a queue
  // to go to. A failed ASSERT here leaves only this helper, not the test that called it.
  void start(wsclient::Options o) {
    client = std::make_unique<wsclient>(std::move(o));
    ASSERT_TRUE(client->connect_pkt_queue(protocolQueue, true));
    ASSERT_TRUE(client->connect_pkt_queue(dataQueue, false));
    client->start_thread();
  }
  // Queues the packet and then wakes the thread; in the other order the thread could wake, find
  // nothing and sleep again. The packet belongs to the client from then on.
  void send(pkt_buf* p) {
    ASSERT_EQ(pkt_queue_enqueue_batch(client->input_queue(), &p, 1), 1u);
    pkt_queue_notify(client->input_queue());
  }
  // The session's row, read once the transport is quiet.
  hip_ws_session_stats row() {
    // The cursor stands on the newest session, so after a reconnect this is not the closed
    // session's row. A copy is returned.
    const auto& ring = client->stats_ring();
    return *static_cast<hip_ws_session_stats*>(tmrow_data(ring[client->stats_cursor()]));
  }
  // The thread is stopped first so that nothing is added to the queues while they are drained and
  // released. Tests may have stopped the client or reset it already, hence the null check.
  void TearDown() override {
    if (client) client->stop_thread();
    client.reset();
    freeAllWsclient(drainWsclient(protocolQueue));
    freeAllWsclient(drainWsclient(dataQueue));
    release_pkt_queue(protocolQueue);
    release_pkt_queue(dataQueue);
  }
  // The relay knows its clients by this text form of the HIT, so it serves as the address for
  // sendTo() and closeClient().
  std::string localText() {
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, &kLocalHitWsclient, text, sizeof text);
  }
  // Messages may arrive over several polls, so they are collected across them. On a timeout fewer
  // than n come back, and callers check the size themselves.
  std::vector<pkt_buf*> waitPackets(pkt_queue* q, size_t n) {
    std::vector<pkt_buf*> got;
    eventually([&] {
      auto more = drainWsclient(q);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    });
    return got;
  }

  TempDir trust;
  pkt_queue* protocolQueue = alloc_pkt_queue("ws_test_proto", 0, true);
  pkt_queue* dataQueue = alloc_pkt_queue("ws_test_dp", 0, true);
  std::unique_ptr<wsclient> client;
};

TEST_F(WsRelayTest, CarriesDatagramsBothWays) {
  WsRelayServer relay;
  start(options(relay));
  const std::string esp = espMessage(1400);
  // There is no call to connect: the first packet for a HIT starts the session.
  send(packetFor(kPeerHitWsclient, esp));
  send(packetFor(kPeerHitWsclient, espMessage(60, 2)));
  ASSERT_TRUE(relay.waitFor([&] { return relay.received().size() == 2; }, std::chrono::seconds(10)));
  const auto got = relay.received();
  EXPECT_EQ(got[0].from, localText());  // "x-hit:"
  EXPECT_EQ(got[0].bytes, esp);         // one message, in order
  EXPECT_EQ(got[1].bytes, espMessage(60, 2));

  // From the relay: control to the protocol thread, ESP to the data plane,
  // both from the peer's HIT.
  const std::string control = controlMessage(kPeerHitWsclient, kLocalHitWsclient);
  ASSERT_TRUE(relay.sendTo(localText(), control));
  ASSERT_TRUE(relay.sendTo(localText(), esp));
  auto c = waitPackets(protocolQueue, 1);
  auto d = waitPackets(dataQueue, 1);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(bytesOf(c[0]), control);
  EXPECT_EQ(bytesOf(d[0]), esp);
  EXPECT_EQ(c[0]->src_addr.sin6_family, AF_INET6);
  // The bytes carry no socket address, so the peer's HIT has to be filled in by the transport,
  // with port 0 as there is no UDP port behind it.
  EXPECT_EQ(std::memcmp(&c[0]->src_addr.sin6_addr, &kPeerHitWsclient, 16), 0);
  EXPECT_EQ(c[0]->src_addr.sin6_port, 0);
  EXPECT_EQ(c[0]->in.port_group_id, -1);
  EXPECT_EQ(c[0]->offset, PKTBUF_DEFAULT_HEADROOM);
  freeAllWsclient(c);
  freeAllWsclient(d);

  // The service thread writes the row, so it is stopped before the values are read.
  client->stop_thread();
  const hip_ws_session_stats r = row();
  EXPECT_STREQ(r.state, "ESTABLISHED");
  EXPECT_STREQ(r.relay_name, "relay.test");
  EXPECT_EQ(r.pkts_tx, 2u);
  // Only payload is counted, 1400 + 60 = 1460 bytes, without the websocket or TLS framing.
  EXPECT_EQ(r.bytes_tx, esp.size() + 60);
  EXPECT_EQ(r.pkts_rx, 2u);
  EXPECT_EQ(r.tx_queue, 0u);
  // The stored address is IPv4 here, and its port is in network order.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&r.relay_addr)->sin_port), relay.port());
}

// The library needs room in front of a packet for its frame header: a
// packet without it is moved, an empty one is dropped and counted, and the
// connection carries on.
TEST_F(WsRelayTest, PacketsWithoutHeadroomMovedEmptyOnesDropped) {
  WsRelayServer relay;
  start(options(relay));
  pkt_buf* flush = packetFor(kPeerHitWsclient, espMessage(300, 6));
  // Moving the offset to 0 also moves where pkt_data() points, so the payload is written again at
  // its new place below.
  flush->offset = 0;
  std::memcpy(pkt_data(flush, 0), espMessage(300, 6).data(), 300);
  send(flush);
  pkt_buf* empty = packetFor(kPeerHitWsclient, "");
  send(empty);
  send(packetFor(kPeerHitWsclient, espMessage(80, 7)));
  // Three packets were sent and two are expected; the one after the empty packet shows that the
  // connection survived it.
  ASSERT_TRUE(relay.waitFor([&] { return relay.received().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(relay.received()[0].bytes, espMessage(300, 6));
  EXPECT_EQ(relay.received()[1].bytes, espMessage(80, 7));
  client->stop_thread();
  EXPECT_EQ(row().tx_drops, 1u);
  EXPECT_EQ(row().pkts_tx, 2u);
  EXPECT_STREQ(row().state, "ESTABLISHED");
}

// Messages longer than the library's receive buffer, or cut into many
// frames, arrive whole; one that cannot fit a packet buffer is dropped and
// counted, and the stream goes on.
TEST_F(WsRelayTest, LongMessagesAreReassembledOversizeDropped) {
  WsRelayServer relay;
  start(options(relay));
  // The relay can only send to a connected client, so one packet goes out first to bring up the
  // connection.
  send(packetFor(kPeerHitWsclient, espMessage(40)));
  ASSERT_TRUE(relay.waitFor([&] { return relay.clients().size() == 1; }, std::chrono::seconds(10)));
  struct Case {
    size_t size, frame;
  } cases[] = {{6000, 0}, {9000, 1000}, {PKTBUF_MAX_PKT_LEN, 0}, {PKTBUF_MAX_PKT_LEN, 777}};
  for (const Case& c : cases) ASSERT_TRUE(relay.sendTo(localText(), espMessage(c.size, 3), c.frame));
  // One byte above the limit; the two largest cases before it are exactly at the limit and must
  // pass.
  ASSERT_TRUE(relay.sendTo(localText(), espMessage(PKTBUF_MAX_PKT_LEN + 1, 4), 0));
  ASSERT_TRUE(relay.sendTo(localText(), espMessage(20000, 4), 4096));
  ASSERT_TRUE(relay.sendTo(localText(), std::string("\x01\x02", 2)));  // shorter than a first word
  ASSERT_TRUE(relay.sendTo(localText(), espMessage(100, 5)));
  // Five are expected: the four cases and the 100-byte message that follows the bad ones.
  auto got = waitPackets(dataQueue, 5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(bytesOf(got[i]), espMessage(cases[i].size, 3)) << i;
  EXPECT_EQ(bytesOf(got[4]), espMessage(100, 5));
  freeAllWsclient(got);
  client->stop_thread();
  // The three drops are the message one byte too long, the 20000-byte one sent in pieces and the
  // two-byte one.
  EXPECT_EQ(row().rx_drops, 3u);
  EXPECT_EQ(row().pkts_rx, 5u);
}

// One fault at a time: first a certificate from outside the trust store with the right name, then
// a trusted one for relay.test while the client asks for other.test.
TEST_F(WsRelayTest, CertificateNotFromTheCaOrForAnotherNameIsRefused) {
  struct Case {
    bool untrusted;
    const char* host;
  } cases[] = {{true, "relay.test"}, {false, "other.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    WsRelayServer relay(WsRelayServer::Options{"127.0.0.1", 0, "relay.test", c.untrusted, 0});
    start(options(relay, c.host));
    send(packetFor(kPeerHitWsclient, espMessage(40)));
    ASSERT_TRUE(relay.waitFor([&] { return relay.refused() >= 1; }, std::chrono::seconds(10)));
    // The relay may notice the refusal before the client has dealt with it, so the test also waits
    // until the session is queued for a retry.
    ASSERT_TRUE(eventually([&] { return client->retry_count() == 1; }));
    client->stop_thread();
    EXPECT_TRUE(relay.received().empty());
    EXPECT_TRUE(relay.clients().empty());
    EXPECT_EQ(std::string(row().state).rfind("Connect error: ", 0), 0u) << row().state;
    // The relay ends with this pass, so the client goes first; start() then builds a new one on
    // the same two queues.
    client.reset();
  }
}

TEST_F(WsRelayTest, TransmitQueueIsBoundedAndDropsAreCounted) {
  // Nothing listens on port 1: the session never gets a connection.
  wsclient::Options o;
  // No trust store is set, since a connection that is refused never gets as far as a certificate.
  o.peer_info = [](const in6_addr&) {
    return WebSocketPeerInfo("relay.test", 1, {IPAddress(std::string("127.0.0.1"))}, {});
  };
  o.local_hit = &kLocalHitWsclient;
  o.tx_queue_limit = 4;
  start(std::move(o));
  for (int i = 0; i < 10; ++i) send(packetFor(kPeerHitWsclient, espMessage(40)));
  ASSERT_TRUE(eventually([&] { return client->session_count() == 1 && client->retry_count() == 1; }));
  client->stop_thread();
  // 4 kept, 6 refused: counted, not queued without end.
  EXPECT_EQ(row().tx_queue, 4u);
  EXPECT_EQ(row().tx_drops, 6u);
}

TEST_F(WsRelayTest, RelayCloseRemovesTheSessionAndTheNextPacketStartsAnother) {
  WsRelayServer relay;
  start(options(relay));
  send(packetFor(kPeerHitWsclient, espMessage(40)));
  ASSERT_TRUE(relay.waitFor([&] { return relay.received().size() == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(relay.closeClient(localText()));
  // A packet sent before the old session is gone could still be put into it, so the test waits for
  // the count to reach 0.
  ASSERT_TRUE(eventually([&] { return client->session_count() == 0; }));
  send(packetFor(kPeerHitWsclient, espMessage(50)));
  ASSERT_TRUE(relay.waitFor([&] { return relay.received().size() == 2; }, std::chrono::seconds(10)));
  client->stop_thread();
  const auto& ring = client->stats_ring();
  // The closed session is young, so its row is kept and the new session gets a second one.
  ASSERT_EQ(ring.size(), 2u);
  const auto* closedRow = static_cast<hip_ws_session_stats*>(tmrow_data(ring[0]));
  EXPECT_STREQ(closedRow->state, "RELAY CLOSED");
  EXPECT_NE(closedRow->closed_at, 0);
  EXPECT_EQ(row().seq, closedRow->seq + 1);
  EXPECT_STREQ(row().state, "ESTABLISHED");
}

// Every attempt fails at once: one at the session's start and six retries
// 1, 1, 2, 3, 5 and 8 seconds after each failure, then the session goes.
// With fewer candidates than attempts the rest fail without an address.
TEST_F(WsRelayTest, RetriesFollowTheBackoffThenTheSessionIsRemoved) {
  ManualClock clock;
  qvl::setClock(&clock);
  // Seven attempts are made in all, so eight candidates never run out, while two are used up after
  // the second attempt.
  struct Case {
    size_t candidates;
  } cases[] = {{8}, {2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidates);
    std::vector<IPAddress> addresses(c.candidates, IPAddress(std::string("127.0.0.1")));
    wsclient::Options o;
    o.peer_info = [addresses](const in6_addr&) { return WebSocketPeerInfo("relay.test", 1, addresses, {}); };
    o.local_hit = &kLocalHitWsclient;
    start(std::move(o));
    GlobalCapture capture;
    send(packetFor(kPeerHitWsclient, espMessage(40)));
    const uint32_t delays[] = {1, 1, 2, 3, 5, 8};
    for (uint32_t k = 0; k < 6; ++k) {
      // Both conditions are needed: the attempt is counted when it starts, but its delay can only
      // run once the failure has put the session back in the retry queue.
      ASSERT_TRUE(eventually([&] {
        return client->connect_attempts() == k + 1 && client->retry_count() == 1;
      })) << "attempt "
          << k + 1;
      // Stops one microsecond before the retry is due.
      clock.sleepMicros(int64_t{delays[k]} * 1'000'000 - 1);
      // The manual clock stands still meanwhile; the real sleep gives the service thread time to
      // make an early attempt if it were going to.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a few service passes
      EXPECT_EQ(client->connect_attempts(), k + 1) << "not before it is due";
      // Ends one microsecond past the due time, because an entry is taken only when its time lies
      // strictly before the present one.
      clock.sleepMicros(2);
    }
    ASSERT_TRUE(eventually([&] { return client->session_count() == 0; }));
    // The first attempt and six retries; the failure of the seventh removes the session instead of
    // queueing it again.
    EXPECT_EQ(client->connect_attempts(), 7u);
    EXPECT_EQ(client->retry_count(), 0u);
    client->stop_thread();
    bool exhausted = false;
    // Searches all lines, since other messages may follow the one looked for.
    for (const auto& line : capture.snapshot())
      exhausted |= line.content.rfind("wsclient::queue_for_retry_or_remove retries exhausted", 0) == 0;
    EXPECT_TRUE(exhausted);
    // The row shows the last failure: with two candidates the seventh attempt had no address left,
    // with eight it still had one and failed to connect.
    const std::string state = row().state;
    if (c.candidates < 7)
      EXPECT_EQ(state, "attempted all addresses");
    else
      EXPECT_EQ(state.rfind("Connect error: ", 0), 0u) << state;
    // The client must be gone before the next pass starts another, and before the clock, a local
    // of this test, is taken away.
    client.reset();
  }
  qvl::setClock(nullptr);
}

// The process's transport: one client, one input queue for every consumer.
TEST(WsProcessClient, StartsOnceAndRegistersEachConsumer) {
  wsclient_process_options().peer_info = [](const in6_addr&) { return WebSocketPeerInfo(); };
  pkt_queue* worker = alloc_pkt_queue("ws_test_worker", 0, true);
  pkt_queue* proto = alloc_pkt_queue("ws_test_proto", 0, true);
  pkt_queue* in1 = nullptr;
  pkt_queue* in2 = nullptr;
  // The first registration starts the shared client; the input queue comes back through the second
  // argument.
  wsclient* c1 = start_wsclient(proto, &in1, true);
  ASSERT_NE(c1, nullptr);
  // The thread comes up on its own time, so the test waits for it rather than checking once.
  EXPECT_TRUE(eventually([&] { return c1->running(); }));
  wsclient* c2 = start_wsclient(worker, &in2, false);
  EXPECT_EQ(c2, c1);
  EXPECT_EQ(in2, in1);
  EXPECT_EQ(in1, c1->input_queue());
  // The null output pointer is not the reason for the refusal: the test below passes one too and
  // gets a client. It is the queue that is already registered.
  EXPECT_EQ(start_wsclient(worker, nullptr, false), nullptr);  // twice
  stop_wsclient(c1, worker);
  EXPECT_TRUE(c1->running());
  stop_wsclient(c1, proto);  // the last one stops the thread
  EXPECT_FALSE(c1->running());
  // Released only after both consumers have left, since the client could still deliver into a
  // registered queue.
  release_pkt_queue(worker);
  release_pkt_queue(proto);
}

// A consumer that registers while another leaves as the last one must not
// be left with a stopped thread.
TEST(WsProcessClient, RegisteringWhileTheLastLeavesKeepsTheThread) {
  wsclient_process_options().peer_info = [](const in6_addr&) { return WebSocketPeerInfo(); };
  pkt_queue* queues[2] = {alloc_pkt_queue("ws_test_worker", 0, true),
                          alloc_pkt_queue("ws_test_worker", 1, true)};
  std::atomic<int> stoppedUnderUs{0};
  auto consumer = [&](pkt_queue* q) {
    // Two threads register and leave over and over, so that one often leaves as the last while the
    // other is just coming in.
    for (int i = 0; i < 200; ++i) {
      wsclient* c = start_wsclient(q, nullptr, false);
      ASSERT_NE(c, nullptr);
      std::this_thread::yield();
      // Between start and stop this consumer is registered, so the thread must be running whatever
      // the other one does. The counter is atomic because both threads add to it.
      if (!c->running()) ++stoppedUnderUs;
      stop_wsclient(c, q);
    }
  };
  std::thread other(consumer, queues[1]);
  consumer(queues[0]);
  // Joined before the counter is read and the queues are released, as the other thread uses both.
  other.join();
  EXPECT_EQ(stoppedUnderUs.load(), 0);
  release_pkt_queue(queues[0]);
  release_pkt_queue(queues[1]);
}

}  // namespace
}  // namespace velomar::test
