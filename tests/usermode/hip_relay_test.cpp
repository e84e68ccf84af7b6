// The relay between its clients: base exchanges and ESP forwarded through
// it, relay probes, its policy, the choice of a client's address, address
// learning (an unsigned packet never moves a client), duplicate SPIs, the
// clean-up of relayed associations and the client side's handoff check.
// Every engine runs the daemon's own code on its own globals and SA
// database (protocol/HipEngines.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SadbFixture.h"
#include "SavedDaemonCalls.h"
#include "engine_msg.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_funcs.h"
#include "protocol/HipEngines.h"
#include "protocol/hip_main_engine.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_relay.h"
#include "usermode/hip_sadb.h"
#include "util/hip_rx_log.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace velomar::test {
namespace {

// The daemon's monotonic clock counts microseconds, so the tests turn seconds into its units with
// this factor: 45 * kSecHipRelay is a lifetime of 45 s.
constexpr int64_t kSecHipRelay = 1'000'000;
// Default arrival interface for packets handed to the relay. It differs from the indexes 2, 3 and
// 9 that the tests pass to heard() and relay_receive(), so an expectation on an index shows which
// arrival the relay took it from.
constexpr int kArrivalIfindex = 5;

bool loggedHipRelay(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Address and port must both match. Where the port may differ, the tests call compare_sockaddr_ip
// instead.
bool same_ip_port(const sockaddr_in6& a, const sockaddr_in6& b) {
  return compare_sockaddr(sa(a), sa(b)) == 0;
}

// The returned string holds its own copy of the text, so the local buffer may go out of scope.
std::string text_of_hip_relay(const sockaddr_in6& a) {
  char buf[64];
  return sockaddr_to_str(sa(a), buf, sizeof buf);
}

// What the plug-in answers, for whichever engine runs.
struct Answers {
  // One plug-in table serves all four engines, so the role has to be decided by comparing this
  // pointer with the engine that is running.
  HipEngine* relay = nullptr;  // the only engine that is a relay
  bool is_relay = true;
  bool pair_allowed = true;
  bool client_allowed = true;
  // The keys are borrowed from the engines' identities without a reference of their own. They are
  // valid while the engines live, which is why TearDown() resets the answers.
  std::vector<std::pair<in6_addr, EVP_PKEY*>> keys;  // the clients
  // A zero family means that no relay is configured, and the hook then reports zero addresses.
  // best_relay below follows the same rule.
  sockaddr_in6 relay_address{};                      // a client's relay
  in6_addr relay_hit{};
  int relay_changes = 0;
  sockaddr_in6 best_relay{};
  sockaddr_in6 best_local{};
};

// The hooks are lambdas without captures, so they reach their answers through this one static
// object. A test can change a field after install_answers() and the next hook call sees it.
Answers& answersHipRelay() {
  static Answers a;
  return a;
}

// Linear search by the 16 HIT bytes. The result is a borrowed pointer, and null for a HIT that
// SetUp() did not enter, such as the relay's own.
EVP_PKEY* key_of(const in6_addr* hit) {
  for (auto& [h, k] : answersHipRelay().keys)
    if (std::memcmp(&h, hit, sizeof h) == 0) return k;
  return nullptr;
}

void install_answers() {
  hip_plugin_calls& o = hip_plugin_for_tests();
  o.hipcfg_isRelay = [] {
    // Both conditions count: is_relay set to false takes the role from the relay engine too, while
    // a client engine answers 0 either way.
    return answersHipRelay().is_relay && active_engine() == answersHipRelay().relay ? 1 : 0;
  };
  o.hipcfg_relay_allowed = [](const in6_addr*, const in6_addr*) {
    return answersHipRelay().pair_allowed ? 1 : 0;
  };
  o.hipcfg_relay_client_allowed = [](const in6_addr*) { return answersHipRelay().client_allowed ? 1 : 0; };
  // Like the product's plug-in: the HIT and name, never an address or key.
  o.get_peer_node = [](_hi_node* node, const in6_addr* hit) {
    if (!key_of(hit)) return -1;
    node->hit = *hit;
    return 0;
  };
  o.hipcfg_peerHitToPubKey = [](const in6_addr* hit) -> EVP_PKEY* {
    EVP_PKEY* k = key_of(hit);
    // The caller gets a reference of its own, so releasing the key does not take away the one the
    // engine's identity holds.
    if (k) EVP_PKEY_up_ref(k);
    return k;
  };
  // Clients reach everybody through the relay.
  o.get_llips = [](const in6_addr* hit, sockaddr_in6* out, int max, bool) {
    // Just the relay's HIT resolves to an address here. For a client's HIT the lookup fails, so a
    // client cannot find a direct path to another one through this hook.
    if (max < 1 || std::memcmp(hit, &answersHipRelay().relay_hit, sizeof *hit) != 0) return -1;
    out[0] = answersHipRelay().relay_address;
    return 1;
  };
  o.get_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair* out, int max) {
    if (max < 1 || answersHipRelay().relay_address.sin6_family == 0) return 0;
    out[0] = relay_sockaddr_pair{answersHipRelay().relay_address, {}};
    return 1;
  };
  o.get_best_peer_relay_addrs = [](const in6_addr*, relay_sockaddr_pair* out, int max) {
    if (max < 1 || answersHipRelay().best_relay.sin6_family == 0) return 0;
    out[0] = relay_sockaddr_pair{answersHipRelay().best_relay, answersHipRelay().best_local};
    return 1;
  };
  o.hipcfg_checkPeerRelayChanges = [](const in6_addr*, int) { return answersHipRelay().relay_changes; };
}

// A HIP packet with that header and parameters, as a UDP payload; signed
// with the sender's key when given.
std::vector<uint8_t> raw_packet(uint8_t type, const in6_addr& sender, const in6_addr& receiver,
                                const std::vector<uint8_t>& params = {}, const _hi_node* signer = nullptr,
                                uint16_t controls = 0) {
  // Aligned for the cast to hiphdr, and zeroed so that header fields not set below, and any gaps,
  // have a known value.
  alignas(8) uint8_t buf[2048] = {};
  auto* h = reinterpret_cast<hiphdr*>(buf);
  h->nxt_hdr = HIP_NXT_HDR_NONE;
  h->packet_type = type;
  h->ver_res = HIP_VER_RES;
  h->control = htons(controls);
  h->hit_sndr = sender;
  h->hit_rcvr = receiver;
  int len = HIP_HDR_SIZE;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!params.empty()) std::memcpy(buf + len, params.data(), params.size());
  len += static_cast<int>(params.size());
  // HIP counts the length in units of 8 bytes, leaving out the first unit: 40 bytes give 4 and 56
  // bytes give 6. The parameters must therefore come padded to a multiple of 8, as the division
  // drops a remainder.
  h->hdr_len = static_cast<uint8_t>(len / 8 - 1);
  if (signer) {
    // The length has to be in the header before this call, because a HIP signature covers the
    // header as it stands without the signature parameter. It is written again afterwards so that
    // the receiver finds the signature inside the packet.
    const int n = build_tlv_signature(buf + len, signer, 0, buf);
    EXPECT_GT(n, 0);
    len += n;
    h->hdr_len = static_cast<uint8_t>(len / 8 - 1);
  }
  // In UDP, ESP has its SPI where these zero bytes stand. An SPI of zero is not used on the wire,
  // so the receiver can tell HIP from ESP by them.
  std::vector<uint8_t> out(HIP_UDP_ZERO_BYTES, 0);
  out.insert(out.end(), buf, buf + len);
  return out;
}

std::vector<uint8_t> esp_info_relay(uint32_t new_spi) {
  // The 12 bytes are a reserved field, the KEYMAT index, the old SPI and the new SPI. An old SPI
  // of zero announces a new SA. The new SPI goes in at offset 8 as given, so the caller passes it
  // in network byte order.
  std::vector<uint8_t> v(12, 0);
  std::memcpy(v.data() + 8, &new_spi, 4);
  return tlv(PARAM_ESP_INFO, v);
}

EnginePacket packet_from(std::vector<uint8_t> payload, const sockaddr_in6& src, const sockaddr_in6& dst) {
  EnginePacket p;
  // The packet type is the third byte of the HIP header. It must be read before the payload is
  // moved away in the next statement. For an ESP payload this is just some byte of the data and
  // has no meaning.
  p.type = payload[HIP_UDP_ZERO_BYTES + 2];
  p.arrival.payload = std::move(payload);
  p.arrival.src = src;
  p.arrival.dst = dst;
  return p;
}

// Copies the payload, so the same EnginePacket can be delivered again, as the flood test does 50
// times. The caller owns the buffer until it passes it on.
pkt_buf* to_buffer(const EnginePacket& p, int ifindex) {
  pkt_buf* b = pkt_alloc();
  // Leaves 64 bytes in front of the payload, room for headers to be put there without moving the
  // data.
  b->offset = 64;
  b->len = static_cast<int>(p.arrival.payload.size());
  std::memcpy(b->data + b->offset, p.arrival.payload.data(), p.arrival.payload.size());
  b->src_addr = p.arrival.src;
  b->dst_addr = p.arrival.dst;
  b->in.ifindex = ifindex;
  b->in.port_group_id = -1;
  return b;
}

// The client's learned address entries at the relay, in list order.
std::vector<hip_addr_entry> learned(const in6_addr& hit) {
  std::vector<hip_addr_entry> out;
  // peer_hi_head belongs to the engine that is running, so the caller must have called r().use()
  // to see the relay's list. An unknown HIT gives an empty result.
  const _hi_node* node = find_host_identity(peer_hi_head, &hit);
  // The first entry is part of the node itself and the others are chained to it. A node without an
  // address still has that first entry, with family 0, so it is skipped. The copies share pointers
  // such as relay_stats with the node and must not outlive it.
  for (const hip_addr_entry* e = node ? &node->addrs : nullptr; e; e = e->next)
    if (e->addr.sin6_family != 0) out.push_back(*e);
  return out;
}

// Three clients and the relay, each with its own SA database.
class Relay : public TwoEngines {
 protected:
  // Table tests call TearDown() and SetUp() for each row, so both must work repeatedly. The
  // answers are reset here, which means a row's own settings have to be made after SetUp().
  void SetUp() override {
    TwoEngines::SetUp();
    separate_sadbs() = true;
    answersHipRelay() = Answers{};
    install_answers();
    a_ = std::make_unique<HipEngine>("alpha", "10.1.0.1", 3);
    b_ = std::make_unique<HipEngine>("beta", "10.2.0.2", 3);
    c_ = std::make_unique<HipEngine>("gamma", "10.3.0.3", 3);
    r_ = std::make_unique<HipEngine>("relay", "10.9.0.9", 3);
    answersHipRelay().relay = r_.get();
    answersHipRelay().relay_address = r_->address();
    answersHipRelay().relay_hit = r_->hit();
    // Just the three clients get a key. To the plug-in the relay's own HIT stays an unknown peer.
    for (HipEngine* e : {a_.get(), b_.get(), c_.get()})
      answersHipRelay().keys.emplace_back(e->hit(), e->identity()->key);
  }
  // The engines go first, while the base fixture is still up and the answers still hold their
  // keys. The log limit is switched off because the flood test turns it on and would otherwise
  // pass it on to later tests.
  void TearDown() override {
    r_.reset();
    c_.reset();
    b_.reset();
    a_.reset();
    hip_rx_log_limit_enable(false);
    TwoEngines::TearDown();
    answersHipRelay() = Answers{};
  }

  HipEngine& a() { return *a_; }
  HipEngine& b() { return *b_; }
  HipEngine& c() { return *c_; }
  HipEngine& r() { return *r_; }

  // The relay's dispatcher takes the packet, as from a reader.
  void relay_receive(const EnginePacket& p, int ifindex = kArrivalIfindex) {
    r().use();
    hip_handle_engine_pkt(r().pt(), to_buffer(p, ifindex));
  }

  // The relay's own entry point: its result; the packet is freed unless
  // it was forwarded.
  int relay_handle(const EnginePacket& p, int ifindex = kArrivalIfindex) {
    r().use();
    pkt_buf* b = to_buffer(p, ifindex);
    const int rc = hip_handle_relay(r().pt(), b);
    // A result of 1 means the buffer went out with the forwarded packet and is no longer ours.
    // With another result it is still owned here, and freeing it in both cases would be a double
    // free.
    if (rc != 1) free(b);
    return rc;
  }

  // Finds the engine by IP address alone, without the port. An address that belongs to none of the
  // four gives null, and pump() drops the packet.
  HipEngine* engine_at(const sockaddr_in6& to) {
    for (HipEngine* e : {a_.get(), b_.get(), c_.get(), r_.get()})
      if (compare_sockaddr_ip(sa(e->address()), sa(to)) == 0) return e;
    return nullptr;
  }

  // Carries every queued packet to the engine at its destination address
  // until none are left. The types carried, in order.
  std::vector<uint8_t> pump(int limit = 12) {
    std::vector<uint8_t> carried;
    // outbound() empties an engine's queue, and deliveries may fill others. The relay comes last
    // in the list, so what a client sends can pass through it within the same round: alpha's I1
    // reaches the relay and then beta in round 0, and beta's R1 leaves in round 1. The limit ends
    // the loop if two engines keep answering each other.
    for (int round = 0; round < limit; ++round) {
      bool any = false;
      for (HipEngine* from : {a_.get(), b_.get(), c_.get(), r_.get()}) {
        for (const EnginePacket& p : from->outbound()) {
          any = true;
          carried.push_back(p.type);
          HipEngine* to = engine_at(p.arrival.dst);
          if (to == r_.get())
            relay_receive(p);
          else if (to)
            to->receive(p);
        }
      }
      if (!any) break;
    }
    return carried;
  }

  // The client announces itself with a relay probe.
  void probe_relay(HipEngine& client) {
    client.use();
    // This queues the probe without delivering it. The relay learns the client once pump() has
    // run.
    ASSERT_GT(hip_send_probe(client.pt(), &r().hit(), false), 0);
  }

  // `from` starts an exchange with `to`, whose address is the relay's.
  void begin_through_relay(HipEngine& from, HipEngine& to) {
    from.use();
    _hip_assoc* x = init_hip_assoc(from.pt(), from.identity(), &to.hit());
    ASSERT_NE(x, nullptr);
    // The I1 names the peer's HIT but is addressed to the relay, which is what makes the exchange
    // pass through it.
    x->peer_hi->addrs.addr = r().address();
    x->bex_reason = 4;
    ASSERT_GT(hip_send_I1(from.pt(), x, false), 0);
    // The helper sends the I1 itself, so it also sets the state. HIP processes an R1 for an
    // association that is in I1-SENT.
    set_state(x, I1_SENT);
  }

  // Both clients announce themselves, then alpha and beta run their
  // exchange through the relay.
  void exchange() {
    // The probes come first so that the relay has learned where both clients are before it has to
    // forward between them. A failed ASSERT inside a helper leaves just that helper, hence the
    // checks on the result at the end.
    probe_relay(b());
    probe_relay(a());
    pump();
    begin_through_relay(a(), b());
    pump();
    ASSERT_NE(a().association(b()), nullptr);
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
  }

  // The relayed association: the smaller HIT first.
  _hip_assoc* relayed() {
    // Leaves the relay as the running engine, so a caller that then reads a client's globals must
    // call use() again.
    r().use();
    // The relay keeps one association for both directions, found by the ordered HIT pair. Looking
    // it up with the HITs the other way round would miss it, so the order is worked out here as
    // well.
    const bool alpha_first = compare_hits(&a().hit(), &b().hit()) < 1;
    return find_hip_association_by_hit(r().pt(), alpha_first ? &a().hit() : &b().hit(),
                                       alpha_first ? &b().hit() : &a().hit());
  }

  // The SPI that x chose for packets it receives from y, in network byte order. The relay files
  // its entry for traffic towards x under the same value. The call leaves x as the running engine.
  uint32_t inbound_spi(HipEngine& x, HipEngine& y) {
    x.use();
    return x.association(y)->spi_in;
  }

  // The relay heard the client from `from` at `local` over `ifindex`; the
  // client's node at the relay.
  _hi_node* heard(HipEngine& client, const sockaddr_in6& from, const sockaddr_in6& local, int ifindex) {
    r().use();
    _hi_node* node = find_host_identity(peer_hi_head, &client.hit());
    // The relay may not have met the client yet, so a node with just its HIT is appended first.
    // From then on the relay's list owns it.
    if (!node) {
      node = create_new_hi_node();
      node->hit = client.hit();
      append_hi_node(&peer_hi_head, node);
    }
    // Learned as if from a signed packet, so the address is accepted even if the client was heard
    // from another one before.
    relay_client_address_learning(node, sa(from), sa(local), ifindex, "test", nullptr, RELAY_LEARN_SIGNED);
    return node;
  }

  // A relay forwarding entry for ESP from `from` to `to`.
  int forwarding(HipEngine& from, HipEngine& to, uint32_t spi) {
    r().use();
    hip_sadb_add_args args{};
    args.state = ACTIVE;
    args.mode = SADB_MODE_RELAY;
    args.direction = SADB_DIRECTION_IN;
    args.src_hit = &from.hit();
    args.dst_hit = &to.hit();
    // The entry describes the packet that leaves the relay, so its source is the relay and its
    // destination the client `to`. No keys are given, as a relay entry has none. The SPI is
    // expected in network byte order.
    args.src = sa(r().address());
    args.dst = sa(to.address());
    args.spi = spi;
    args.lifetime = 45 * kSecHipRelay;
    return hip_sadb_add("test", args);
  }

 private:
  std::unique_ptr<HipEngine> a_, b_, c_, r_;
};

TEST_F(Relay, BaseExchangeRunsThroughTheRelayWhichForwardsEspWithoutDecrypting) {
  exchange();
  b().use();
  // Beta sent the last packet of the exchange. A HIP responder remains in R2-SENT until traffic
  // from the peer confirms the association, and no ESP has been sent yet.
  EXPECT_EQ(b().association(a())->state, R2_SENT);
  const uint32_t alpha_spi = inbound_spi(a(), b());
  const uint32_t beta_spi = inbound_spi(b(), a());

  _hip_assoc* pair = relayed();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->state, HIP_STATE_RELAYED);
  const bool alpha_first = compare_hits(&a().hit(), &b().hit()) < 1;
  // spi_in is the SPI chosen by the client with the smaller HIT and spi_out the other client's.
  // Which one is alpha depends on the generated HITs, so the expectation has to follow the order.
  EXPECT_EQ(pair->spi_in, alpha_first ? alpha_spi : beta_spi);
  EXPECT_EQ(pair->spi_out, alpha_first ? beta_spi : alpha_spi);
  EXPECT_TRUE(pair->bw_in && pair->bw_out);

  struct Expect {
    uint32_t spi;
    HipEngine* to;
    HipEngine* from;
  };
  // An SPI is chosen by its receiver, so the entry under alpha's SPI leads from beta to alpha, and
  // the one under beta's SPI the other way.
  for (const Expect x : {Expect{alpha_spi, &a(), &b()}, Expect{beta_spi, &b(), &a()}}) {
    r().use();
    sadb_entry* e = hip_sadb_lookup_spi(x.spi);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, SADB_MODE_RELAY);
    // Both entries are inbound, although they serve forwarding: the relay finds them by the SPI of
    // a packet that arrives.
    EXPECT_EQ(e->direction, SADB_DIRECTION_IN);
    {
      // The shared lock is held for this block alone. It has to be released before the exclusive
      // lock further down, since one thread holding both would wait for itself.
      qvl::SharedLock lock(e->lock);
      EXPECT_EQ(e->state, ACTIVE);
      EXPECT_EQ(e->a_key, nullptr);
      EXPECT_EQ(e->e_key, nullptr);
    }
    EXPECT_EQ(std::memcmp(&e->dst_hit, &x.to->hit(), 16), 0);
    EXPECT_EQ(std::memcmp(&e->src_hit, &x.from->hit(), 16), 0);
    {
      qvl::SharedLock lock(e->lock);
      EXPECT_EQ(compare_sockaddr(&e->dst.sa, sa(x.to->address())), 0) << text_of_hip_relay(x.to->address());
      EXPECT_EQ(compare_sockaddr(&e->src.sa, sa(r().address())), 0);
      EXPECT_EQ(e->ifindex, static_cast<uint32_t>(kArrivalIfindex));
    }
    // Three missed keep-alives end the entry: an interval of 20 s, for example, would give 60 s.
    // HCNF is read while the relay is the running engine, so it is the relay's configuration.
    EXPECT_EQ(e->lifetime, 3 * static_cast<int64_t>(HCNF.relay_keep_alive_interval) * kSecHipRelay);

    // An ESP packet for that SPI leaves unchanged towards the client.
    std::vector<uint8_t> esp(120);
    // The SPI is copied without conversion, as it is already in network byte order. The pattern
    // after it varies from byte to byte, with 7 * 37 = 259 stored as 3, so shifted or altered data
    // fails the comparison.
    std::memcpy(esp.data(), &x.spi, 4);
    for (size_t i = 4; i < esp.size(); ++i) esp[i] = static_cast<uint8_t>(i * 7);
    EnginePacket in = packet_from(esp, x.from->address(), r().address());
    pkt_buf* raw = to_buffer(in, kArrivalIfindex);
    pkt_buf* out = pkt_alloc();
    out->offset = 64;
    {
      qvl::ScopedLock lock(e->lock);  // as the decryption engine calls it
      // The result 2 stands for a packet to be sent on: `out` then holds the ciphertext with its
      // new addresses. Both buffers stay with the test, which frees them below.
      EXPECT_EQ(decrypt_ciphertext_esp_udp_packet(raw, out, e, get_monotonic_time()), 2);
    }
    EXPECT_EQ(compare_sockaddr(sa(out->dst_addr), sa(x.to->address())), 0);
    EXPECT_EQ(compare_sockaddr(sa(out->src_addr), sa(r().address())), 0);
    ASSERT_EQ(out->len, static_cast<int>(esp.size()));
    EXPECT_EQ(std::memcmp(pkt_cdata(out, 0), esp.data(), esp.size()), 0);
    free(raw);
    free(out);
  }

  // Each client's learned address has its "relay_peers" row.
  r().use();
  for (HipEngine* client : {&a(), &b()}) {
    const std::vector<hip_addr_entry> seen = learned(client->hit());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(same_ip_port(seen[0].addr, client->address()));
    const auto* row = static_cast<const relay_peer_row*>(seen[0].relay_stats);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::memcmp(row->hit, &client->hit(), 16), 0);
    // 28 bytes is the size of a sockaddr_in6, so family, port, address and scope are compared
    // together.
    EXPECT_EQ(std::memcmp(row->peer, &seen[0].addr, 28), 0);
    EXPECT_EQ(row->ifindex, kArrivalIfindex);
    EXPECT_GT(row->last_rx, 0);
  }
}

TEST_F(Relay, RelayedAssociationIsCleanedUpWhenBothForwardingEntriesWentIdle) {
  exchange();
  _hip_assoc* pair = relayed();
  ASSERT_NE(pair, nullptr);
  // Copied out now, because the second idle message removes the association and `pair` must not be
  // read after that.
  const uint32_t spis[2] = {pair->spi_in, pair->spi_out};
  const in6_addr lo = pair->hi->hit, hi = pair->peer_hi->hit;
  int sent = 0;
  for (uint32_t spi : spis) {
    pkt_buf* m = pkt_alloc();
    m->offset = 0;
    m->len = ENGINE_MSG_LEN_WITH_REASON;
    // The message is written field by field at fixed offsets, so the bytes not set below need a
    // defined value.
    std::memset(m->data, 0, ENGINE_MSG_LEN_WITH_REASON);
    std::memcpy(m->data + ENGINE_MSG_SPI, &spi, 4);
    // Both messages carry the HITs in the association's own order, smaller one first, whichever
    // direction the SPI belongs to.
    std::memcpy(m->data + ENGINE_MSG_LOCAL_HIT, &lo, 16);
    std::memcpy(m->data + ENGINE_MSG_PEER_HIT, &hi, 16);
    const uint32_t type = ENGINE_MSG_IDLE_SA;
    std::memcpy(m->data + ENGINE_MSG_TYPE, &type, 4);
    m->data[ENGINE_MSG_REASON] = ENGINE_IDLE_UAL_EXCEEDED;
    // This flag tells the dispatcher that the buffer is a message from an engine and not a packet
    // from the network. The dispatcher takes over the buffer, so the test does not free it.
    m->flags = PKT_FLAG_ENGINE_MSG;
    r().use();
    hip_handle_engine_pkt(r().pt(), m);
    // One idle direction keeps the pair.
    if (++sent == 1) EXPECT_NE(relayed(), nullptr);
  }
  EXPECT_EQ(relayed(), nullptr);
  r().use();
  // The forwarding entries must go together with the association; otherwise the relay would keep
  // sending on ESP for a pair it no longer tracks.
  EXPECT_EQ(hip_sadb_lookup_spi(spis[0]), nullptr);
  EXPECT_EQ(hip_sadb_lookup_spi(spis[1]), nullptr);
}

// Anyone can send an I1 naming any HIT: only signed packets move a client.
TEST_F(Relay, OnlySignedPacketsMoveALearnedClientAndItsForwardingEntry) {
  struct Case {
    const char* name;
    enum { kI1, kProbe, kSignedUpdate } packet;
    bool moves;
  };
  const sockaddr_in6 elsewhere = sockaddr_of("10.1.0.77", 10777);
  for (const Case c : {Case{"spoofed I1 from a third host", Case::kI1, false},
                       Case{"spoofed PROBE I1 from a third host", Case::kProbe, false},
                       Case{"signed UPDATE from the client's new address", Case::kSignedUpdate, true}}) {
    SCOPED_TRACE(c.name);
    // The fixture has already run SetUp() once for this test, so a row starts by taking that down.
    // Each case then begins with fresh engines and an exchange of its own.
    TearDown();
    SetUp();
    exchange();
    // Read before the packet arrives: the relay's entry towards alpha is found by the SPI that
    // alpha chose.
    const uint32_t alpha_spi = inbound_spi(a(), b());
    r().use();
    ASSERT_EQ(learned(a().hit()).size(), 1u);
    EnginePacket p;
    if (c.packet == Case::kI1)
      p = packet_from(raw_packet(HIP_I1, a().hit(), b().hit()), elsewhere, r().address());
    else if (c.packet == Case::kProbe)
      p = packet_from(raw_packet(HIP_I1, a().hit(), r().hit(), {}, nullptr, HIP_CONTROL_PROBE), elsewhere,
                      r().address());
    else
      p = packet_from(raw_packet(HIP_UPDATE, a().hit(), b().hit(), {}, a().identity()), elsewhere,
                      r().address());
    // Interface 9 instead of the usual 5, so a move shows in the interface index as well as in the
    // address.
    relay_receive(p, 9);

    r().use();
    const std::vector<hip_addr_entry> seen = learned(a().hit());
    ASSERT_EQ(seen.size(), 1u);
    sadb_entry* towards_alpha = hip_sadb_lookup_spi(alpha_spi);
    ASSERT_NE(towards_alpha, nullptr);
    // A move has to reach both places, the learned address and the destination of the forwarding
    // entry. If one followed without the other, HIP packets and ESP would go to different
    // addresses.
    const sockaddr_in6& expected = c.moves ? elsewhere : a().address();
    EXPECT_TRUE(same_ip_port(seen[0].addr, expected)) << text_of_hip_relay(seen[0].addr);
    EXPECT_EQ(seen[0].if_index, c.moves ? 9 : kArrivalIfindex);
    {
      qvl::SharedLock lock(towards_alpha->lock);
      EXPECT_EQ(compare_sockaddr(&towards_alpha->dst.sa, sa(expected)), 0);
      EXPECT_EQ(towards_alpha->ifindex, static_cast<uint32_t>(c.moves ? 9 : kArrivalIfindex));
    }
    // Whatever came in, alpha is still reached where it is.
    const std::vector<EnginePacket> out = r().outbound();
    // The probe is addressed to the relay itself and has nothing to forward, so its output is not
    // examined here. The other two go on to beta whether or not alpha's address moved.
    if (c.packet != Case::kProbe) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(same_ip_port(out[0].arrival.dst, b().address()));
    }
  }
}

TEST_F(Relay, ProbeIsAnsweredFromItsArrivalAddressAndTeachesOnlyANewClient) {
  struct Case {
    const char* name;
    bool client_allowed;
    bool to_relay;      // else addressed to another HIT
    bool has_sa;        // the relay already forwards for the client
    bool known_before;  // an entry of the kind was learned from elsewhere
    bool answered;
    const char* address_after;  // null: none learned
  };
  const Case cases[] = {
      {"new client", true, true, false, false, true, "10.1.0.1"},
      {"client with forwarding state", true, true, true, false, true, nullptr},
      {"client of a known address kind", true, true, false, true, true, "10.1.0.50"},
      {"not a client", false, true, false, false, false, nullptr},
      {"probe for another HIT", true, false, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    answersHipRelay().client_allowed = c.client_allowed;
    // An entry from beta to alpha counts as forwarding state for alpha. The probe is then still
    // answered, but no address is learned from it.
    if (c.has_sa) ASSERT_EQ(forwarding(b(), a(), htonl(0x4242)), SADB_ADD_OK);
    if (c.known_before) heard(a(), sockaddr_of("10.1.0.50", 10500), r().address(), 3);
    const in6_addr& to = c.to_relay ? r().hit() : b().hit();
    const EnginePacket probe = packet_from(raw_packet(HIP_I1, a().hit(), to, {}, nullptr, HIP_CONTROL_PROBE),
                                           a().address(), r().address());
    // 0 in all five rows: a probe is answered by the relay itself or dropped, and not passed on
    // even when it names another client's HIT.
    EXPECT_EQ(relay_handle(probe), 0);
    const std::vector<EnginePacket> out = r().outbound();
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      HipParsed r1;
      ASSERT_TRUE(hip_parse(out[0].arrival.payload, r1));
      EXPECT_EQ(r1.hdr->packet_type, HIP_R1);
      EXPECT_EQ(ntohs(r1.hdr->control), HIP_CONTROL_PROBE);
      // The answer has to leave from the address the probe arrived at, as a NAT in front of the
      // client would let no other source through.
      EXPECT_TRUE(same_ip_port(out[0].arrival.src, r().address()));
      EXPECT_TRUE(same_ip_port(out[0].arrival.dst, a().address()));
    }
    r().use();
    const std::vector<hip_addr_entry> seen = learned(a().hit());
    if (!c.address_after) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      // Compared by IP alone, since the expected address is built with port 0.
      EXPECT_EQ(compare_sockaddr_ip(sa(seen[0].addr), sa(sockaddr_of(c.address_after, 0))), 0)
          << text_of_hip_relay(seen[0].addr);
    }
  }
}

TEST_F(Relay, PolicyAndRoleDecideWhetherAnythingIsForwarded) {
  struct Case {
    const char* name;
    bool is_relay;
    bool allowed;
    uint8_t type;
    int result;
    bool entries_left;
    const char* log;
  };
  const Case cases[] = {
      {"not a relay", false, true, HIP_I1, 0, true, nullptr},
      {"I2 between a refused pair", true, false, HIP_I2, 0, true, "not permitted by relay policy"},
      {"UPDATE between a refused pair", true, false, HIP_UPDATE, 0, false, "removing stale SADB entry"},
      {"NOTIFY between a refused pair", true, false, HIP_NOTIFY, 0, false, "removing stale SADB entry"},
      {"I1 between an allowed pair", true, true, HIP_I1, 1, true, "Relay [HIP_I1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    answersHipRelay().is_relay = c.is_relay;
    answersHipRelay().pair_allowed = c.allowed;
    // Both directions forward already; beta was heard from.
    ASSERT_EQ(forwarding(a(), b(), htonl(0x1111u)), SADB_ADD_OK);
    // The second direction is needed because a refused UPDATE or NOTIFY must remove both entries,
    // while a refused I2 leaves them in place.
    ASSERT_EQ(forwarding(b(), a(), htonl(0x2222u)), SADB_ADD_OK);
    heard(b(), b().address(), r().address(), 2);

    // Capturing starts after the preparations, so their log lines cannot spoil the row that
    // expects no output at all.
    GlobalCapture capture;
    // Without a limiter every refusal is logged.
    ratelimit* limiter = std::exchange(r().pt()->relay_limit, nullptr);
    const EnginePacket p =
        packet_from(raw_packet(c.type, a().hit(), b().hit()), a().address(), r().address());
    EXPECT_EQ(relay_handle(p), c.result);
    // Put back before the engine is torn down, so that it again holds the limiter it was created
    // with.
    r().pt()->relay_limit = limiter;
    if (!c.log) EXPECT_TRUE(capture.lines.empty());
    if (c.log) EXPECT_TRUE(loggedHipRelay(capture.lines, c.log));
    r().use();
    in6_addr key;
    // The key is built from the HITs as source and destination, in that order, so the two
    // directions need a lookup each.
    EXPECT_EQ(hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &a().hit(), &b().hit())) != nullptr,
              c.entries_left);
    EXPECT_EQ(hip_sadb_lookup_addr(hip_sadb_make_hitpair(&key, &b().hit(), &a().hit())) != nullptr,
              c.entries_left);
    const std::vector<EnginePacket> out = r().outbound();
    ASSERT_EQ(out.size(), c.result == 1 ? 1u : 0u);
    if (c.result == 1) {
      EXPECT_TRUE(same_ip_port(out[0].arrival.dst, b().address()));
      EXPECT_TRUE(same_ip_port(out[0].arrival.src, r().address()));
      // 2 is the interface on which beta was heard, not the 5 on which this packet arrived.
      EXPECT_EQ(out[0].arrival.ifindex, 2);
      EXPECT_EQ(out[0].arrival.payload, p.arrival.payload);
    }
  }
}

// Anyone can send these: a flood costs a few lines, not one a packet.
TEST_F(Relay, AFloodOfRefusedPacketsCostsAFewLogLines) {
  struct Case {
    const char* name;
    uint8_t type;  // from alpha to beta
    uint16_t controls;
    bool allowed;
    bool from_elsewhere;  // else from alpha's learned address
    const char* line;
  };
  const Case cases[] = {
      {"PROBE I1 for another HIT", HIP_I1, HIP_CONTROL_PROBE, true, false, "is not mine"},
      {"unsigned UPDATE", HIP_UPDATE, 0, true, false, "without a signature"},
      {"spoofed I1", HIP_I1, 0, true, true, "unsigned, learned address kept"},
      {"UPDATE between a refused pair", HIP_UPDATE, 0, false, false, "no SADB forwarding entries found"},
  };
  // Well above the 10 lines allowed below, so a message that is logged once per packet fails the
  // test.
  constexpr int kPackets = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Has to follow TearDown(), which switches the limit off again.
    hip_rx_log_limit_enable(true);
    answersHipRelay().pair_allowed = c.allowed;
    // Both clients are known in advance. Without alpha's learned address the spoofed I1 would have
    // nothing to contradict, and its log line would not appear.
    heard(a(), a().address(), r().address(), kArrivalIfindex);
    heard(b(), b().address(), r().address(), kArrivalIfindex);
    const sockaddr_in6 from = c.from_elsewhere ? sockaddr_of("10.1.0.77", 10777) : a().address();
    const EnginePacket p =
        packet_from(raw_packet(c.type, a().hit(), b().hit(), {}, nullptr, c.controls), from, r().address());
    GlobalCapture capture;
    // On a thread of its own: the limiter's buckets are per thread, and the
    // earlier cases' lines must not have used up this one's.
    std::thread([&] {
      for (int i = 0; i < kPackets; ++i) relay_receive(p);
    }).join();
    r().outbound();
    int lines = 0;
    // The comparison adds 1 for a line that contains the text. At least one must remain, so that
    // the limit does not hide the event altogether.
    for (const auto& l : capture.lines) lines += l.content.find(c.line) != std::string::npos;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 10);
  }
}

TEST_F(Relay, DestinationIsTheFreshEntryOfTheArrivalKindElseTheMostRecent) {
  // The limits noted in the rows equal two and a half probe intervals: 75 s for 30, and 37.5 cut
  // to 37 for 15. The ages lie just on either side of them, 70 and 80 or 36 and 40. The I1 arrives
  // over IPv4, so beta's IPv4 entry is preferred while it is fresh, even if the IPv6 one is newer.
  struct Case {
    uint32_t probe_interval;
    int v4_age, v6_age;  // seconds since beta was heard there
    bool v4_chosen;
  };
  const Case cases[] = {
      {30, 70, 10, true},                       // 75 s: still fresh
      {30, 80, 10, false},                      // stale: the most recent entry of any family
      {15, 36, 10, true},                       // 37 s
      {15, 40, 10, false},  {0, 70, 10, true},  // probing off: 75 s
      {30, 100, 200, true},                     // nothing fresh: the most recent, however old
  };
  const sockaddr_in6 beta4 = sockaddr_of("10.2.0.2", 10500);
  const sockaddr_in6 beta6 = sockaddr_of("fd00:2::2", 10500);
  const sockaddr_in6 relay6 = sockaddr_of("fd00:9::9", 10500);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.probe_interval << " s probes, ages " << c.v4_age << "/" << c.v6_age);
    TearDown();
    SetUp();
    r().conf().relay_probe_interval = c.probe_interval;
    // The two addresses come with their own local address and interface. The checks at the end can
    // thus tell that all three values were taken from the same entry.
    heard(b(), beta4, r().address(), 2);
    _hi_node* beta = heard(b(), beta6, relay6, 3);
    const uint64_t now = static_cast<uint64_t>(get_monotonic_time());
    // Ages are made by moving the creation time back, so the test need not wait. The entry keeps
    // IPv4 addresses in a sockaddr_in6 too, and the family tells them apart.
    for (hip_addr_entry* e = &beta->addrs; e; e = e->next)
      e->creation_time =
          now - static_cast<uint64_t>(e->addr.sin6_family == AF_INET ? c.v4_age : c.v6_age) * kSecHipRelay;
    const EnginePacket i1 =
        packet_from(raw_packet(HIP_I1, a().hit(), b().hit()), a().address(), r().address());
    ASSERT_EQ(relay_handle(i1), 1);
    const std::vector<EnginePacket> out = r().outbound();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(same_ip_port(out[0].arrival.dst, c.v4_chosen ? beta4 : beta6))
        << text_of_hip_relay(out[0].arrival.dst);
    EXPECT_TRUE(same_ip_port(out[0].arrival.src, c.v4_chosen ? r().address() : relay6));
    EXPECT_EQ(out[0].arrival.ifindex, c.v4_chosen ? 2 : 3);
  }
}

TEST_F(Relay, AnnouncedSpisGetForwardingStateAndADuplicateSpiIsDropped) {
  // Beta must have been heard, or the relay would have no address to forward the UPDATE to.
  heard(b(), b().address(), r().address(), 2);
  const uint32_t spi = htonl(0x5151);
  GlobalCapture capture;
  struct Step {
    HipEngine* sender;
    int result;
  };
  // alpha announces it, announces it again (a refresh), then gamma claims it.
  for (const Step s : {Step{&a(), 1}, Step{&a(), 1}, Step{&c(), 0}}) {
    const EnginePacket p = packet_from(
        raw_packet(HIP_UPDATE, s.sender->hit(), b().hit(), esp_info_relay(spi), s.sender->identity()),
        s.sender->address(), r().address());
    EXPECT_EQ(relay_handle(p), s.result);
    EXPECT_EQ(r().outbound().size(), s.result == 1 ? 1u : 0u);
  }
  EXPECT_TRUE(loggedHipRelay(capture.lines, "Relay dropping [UPDATE] duplicate SPI 0x00005151"));
  r().use();
  sadb_entry* e = hip_sadb_lookup_spi(spi);
  ASSERT_NE(e, nullptr);
  // Alpha announced the SPI for traffic it wants to receive, so it is the destination of the
  // entry. Gamma's later claim must not have changed that.
  EXPECT_EQ(std::memcmp(&e->dst_hit, &a().hit(), 16), 0);
  const sadb_sockaddr dst = sadbRead(&sadb_entry::dst, e);
  EXPECT_EQ(compare_sockaddr(&dst.sa, sa(a().address())), 0);

  // Unsigned or badly signed packets announce nothing.
  const EnginePacket unsigned_update =
      packet_from(raw_packet(HIP_UPDATE, c().hit(), b().hit(), esp_info_relay(htonl(0x6161))), c().address(),
                  r().address());
  EXPECT_EQ(relay_handle(unsigned_update), 0);
  const EnginePacket wrong_key =
      packet_from(raw_packet(HIP_UPDATE, c().hit(), b().hit(), esp_info_relay(htonl(0x6161)), a().identity()),
                  c().address(), r().address());
  // The packet names gamma as sender but carries alpha's signature, so checking it against gamma's
  // key fails. Both refused packets use SPI 0x6161, and one lookup at the end covers them.
  EXPECT_EQ(relay_handle(wrong_key), 0);
  r().use();
  EXPECT_EQ(hip_sadb_lookup_spi(htonl(0x6161)), nullptr);
}

TEST_F(Relay, ClientSideChecksItsRelayAndHandsOverAtMostOncePerInterval) {
  exchange();
  a().use();
  _hip_assoc* x = a().association(b());
  ASSERT_NE(x, nullptr);
  // The client marks an address that leads through a relay with this index. The relay check
  // depends on the mark, as the last expectation of this test shows.
  ASSERT_EQ(x->peer_hi->addrs.if_index, RELAY_IF_INDEX);
  const sockaddr_in6 other_relay = sockaddr_of("10.9.0.10", 10500);
  // Time is passed to the check as an argument, so one fixed value serves all rows and the
  // intervals are simulated by arithmetic.
  const uint64_t now = static_cast<uint64_t>(get_monotonic_time());
  const uint64_t handoff = static_cast<uint64_t>(HCNF.relay_handoff_interval) * kSecHipRelay;
  struct Case {
    const char* name;
    int changes;
    bool still_relayed;
    uint64_t check_age;
    bool better_relay;
    int result;
  };
  // The rows share one association, and the last one adds the second relay to its address list and
  // renews the check time. It has to stay last, or later rows would start from a changed state.
  const Case cases[] = {
      {"relay revoked", 1, false, 0, false, 1},
      {"relays changed, ours kept, check not due", 1, true, 10 * kSecHipRelay, true, 0},
      {"check due, best relay is ours", 0, true, handoff + kSecHipRelay, false, 0},
      {"check due, a better relay", 0, true, handoff + kSecHipRelay, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answersHipRelay().relay_changes = c.changes;
    // Naming another relay here means that the one in use is no longer among the peer's relays,
    // which the check reports as 1.
    answersHipRelay().relay_address = c.still_relayed ? r().address() : other_relay;
    answersHipRelay().best_relay = c.better_relay ? other_relay : r().address();
    answersHipRelay().best_local = a().address();
    x->relay_check_time = now - c.check_age;
    // Discards what earlier steps queued, so the packet counted after a handoff can only come from
    // this check.
    a().outbound();
    a().use();
    EXPECT_EQ(check_for_relay_updates(a().pt(), x, now), c.result);
    if (c.result == 2) {
      EXPECT_EQ(x->relay_check_time, now);
      bool added = false;
      for (const hip_addr_entry* e = &x->peer_hi->addrs; e; e = e->next)
        added |= e->if_index == RELAY_IF_INDEX && same_ip_port(e->addr, other_relay);
      EXPECT_TRUE(added);
      const std::vector<EnginePacket> out = a().outbound();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type, HIP_UPDATE);
      EXPECT_EQ(compare_sockaddr_ip(sa(out[0].arrival.dst), sa(other_relay)), 0);
      // Not again within the interval.
      a().use();
      // The handoff set the check time to `now`, so one second later the next check is not due,
      // although the better relay is still being offered.
      EXPECT_EQ(check_for_relay_updates(a().pt(), x, now + kSecHipRelay), 0);
      EXPECT_TRUE(a().outbound().empty());
    }
  }
  // Without the relay mark the association counts as direct. The answers now describe a revoked
  // relay, which gave 1 in the first row, yet the result must be 0.
  x->peer_hi->addrs.if_index = 0;
  answersHipRelay().relay_changes = 1;
  answersHipRelay().relay_address = other_relay;
  EXPECT_EQ(check_for_relay_updates(a().pt(), x, now), 0);
}

// Rows of "relay_peers" as the statistics store shows them.
int relay_peer_rows() {
  std::ostringstream out;
  tmstat::dumpScope(tmstat_singleton_getstore(), out, "relay_peers");
  int lines = 0;
  for (char c : out.str()) lines += c == '\n';
  // Three lines of the dump are not rows: a dump with 5 line ends holds 2 rows.
  return lines - 3;  // header, rule, closing blank line
}

TEST_F(Relay, LearnedAddressesKeepARowUntilTheirIdentityIsFreed) {
  r().use();
  // The store may hold rows from elsewhere, so the test compares with a starting count and not
  // with zero.
  const int before = relay_peer_rows();
  // This node is not put on the peer list, so the test owns it and must free it itself.
  _hi_node* node = create_new_hi_node();
  node->hit = a().hit();
  const sockaddr_in6 local = r().address();
  // Two IPv4 addresses and one IPv6 address leave two entries, since a node keeps one for each
  // kind of address.
  for (const char* address : {"10.1.0.1", "fd00:1::1", "10.1.0.2"})
    relay_client_address_learning(node, sa(sockaddr_of(address, 10500)), sa(local), 2, "test", nullptr,
                                  RELAY_LEARN_SIGNED);
  // The second IPv4 address took the first one's place.
  EXPECT_EQ(relay_peer_rows(), before + 2);
  free_hi_node(node);
  EXPECT_EQ(relay_peer_rows(), before);
}

// An address given to the node (not learned from a packet) has no local
// address: the first one learned over it is no move and says nothing at
// INFO; a learned client that moves is said at INFO.
TEST_F(Relay, OnlyAMoveOfALearnedAddressIsSaidAtInfo) {
  r().use();
  _hi_node* node = create_new_hi_node();
  node->hit = a().hit();
  const sockaddr_in6 given = sockaddr_of("10.1.0.1", 10500);
  // Sets the address alone. The entry's local address stays empty, and that is how a given address
  // differs from a learned one.
  std::memcpy(&node->addrs.addr, &given, sizeof given);
  const sockaddr_in6 local = r().address();
  const auto infoLines = [](const GlobalCapture& capture) {
    int n = 0;
    // Counts the lines about a changed address that are at INFO or above. The same text at a lower
    // level is allowed and not counted.
    for (const auto& l : capture.lines)
      n += loglevel_rank(l.level) >= loglevel_rank(QVL_LOGLEVEL_INFO) &&
           l.content.find("updating peer address:port") != std::string::npos;
    return n;
  };
  {
    GlobalCapture capture;
    // Replaces the given address 10.1.0.1. The entry has a local address from here on, so the next
    // change counts as a move.
    relay_client_address_learning(node, sa(sockaddr_of("10.1.0.2", 10500)), sa(local), 2, "test", nullptr,
                                  RELAY_LEARN_SIGNED);
    EXPECT_EQ(infoLines(capture), 0);
  }
  {
    GlobalCapture capture;
    relay_client_address_learning(node, sa(sockaddr_of("10.1.0.3", 10500)), sa(local), 2, "test", nullptr,
                                  RELAY_LEARN_SIGNED);
    EXPECT_EQ(infoLines(capture), 1);
  }
  free_hi_node(node);
}

// The kinds are 1 for IPv4, 2 for IPv6, 3 for the IPv6 loopback and 0 for no address. An IPv4
// address in mapped form counts as IPv6. The kind decides which learned entry a new address
// replaces, so a changed mapping would also change which addresses can exist side by side.
TEST(RelayAddressKind, TellsIpv4Ipv6AndLoopbackApart) {
  struct Case {
    const char* address;
    int kind;
  };
  for (const Case c :
       {Case{"192.0.2.1", 1}, Case{"2001:db8::1", 2}, Case{"::1", 3}, Case{"::ffff:192.0.2.1", 2}}) {
    const sockaddr_in6 a = sockaddr_of(c.address, 1);
    EXPECT_EQ(relay_address_kind(sa(a)), c.kind) << c.address;
  }
  // A zeroed address has no family, and together with a null pointer it must give 0 and not one of
  // the real kinds.
  sockaddr_in6 none{};
  EXPECT_EQ(relay_address_kind(sa(none)), 0);
  EXPECT_EQ(relay_address_kind(nullptr), 0);
}

}  // namespace
}  // namespace velomar::test
