// What the data plane hands the protocol thread: control packets through
// the dispatcher, the engines' messages, and UDP error reports that become
// path errors and a lower path MTU.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CaseName.h"
#include "HipEngineInput.h"
#include "hip/hip_funcs.h"
#include "io/sockets-select/io_posix.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace velomar::test {
namespace {

// A bare header that passes the check: no parameters.
std::vector<uint8_t> bare_packet(uint8_t type, const in6_addr& sender, const in6_addr& receiver,
                                 uint16_t control = 0, uint8_t ver_res = HIP_VER_RES) {
  std::vector<uint8_t> out(HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE, 0);
  auto* h = reinterpret_cast<hiphdr*>(out.data() + HIP_UDP_ZERO_BYTES);
  h->nxt_hdr = HIP_NXT_HDR_NONE;
  h->hdr_len = HIP_HDR_SIZE / 8 - 1;
  h->packet_type = type;
  h->ver_res = ver_res;
  h->control = htons(control);
  memcpy(&h->hit_sndr, &sender, sizeof sender);
  memcpy(&h->hit_rcvr, &receiver, sizeof receiver);
  return out;
}

in6_addr hit_of(const char* text) {
  in6_addr out{};
  inet_pton(AF_INET6, text, &out);
  return out;
}

TEST(SockEeReason, MapsEachKindOfErrorToItsPathError) {
  struct Case {
    const char* name;
    uint8_t origin, type, code;
    uint32_t error;
    int reason;
  };
  const Case cases[] = {
      {"ICMP net unreachable", SO_EE_ORIGIN_ICMP, 3, 0, EHOSTUNREACH, HIP_PATH_ERR_NET},
      {"ICMP port unreachable", SO_EE_ORIGIN_ICMP, 3, 3, ECONNREFUSED, HIP_PATH_ERR_PORT},
      {"ICMP fragmentation needed", SO_EE_ORIGIN_ICMP, 3, 4, EMSGSIZE, HIP_PATH_ERR_TOO_BIG},
      {"ICMP source route failed", SO_EE_ORIGIN_ICMP, 3, 5, 0, HIP_PATH_ERR_OTHER},
      {"ICMP last code", SO_EE_ORIGIN_ICMP, 3, 15, 0, HIP_PATH_ERR_HOST},
      {"ICMP code past the table", SO_EE_ORIGIN_ICMP, 3, 16, 0, HIP_PATH_ERR_OTHER},
      {"ICMP time exceeded", SO_EE_ORIGIN_ICMP, 11, 0, 0, HIP_PATH_ERR_HOST},
      {"ICMP other type", SO_EE_ORIGIN_ICMP, 12, 0, EMSGSIZE, HIP_PATH_ERR_OTHER},
      {"ICMPv6 no route", SO_EE_ORIGIN_ICMP6, 1, 0, 0, HIP_PATH_ERR_NET},
      {"ICMPv6 prohibited", SO_EE_ORIGIN_ICMP6, 1, 1, 0, HIP_PATH_ERR_PROHIBITED},
      {"ICMPv6 port unreachable", SO_EE_ORIGIN_ICMP6, 1, 4, 0, HIP_PATH_ERR_PORT},
      {"ICMPv6 last code", SO_EE_ORIGIN_ICMP6, 1, 8, 0, HIP_PATH_ERR_OTHER},
      {"ICMPv6 code past the table", SO_EE_ORIGIN_ICMP6, 1, 9, 0, HIP_PATH_ERR_OTHER},
      {"ICMPv6 packet too big", SO_EE_ORIGIN_ICMP6, 2, 0, 0, HIP_PATH_ERR_TOO_BIG},
      {"ICMPv6 time exceeded", SO_EE_ORIGIN_ICMP6, 3, 0, 0, HIP_PATH_ERR_HOST},
      {"local net unreachable", SO_EE_ORIGIN_LOCAL, 0, 0, ENETUNREACH, HIP_PATH_ERR_NET},
      {"local host unreachable", SO_EE_ORIGIN_NONE, 0, 0, EHOSTUNREACH, HIP_PATH_ERR_HOST},
      {"local refused", SO_EE_ORIGIN_LOCAL, 0, 0, ECONNREFUSED, HIP_PATH_ERR_PORT},
      {"local prohibited", SO_EE_ORIGIN_LOCAL, 0, 0, EACCES, HIP_PATH_ERR_PROHIBITED},
      {"local message too long", SO_EE_ORIGIN_LOCAL, 0, 0, EMSGSIZE, HIP_PATH_ERR_TOO_BIG},
      {"unknown origin, other error", 9, 3, 3, EIO, HIP_PATH_ERR_OTHER},
  };
  for (const Case& c : cases) {
    const sock_extended_err ee = extended_error(c.error, c.origin, c.type, c.code);
    EXPECT_EQ(sock_ee_reason(&ee), c.reason) << c.name;
  }
}

// The record sits behind the quoted datagram at the next multiple of 8 from
// the start of the data area; one that would not fit is never read.
TEST(UdpErrReport, ReadsTheRecordBehindTheQuotedDatagramWithinTheBuffer) {
  const sockaddr_in6 peer = sockaddr_of("10.1.0.2", 10500), local = sockaddr_of("10.1.0.1", 10500);
  const sockaddr_in6 v4 = sockaddr_of("192.0.2.9", 0), v6 = sockaddr_of("2001:db8::9", 0);
  struct Case {
    const char* name;
    int quoted;
    const sockaddr_in6* offender;
    bool parsed;
    int offender_family;
  };
  const int last = PKTBUF_DATA_SIZE - 16 - PKTBUF_DEFAULT_HEADROOM - 7;  // the record just fits
  const Case cases[] = {
      {"IPv4 offender", 61, &v4, true, AF_INET},
      {"IPv6 offender", 64, &v6, true, AF_INET6},
      {"no offender", 3, nullptr, true, 0},
      {"record just fits, offender does not", last, &v6, true, 0},
      {"record past the data area", last + 1, &v4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sock_extended_err ee = extended_error(EMSGSIZE, SO_EE_ORIGIN_ICMP, 3, 4, 1400);
    pkt_buf* p = data_plane_buffer(std::vector<uint8_t>(static_cast<size_t>(c.quoted), 0x55), peer, local,
                                   PKT_FLAG_UDP_ERR);
    ASSERT_NE(p, nullptr);
    const int at = (p->offset + p->len + 7) & ~7;
    if (at + 16 <= PKTBUF_DATA_SIZE) memcpy(p->data + at, &ee, sizeof ee);
    // An offender that does not fit is written only as far as the area goes.
    if (c.offender) {
      const int room = PKTBUF_DATA_SIZE - at - 16;
      const int size = c.offender->sin6_family == AF_INET ? 16 : 28;
      if (room > 0) memcpy(p->data + at + 16, c.offender, static_cast<size_t>(std::min(room, size)));
    }
    udp_err_report report;
    EXPECT_EQ(parse_udp_err_report(p, &report), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(report.ee.ee_errno, static_cast<uint32_t>(EMSGSIZE));
      EXPECT_EQ(report.ee.ee_info, 1400u);
      EXPECT_EQ(report.offender.sin6_family, c.offender_family);
      if (c.offender_family != 0) {
        EXPECT_EQ(memcmp(&report.offender, c.offender, c.offender_family == AF_INET ? 16 : 28), 0);
      }
    }
    free(p);
  }
}

// The socket reader stores the record and the protocol thread reads it
// back from a reused buffer: the bytes an earlier report left behind must
// never be taken for this one's, however little room the datagram leaves.
TEST(UdpErrReport, ReadsBackWhatTheSocketReaderStoredInAReusedBuffer) {
  const sockaddr_in6 v4 = sockaddr_of("192.0.2.9", 0), v6 = sockaddr_of("2001:db8::9", 0);
  const sockaddr_in6 stale_offender = sockaddr_of("2001:db8::66", 0);
  const sock_extended_err stale = extended_error(EMSGSIZE, SO_EE_ORIGIN_ICMP6, 2, 0, 1300);
  struct Case {
    const char* name;
    int quoted;  // behind the default headroom
    const sockaddr_in6* offender;
    bool stored;
    int offender_family;
  };
  const Case cases[] = {
      {"room for all", 1400, &v6, true, AF_INET6},
      {"IPv4 offender", 1400, &v4, true, AF_INET},
      {"near full: record fits, offender does not", 9032, &v6, true, 0},
      {"near full: record ends the data area", 9041, &v4, true, 0},
      {"record does not fit", 9042, &v6, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pkt_buf* p = pkt_alloc();
    ASSERT_NE(p, nullptr);
    p->len = c.quoted;
    // What an earlier report left where this one's record goes.
    const int at = (p->offset + p->len + 7) & ~7;
    memcpy(p->data + at, &stale, sizeof stale);
    const int room = PKTBUF_DATA_SIZE - at - 16;
    if (room > 0) memcpy(p->data + at + 16, &stale_offender, static_cast<size_t>(std::min(room, 28)));
    const sock_extended_err ee = extended_error(ECONNREFUSED, SO_EE_ORIGIN_ICMP6, 1, 4);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof ee + sizeof(sockaddr_in6))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_RECVERR;
    cm->cmsg_len = CMSG_LEN(sizeof ee + sizeof(sockaddr_in6));
    memcpy(CMSG_DATA(cm), &ee, sizeof ee);
    memcpy(CMSG_DATA(cm) + sizeof ee, c.offender, sizeof(sockaddr_in6));
    udp_error_info info;
    ASSERT_TRUE(udp_error_record(p, &msg, &info));
    EXPECT_EQ(p->len, c.quoted);
    udp_err_report report;
    EXPECT_EQ(parse_udp_err_report(p, &report), c.stored);
    if (c.stored) {
      EXPECT_EQ(report.ee.ee_errno, static_cast<uint32_t>(ECONNREFUSED));
      EXPECT_EQ(sock_ee_reason(&report.ee), HIP_PATH_ERR_PORT);
      EXPECT_EQ(report.offender.sin6_family, c.offender_family);
      if (c.offender_family != 0)
        EXPECT_EQ(memcmp(&report.offender, c.offender, c.offender_family == AF_INET ? 16 : 28), 0);
    }
    free(p);
  }
}

// I1, R1, I2 and R2 all travel through the data plane's entry.
TEST_F(EngineInput, BaseExchangeRunsThroughTheDispatcher) {
  GlobalCapture capture;
  establish();
  EXPECT_TRUE(logged(capture.lines, "Rx HIP_I1 <"));
  EXPECT_TRUE(logged(capture.lines, "Rx HIP_R2 <"));
}

// Each refused control packet is counted in "hip_proto" by why it was
// refused; an engine message is no packet from the network.
TEST_F(EngineInput, BuffersWithoutWhatTheyNeedAreDroppedWithTheirReason) {
  make();
  const sockaddr_in6 from = b().address(), to = a().address();
  using Column = uint32_t hip_proto_stats::*;
  struct Case {
    const char* name;
    pkt_buf* buffer;
    const char* line;  // null: the refusal writes none
    Column counted;    // null: none of the refusal counters
  };
  // A base exchange request cut short inside its type field: the type's
  // bytes are still in the buffer but past the message's length.
  auto cut_short = [&](int len) {
    pkt_buf* p = engine_message(1, 0, a().hit(), b().hit());
    if (p) p->len = len;
    return p;
  };
  const Case cases[] = {
      {"engine message of a HIP header's length", cut_short(44),
       "received truncated packet (length 44) from encrypt/decrypt engine", nullptr},
      {"engine message one byte short", cut_short(47),
       "received truncated packet (length 47) from encrypt/decrypt engine", nullptr},
      {"R2 without association", data_plane_buffer(bare_packet(HIP_R2, b().hit(), a().hit()), from, to),
       "HIP_R2 <", &hip_proto_stats::rx_no_assoc},
      {"bad version", data_plane_buffer(bare_packet(HIP_I1, b().hit(), a().hit(), 0, 0x21), from, to),
       "Header error but not enough state for NOTIFY --dropping packet.", &hip_proto_stats::rx_hdr_errors},
      {"unknown engine message", engine_message(5, 0, a().hit(), b().hit()),
       "received unknown packet flags=0x4, msg=0x5", nullptr},
      {"truncated buffer", data_plane_buffer(std::vector<uint8_t>(20, 0), from, to),
       "received truncated packet (length 20) from encrypt/decrypt engine", &hip_proto_stats::rx_hdr_errors},
      {"UPDATE without association",
       data_plane_buffer(bare_packet(HIP_UPDATE, b().hit(), a().hit()), from, to), "Rx UPDATE <",
       &hip_proto_stats::rx_refused},
      {"probe R1 without a signature",
       data_plane_buffer(bare_packet(HIP_R1, b().hit(), a().hit(), HIP_CONTROL_PROBE), from, to), nullptr,
       &hip_proto_stats::rx_refused},
  };
  const Column columns[] = {&hip_proto_stats::rx_hdr_errors, &hip_proto_stats::rx_no_assoc,
                            &hip_proto_stats::rx_refused};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalCapture capture;
    const uint32_t before = released(a());
    const hip_proto_stats counts = *a().pt()->stats;
    hand(a(), c.buffer);
    if (c.line) EXPECT_TRUE(logged(capture.lines, c.line));
    EXPECT_EQ(released(a()), before + 1);
    EXPECT_TRUE(a().outbound().empty());
    EXPECT_EQ(a().association(b()), nullptr);
    for (Column col : columns) EXPECT_EQ(a().pt()->stats->*col, counts.*col + (col == c.counted ? 1 : 0));
  }
  GlobalCapture capture;
  hand(a(), data_plane_buffer(bare_packet(HIP_R2, b().hit(), a().hit()), from, to));
  EXPECT_TRUE(logged(capture.lines, "no HIP association was found, need to receive an I1 first."));
}

std::vector<pkt_buf*>& relayed() {
  static std::vector<pkt_buf*> r;
  return r;
}

// Packets for another HIT, and probe I1s, are the relay's; what it takes is
// not ours to free or log.
TEST_F(EngineInput, RelayTakesPacketsForOtherHitsAndProbes) {
  make();
  relayed().clear();
  hip_engine_seams_for_tests().hip_handle_relay = [](hip_proto_threadinfo*, pkt_buf* p) {
    relayed().push_back(p);
    return 1;
  };
  const in6_addr other = hit_of("2001:10::77");
  GlobalCapture capture;
  hand(a(), data_plane_buffer(bare_packet(HIP_I2, b().hit(), other), b().address(), a().address()));
  hand(a(), data_plane_buffer(bare_packet(HIP_I1, b().hit(), a().hit(), HIP_CONTROL_PROBE), b().address(),
                              a().address()));
  EXPECT_EQ(relayed().size(), 2u);
  EXPECT_FALSE(logged(capture.lines, "Rx "));
  EXPECT_EQ(released(a()), 0u);
  for (pkt_buf* p : relayed()) free(p);

  // A relay that does not take a probe leaves it to be freed.
  hip_engine_seams_for_tests().hip_handle_relay = [](hip_proto_threadinfo*, pkt_buf*) { return 0; };
  hand(a(), data_plane_buffer(bare_packet(HIP_I1, b().hit(), a().hit(), HIP_CONTROL_PROBE), b().address(),
                              a().address()));
  EXPECT_EQ(released(a()), 1u);
  EXPECT_EQ(a().association(b()), nullptr);
}

TEST_F(EngineInput, DataForAPeerWithoutSaStartsABaseExchange) {
  make();
  GlobalCapture capture;
  hand(a(), engine_message(1, 0, a().hit(), b().hit()));
  _hip_assoc* alpha = a().association(b());
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->state, I1_SENT);
  const std::vector<EnginePacket> i1 = a().outbound();
  ASSERT_EQ(types_of(i1), (std::vector<uint8_t>{HIP_I1}));
  EXPECT_TRUE(logged(capture.lines, "Initiate BEX (data to send) for HIT <"));
  // The data plane asks no more while the exchange runs; once it completes
  // (or fails) a later frame may ask again.
  EXPECT_FALSE(bex_request_claim(b().hit(), get_monotonic_time()));
  deliver(b(), i1[0]);
  exchange();
  ASSERT_EQ(a().association(b())->state, ESTABLISHED);
  EXPECT_EQ(bex_requests_pending(), 0u);
}

// A request the protocol thread could not act on leaves the next frame free
// to ask again at once; one that started, or found, an exchange holds the
// data plane back until that exchange ends.
struct StartRequestCase {
  std::string what;
  bool local_address;
  bool exchange_running;
  bool may_ask_again;
};

class EngineStartRequest : public EngineInput, public ::testing::WithParamInterface<StartRequestCase> {};

TEST_P(EngineStartRequest, NextFrameMayAskAgainOnlyWhenNothingStarted) {
  const StartRequestCase& c = GetParam();
  make();
  a().use();
  if (!c.local_address) clear_my_addr_head();
  if (c.exchange_running) {
    ASSERT_NE(a().begin(b()), nullptr);
    a().outbound();
  }
  ASSERT_TRUE(bex_request_claim(b().hit(), get_monotonic_time()));
  hand(a(), engine_message(1, 0, a().hit(), b().hit()));
  EXPECT_EQ(a().association(b()) != nullptr, c.local_address);
  EXPECT_EQ(bex_request_claim(b().hit(), get_monotonic_time()), c.may_ask_again);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineStartRequest,
                         ::testing::Values(StartRequestCase{"no local address yet", false, false, true},
                                           StartRequestCase{"exchange started", true, false, false},
                                           StartRequestCase{"exchange already under way", true, true, false}),
                         caseName<StartRequestCase>);

int& ha_active() {
  static int active = 0;
  return active;
}

// The standby member of an HA pair leaves the tunnels to the active one.
TEST_F(EngineInput, StandbyMemberOfAnHaPairReleasesBuffersUnread) {
  make();
  hip_plugin_for_tests().hipcfg_getHAState = [](int* configured, int* active) {
    *configured = 1;
    *active = ha_active();
    return 1;
  };
  ha_active() = 0;
  hand(a(), engine_message(1, 0, a().hit(), b().hit()));
  EXPECT_EQ(released(a()), 1u);
  EXPECT_EQ(a().association(b()), nullptr);
  EXPECT_TRUE(a().outbound().empty());
  ha_active() = 1;
  hand(a(), engine_message(1, 0, a().hit(), b().hit()));
  EXPECT_EQ(types_of(a().outbound()), (std::vector<uint8_t>{HIP_I1}));
}

// Both SAs idle past the UAL close an established tunnel (reason 7), unless
// peers are connected automatically.
TEST_F(EngineInput, BothSasIdleCloseTheTunnelUnlessAutoConnecting) {
  for (const uint32_t autoconnect : {0u, 60u}) {
    SCOPED_TRACE(autoconnect);
    establish();
    a().conf().peer_autoconnect_interval = autoconnect;
    _hip_assoc* alpha = a().association(b());
    const uint32_t in = alpha->spi_in, out = alpha->spi_out;
    hand(a(), engine_message(0, in, a().hit(), b().hit(), 2));
    EXPECT_EQ(alpha->idle_in, 1);
    EXPECT_EQ(alpha->idle_out, 0);
    EXPECT_EQ(alpha->state, ESTABLISHED);
    GlobalCapture capture;
    hand(a(), engine_message(0, out, a().hit(), b().hit(), 2));
    EXPECT_EQ(alpha->idle_out, 1);
    const std::vector<EnginePacket> sent = a().outbound();
    if (autoconnect == 0) {
      EXPECT_EQ(alpha->state, CLOSING);
      ASSERT_EQ(types_of(sent), (std::vector<uint8_t>{HIP_CLOSE}));
      EXPECT_EQ(close_reason(sent[0]), 7u);
      EXPECT_TRUE(logged(capture.lines, "Close initiated (idle timeout)"));
      const hip_assoc_event* e = get_protocol_thread(a().pt())->newest_hip_event();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->event, 2u);
      EXPECT_EQ(e->reason, 7u);
    } else {
      EXPECT_EQ(alpha->state, ESTABLISHED);
      EXPECT_TRUE(sent.empty());
    }
    b().outbound();
  }
}

// An SA whose peer stopped answering the data plane's keep-alives gets a
// keep-alive UPDATE; one lost answer already leaves one retransmission less.
TEST_F(EngineInput, UnansweredKeepAlivesSendAKeepAliveUpdate) {
  struct Case {
    uint8_t reason;
    uint32_t max_retries;
    int32_t retransmissions;
  };
  const Case cases[] = {{0, 3, 3}, {1, 3, 2}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reason " << int(c.reason) << ", max_retries " << c.max_retries);
    establish();
    a().conf().max_retries = c.max_retries;
    a().conf().keep_alive_interval = 1;
    _hip_assoc* alpha = a().association(b());
    alpha->use_time = 0;
    GlobalCapture capture;
    hand(a(), engine_message(0, alpha->spi_out, a().hit(), b().hit(), c.reason));
    EXPECT_EQ(types_of(a().outbound()), (std::vector<uint8_t>{HIP_UPDATE}));
    EXPECT_TRUE(logged(capture.lines, "Tx UPDATE(keepalive)"));
    EXPECT_EQ(alpha->rexmt_count, c.retransmissions);
    b().outbound();
  }
}

TEST_F(EngineInput, DataResumedClearsOneDirectionOrCompletesTheResponder) {
  establish();
  _hip_assoc* alpha = a().association(b());
  alpha->idle_in = alpha->idle_out = 1;
  hand(a(), engine_message(0, alpha->spi_in, a().hit(), b().hit(), 3));
  EXPECT_EQ(alpha->idle_in, 0);
  EXPECT_EQ(alpha->idle_out, 1);

  _hip_assoc* beta = b().association(a());
  ASSERT_NE(beta->rexmt_pkt, nullptr);  // the R2 kept for repeated I2s
  hand(b(), engine_message(0, beta->spi_in, b().hit(), a().hit(), 3));
  EXPECT_EQ(beta->state, ESTABLISHED);
  EXPECT_EQ(beta->rexmt_pkt, nullptr);
}

// The relay's own record of a relayed pair goes once both its SAs idle.
TEST_F(EngineInput, RelayedPairIsDestroyedWhenBothSasIdle) {
  make();
  a().use();
  const in6_addr x = hit_of("2001:10::a"), y = hit_of("2001:10::b");
  _hip_assoc* relay = find_or_init_hip_association(a().pt(), &x, &y);
  ASSERT_NE(relay, nullptr);
  ASSERT_NE(relay->hi, nullptr);
  set_state(relay, HIP_STATE_RELAYED);
  relay->spi_in = htonl(0x5001);
  relay->spi_out = htonl(0x5002);
  GlobalCapture capture;
  hand(a(), engine_message(0, relay->spi_in, x, y, 2));
  ASSERT_NE(find_hip_association_by_hit(a().pt(), &x, &y), nullptr);
  hand(a(), engine_message(0, htonl(0x5002), x, y, 2));
  EXPECT_EQ(find_hip_association_by_hit(a().pt(), &x, &y), nullptr);
  EXPECT_TRUE(logged(capture.lines, "cleaning up RELAYED connection"));
}

// A packet-too-big report with a next-hop MTU lowers the path MTU, the
// outbound SA's MTU and tells the peer; a value that is no lower, or out of
// range, changes nothing.
TEST_F(EngineInput, PacketTooBigLowersThePathMtuAndTellsThePeer) {
  struct Case {
    uint32_t info;
    uint16_t path_mtu;
    bool update;
    const char* line;
  };
  const Case cases[] = {
      {1400, 1400, true, "Tx UPDATE(path-mtu) <"},
      {1500, 1500, false, "ignoring MTU same or larger than current"},
      {1200, 1500, false, "rejecting MTU out of range 1200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    separate_sadbs() = true;
    establish();
    _hip_assoc* alpha = a().association(b());
    alpha->path_mtu = 1500;
    a().use();
    sadb_entry* sa_out = hip_sadb_lookup_spi(alpha->spi_out);
    ASSERT_NE(sa_out, nullptr);
    uint16_t sa_mtu;
    {
      qvl::SharedLock lock(sa_out->lock);
      sa_mtu = sa_out->mtu;
    }
    b().outbound();
    GlobalCapture capture;
    hand(a(), udp_error_report(quoted_esp(alpha->spi_out), sockaddr_of("198.51.100.7", 4500),
                               sockaddr_of("198.51.100.8", 4500),
                               extended_error(EMSGSIZE, SO_EE_ORIGIN_LOCAL, 0, 0, c.info)));
    EXPECT_EQ(alpha->path_mtu, c.path_mtu);
    EXPECT_TRUE(logged(capture.lines, c.line));
    const std::vector<EnginePacket> sent = a().outbound();
    if (c.update) {
      ASSERT_EQ(types_of(sent), (std::vector<uint8_t>{HIP_UPDATE}));
      HipParsed parsed;
      ASSERT_TRUE(hip_parse(sent[0].arrival.payload, parsed));
      EXPECT_NE(parsed.find(PARAM_PATH_MTU), nullptr);
      a().use();
      sa_out = hip_sadb_lookup_spi(alpha->spi_out);
      ASSERT_NE(sa_out, nullptr);
      qvl::SharedLock lock(sa_out->lock);
      EXPECT_EQ(sa_out->mtu, calculate_overlay_mtu(sa_out, 1400));
      EXPECT_NE(sa_out->mtu, sa_mtu);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The report finds its association by the quoted SPI, by the quoted HIP
// header's HITs, or by the report's addresses; the path error is recorded
// with the report's addresses and, for an ICMP error, its sender.
TEST_F(EngineInput, ErrorReportFindsItsAssociationAndRecordsThePathError) {
  establish();
  _hip_assoc* alpha = a().association(b());
  const sockaddr_in6 peer = b().address(), local = a().address();
  const sockaddr_in6 elsewhere = sockaddr_of("203.0.113.5", 10500);
  sockaddr_in6 peer_other_port = peer;
  peer_other_port.sin6_port = htons(10501);
  const sockaddr_in6 offender = sockaddr_of("192.0.2.9", 0);
  std::vector<uint8_t> hip = bare_packet(HIP_UPDATE, a().hit(), b().hit());
  struct Case {
    const char* name;
    std::vector<uint8_t> quoted;
    sockaddr_in6 src, dst;
    int32_t state;
    bool recorded;
  };
  const Case cases[] = {
      {"outbound SPI", quoted_esp(alpha->spi_out), elsewhere, elsewhere, ESTABLISHED, true},
      {"SPI 0xffffffff goes by addresses", quoted_esp(0xffffffff), peer, local, ESTABLISHED, true},
      {"unknown SPI goes by addresses", quoted_esp(htonl(0x777)), peer, local, ESTABLISHED, true},
      {"addresses must match whole", quoted_esp(0xffffffff), peer_other_port, local, ESTABLISHED, false},
      {"quoted HIP header", hip, elsewhere, elsewhere, ESTABLISHED, true},
      {"short quote goes by addresses", {0, 0}, peer, local, ESTABLISHED, true},
      {"CLOSED still records", quoted_esp(alpha->spi_out), peer, local, CLOSED, true},
      {"I1_SENT records nothing", quoted_esp(alpha->spi_out), peer, local, I1_SENT, false},
      {"FAILED records nothing", quoted_esp(alpha->spi_out), peer, local, FAILED, false},
  };
  protocol_thread* t = get_protocol_thread(a().pt());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(alpha, c.state);
    const hip_assoc_event* before = t->newest_hip_event();
    const uint32_t seq = before ? before->seq : 0;
    GlobalCapture capture;
    hand(a(), udp_error_report(c.quoted, c.src, c.dst, extended_error(ECONNREFUSED, SO_EE_ORIGIN_ICMP, 3, 3),
                               &offender));
    const hip_assoc_event* e = t->newest_hip_event();
    if (!c.recorded) {
      EXPECT_TRUE(e == nullptr || e->seq == seq);
      continue;
    }
    EXPECT_TRUE(
        logged(capture.lines, "received IPv4 ICMP error from 192.0.2.9 for existing HIP association"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->seq, seq + 1);
    EXPECT_EQ(e->event, 1024u);
    EXPECT_EQ(e->reason, static_cast<uint32_t>(HIP_PATH_ERR_PORT));
    EXPECT_EQ(memcmp(&e->local_hit, &a().hit(), 16), 0);
    EXPECT_EQ(memcmp(&e->peer_hit, &b().hit(), 16), 0);
    EXPECT_EQ(compare_sockaddr(reinterpret_cast<const sockaddr*>(&e->peer_addr), sa(c.src)), 0);
    EXPECT_EQ(compare_sockaddr(reinterpret_cast<const sockaddr*>(&e->local_addr), sa(c.dst)), 0);
    EXPECT_EQ(memcmp(&e->icmp_origin, &offender, sizeof(sockaddr_in)), 0);
  }
  set_state(alpha, ESTABLISHED);
}

}  // namespace
}  // namespace velomar::test
