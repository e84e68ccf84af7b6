// The base exchange between two engines: I1, R1, I2 and R2 as the handlers
// receive them, the SAs both ends install, collisions, repeated packets,
// the R1 generation counter and the NOTIFYs a bad packet draws.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HipEngines.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

bool loggedHipBaseExchange(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

std::vector<uint8_t> types(std::initializer_list<uint8_t> t) {
  return t;
}

// Offset in a UDP payload of the first parameter of `type`, or 0.
size_t param_at(const std::vector<uint8_t>& payload, uint16_t type) {
  size_t at = HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE;
  while (at + 4 <= payload.size()) {
    const uint16_t t = static_cast<uint16_t>(payload[at] << 8 | payload[at + 1]);
    const int len = payload[at + 2] << 8 | payload[at + 3];
    if (t == type) return at;
    at += static_cast<size_t>(tlv_length_to_parameter_length(len));
  }
  return 0;
}

// Puts a parameter of `type` with `length` bytes of value right after the
// first parameter of type `after`.
void insert_param(std::vector<uint8_t>& payload, uint16_t after, uint16_t type, uint16_t length) {
  const size_t at = param_at(payload, after);
  ASSERT_NE(at, 0u);
  const int len = payload[at + 2] << 8 | payload[at + 3];
  const size_t next = at + static_cast<size_t>(tlv_length_to_parameter_length(len));
  std::vector<uint8_t> p = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  p.resize(static_cast<size_t>(tlv_length_to_parameter_length(length)), 0x5a);
  payload.insert(payload.begin() + static_cast<ptrdiff_t>(next), p.begin(), p.end());
  payload[HIP_UDP_ZERO_BYTES + 1] = static_cast<uint8_t>((payload.size() - HIP_UDP_ZERO_BYTES) / 8 - 1);
}

// The inbound SA of that SPI (the two engines share one database, where
// the peer's outbound SA carries the same SPI).
sadb_entry* inbound_sa(uint32_t spi) {
  for (sadb_entry* e = hip_sadb_next_decrypt(0); e; e = hip_sadb_next_decrypt(e->spi))
    if (e->spi == spi) return e;
  return nullptr;
}

sadb_entry* outbound_sa(const in6_addr& peer) {
  return hip_sadb_lookup_addr(&peer);
}

// Both directions carry ESP with the SAs the exchange installed.
void expect_keys_match(HipEngine& x, HipEngine& y) {
  _hip_assoc* ax = x.association(y);
  _hip_assoc* ay = y.association(x);
  ASSERT_NE(ax, nullptr);
  ASSERT_NE(ay, nullptr);
  EXPECT_EQ(ax->spi_out, ay->spi_in);
  EXPECT_EQ(ay->spi_out, ax->spi_in);
  sadb_entry* x_in = inbound_sa(ax->spi_in);
  sadb_entry* y_in = inbound_sa(ay->spi_in);
  ASSERT_NE(x_in, nullptr);
  ASSERT_NE(y_in, nullptr);
  for (sadb_entry* e : {x_in, y_in}) {
    qvl::SharedLock lock(e->lock);
    EXPECT_EQ(e->state, ACTIVE);
  }
  sadb_entry* x_out = outbound_sa(y.hit());
  sadb_entry* y_out = outbound_sa(x.hit());
  ASSERT_NE(x_out, nullptr);
  ASSERT_NE(y_out, nullptr);
  for (sadb_entry* e : {x_out, y_out}) {
    qvl::SharedLock lock(e->lock);
    EXPECT_EQ(e->state, ACTIVE);
  }
  EXPECT_TRUE(esp_crosses(x_out, y_in));
  EXPECT_TRUE(esp_crosses(y_out, x_in));
}

TEST_F(TwoEngines, ExchangeRunsToTheEndWithMatchingKeys) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> r2;
  const auto carried = pump(10, [&](const EnginePacket& p) {
    if (p.type != HIP_R2) return false;
    r2.push_back(p);
    return true;
  });
  EXPECT_EQ(carried, types({HIP_I1, HIP_R1, HIP_I2, HIP_R2}));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  _hip_assoc* initiator = a().association(b());
  ASSERT_NE(initiator, nullptr);
  EXPECT_EQ(initiator->state, I2_SENT);
  // Until the R2 arrives the initiator's inbound SA waits, proposed.
  sadb_entry* in = inbound_sa(initiator->spi_in);
  ASSERT_NE(in, nullptr);
  {
    qvl::SharedLock lock(in->lock);
    EXPECT_EQ(in->state, PROPOSED);
  }
  EXPECT_EQ(b().association(a())->state, R2_SENT);

  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(a().receive(r2[0]), 0);
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  {
    sadb_entry* e = inbound_sa(a().association(b())->spi_in);
    ASSERT_NE(e, nullptr);
    qvl::SharedLock lock(e->lock);
    EXPECT_EQ(e->state, ACTIVE);
  }
  expect_keys_match(a(), b());
  for (HipEngine* e : {&a(), &b()}) {
    _hip_assoc* x = e == &a() ? a().association(b()) : b().association(a());
    EXPECT_GE(ntohl(x->spi_in), 256u);
    EXPECT_GE(ntohl(x->spi_out), 256u);
  }
}

TEST_F(TwoEngines, InitiatorTakesTheResponderGroup) {
  struct Case {
    uint8_t initiator, responder;
  };
  for (const Case c : {Case{3, 4}, Case{4, 3}}) {
    SCOPED_TRACE(testing::Message() << "groups " << int(c.initiator) << " and " << int(c.responder));
    make(c.initiator, c.responder);
    ASSERT_NE(a().begin(b()), nullptr);
    EXPECT_EQ(pump(), types({HIP_I1, HIP_R1, HIP_I2, HIP_R2}));
    EXPECT_EQ(a().association(b())->state, ESTABLISHED);
    EXPECT_EQ(a().association(b())->dh_group_id, c.responder);
    EXPECT_TRUE(b().notifies.empty() && a().notifies.empty());
    expect_keys_match(a(), b());
    TearDown();
    SetUp();
    results.clear();
  }
}

TEST_F(TwoEngines, SimultaneousStartsEndInOneExchangeLedByTheSmallerHit) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  ASSERT_NE(b().begin(a()), nullptr);
  GlobalCapture capture;
  pump();
  const bool a_smaller = compare_hits(&a().hit(), &b().hit()) < 0;
  HipEngine& initiator = a_smaller ? a() : b();
  HipEngine& responder = a_smaller ? b() : a();
  EXPECT_EQ(initiator.association(responder)->state, ESTABLISHED);
  EXPECT_EQ(responder.association(initiator)->state, R2_SENT);
  EXPECT_TRUE(loggedHipBaseExchange(
      capture.lines, "Dropping I1 in state I1_SENT because local HIT is smaller than peer HIT."));
  expect_keys_match(a(), b());
}

TEST_F(TwoEngines, RepeatedI2GetsTheKeptR2UnlessRetransmissionIsOff) {
  for (const bool no_retransmit : {false, true}) {
    SCOPED_TRACE(no_retransmit ? "no_retransmit" : "retransmit");
    make();
    b().use();
    OPT.no_retransmit = no_retransmit;
    ASSERT_NE(a().begin(b()), nullptr);
    std::vector<EnginePacket> i2 = pump_copying(HIP_I2);
    ASSERT_EQ(i2.size(), 1u);
    const uint32_t spi_in = b().association(a())->spi_in;
    // The one database holds the initiator's inbound SA under the SPI the
    // responder's old outbound SA has; out of the way, deleting by SPI
    // reaches the responder's own.
    hip_sadb_mark_for_deletion(a().association(b())->spi_in, 0, nullptr, nullptr, nullptr);
    GlobalCapture capture;
    EXPECT_EQ(b().receive(i2[0]), 0);
    const auto answer = b().outbound();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].type, HIP_R2);
    if (!no_retransmit) {
      EXPECT_TRUE(loggedHipBaseExchange(capture.lines, "Received I2 in R2_SENT, retransmitting R2..."));
      EXPECT_EQ(b().association(a())->spi_in, spi_in);
    } else {
      EXPECT_TRUE(loggedHipBaseExchange(
          capture.lines, "Moving from state R2_SENT=>ESTABLISHED because a new HIP association"));
      EXPECT_NE(b().association(a())->spi_in, spi_in);
      // The first incarnation's inbound SA is gone.
      EXPECT_EQ(inbound_sa(spi_in), nullptr);
    }
    EXPECT_EQ(b().association(a())->state, R2_SENT);
    TearDown();
    SetUp();
    results.clear();
  }
}

// R1s of the responder under the given generation counters, all answering
// the initiator's one I1.
std::vector<EnginePacket> r1_generations(HipEngine& initiator, HipEngine& responder, const EnginePacket& i1,
                                         std::initializer_list<uint64_t> counters) {
  std::vector<EnginePacket> out;
  for (uint64_t c : counters) {
    responder.use();
    responder.identity()->r1_gen_count = c;
    init_all_R1_caches();
    EXPECT_EQ(responder.receive(i1), 0);
    auto sent = responder.outbound();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) out.push_back(sent[0]);
  }
  initiator.use();
  return out;
}

TEST_F(TwoEngines, R1CounterDecidesWhetherAnotherR1IsAnswered) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  auto i1 = a().outbound();
  ASSERT_EQ(i1.size(), 1u);
  const auto r1 = r1_generations(a(), b(), i1[0], {5, 6, 4});
  ASSERT_EQ(r1.size(), 3u);
  EXPECT_EQ(a().receive(r1[0]), 0);
  EXPECT_EQ(a().association(b())->state, I2_SENT);
  ASSERT_EQ(a().outbound().size(), 1u);

  struct Case {
    const char* name;
    size_t r1;
    int result;
    size_t sent;
  };
  const Case cases[] = {
      {"same generation", 0, -2, 0},
      {"newer generation", 1, -1, 0},
      {"older generation resets the keys", 2, 0, 1},
  };
  std::vector<EnginePacket> last_i2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a().receive(r1[c.r1]), c.result);
    last_i2 = a().outbound();
    EXPECT_EQ(last_i2.size(), c.sent);
    if (!last_i2.empty()) {
      EXPECT_EQ(last_i2[0].type, HIP_I2);
    }
    EXPECT_EQ(a().association(b())->state, I2_SENT);
  }
  // The I2 of the reset keys completes the exchange.
  ASSERT_EQ(last_i2.size(), 1u);
  EXPECT_EQ(b().receive(last_i2[0]), 0);
  EXPECT_EQ(pump(), types({HIP_R2}));
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  expect_keys_match(a(), b());
}

TEST_F(TwoEngines, I2AnswersOnlyTheLastThreeR1Generations) {
  struct Case {
    int64_t generations_since;  // the responder's counter now, minus the one its R1 carried
    int result;
  };
  for (const Case c : {Case{0, 0}, Case{2, 0}, Case{3, -1}, Case{-1, -1}}) {
    SCOPED_TRACE(c.generations_since);
    make();
    b().use();
    b().identity()->r1_gen_count = 5;
    init_all_R1_caches();
    const uint64_t sent = b().identity()->r1_gen_count;
    ASSERT_NE(a().begin(b()), nullptr);
    std::vector<EnginePacket> i2 = pump_holding(HIP_I2);
    ASSERT_EQ(i2.size(), 1u);
    b().use();
    b().identity()->r1_gen_count = sent + static_cast<uint64_t>(c.generations_since);
    EXPECT_EQ(b().receive(i2[0]), c.result);
    TearDown();
    SetUp();
    results.clear();
  }
}

// A packet of the exchange changed on its way, and what the receiver sends
// back and does.
struct Tamper {
  const char* name;
  uint8_t packet;
  std::function<void(std::vector<uint8_t>&)> change;
  uint16_t notify;      // what the receiver answers with
  int result;           // the handler's
  int32_t state_after;  // the receiver's association, -1: none checked
};

void flip_in(std::vector<uint8_t>& p, uint16_t type, size_t offset) {
  const size_t at = param_at(p, type);
  ASSERT_NE(at, 0u);
  p[at + offset] ^= 0x01;
}

// Two I2s in flight (the initiator answered two R1s) draw two R2s; the one
// that answers the older I2 fails the HMAC check. It must not end the
// exchange: the R2 that matches the last I2 still completes it.
TEST_F(TwoEngines, AnR2ThatFailsItsChecksLeavesTheExchangeToTheMatchingOne) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> held = pump_holding(HIP_R2);
  ASSERT_EQ(held.size(), 1u);
  EnginePacket stale = held[0];
  flip_in(stale.arrival.payload, PARAM_HMAC_2, 6);
  EXPECT_EQ(a().receive(stale), -1);
  EXPECT_EQ(a().association(b())->state, I2_SENT);
  EXPECT_EQ(a().receive(held[0]), 0);
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
}

TEST_F(TwoEngines, TamperedPacketsDrawTheirNotify) {
  const Tamper cases[] = {
      {"R1 HOST_ID of another key", HIP_R1, [](auto& p) { flip_in(p, PARAM_HOST_ID, 40); },
       NOTIFY_INVALID_HIT, -1, FAILED},
      {"R1 bad signature", HIP_R1, [](auto& p) { flip_in(p, PARAM_HIP_SIGNATURE_2, 10); },
       NOTIFY_AUTHENTICATION_FAILED, -1, FAILED},
      {"I2 other DH group", HIP_I2,
       [](auto& p) {
         const size_t at = param_at(p, PARAM_DIFFIE_HELLMAN);
         ASSERT_NE(at, 0u);
         p[at + 4] = DH_GROUP_MODP_3072;
       },
       NOTIFY_INVALID_DH_CHOSEN, -1, -1},
      {"I2 unknown critical parameter", HIP_I2, [](auto& p) { insert_param(p, PARAM_SOLUTION, 1001, 4); },
       NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE, -1, -1},
      {"I2 bad HMAC", HIP_I2, [](auto& p) { flip_in(p, PARAM_HMAC, 6); }, NOTIFY_HMAC_FAILED, -1, -1},
      {"I2 bad signature", HIP_I2, [](auto& p) { flip_in(p, PARAM_HIP_SIGNATURE, 10); },
       NOTIFY_AUTHENTICATION_FAILED, -1, -1},
      // An R2 that fails its checks is dropped; the initiator keeps waiting
      // for the one that matches its I2.
      {"R2 bad HMAC_2", HIP_R2, [](auto& p) { flip_in(p, PARAM_HMAC_2, 6); }, NOTIFY_HMAC_FAILED, -1,
       I2_SENT},
      {"R2 bad signature", HIP_R2, [](auto& p) { flip_in(p, PARAM_HIP_SIGNATURE, 10); },
       NOTIFY_AUTHENTICATION_FAILED, -1, I2_SENT},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    std::vector<EnginePacket> held = pump_holding(c.packet);
    ASSERT_EQ(held.size(), 1u);
    EnginePacket changed = held[0];
    c.change(changed.arrival.payload);
    const bool to_b = c.packet == HIP_I2;
    HipEngine& receiver = to_b ? b() : a();
    HipEngine& sender = to_b ? a() : b();
    EXPECT_EQ(receiver.receive(changed), c.result);
    for (const EnginePacket& p : receiver.outbound()) EXPECT_EQ(sender.receive(p), 0);
    ASSERT_EQ(sender.notifies.size(), 1u);
    EXPECT_EQ(sender.notifies[0], c.notify);
    if (c.state_after >= 0) {
      EXPECT_EQ(receiver.association(sender)->state, c.state_after);
    }
    // A rejected I2 leaves the responder without an association.
    if (to_b) {
      EXPECT_EQ(receiver.association(sender), nullptr);
    }
    TearDown();
    SetUp();
    results.clear();
  }
}

// A repeated I2 counts as a retransmission only when its first parameter
// really is an ESP_INFO naming the outbound SPI: the same bytes under
// another type draw no R2.
TEST_F(TwoEngines, RepeatedI2WhoseFirstParameterIsNoEspInfoIsNoRetransmission) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> i2 = pump_copying(HIP_I2);
  ASSERT_EQ(i2.size(), 1u);
  ASSERT_EQ(b().association(a())->state, R2_SENT);
  const size_t at = param_at(i2[0].arrival.payload, PARAM_ESP_INFO);
  ASSERT_EQ(at, static_cast<size_t>(HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE));
  i2[0].arrival.payload[at] = 0;
  i2[0].arrival.payload[at + 1] = 66;
  GlobalCapture capture;
  EXPECT_EQ(b().receive(i2[0]), -1);
  EXPECT_FALSE(loggedHipBaseExchange(capture.lines, "retransmitting R2"));
  for (const EnginePacket& p : b().outbound()) EXPECT_NE(p.type, HIP_R2);
}

// The puzzle of an R1 stays valid for a while, so a copy of the I2 that made
// an association passes every check again. Sent by anyone once the
// association is established, it must not replace the SAs the peer uses.
// A bit flipped in its encrypted part makes it no cheaper to refuse.
TEST_F(TwoEngines, CopyOfTheI2OfAnEstablishedAssociationChangesNothing) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> i2 = pump_copying(HIP_I2);
  ASSERT_EQ(i2.size(), 1u);
  _hip_assoc* r = b().association(a());
  ASSERT_EQ(r->state, R2_SENT);
  set_state(r, ESTABLISHED);  // as the peer's first ESP data does
  const uint32_t spi_in = r->spi_in, spi_out = r->spi_out;
  EnginePacket flipped = i2[0];
  flip_in(flipped.arrival.payload, PARAM_ENCRYPTED, 20);
  for (const EnginePacket* copy : {&i2[0], &flipped}) {
    GlobalCapture capture;
    EXPECT_EQ(b().receive(*copy), -1);
    EXPECT_TRUE(loggedHipBaseExchange(capture.lines, "Dropping a copy of the I2 that made the association."));
    EXPECT_FALSE(loggedHipBaseExchange(capture.lines, "Drawing new HIP encryption/integrity keys"));
    EXPECT_TRUE(b().outbound().empty());
    r = b().association(a());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, ESTABLISHED);
    EXPECT_EQ(r->spi_in, spi_in);
    EXPECT_EQ(r->spi_out, spi_out);
    EXPECT_NE(inbound_sa(spi_in), nullptr);
  }
}

TEST_F(TwoEngines, UnknownCriticalParameterBeforeTheSolutionDrawsNoNotify) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> held = pump_holding(HIP_I2);
  ASSERT_EQ(held.size(), 1u);
  insert_param(held[0].arrival.payload, PARAM_ESP_INFO, 33, 4);
  EXPECT_EQ(b().receive(held[0]), -1);
  EXPECT_TRUE(b().outbound().empty());
}

// The parameter walk runs before the sender is authenticated: an I2 that
// carries a parameter it keeps twice is refused at the second one, without
// an answer. (A second SOLUTION built both identities again over the first
// ones: 1.9 KB lost per packet.)
TEST_F(TwoEngines, I2WithAParameterItKeepsTwiceIsRefusedAtTheSecond) {
  for (const uint16_t type : {PARAM_ESP_INFO, PARAM_SOLUTION, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                              PARAM_ESP_TRANSFORM, PARAM_HMAC, PARAM_HIP_SIGNATURE}) {
    SCOPED_TRACE(type);
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    std::vector<EnginePacket> held = pump_holding(HIP_I2);
    ASSERT_EQ(held.size(), 1u);
    std::vector<uint8_t>& p = held[0].arrival.payload;
    const size_t at = param_at(p, type);
    ASSERT_NE(at, 0u);
    const size_t size = static_cast<size_t>(tlv_length_to_parameter_length(p[at + 2] << 8 | p[at + 3]));
    const std::vector<uint8_t> copy(p.begin() + static_cast<ptrdiff_t>(at),
                                    p.begin() + static_cast<ptrdiff_t>(at + size));
    p.insert(p.begin() + static_cast<ptrdiff_t>(at + size), copy.begin(), copy.end());
    p[HIP_UDP_ZERO_BYTES + 1] = static_cast<uint8_t>((p.size() - HIP_UDP_ZERO_BYTES) / 8 - 1);
    GlobalCapture capture;
    EXPECT_EQ(b().receive(held[0]), -1);
    EXPECT_TRUE(loggedHipBaseExchange(
        capture.lines, "I2 carries parameter " + std::to_string(type) + " more than once, dropping."));
    EXPECT_TRUE(b().outbound().empty());
    EXPECT_EQ(b().association(a()), nullptr);
    TearDown();
    SetUp();
    results.clear();
  }
}

TEST_F(TwoEngines, R1WithoutDiffieHellmanEndsTheExchange) {
  hip_engine_seams_for_tests().hip_generate_R1 = [](uint8_t* buffer, const _hi_node* identity,
                                                    const hip_puzzle* puzzle, uint8_t group, EVP_PKEY*) {
    return ::hip_generate_R1(buffer, identity, puzzle, group, nullptr);
  };
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  GlobalCapture capture;
  EXPECT_EQ(pump(), types({HIP_I1, HIP_R1}));
  EXPECT_EQ(results.back(), -1);
  EXPECT_TRUE(loggedHipBaseExchange(capture.lines, "Error: after parsing R1, DH is null."));
  _hip_assoc* x = a().association(b());
  EXPECT_EQ(x->state, FAILED);
  EXPECT_EQ(x->dh_secret, nullptr);
  EXPECT_EQ(x->spi_in, 0u);
}

TEST_F(TwoEngines, SaInstallFailureFailsTheExchange) {
  struct Case {
    const char* name;
    bool initiator;  // whose outbound SPI is taken before its completion
  };
  for (const Case c : {Case{"initiator", true}, Case{"responder", false}}) {
    SCOPED_TRACE(c.name);
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    const uint8_t stop_before = c.initiator ? HIP_R2 : HIP_I2;
    std::vector<EnginePacket> held = pump_holding(stop_before);
    ASSERT_EQ(held.size(), 1u);
    // An outbound SA under the SPI the completing side will send on: the
    // database refuses the second as a duplicate.
    HipEngine& completing = c.initiator ? a() : b();
    HipEngine& other = c.initiator ? b() : a();
    const uint32_t spi = other.association(completing)->spi_in;
    in6_addr stranger = completing.hit();
    stranger.s6_addr[15] ^= 0x55;
    sockaddr_in6 addr = sockaddr_of("10.1.0.9", 10500);
    uint8_t key[32] = {};
    hip_sadb_add_args args{};
    args.state = ACTIVE;
    args.mode = SADB_MODE_HIP;
    args.direction = SADB_DIRECTION_OUT;
    args.src_hit = &completing.hit();
    args.dst_hit = &stranger;
    args.src = sa(addr);
    args.dst = sa(addr);
    args.spi = spi;
    args.e_key = key;
    args.e_type = 12;
    args.e_len = 32;
    args.a_key = key;
    args.a_type = 3;
    args.a_len = 20;
    args.lifetime = 1'000'000'000;
    hip_bw_ref bw;
    args.bw = &bw;
    ASSERT_EQ(hip_sadb_add("test", args), 0);

    EXPECT_EQ(completing.receive(held[0]), -1);
    _hip_assoc* x = completing.association(other);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->state, FAILED);
    EXPECT_EQ(inbound_sa(x->spi_in), nullptr);
    TearDown();
    SetUp();
    results.clear();
  }
}

TEST_F(TwoEngines, I1RefusalsAndStates) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  auto i1 = a().outbound();
  ASSERT_EQ(i1.size(), 1u);

  // Addressed to a HIT that is not the responder's.
  EnginePacket stray = i1[0];
  stray.arrival.payload[HIP_UDP_ZERO_BYTES + 8 + 16 + 15] ^= 0x01;
  EXPECT_EQ(b().receive(stray), -1);
  EXPECT_EQ(b().last_reason, "unknown receiver HIT");

  hip_plugin_for_tests().allowed_peers = [](const in6_addr*, const in6_addr*) { return 0; };
  EXPECT_EQ(b().receive(i1[0]), -1);
  EXPECT_EQ(b().last_reason, "no policy with peer");
  hip_plugin_for_tests().allowed_peers = [](const in6_addr*, const in6_addr*) { return 1; };
  EXPECT_TRUE(b().outbound().empty());

  // Answered without an association; ignored by a FAILED one.
  EXPECT_EQ(b().receive(i1[0]), 0);
  EXPECT_EQ(b().outbound().size(), 1u);
  EXPECT_EQ(b().association(a()), nullptr);
  b().use();
  _hip_assoc* x = init_hip_assoc(b().pt(), b().identity(), &a().hit());
  set_state(x, FAILED);
  EXPECT_EQ(b().receive(i1[0]), 0);
  EXPECT_TRUE(b().outbound().empty());
}

TEST_F(TwoEngines, R2OutsideI2SentIsRefusedWithoutChange) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  std::vector<EnginePacket> r2 = pump_copying(HIP_R2);
  ASSERT_EQ(r2.size(), 1u);
  ASSERT_EQ(a().association(b())->state, ESTABLISHED);
  EXPECT_EQ(a().receive(r2[0]), -1);
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  expect_keys_match(a(), b());
}

}  // namespace
}  // namespace velomar::test

namespace velomar::test {
namespace {

// The one address the plug-in gives for any peer.
sockaddr_in6& peer_address_answer() {
  static sockaddr_in6 a{};
  return a;
}

TEST_F(TwoEngines, StartReplacesAClosedAssociationAndGivesUpWhenNothingCanBeSent) {
  hip_plugin_for_tests().get_llips = [](const in6_addr*, sockaddr_in6* out, int max, bool) {
    if (max < 1) return 0;
    out[0] = peer_address_answer();
    return 1;
  };
  make();
  peer_address_answer() = b().address();
  a().use();
  _hip_assoc* old = init_hip_assoc(a().pt(), a().identity(), &b().hit());
  ASSERT_NE(old, nullptr);
  set_state(old, CLOSED);

  _hip_assoc* x = start_base_exchange(a().pt(), &b().hit(), 4, "(admin request)");
  ASSERT_NE(x, nullptr);
  // The new incarnation keeps CLOSED until its exchange completes.
  EXPECT_EQ(x->state, CLOSED);
  EXPECT_EQ(pump(), types({HIP_I1, HIP_R1, HIP_I2, HIP_R2}));
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  expect_keys_match(a(), b());

  // Done: another start sends nothing.
  a().use();
  EXPECT_EQ(start_base_exchange(a().pt(), &b().hit(), 4, "(admin request)"), nullptr);
  EXPECT_TRUE(a().outbound().empty());

  // A peer only at an address no local one can reach: no I1, no association.
  b().use();
  b().pt()->thread->free_hip_associations();
  peer_address_answer() = sockaddr_of("2001:db8::1", 10500);
  find_host_identity(peer_hi_head, &a().hit())->addrs.addr = peer_address_answer();
  EXPECT_EQ(start_base_exchange(b().pt(), &a().hit(), 4, "(admin request)"), nullptr);
  EXPECT_TRUE(b().outbound().empty());
  EXPECT_EQ(b().association(a()), nullptr);
}

}  // namespace
}  // namespace velomar::test
