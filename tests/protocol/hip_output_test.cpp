// Outbound control packets: the common sending step and its refusals, the
// retransmission copy, and the base-exchange packets as a peer receives
// them (carried over a socket pair and parsed with the daemon's parser).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HipExchange.h"
#include "hip/hip_plugin_calls.h"
#include "util/hip_rx_log.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// Matches a substring within one captured line, so a test can name just the stable part of a
// message. The text must not be split across two lines.
bool loggedHipOutput(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// The text is copied into the returned string before the local buffer goes away. It includes the
// port, and IPv6 addresses come out in brackets, as in "[2001:db8::9]:10500".
std::string addr_text_hip_output(const sockaddr_in6& a) {
  char t[64];
  return sockaddr_to_str(sa(a), t, sizeof t);
}

// A bare I1 between two HITs.
std::vector<uint8_t> i1(const in6_addr& from, const in6_addr& to) {
  // Starting from zeros leaves the checksum and control fields at 0.
  std::vector<uint8_t> p(HIP_HDR_SIZE, 0);
  auto* h = reinterpret_cast<hiphdr*>(p.data());
  h->nxt_hdr = HIP_NXT_HDR_NONE;
  // The header length counts 8-byte units beyond the first, so a bare 40-byte header gives 40 / 8
  // - 1 = 4.
  h->hdr_len = 4;
  h->packet_type = HIP_I1;
  h->ver_res = HIP_VER_RES;
  h->hit_sndr = from;
  h->hit_rcvr = to;
  return p;
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hip_conf_set_defaults();
    set_transforms({7, 9}, {7, 9});
    HCNF.send_hi_name = 1;
    // Read back later as the rexmt_count of a kept I1 or I2.
    HCNF.max_retries = 3;
    // The port that I1s and probes get where an address has port 0.
    HCNF.udp_port = 10500;
    // Held over the clear and both adds, so the list is never seen half filled. The clearing call
    // used here is the variant for a caller that already holds the lock; TearDown uses the other
    // one.
    qvl::ScopedLock lock(my_addr_head_mutex);
    clear_my_addr_head_locked();
    sockaddr_in6 v4 = sockaddr_of("198.51.100.7", 0), v6 = sockaddr_of("2001:db8::7", 0);
    add_address_to_list(&my_addr_head, sa(v4), 3);
    add_address_to_list(&my_addr_head, sa(v6), 4);
  }
  void TearDown() override {
    // Only the list head is dropped. The probe test appends alice.id, which still belongs to the
    // fixture's alice at this point, so the node must not be freed here.
    my_hi_head = nullptr;
    clear_my_addr_head();
    hip_conf_set_defaults();
    // Needed because the last step of the retransmission test leaves no_retransmit set, which
    // would keep later tests from storing any copy.
    OPT = {};
  }

  // Builds the local end of an association. The peer's identity goes through a HOST_ID parameter
  // and handle_hi, so peer_hi is a node made from wire data, as in a real exchange, rather than a
  // pointer to peer.id. Both directions get the same two addresses. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  _hip_assoc* assoc(HipHost& local, HipHost& peer) {
    _hip_assoc* a = init_hip_assoc(wire.pt(), local.id, &peer.id->hit);
    alignas(8) uint8_t tlv[1024];
    EXPECT_GT(build_tlv_hostid(tlv, peer.id, true), 0);
    EXPECT_EQ(handle_hi(&a->peer_hi, reinterpret_cast<const tlv_host_id*>(tlv)), 0);
    a->hi->addrs.addr = sockaddr_of("198.51.100.7", 10500);
    a->peer_hi->addrs.addr = sockaddr_of("203.0.113.9", 10500);
    return a;
  }

  // Returns the packets in arrival order. One that fails to parse still takes its place in the
  // result, so the indexes a test uses keep matching the order of its sends.
  std::vector<HipParsed*> parse_all(const std::vector<HipArrival>& sent) {
    std::vector<HipParsed*> out;
    for (const auto& s : sent) {
      // Each result has its own allocation, so pointers already handed out stay valid when parsed_
      // grows.
      parsed_.push_back(std::make_unique<HipParsed>());
      EXPECT_TRUE(hip_parse(s.payload, *parsed_.back()));
      out.push_back(parsed_.back().get());
    }
    return out;
  }

  // Alice's cached R1 in `slot`.
  hip_r1_cache_slot& fill_r1_slot(int slot) {
    // With a zero generation count the R1 is expected to have no R1_COUNTER parameter.
    alice.id->r1_gen_count = 0;
    // Must be set before the buffer is sized and the packet generated, since both come from the
    // same identity and settings. The receiver then finds a name length of 0.
    HCNF.send_hi_name = 0;
    hip_r1_cache_slot& s = alice.id->r1_cache[slot];
    s.packet = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(r1_buffer_size(alice.id))));
    s.current_puzzle = static_cast<hip_puzzle*>(calloc(1, sizeof(hip_puzzle)));
    *s.current_puzzle = hip_puzzle{10, 39, 0, {1, 1, 2, 3, 5, 8, 13, 21}};
    s.current_dh = new_dh_parameters(3);
    s.dh_group_id = 3;
    // The length is stored unchecked, so callers assert that it is above 0 before relying on the
    // slot.
    s.length = hip_generate_R1(s.packet, alice.id, s.current_puzzle, 3, s.current_dh);
    return s;
  }

  HipWire wire;
  HipHost alice{"alice.example"}, bob{"bob.example"};
  // Owns what parse_all returns as raw pointers, which are therefore good until the test ends.
  std::vector<std::unique_ptr<HipParsed>> parsed_;
};

// Each case spoils one property of an otherwise good I1, so a refusal can be put down to that
// property. The shared prefix of the log line is checked for all of them, then the text particular
// to the case.
TEST_F(OutputTest, SendRefusesMalformedPackets) {
  const sockaddr_in6 src = sockaddr_of("198.51.100.7", 10500), dst = sockaddr_of("203.0.113.9", 10500);
  sockaddr_in6 unix_dst{};
  // An IPv6-sized structure marked with a family that is neither IPv4 nor IPv6, so the refusal has
  // to come from the family field.
  unix_dst.sin6_family = AF_UNIX;
  struct Case {
    const char* name;
    in6_addr sender, receiver;
    uint8_t ver_res;
    const sockaddr_in6* dst;
    const char* text;
  };
  const Case cases[] = {
      {"receiver 2001:20::1", alice.id->hit, testHit("2001:20::1"), HIP_VER_RES, &dst, "dst_hit=2001:20::1"},
      {"sender 2001:db8::1", testHit("2001:db8::1"), bob.id->hit, HIP_VER_RES, &dst, "src_hit=2001:db8::1"},
      {"receiver zero", alice.id->hit, in6_addr{}, HIP_VER_RES, &dst, "dst_hit=::"},
      {"version 2", alice.id->hit, bob.id->hit, 0x21, &dst, "hip_version=2"},
      {"foreign destination family", alice.id->hit, bob.id->hit, HIP_VER_RES, &unix_dst,
       "hip_send: composed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = i1(c.sender, c.receiver);
    // Byte 3 is ver_res, after next header, length and type. Its upper four bits are the version,
    // so 0x21 reads as version 2.
    p[3] = c.ver_res;
    GlobalCapture capture;
    EXPECT_EQ(hip_send(wire.pt(), p.data(), static_cast<int>(p.size()), sa(src), sa(*c.dst), nullptr, 0), -1);
    EXPECT_TRUE(loggedHipOutput(capture.lines,
                                "hip_send: composed malformed HIP packet: len=40, src=198.51.100.7:10500"));
    EXPECT_TRUE(loggedHipOutput(capture.lines, c.text));
  }
  EXPECT_TRUE(wire.carry().empty());
  // No buffer was taken either, so the refusals come before allocation and have nothing to
  // release.
  EXPECT_EQ(wire.stats.pkts_allocated, 0u);

  // A well-formed packet goes out whole, behind four zero bytes, with its
  // addresses and the interface of its source.
  std::vector<uint8_t> p = i1(alice.id->hit, bob.id->hit);
  // The result counts the four-byte prefix: 4 + 40 = 44.
  EXPECT_EQ(hip_send(wire.pt(), p.data(), 40, sa(src), sa(dst), nullptr, 0), 44);
  auto sent = wire.carry();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].payload.begin() + 4, sent[0].payload.end()), p);
  EXPECT_EQ(addr_text_hip_output(sent[0].src), "198.51.100.7:10500");
  EXPECT_EQ(addr_text_hip_output(sent[0].dst), "203.0.113.9:10500");
  EXPECT_EQ(sent[0].ifindex, 3);
  EXPECT_EQ(wire.stats.pkts_allocated, 1u);

  // A source without a port is reported, and the packet still goes.
  const sockaddr_in6 portless = sockaddr_of("198.51.100.8", 0);
  GlobalCapture capture;
  EXPECT_EQ(hip_send(wire.pt(), p.data(), 40, sa(portless), sa(dst), nullptr, 0), 44);
  EXPECT_TRUE(loggedHipOutput(capture.lines, "src port is 0. 198.51.100.8:0"));
  ASSERT_EQ(wire.carry().size(), 1u);
}

// Drives one association through four sends and follows which copy it holds. The variables last
// and count describe the copy expected to stand, and they move on only in steps marked as
// replacing it.
TEST_F(OutputTest, RetransmissionCopyIsKeptAsAsked) {
  _hip_assoc* a = assoc(alice, bob);
  const sockaddr_in6 src = sockaddr_of("198.51.100.7", 10500), dst = sockaddr_of("203.0.113.9", 10500);
  std::vector<uint8_t> p = i1(alice.id->hit, bob.id->hit);
  struct Step {
    const char* name;
    int count;
    bool no_retransmit;
    bool replaced;  // a new copy stands after the step
  };
  const Step steps[] = {
      {"first copy", 2, false, true},
      {"count 0 keeps it", 0, false, false},
      {"count 5 replaces it", 5, false, true},
      {"-nr never stores", 4, true, false},
  };
  pkt_buf* last = nullptr;
  int32_t count = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    OPT.no_retransmit = s.no_retransmit;
    // The send itself succeeds in every step, whether or not a copy is stored.
    EXPECT_EQ(hip_send(wire.pt(), p.data(), 40, sa(src), sa(dst), a, s.count), 44);
    if (s.replaced) {
      EXPECT_NE(a->rexmt_pkt, nullptr);
      // Buffer addresses tell the copies apart, which works only while the old buffer is not
      // handed straight back for the new copy. In the first step last is null, so this adds
      // nothing to the check above.
      EXPECT_NE(a->rexmt_pkt, last);
      last = a->rexmt_pkt;
      count = s.count;
    }
    // In the steps that store nothing, both the buffer and its count must be those of the earlier
    // step: 2 after the second step and 5 after the fourth.
    EXPECT_EQ(a->rexmt_pkt, last);
    EXPECT_EQ(a->rexmt_count, count);
  }
  ASSERT_NE(a->rexmt_pkt, nullptr);
  EXPECT_EQ(a->rexmt_pkt->len, 44);
  // The stored copy includes the four-byte prefix, so the HIP header starts at offset 4.
  EXPECT_EQ(memcmp(pkt_cdata(a->rexmt_pkt, 4), p.data(), 40), 0);
  // Four sends, two copies.
  EXPECT_EQ(wire.stats.pkts_allocated, 6u);
  EXPECT_EQ(wire.stats.pkts_released, 1u);  // the replaced copy
  // Takes the four earlier packets off the wire, so that the resend below is alone in the next
  // carry.
  wire.carry();

  // A resend takes new addresses where they differ, keeps the stored copy.
  const uint64_t first = a->rexmt_time;
  // The port is 0 here, yet the packet is expected at 10500. That is both the stored port and the
  // configured one, so this check does not tell which of them was used.
  const sockaddr_in6 new_dst = sockaddr_of("203.0.113.10", 0);
  EXPECT_EQ(hip_retransmit(wire.pt(), a, sa(src), sa(new_dst)), 0);
  auto sent = wire.carry();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(addr_text_hip_output(sent[0].src), "198.51.100.7:10500");
  EXPECT_EQ(addr_text_hip_output(sent[0].dst), "203.0.113.10:10500");
  HipParsed q;
  ASSERT_TRUE(hip_parse(sent[0].payload, q));
  EXPECT_EQ(q.hdr->packet_type, HIP_I1);
  // The new destination went into the packet sent and not into the stored one. Time and count are
  // likewise untouched by hip_retransmit.
  EXPECT_EQ(addr_text_hip_output(a->rexmt_pkt->dst_addr), "203.0.113.9:10500");
  EXPECT_EQ(a->rexmt_time, first);
  EXPECT_EQ(a->rexmt_count, 5);
}

// The I1 goes to every usable address of the peer, from every local
// address of its family; relays only while active; a HIT through the
// websocket transport. The copy kept is the last I1 sent.
TEST_F(OutputTest, I1GoesToEveryAddressOfThePeer) {
  HCNF.relay_probe_interval = 30;
  _hip_assoc* a = assoc(alice, bob);
  // The first entry is embedded in peer_hi and the rest are linked behind it. It is therefore
  // reset and overwritten in place, which also removes the port that assoc() gave it.
  hip_addr_entry* list = &a->peer_hi->addrs;
  const sockaddr_in6 v4 = sockaddr_of("203.0.113.9", 0), hit = sockaddr_of("2001:10::77", 0),
                     relay_on = sockaddr_of("203.0.113.50", 10600),
                     relay_off = sockaddr_of("203.0.113.51", 0), v6 = sockaddr_of("2001:db8::9", 0);
  *list = hip_addr_entry{};
  list->addr = v4;
  // An address that is itself a HIT, placed second in the list.
  add_address_to_list(&list, sa(hit), 0);
  hip_addr_entry* on = add_address_to_list(&list, sa(relay_on), RELAY_IF_INDEX);
  on->status = ADDR_ACTIVE;
  on->local_addr = sockaddr_of("198.51.100.7", 0);
  hip_addr_entry* off = add_address_to_list(&list, sa(relay_off), RELAY_IF_INDEX);
  // An unverified relay, which must be absent from the routes below.
  off->status = ADDR_UNVERIFIED;
  add_address_to_list(&list, sa(v6), 0);

  // The result is the size of one packet, not the total of the four that go out.
  EXPECT_EQ(hip_send_I1(wire.pt(), a, false), 44);
  const auto sent = wire.carry();
  std::vector<std::string> routes;
  for (const auto& s : sent) {
    HipParsed p;
    ASSERT_TRUE(hip_parse(s.payload, p));
    EXPECT_EQ(p.length, 40);
    EXPECT_EQ(p.hdr->packet_type, HIP_I1);
    EXPECT_EQ(memcmp(&p.hdr->hit_sndr, &alice.id->hit, 16), 0);
    EXPECT_EQ(memcmp(&p.hdr->hit_rcvr, &bob.id->hit, 16), 0);
    // Addresses with port 0 come out with 10500, while the relay keeps its own 10600. The packet
    // for the HIT has the unspecified source [::]:0.
    routes.push_back(addr_text_hip_output(s.src) + " -> " + addr_text_hip_output(s.dst));
  }
  // The writer's queue is read before the websocket's.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "198.51.100.7:10500 -> 203.0.113.9:10500", "198.51.100.7:10500 -> 203.0.113.50:10600",
                        "[2001:db8::7]:10500 -> [2001:db8::9]:10500", "[::]:0 -> [2001:10::77]:10500"}));
  ASSERT_NE(a->rexmt_pkt, nullptr);
  // The IPv6 address is last in the peer's list, so its I1 is the copy kept, although the HIT's
  // packet is the last one carried.
  EXPECT_EQ(addr_text_hip_output(a->rexmt_pkt->dst_addr), "[2001:db8::9]:10500");
  EXPECT_EQ(a->rexmt_count, 3);

  // A resend stores nothing new.
  pkt_buf* kept = a->rexmt_pkt;
  // All four go out again, while the kept copy stays the same buffer.
  EXPECT_EQ(hip_send_I1(wire.pt(), a, true), 44);
  EXPECT_EQ(a->rexmt_pkt, kept);
  EXPECT_EQ(wire.carry().size(), 4u);

  // Nowhere to send: -42.
  free_addr_list_entries(list);
  EXPECT_EQ(hip_send_I1(wire.pt(), a, false), -42);
}

// A PROBE I1 per pair of underlay and local address, each recorded; with
// record only, recorded without sending.
TEST_F(OutputTest, ProbeI1ToEveryUnderlayAddress) {
  // Static so that the hooks below can reach it without capturing anything. It outlives the test
  // body, hence the clear before use.
  static std::vector<std::string> recorded;
  recorded.clear();
  hip_plugin_for_tests().get_llips = [](const in6_addr*, sockaddr_in6* out, int max, bool) {
    EXPECT_EQ(max, 32);
    out[0] = sockaddr_of("203.0.113.9", 0);
    out[1] = sockaddr_of("2001:db8::9", 10700);
    out[2] = sockaddr_in6{};  // ends the list
    out[3] = sockaddr_of("203.0.113.99", 0);
    return 4;
  };
  hip_plugin_for_tests().probe_sent = [](const in6_addr*, const sockaddr* s, const sockaddr* d, uint64_t) {
    char a[64], b[64];
    recorded.push_back(std::string(sockaddr_to_str(s, a, sizeof a)) + " -> " +
                       sockaddr_to_str(d, b, sizeof b));
  };
  const in6_addr probed = bob.id->hit;
  {
    GlobalCapture capture;
    // my_hi_head is still empty here, so there is no sender HIT to put in a probe.
    EXPECT_EQ(hip_send_probe(wire.pt(), &probed, false), -1);
    EXPECT_TRUE(loggedHipOutput(capture.lines, "hip_send_probe: no local identity"));
  }
  append_hi_node(&my_hi_head, alice.id);
  // Counts address pairs of matching family: one IPv4 and one IPv6. Mixed pairs are not formed.
  EXPECT_EQ(hip_send_probe(wire.pt(), &probed, false), 2);
  const std::vector<std::string> expect = {"198.51.100.7:10500 -> 203.0.113.9:10500",
                                           "[2001:db8::7]:10500 -> [2001:db8::9]:10700"};
  EXPECT_EQ(recorded, expect);
  const auto sent = wire.carry();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    HipParsed p;
    ASSERT_TRUE(hip_parse(s.payload, p));
    EXPECT_EQ(p.hdr->packet_type, HIP_I1);
    EXPECT_EQ(ntohs(p.hdr->control), HIP_CONTROL_PROBE);
    EXPECT_EQ(memcmp(&p.hdr->hit_rcvr, &probed, 16), 0);
    EXPECT_EQ(memcmp(&p.hdr->hit_sndr, &alice.id->hit, 16), 0);
  }
  recorded.clear();
  // The count and the recorded pairs are the same as for a real send; only the wire stays empty.
  EXPECT_EQ(hip_send_probe(wire.pt(), &probed, true), 2);
  EXPECT_EQ(recorded, expect);
  EXPECT_TRUE(wire.carry().empty());

  hip_plugin_for_tests().get_llips = [](const in6_addr*, sockaddr_in6*, int, bool) { return -1; };
  GlobalCapture capture;
  EXPECT_EQ(hip_send_probe(wire.pt(), &probed, false), -1);
  // Just the beginning of the HIT is matched.
  EXPECT_TRUE(loggedHipOutput(capture.lines, "hip_send_probe: No IP addresses for HIT 2001:1"));
}

// A cached R1 goes to the initiator with its HIT filled in; an empty slot
// sends nothing.
TEST_F(OutputTest, CachedR1IsSentToTheInitiator) {
  // The secrets are set before the index is computed, because the slot filled here has to be the
  // one hip_send_R1 looks up for this initiator.
  r1_cache_set_secrets(0, 0);
  const in6_addr initiator = bob.id->hit;
  const int slot = compute_R1_cache_index(&initiator, true);
  const sockaddr_in6 src = sockaddr_of("198.51.100.7", 10500), dst = sockaddr_of("203.0.113.9", 10500);
  // An empty slot gives 0, unlike the -1 of a refused packet.
  EXPECT_EQ(hip_send_R1(wire.pt(), sa(src), sa(dst), &initiator, alice.id, 0), 0);
  EXPECT_TRUE(wire.carry().empty());

  hip_r1_cache_slot& s = fill_r1_slot(slot);
  ASSERT_GT(s.length, 0);
  ASSERT_LE(s.length, r1_buffer_size(alice.id));

  // The same cached packet is sent twice with different controls, so each send has to set its own
  // value.
  for (uint16_t controls : {uint16_t{0}, HIP_CONTROL_PROBE}) {
    SCOPED_TRACE(controls);
    EXPECT_EQ(hip_send_R1(wire.pt(), sa(src), sa(dst), &initiator, alice.id, controls), s.length + 4);
    auto sent = wire.carry();
    ASSERT_EQ(sent.size(), 1u);
    HipParsed p;
    ASSERT_TRUE(hip_parse(sent[0].payload, p));
    EXPECT_EQ(p.hdr->packet_type, HIP_R1);
    EXPECT_EQ(ntohs(p.hdr->control), controls);
    EXPECT_EQ(memcmp(&p.hdr->hit_rcvr, &initiator, 16), 0);
    EXPECT_EQ(p.types(), (std::vector<uint16_t>{PARAM_PUZZLE, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                                                PARAM_HOST_ID, PARAM_ESP_TRANSFORM, PARAM_HIP_SIGNATURE_2}));
    // The initiator learns the key from the HOST_ID (no name asked for)
    // and verifies the signature with it.
    _hi_node* peer = nullptr;
    ASSERT_EQ(handle_hi(&peer, p.get<tlv_host_id>(PARAM_HOST_ID)), 0);
    EXPECT_EQ(peer->name_len, 0);
    // The signature was made once, when the slot was filled. It must still verify although the
    // receiver HIT and the controls were put in afterwards.
    EXPECT_EQ(validate_signature(0, p.hdr, p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE_2), peer->key), 0);
    // handle_hi created this node for the caller, and the loop makes a new one on each pass.
    free_hi_node(peer);
    const auto* dh = p.get<tlv_diffie_hellman>(PARAM_DIFFIE_HELLMAN);
    EXPECT_EQ(dh->group_id, 3);
    // One byte of group id and two of length come before the public value, which takes 192 bytes
    // in the 1536-bit group 3.
    EXPECT_EQ(tlv_len(&dh->head), 3 + 192);
    const auto* hip = p.find(PARAM_HIP_TRANSFORM);
    // Two 16-bit suite numbers in network order, so 7 and 9 from SetUp are found in the low bytes
    // at offsets 1 and 3.
    EXPECT_EQ(tlv_len(hip), 4);
    EXPECT_EQ(tlv_value(hip)[1], 7);
    EXPECT_EQ(tlv_value(hip)[3], 9);
  }
  // The cached packet keeps a zero receiver.
  EXPECT_EQ(memcmp(&reinterpret_cast<hiphdr*>(s.packet)->hit_rcvr, &in6addr_any, 16), 0);
}

// Spoofed I1s naming a HIT with a policy are each answered: a flood of them
// from ever new addresses costs the thread's few lines, not one per R1.
TEST_F(OutputTest, AFloodOfR1sLogsAFewLines) {
  r1_cache_set_secrets(0, 0);
  const in6_addr initiator = bob.id->hit;
  ASSERT_GT(fill_r1_slot(compute_R1_cache_index(&initiator, true)).length, 0);
  const sockaddr_in6 src = sockaddr_of("198.51.100.7", 10500);
  GlobalCapture capture;
  // Switched on just for the flood and off again after it, so that other tests see all of their
  // log lines.
  hip_rx_log_limit_enable(true);
  // The limits belong to the thread: a fresh one starts with none spent.
  std::thread flood([&] {
    for (int i = 0; i < 2000; ++i) {
      // The decimal digits are read as a hexadecimal group. At most four digits are used, up to
      // 2000, so each one fits the group and every address is distinct.
      const sockaddr_in6 spoofed = sockaddr_of(("2001:db8:66::" + std::to_string(i + 1)).c_str(), 10500);
      // Names a new sender for each packet, so a limit per sender alone would never take effect
      // here.
      hip_rx_log_sender(hip_rx_log_sender_of(sa(spoofed)));
      hip_send_R1(wire.pt(), sa(src), sa(spoofed), &initiator, alice.id, 0);
      // Empties the wire after every 100 packets, so that the flood does not pile up in it.
      if (i % 100 == 99) wire.carry();
    }
    hip_rx_log_sender(0);
  });
  flood.join();
  hip_rx_log_limit_enable(false);
  int lines = 0;
  for (const CapturedLine& l : capture.snapshot())
    lines += l.content.find("Tx HIP_R1 <") != std::string::npos;
  // At least one line must remain: the limit thins the log and does not silence it. The upper
  // bound is a tenth of the 2000 packets.
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 200);
}

// A NOTIFY answers each refused I2, and tampered I2s may come from ever new
// addresses: a flood of them costs the thread's few lines too.
TEST_F(OutputTest, AFloodOfNotifiesLogsAFewLines) {
  _hip_assoc* a = assoc(alice, bob);
  GlobalCapture capture;
  hip_rx_log_limit_enable(true);
  // Written by the flood thread and read only after the join, so it needs no lock.
  int sent = 0;
  std::thread flood([&] {
    for (int i = 0; i < 2000; ++i) {
      const sockaddr_in6 spoofed = sockaddr_of(("2001:db8:67::" + std::to_string(i + 1)).c_str(), 10500);
      hip_rx_log_sender(hip_rx_log_sender_of(sa(spoofed)));
      // The comparison is made before the addition, so this counts successful sends and not bytes.
      // The changing address serves only the log limit; the NOTIFY is sent on the one association.
      sent += hip_send_notify(wire.pt(), a, NOTIFY_HMAC_FAILED, nullptr, 0) > 0;
      if (i % 100 == 99) wire.carry();
    }
    hip_rx_log_sender(0);
  });
  flood.join();
  hip_rx_log_limit_enable(false);
  // Every NOTIFY still goes out; the limit is on log lines, not on packets.
  EXPECT_EQ(sent, 2000);
  int lines = 0;
  for (const CapturedLine& l : capture.snapshot())
    lines += l.content.find("Tx NOTIFY <") != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 200);
}

// PATH_MTU: an I2 carries it when it is not 1500 and within 1280..9064; an
// R2 carries 1500 too, and only when offered.
TEST_F(OutputTest, PathMtuInI2AndR2) {
  // The two ends of one exchange, given matching keys by key_pair, so that each can check what the
  // other sends.
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 7, 7);
  struct Case {
    uint16_t mtu;
    bool in_i2;
    bool in_r2_offered;
  };
  // 1280 and 9064 are the accepted ends and 1279 and 9065 the first values outside. 1500 lies
  // inside the range, yet the I2 leaves it out.
  for (const Case c : {Case{1500, false, true}, Case{1400, true, true}, Case{1280, true, true},
                       Case{9064, true, true}, Case{1279, false, false}, Case{9065, false, false}}) {
    SCOPED_TRACE(c.mtu);
    a->path_mtu = b->path_mtu = c.mtu;
    ASSERT_GT(hip_send_I2(wire.pt(), a), 0);
    ASSERT_GT(hip_send_R2(wire.pt(), b, true), 0);
    ASSERT_GT(hip_send_R2(wire.pt(), b, false), 0);
    // The results follow the sends: p[0] is the I2, p[1] the R2 with the offer and p[2] the R2
    // without it.
    auto p = parse_all(wire.carry());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0]->find(PARAM_PATH_MTU) != nullptr, c.in_i2);
    EXPECT_EQ(p[1]->find(PARAM_PATH_MTU) != nullptr, c.in_r2_offered);
    EXPECT_EQ(p[2]->find(PARAM_PATH_MTU), nullptr);
    if (c.in_i2) {
      EXPECT_EQ(ntohs(*reinterpret_cast<const uint16_t*>(tlv_value(p[0]->find(PARAM_PATH_MTU)))), c.mtu);
    }
    // Both still verify with PATH_MTU among the covered parameters.
    EXPECT_EQ(validate_hmac(p[0]->hdr, p[0]->get<tlv_hmac>(PARAM_HMAC), b), 0);
    // The R2 comes from b, so it is checked with a's keys; the I2 is checked the other way round.
    EXPECT_EQ(validate_hmac(p[1]->hdr, p[1]->get<tlv_hmac>(PARAM_HMAC_2), a), 0);
  }
}

// The I2's own values as the responder reads them, the echo that arrived
// signed, and the retransmission copy.
TEST_F(OutputTest, I2CarriesTheExchangeState) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 9, 7);
  // Kept in network order in the association, as the SPI check further down shows.
  a->spi_in = htonl(0x0a0b0c0d);
  a->keymat_index = 128;
  // Unlike the zero count in the cached R1 tests, this one brings in R1_COUNTER. Its eight
  // distinct bytes show that it is sent most significant byte first.
  a->peer_hi->r1_gen_count = 0x0102030405060708ull;
  // Allocated on the heap because the association owns it and hip_send_I2 uses it up, leaving the
  // pointer null.
  a->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
  a->echo->length = 6;
  memcpy(a->echo->data, "signed", 6);
  ASSERT_GT(hip_send_I2(wire.pt(), a), 0);
  EXPECT_EQ(a->echo, nullptr);
  auto p = parse_all(wire.carry());
  ASSERT_EQ(p.size(), 1u);
  const HipParsed& i2 = *p[0];
  // The exact order matters: the echo stands ahead of HMAC and HIP_SIGNATURE, which come last.
  EXPECT_EQ(i2.types(),
            (std::vector<uint16_t>{PARAM_ESP_INFO, PARAM_R1_COUNTER, PARAM_SOLUTION, PARAM_DIFFIE_HELLMAN,
                                   PARAM_HIP_TRANSFORM, PARAM_ENCRYPTED, PARAM_ECHO_RESPONSE,
                                   PARAM_ESP_TRANSFORM, PARAM_HMAC, PARAM_HIP_SIGNATURE}));
  const auto* info = i2.get<tlv_esp_info>(PARAM_ESP_INFO);
  EXPECT_EQ(ntohs(info->keymat_index), 128);
  EXPECT_EQ(info->old_spi, 0u);
  EXPECT_EQ(ntohl(info->new_spi), 0x0a0b0c0du);
  const auto* counter = i2.get<tlv_r1_counter>(PARAM_R1_COUNTER);
  EXPECT_EQ(memcmp(counter->r1_gen_counter, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  const auto* sol = i2.get<tlv_solution>(PARAM_SOLUTION);
  EXPECT_EQ(sol->k, 10);
  EXPECT_EQ(sol->reserved, 39);
  EXPECT_EQ(memcmp(sol->i, a->puzzle.i, 8), 0);
  uint64_t j = 0;
  // Copied as raw bytes with no change of byte order, and so compared with solution_j as it lies
  // in memory.
  memcpy(&j, sol->j, 8);
  EXPECT_EQ(j, a->solution_j);
  // The responder loads the DH value and gets the initiator's secret.
  uint8_t group = 0;
  // Drops the peer key already held, so that the secret derived below has to come from the value
  // in the packet.
  EVP_PKEY_free(b->peer_dh);
  b->peer_dh = nullptr;
  ASSERT_EQ(handle_dh(i2.get<tlv_diffie_hellman>(PARAM_DIFFIE_HELLMAN), &group, &b->peer_dh), 0);
  EXPECT_EQ(group, 3);
  derive_hip_secret(b, "test");
  EXPECT_EQ(memcmp(a->dh_secret, b->dh_secret, a->dh_secret_len), 0);
  // The single chosen suites.
  EXPECT_EQ(tlv_len(i2.find(PARAM_HIP_TRANSFORM)), 2);
  EXPECT_EQ(tlv_value(i2.find(PARAM_HIP_TRANSFORM))[1], 9);
  // Two reserved bytes come before the single 16-bit suite, which puts its low byte at offset 3.
  EXPECT_EQ(tlv_len(i2.find(PARAM_ESP_TRANSFORM)), 4);
  EXPECT_EQ(tlv_value(i2.find(PARAM_ESP_TRANSFORM))[3], 7);
  // Suite 9 yields a 32-byte HMAC here, where HmacInputLimit gets 20 bytes under suite 7.
  EXPECT_EQ(tlv_len(i2.find(PARAM_HMAC)), 32);
  const auto* echo = i2.find(PARAM_ECHO_RESPONSE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tlv_value(echo)), tlv_len(echo)), "signed");
  ASSERT_NE(a->rexmt_pkt, nullptr);
  // The parsed length leaves out the four-byte prefix that the stored copy includes.
  EXPECT_EQ(a->rexmt_pkt->len, i2.length + 4);
  EXPECT_EQ(a->rexmt_count, 3);
}

// HMAC input is limited to 2,088 bytes, the appended HOST_ID included.
TEST_F(OutputTest, HmacInputLimit) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 7, 7);
  alignas(8) uint8_t pkt[2200] = {};
  auto* h = reinterpret_cast<hiphdr*>(pkt);
  h->ver_res = HIP_VER_RES;
  const int hostid = build_tlv_hostid_len(a->hi, true);
  struct Case {
    int at;
    bool hmac2;
    bool ok;
    const char* text;
  };
  // The last two cases take the largest multiple of 8 that still leaves room for the HOST_ID, then
  // the next one. If the HOST_ID took 300 bytes, 1788 would round down to 1784, making 2084 in
  // all, which fits; 1792 would make 2092, which does not.
  const Case cases[] = {
      {2088, false, true, nullptr},
      {2096, false, false, "build_hmac HIP packet too large len=2096"},
      {(2088 - hostid) / 8 * 8, true, true, nullptr},
      {(2088 - hostid) / 8 * 8 + 8, true, false, "build_hmac HIP packet too large including host_id len="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    uint8_t out[EVP_MAX_MD_SIZE];
    // Goes in as the room available and comes back as the length written, so it is set anew for
    // each case.
    unsigned n = sizeof out;
    GlobalCapture capture;
    // Passing an identity is what makes the builder append a HOST_ID to the input, as HMAC_2
    // requires.
    EXPECT_EQ(build_hmac(7, c.hmac2 ? a->hi : nullptr, pkt, pkt + c.at, get_key(a, HIP_KEY_INTEGRITY, false),
                         20, out, &n),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(n, 20u);
    }
    if (c.text) {
      EXPECT_TRUE(loggedHipOutput(capture.lines, c.text));
    }
  }
}

TEST_F(OutputTest, TransformBuilders) {
  alignas(8) uint8_t tlv[64];
  // Zero ends the list, so the 5 after it must never be written from here.
  const uint16_t list[] = {9, 7, 1, 0, 5};
  struct Case {
    uint16_t type;
    // When not 0, this suite is written alone and the list is ignored.
    uint16_t single;
    std::vector<uint8_t> value;
  };
  const Case cases[] = {
      {PARAM_HIP_TRANSFORM, 0, {0, 9, 0, 7, 0, 1}},
      {PARAM_HIP_TRANSFORM, 5, {0, 5}},
      {PARAM_ESP_TRANSFORM, 0, {0, 0, 0, 9, 0, 7, 0, 1}},
      {PARAM_ESP_TRANSFORM, 7, {0, 0, 0, 7}},
  };
  for (const Case& c : cases) {
    // Filled with a nonzero pattern so that the padding check below passes only if the builder
    // writes the zeros itself.
    memset(tlv, 0xee, sizeof tlv);
    const int size = build_tlv_transform(tlv, c.type, list, c.single);
    const auto* head = reinterpret_cast<const tlv_head*>(tlv);
    EXPECT_EQ(tlv_type(head), c.type);
    ASSERT_EQ(tlv_len(head), c.value.size());
    EXPECT_EQ(std::vector<uint8_t>(tlv + 4, tlv + 4 + c.value.size()), c.value);
    // Header and value are rounded up to a multiple of 8: a 6-byte value gives 4 + 6 = 10, hence
    // 16, with bytes 10 to 15 as padding.
    EXPECT_EQ(size, tlv_length_to_parameter_length(static_cast<int>(c.value.size())));
    for (int i = 4 + static_cast<int>(c.value.size()); i < size; ++i) EXPECT_EQ(tlv[i], 0) << i;
  }
  const uint16_t empty[] = {0};
  // With no suites the ESP form still has its two reserved bytes while the HIP form has an empty
  // value; both round up to 8 bytes.
  EXPECT_EQ(build_tlv_transform(tlv, PARAM_ESP_TRANSFORM, empty, 0), 8);
  EXPECT_EQ(tlv_len(reinterpret_cast<const tlv_head*>(tlv)), 2);
  EXPECT_EQ(build_tlv_transform(tlv, PARAM_HIP_TRANSFORM, empty, 0), 8);
  EXPECT_EQ(tlv_len(reinterpret_cast<const tlv_head*>(tlv)), 0);
  // A type that is not a transform is refused with -1, whereas a missing DH context below adds 0
  // bytes.
  EXPECT_EQ(build_tlv_transform(tlv, PARAM_HOST_ID, list, 0), -1);
  GlobalCapture capture;
  EXPECT_EQ(build_tlv_dh(tlv, 3, nullptr), 0);
  EXPECT_TRUE(loggedHipOutput(capture.lines, "No Diffie Hellman context for DH tlv."));
}

// A packet whose signature cannot be made goes without it; without a key
// the builder says so.
TEST_F(OutputTest, SignatureWithoutKey) {
  _hip_assoc* a = assoc(alice, bob);
  _hip_assoc* b = assoc(bob, alice);
  key_pair(a, b, 7, 7);
  // Removed only after both associations are set up, because the HOST_ID built for a carries this
  // key. The pointer is cleared so that nothing uses or frees the key again.
  EVP_PKEY_free(b->hi->key);
  b->hi->key = nullptr;
  GlobalCapture capture;
  // The R2 still goes out, so a positive result does not mean that the packet was signed.
  ASSERT_GT(hip_send_R2(wire.pt(), b, false), 0);
  EXPECT_TRUE(loggedHipOutput(capture.lines, "No key for building signature TLV."));
  auto p = parse_all(wire.carry());
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->find(PARAM_HIP_SIGNATURE), nullptr);
}

}  // namespace
