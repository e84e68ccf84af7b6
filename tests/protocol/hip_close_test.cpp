// CLOSE and CLOSE_ACK between two engines, with the nonce check and the
// close events; NOTIFY as received; the R1 that answers a probe; and what a
// relay reads of the packets it forwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "HipEngines.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

// Matches a substring of the line's content, so callers can give just the fixed start of a
// message, as "Sent CLOSE_ACK (" does, and leave out the parts that vary. An empty capture gives
// false.
bool loggedHipClose(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// The value is raw bytes in wire order, not a typed field, so a case can give a parameter a length
// its type does not allow, such as the 8-byte QVL_REASON or the 2-byte NOTIFY in the tables below.
struct Param {
  uint16_t type;
  std::vector<uint8_t> value;
};

// Big-endian, as parameters stand on the wire: u32(11) gives 0, 0, 0, 11.
std::vector<uint8_t> u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A packet as the peer's stack composes it, from `from`'s association with
// `to`: the parameters given, then HMAC and HIP_SIGNATURE as `seal` says.
EnginePacket compose(HipEngine& from, HipEngine& to, uint8_t type, const std::vector<Param>& params,
                     Seal seal = Seal::kFull) {
  // The parameters are joined in the order given, with no sorting here, so a caller must list them
  // in the order they are to stand in the packet.
  std::vector<uint8_t> bytes;
  for (const Param& p : params) {
    const std::vector<uint8_t> one = tlv(p.type, p.value);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return compose_signed(from, to, type, bytes, seal);
}

// The notify codes among packets an engine sent.
std::vector<uint16_t> notify_codes(const std::vector<EnginePacket>& packets) {
  // Packets of another type, packets that do not parse and NOTIFYs without the parameter are
  // skipped. The result can therefore be shorter than the input, and a test that wants no other
  // packet has to compare the sizes too.
  std::vector<uint16_t> out;
  for (const EnginePacket& p : packets) {
    HipParsed parsed;
    if (p.type != HIP_NOTIFY || !hip_parse(p.arrival.payload, parsed)) continue;
    if (const auto* n = parsed.get<tlv_notify>(PARAM_NOTIFY)) out.push_back(ntohs(n->notify_type));
  }
  return out;
}

std::vector<uint8_t> packet_types(const std::vector<EnginePacket>& packets) {
  std::vector<uint8_t> out;
  for (const EnginePacket& p : packets) out.push_back(p.type);
  return out;
}

using Event = std::pair<int, int>;

// The hook installed in SetUp() captures nothing and reaches the list through this function. The
// list outlives a test, so SetUp() and establish() empty it. Each entry is (event, reason).
std::vector<Event>& events() {
  static std::vector<Event> e;
  return e;
}

// Holds copies, since the hook receives pointers and the test looks at the report after the
// receiving call has returned.
struct ProbeReport {
  in6_addr hit;
  sockaddr_in6 local;
  sockaddr_in6 remote;
};

std::vector<ProbeReport>& probe_reports() {
  static std::vector<ProbeReport> r;
  return r;
}

// Copies by address family: reading a whole sockaddr_in6 from an IPv4 address would run past its
// end. The unused tail stays zero. A family other than AF_INET is taken to be IPv6, so the caller
// must not pass a third kind.
sockaddr_in6 copy_of(const sockaddr* s) {
  sockaddr_in6 out{};
  memcpy(&out, s, s->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return out;
}

class CloseTest : public TwoEngines {
 protected:
  // Both recording lists are static and may still hold entries of the previous test, so they are
  // emptied before the hooks that fill them are set.
  void SetUp() override {
    TwoEngines::SetUp();
    events().clear();
    probe_reports().clear();
    hip_engine_seams_for_tests().record_hip_assoc_event = [](hip_proto_threadinfo*, _hip_assoc*, int event,
                                                             int reason) {
      events().push_back({event, reason});
    };
    hip_plugin_for_tests().probe_received = [](const in6_addr* hit, const sockaddr* local,
                                               const sockaddr* remote, uint64_t) {
      probe_reports().push_back({*hit, copy_of(local), copy_of(remote)});
    };
  }

  // A whole base exchange: alpha ends ESTABLISHED, beta R2_SENT.
  void establish() {
    // Table tests call this once per case, so each case starts with a new pair of engines and a
    // new exchange, not with what the last case left. The ASSERT macros need a void function, and
    // a failure in one ends this helper only.
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    pump();
    ASSERT_NE(a().association(b()), nullptr);
    ASSERT_NE(b().association(a()), nullptr);
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    ASSERT_EQ(b().association(a())->state, R2_SENT);
    // What the exchange itself recorded is dropped here, so later expectations on events and
    // results count only what the test does.
    events().clear();
    results.clear();
  }

  // Everything `from` has queued, delivered to `to`: the packets carried.
  std::vector<EnginePacket> carry(HipEngine& from, HipEngine& to) {
    // The queue is taken before the first delivery. Replies that `to` makes stay in its own queue
    // for the next carry() or outbound(). Results are appended, not replaced, so a test clears
    // them when it wants those of one step alone.
    std::vector<EnginePacket> packets = from.outbound();
    for (const EnginePacket& p : packets) results.push_back(to.receive(p));
    return packets;
  }

  // `x` closes its association with `y` as the timers and the operator's
  // requests do: its SAs go, a CLOSE with the reason goes out, CLOSING.
  void start_close(HipEngine& x, HipEngine& y, uint32_t reason) {
    _hip_assoc* a = x.association(y);
    ASSERT_NE(a, nullptr);
    // Sending the CLOSE leaves two things behind that callers rely on: the packet in x's queue, to
    // be carried or discarded, and the nonce in a->echo, which the peer's CLOSE_ACK has to match.
    // The state is set here, after the send has succeeded.
    delete_associations(a, 0, 0);
    ASSERT_GT(hip_send_close(x.pt(), a, false, reason), 0);
    set_state(a, CLOSING);
  }

  // The nonce of x's pending CLOSE.
  std::vector<uint8_t> nonce_of(HipEngine& x, HipEngine& y) {
    // Gives an empty vector when there is no association or no pending nonce, so comparing it with
    // a nonce saved earlier also catches a nonce that was dropped.
    _hip_assoc* a = x.association(y);
    if (!a || !a->echo) return {};
    return std::vector<uint8_t>(a->echo->data, a->echo->data + a->echo->length);
  }
};

// Whether an SA of the pair is still in use. The engines share one SA
// database in which each SPI stands twice (one side's inbound SA, the
// other's outbound), so this tells only once the other side's SAs are gone.
bool sas_present(uint32_t spi_in, const in6_addr& peer) {
  // Either lookup finding something counts as present, so a false result means that both the
  // inbound SPI and the peer's address have gone from the database.
  return hip_sadb_lookup_spi(spi_in) != nullptr || hip_sadb_lookup_addr(&peer) != nullptr;
}

// alpha (ESTABLISHED)                               beta (R2_SENT)
//   SAs deleted, CLOSING
//   CLOSE [ECHO_REQUEST n, QVL_REASON 4, HMAC, HIP_SIGNATURE] ---->
//                                    CLOSED, SAs deleted, event (2, 4)
//   <---- CLOSE_ACK [ECHO_RESPONSE n, HMAC, HIP_SIGNATURE]
//   association freed
TEST_F(CloseTest, CloseAndAckEndTheAssociationOnBothSides) {
  establish();
  // Read while the SAs still exist, because the check further down asks for this SPI after the
  // close has deleted them.
  const uint32_t b_spi_in = b().association(a())->spi_in;
  start_close(a(), b(), 4);
  const std::vector<uint8_t> nonce = nonce_of(a(), b());
  ASSERT_EQ(nonce.size(), 4u);

  GlobalCapture capture;
  const auto close = carry(a(), b());
  ASSERT_EQ(packet_types(close), (std::vector<uint8_t>{HIP_CLOSE}));
  EXPECT_EQ(results, (std::vector<int>{0}));
  _hip_assoc* beta = b().association(a());
  // The two sides end differently: beta keeps its association in CLOSED after answering, while
  // alpha frees its own once the answer arrives.
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->state, CLOSED);
  // Alpha's SAs went in start_close(), so anything still found in the shared database here would
  // be beta's.
  EXPECT_FALSE(sas_present(b_spi_in, a().hit()));
  EXPECT_EQ(events(), (std::vector<Event>{{2, 4}}));
  EXPECT_TRUE(loggedHipClose(capture.lines, "Sent CLOSE_ACK ("));
  EXPECT_TRUE(loggedHipClose(capture.lines, "Close completed (sent ack)"));

  // The acknowledgement echoes alpha's nonce.
  const auto ack = b().outbound();
  ASSERT_EQ(packet_types(ack), (std::vector<uint8_t>{HIP_CLOSE_ACK}));
  HipParsed parsed;
  ASSERT_TRUE(hip_parse(ack[0].arrival.payload, parsed));
  const tlv_head* response = parsed.find(PARAM_ECHO_RESPONSE);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(tlv_value(response), tlv_value(response) + tlv_len(response)), nonce);

  // Drops the 0 that carry() recorded for the CLOSE, which leaves the result of the CLOSE_ACK
  // alone.
  results.clear();
  results.push_back(a().receive(ack[0]));
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_EQ(a().association(b()), nullptr);
  EXPECT_TRUE(loggedHipClose(capture.lines, "Close completed (received ack)"));
  // Nothing further goes either way.
  EXPECT_TRUE(a().outbound().empty());
  EXPECT_TRUE(b().outbound().empty());
}

// The event of a received CLOSE carries the peer's QVL_REASON, or 6.
TEST_F(CloseTest, CloseEventCarriesThePeersReason) {
  struct Case {
    const char* name;
    // A list with no entry or one, so that a CLOSE without QVL_REASON can be told from one whose
    // reason is 0: the first records (2, 6), the second records no event.
    std::vector<Param> reason;
    std::vector<Event> events;
    bool warned;
  };
  const Case cases[] = {
      {"no reason", {}, {{2, 6}}, false},
      {"reason 11", {{PARAM_QVL_REASON, u32(11)}}, {{2, 11}}, false},
      {"reason of 8 bytes is ignored", {{PARAM_QVL_REASON, {0, 0, 0, 11, 0, 0, 0, 11}}}, {{2, 6}}, true},
      {"reason 0 records nothing", {{PARAM_QVL_REASON, u32(0)}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    std::vector<Param> params = {{PARAM_ECHO_REQUEST, {9, 8, 7, 6}}};
    params.insert(params.end(), c.reason.begin(), c.reason.end());
    // Beta has not begun a close of its own. It stays in R2_SENT with its SAs, and only alpha's
    // handling of the CLOSE is tested.
    const EnginePacket close = compose(b(), a(), HIP_CLOSE, params);
    GlobalCapture capture;
    EXPECT_EQ(a().receive(close), 0);
    ASSERT_NE(a().association(b()), nullptr);
    EXPECT_EQ(a().association(b())->state, CLOSED);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(loggedHipClose(capture.lines, "QVL_REASON has wrong length."), c.warned);
    // The acknowledgement does not depend on the reason: one of the wrong length is warned about
    // and replaced by 6, and a reason of 0 suppresses just the event.
    EXPECT_EQ(packet_types(a().outbound()), (std::vector<uint8_t>{HIP_CLOSE_ACK}));
  }
}

// A CLOSE or CLOSE_ACK outside the states that expect it changes nothing
// and draws no answer.
TEST_F(CloseTest, CloseOutsideItsStatesIsRefused) {
  struct Case {
    uint8_t type;
    int32_t state;
    const char* line;
  };
  const Case cases[] = {
      {HIP_CLOSE, I1_SENT, "CLOSE packet not accepted in state=I1_SENT."},
      {HIP_CLOSE, I2_SENT, "CLOSE packet not accepted in state=I2_SENT."},
      {HIP_CLOSE, FAILED, "CLOSE packet not accepted in state=FAILED."},
      {HIP_CLOSE_ACK, ESTABLISHED, "CLOSE_ACK packet not accepted in state=ESTABLISHED."},
      {HIP_CLOSE_ACK, R2_SENT, "CLOSE_ACK packet not accepted in state=R2_SENT."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    establish();
    const uint32_t spi_in = a().association(b())->spi_in;
    // Built before alpha's state is changed, and with a full seal. The expected log line, which
    // names the state, then shows that the state was the ground for refusal and not the HMAC or
    // the signature.
    const EnginePacket p = c.type == HIP_CLOSE
                               ? compose(b(), a(), HIP_CLOSE, {{PARAM_ECHO_REQUEST, {1, 2, 3, 4}}})
                               : compose(b(), a(), HIP_CLOSE_ACK, {{PARAM_ECHO_RESPONSE, {1, 2, 3, 4}}});
    a().use();
    // Only the state is forced; the association keeps its keys and SAs from the exchange.
    set_state(a().association(b()), c.state);
    GlobalCapture capture;
    EXPECT_EQ(a().receive(p), -1);
    EXPECT_TRUE(loggedHipClose(capture.lines, c.line));
    ASSERT_NE(a().association(b()), nullptr);
    EXPECT_EQ(a().association(b())->state, c.state);
    EXPECT_TRUE(sas_present(spi_in, b().hit()));
    EXPECT_TRUE(a().outbound().empty());
    EXPECT_TRUE(events().empty());
  }
}

// alpha in CLOSING with its nonce n receives packets from beta that fail:
// each is dropped, alpha stays CLOSING with n, and only the NOTIFYs the
// failure calls for go back. Two CLOSE_ACKs that pass end the association.
TEST_F(CloseTest, ClosingSideChecksWhatItReceives) {
  struct Case {
    const char* name;
    uint8_t type;
    // Built with the nonce alpha waits for.
    std::vector<Param> (*params)(const std::vector<uint8_t>& nonce);
    Seal seal;
    int result;
    const char* line;
    // The codes expected back, in order. In this table a bad HMAC and a bad signature each draw
    // one, while a missing signature, a wrong nonce and a malformed or misplaced parameter draw
    // none.
    std::vector<uint16_t> notifies;
  };
  const Case cases[] = {
      {"ack with another nonce",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         std::vector<uint8_t> other = n;
         // Inverting the last byte always gives a different nonce of the same length: 0x12 becomes
         // 0xed. The length check passes and the comparison has to fail. Index 3 relies on the
         // nonce being 4 bytes long.
         other[3] ^= 0xff;
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, other}};
       },
       Seal::kFull,
       -1,
       "CLOSE_ACK echo response did not match echo request.",
       {}},
      {"ack without a response",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>&) { return std::vector<Param>{}; },
       Seal::kFull,
       -1,
       "CLOSE_ACK echo response did not match echo request.",
       {}},
      {"ack with an 8-byte response",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         std::vector<uint8_t> longer = n;
         // The nonce twice over, so the first 4 bytes are right and the length alone is wrong. A
         // comparison of just the leading bytes would accept it.
         longer.insert(longer.end(), n.begin(), n.end());
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, longer}};
       },
       Seal::kFull,
       -1,
       "ECHO_RESPONSE has wrong length.",
       {}},
      {"ack with an echo request",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         // The response carries the right nonce, so the drop is due to the request standing beside
         // it.
         return std::vector<Param>{{PARAM_ECHO_REQUEST, {5, 5, 5, 5}}, {PARAM_ECHO_RESPONSE, n}};
       },
       Seal::kFull,
       -1,
       "Found ECHO_REQUEST in CLOSE_ACK packet, dropping.",
       {}},
      {"ack with a bad HMAC",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         // The nonce is right here and in the two signature cases after it, which leaves the seal
         // as the one thing wrong.
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}};
       },
       Seal::kBadHmac,
       -1,
       "Invalid HMAC.",
       {NOTIFY_HMAC_FAILED}},
      {"ack with a bad signature",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}};
       },
       Seal::kBadSignature,
       -1,
       "Error while processing CLOSE_ACK, dropping.",
       {NOTIFY_AUTHENTICATION_FAILED}},
      {"ack without a signature",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}};
       },
       Seal::kHmacOnly,
       -1,
       "Error while processing CLOSE_ACK, dropping.",
       {}},
      {"ack with a critical unknown parameter",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         // In HIP the lowest bit of a parameter type marks it as critical. 1001 is odd, so a
         // receiver that does not know it must drop the packet; 1000, in the last case of this
         // table, is even and is passed over.
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}, {1001, {0, 0, 0, 0}}};
       },
       Seal::kFull,
       -1,
       "Unknown TLV has critical bit set, dropping packet.",
       {}},
      {"close with an echo response",
       HIP_CLOSE,
       [](const std::vector<uint8_t>& n) {
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}};
       },
       Seal::kFull,
       -1,
       "Found ECHO_RESPONSE in CLOSE packet, dropping.",
       {}},
      {"close with a 256-byte echo request",
       HIP_CLOSE,
       [](const std::vector<uint8_t>&) {
         return std::vector<Param>{{PARAM_ECHO_REQUEST, std::vector<uint8_t>(256, 7)}};
       },
       Seal::kFull,
       -1,
       "ECHO_REQUEST in CLOSE too large.",
       {}},
      {"close with a bad signature",
       HIP_CLOSE,
       [](const std::vector<uint8_t>&) {
         return std::vector<Param>{{PARAM_ECHO_REQUEST, {6, 6, 6, 6}}};
       },
       Seal::kBadSignature,
       -1,
       "Error while processing CLOSE, dropping.",
       {NOTIFY_AUTHENTICATION_FAILED}},
      {"close with a bad HMAC",
       HIP_CLOSE,
       [](const std::vector<uint8_t>&) {
         return std::vector<Param>{{PARAM_ECHO_REQUEST, {6, 6, 6, 6}}};
       },
       Seal::kBadHmac,
       -1,
       "Invalid HMAC.",
       {NOTIFY_HMAC_FAILED}},
      {"ack with a reason",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         // A reason belongs in a CLOSE. In a CLOSE_ACK it is logged and ignored, so the right
         // nonce still ends the association and the result is 0.
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}, {PARAM_QVL_REASON, u32(4)}};
       },
       Seal::kFull,
       0,
       "Found QVL_REASON in CLOSE_ACK packet, ignoring.",
       {}},
      {"ack with an unknown optional parameter",
       HIP_CLOSE_ACK,
       [](const std::vector<uint8_t>& n) {
         return std::vector<Param>{{PARAM_ECHO_RESPONSE, n}, {1000, {0, 0, 0, 0}}};
       },
       Seal::kFull,
       0,
       "Close completed (received ack)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    start_close(a(), b(), 4);
    const std::vector<uint8_t> nonce = nonce_of(a(), b());
    // Both queues are discarded. Alpha's holds the CLOSE from start_close(), which would otherwise
    // be counted among its replies below. Beta never sees that CLOSE, so it stays in R2_SENT and
    // answers nothing of its own.
    b().outbound();
    a().outbound();
    const EnginePacket p = compose(b(), a(), c.type, c.params(nonce), c.seal);
    GlobalCapture capture;
    EXPECT_EQ(a().receive(p), c.result);
    EXPECT_TRUE(loggedHipClose(capture.lines, c.line));
    const auto sent = a().outbound();
    EXPECT_EQ(notify_codes(sent), c.notifies);
    // An accepted CLOSE_ACK frees the association, so the state and nonce checks below have
    // nothing to read and are skipped.
    if (c.result == 0) {
      EXPECT_EQ(a().association(b()), nullptr);
      continue;
    }
    // notify_codes() passes over other packet types, so the count is compared as well: a CLOSE_ACK
    // sent in reply to a bad CLOSE would show up here.
    EXPECT_EQ(sent.size(), c.notifies.size());
    ASSERT_NE(a().association(b()), nullptr);
    EXPECT_EQ(a().association(b())->state, CLOSING);
    // A rejected packet must leave the pending nonce as it was, or the genuine CLOSE_ACK could no
    // longer match it.
    EXPECT_EQ(nonce_of(a(), b()), nonce);
    EXPECT_TRUE(events().empty());
  }
}

// A forged CLOSE that fails its signature must not take the place of the
// nonce alpha waits for: beta's genuine CLOSE_ACK still completes.
//
// alpha (CLOSING, nonce n)       forger                        beta
//   <---- CLOSE [ECHO_REQUEST x, bad signature]
//   dropped, n kept
//   CLOSE [ECHO_REQUEST n] ---------------------------------->
//   <---------------------------------- CLOSE_ACK [ECHO_RESPONSE n]
//   association freed
TEST_F(CloseTest, UnverifiedCloseKeepsThePendingNonce) {
  establish();
  start_close(a(), b(), 4);
  const std::vector<uint8_t> nonce = nonce_of(a(), b());
  const EnginePacket forged =
      compose(b(), a(), HIP_CLOSE, {{PARAM_ECHO_REQUEST, {0xee, 0xee, 0xee, 0xee}}}, Seal::kBadSignature);
  EXPECT_EQ(a().receive(forged), -1);
  EXPECT_EQ(nonce_of(a(), b()), nonce);
  // Alpha's own CLOSE was never taken from the queue, so it comes first, and the NOTIFY drawn by
  // the forged packet follows it.
  const auto sent = a().outbound();
  ASSERT_EQ(packet_types(sent), (std::vector<uint8_t>{HIP_CLOSE, HIP_NOTIFY}));
  // Delivered directly, not with carry(), so no result is recorded and the single 0 expected below
  // belongs to the CLOSE_ACK. The NOTIFY in sent[1] is not delivered.
  EXPECT_EQ(b().receive(sent[0]), 0);
  carry(b(), a());
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_EQ(a().association(b()), nullptr);
}

// Both sides close at once: each answers the other's CLOSE from CLOSING
// and ends CLOSED still holding its own nonce, so the acknowledgement that
// follows completes the close on both sides.
//
// alpha (CLOSING, nonce n)                        beta (CLOSING, nonce m)
//   CLOSE [ECHO_REQUEST n] ---->  <---- CLOSE [ECHO_REQUEST m]
//   CLOSED, CLOSE_ACK [m] ---->   <---- CLOSE_ACK [n], CLOSED
//   association freed                    association freed
TEST_F(CloseTest, SimultaneousClosesCompleteOnBothSides) {
  establish();
  start_close(a(), b(), 4);
  start_close(b(), a(), 4);
  const std::vector<uint8_t> nonce_a = nonce_of(a(), b());
  const std::vector<uint8_t> nonce_b = nonce_of(b(), a());
  // Both queues are taken before either CLOSE is delivered, so that the two really cross. Had one
  // side been served first, its CLOSE_ACK would have joined its own CLOSE in the queue.
  const auto from_a = a().outbound();
  const auto from_b = b().outbound();
  ASSERT_EQ(from_a.size(), 1u);
  ASSERT_EQ(from_b.size(), 1u);
  // The -1 does not mean a refusal here: the state still moves to CLOSED and a CLOSE_ACK is
  // queued, as the checks below show.
  EXPECT_EQ(b().receive(from_a[0]), -1);  // the SAs were already gone
  EXPECT_EQ(a().receive(from_b[0]), -1);
  EXPECT_EQ(a().association(b())->state, CLOSED);
  EXPECT_EQ(b().association(a())->state, CLOSED);
  // Answering the peer's CLOSE must not overwrite or free the side's own nonce, because the peer's
  // CLOSE_ACK is still on its way and is checked against it.
  EXPECT_EQ(nonce_of(a(), b()), nonce_a);
  EXPECT_EQ(nonce_of(b(), a()), nonce_b);
  GlobalCapture capture;
  // Alpha's CLOSE_ACK frees beta's association, but beta's own CLOSE_ACK was queued before that
  // and still crosses in the next carry().
  EXPECT_EQ(packet_types(carry(a(), b())), (std::vector<uint8_t>{HIP_CLOSE_ACK}));
  EXPECT_EQ(packet_types(carry(b(), a())), (std::vector<uint8_t>{HIP_CLOSE_ACK}));
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(a().association(b()), nullptr);
  EXPECT_EQ(b().association(a()), nullptr);
  EXPECT_FALSE(loggedHipClose(capture.lines, "CLOSE_ACK received but nonce has already been freed"));
  EXPECT_TRUE(a().outbound().empty());
  EXPECT_TRUE(b().outbound().empty());
}

// The CLOSE_ACK is lost; alpha's re-sent CLOSE finds beta CLOSED and is
// answered again, which completes alpha's close.
TEST_F(CloseTest, RepeatedCloseIsAnsweredAgain) {
  establish();
  start_close(a(), b(), 4);
  carry(a(), b());
  // Taking the packet from the queue without delivering it is what loses it. Alpha stays in
  // CLOSING with its nonce.
  ASSERT_EQ(packet_types(b().outbound()), (std::vector<uint8_t>{HIP_CLOSE_ACK}));  // lost
  a().use();
  // The CLOSE goes out again from what the association kept, so the second CLOSE_ACK echoes a
  // nonce that alpha still accepts.
  ASSERT_EQ(hip_retransmit(a().pt(), a().association(b()), nullptr, nullptr), 0);
  carry(a(), b());
  EXPECT_EQ(b().association(a())->state, CLOSED);
  // Clears the results of both CLOSE deliveries; the test goes on to check that of the final
  // CLOSE_ACK.
  results.clear();
  carry(b(), a());
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_EQ(a().association(b()), nullptr);
}

// A CLOSE whose acknowledgement cannot be built (it carries no nonce to
// echo) still closes the association.
TEST_F(CloseTest, CloseWithoutNonceStillCloses) {
  establish();
  const uint32_t spi_in = a().association(b())->spi_in;
  const EnginePacket close = compose(b(), a(), HIP_CLOSE, {{PARAM_QVL_REASON, u32(9)}});
  // Beta's SAs are removed by hand, after the packet has been composed, because both engines share
  // one SA database. Without this, sas_present() would still find beta's entries and say nothing
  // about alpha's.
  ASSERT_EQ(delete_associations(b().association(a()), 0, 0), 0);
  GlobalCapture capture;
  // The failure to build a CLOSE_ACK is logged but does not become the result: the close counts as
  // handled, with its event (2, 9), and no packet goes out.
  EXPECT_EQ(a().receive(close), 0);
  EXPECT_TRUE(loggedHipClose(capture.lines, "Failed to send CLOSE_ACK: "));
  EXPECT_EQ(a().association(b())->state, CLOSED);
  EXPECT_FALSE(sas_present(spi_in, b().hit()));
  EXPECT_EQ(events(), (std::vector<Event>{{2, 9}}));
  EXPECT_TRUE(a().outbound().empty());
}

// ---------------------------------------------------------------------------
// NOTIFY.

TEST_F(CloseTest, NotifyFromThePeerIsLoggedAndChangesNothing) {
  establish();
  b().use();
  ASSERT_GT(hip_send_notify(b().pt(), b().association(a()), NOTIFY_SERVER_BUSY_PLEASE_RETRY, nullptr, 0), 0);
  GlobalCapture capture;
  carry(b(), a());
  EXPECT_EQ(results, (std::vector<int>{0}));
  // The outcome of the NOTIFY handling is kept apart from what receive() returns, so both are
  // checked.
  EXPECT_EQ(a().notify_result, 0);
  char hit[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &b().hit(), hit, sizeof hit);
  // The line gives the sender's HIT, the numeric code with its text, and the address the packet
  // came from, here beta's.
  EXPECT_TRUE(loggedHipClose(capture.lines, std::string("Rx NOTIFY <") + hit +
                                                "> [44: Server busy -- please retry] from 10.1.0.2."));
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  EXPECT_TRUE(a().outbound().empty());
}

TEST_F(CloseTest, NotifyThatCannotBeTrustedIsDropped) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    Seal seal;
    bool without_association;
    const char* line;
  };
  // A NOTIFY value here is 4 bytes with the code in the last two, so {0, 0, 0, 44} carries code
  // 44. The 2-byte value ends before the code begins.
  const Case cases[] = {
      {"2-byte notify value",
       {{PARAM_NOTIFY, {0, 0}}},
       Seal::kFull,
       false,
       "Bad notification TLV data length:2"},
      {"bad signature",
       {{PARAM_NOTIFY, {0, 0, 0, 44}}},
       Seal::kBadSignature,
       false,
       "Error while processing NOTIFY, dropping."},
      {"no signature",
       {{PARAM_NOTIFY, {0, 0, 0, 44}}},
       Seal::kNoSignature,
       false,
       "Error while processing NOTIFY, dropping."},
      {"critical unknown parameter",
       {{PARAM_NOTIFY, {0, 0, 0, 44}}, {1001, {1, 2, 3, 4}}},
       Seal::kFull,
       false,
       "Unknown TLV has critical bit set, dropping packet."},
      {"no association",
       {{PARAM_NOTIFY, {0, 0, 0, 44}}},
       Seal::kFull,
       true,
       "Received NOTIFY from 10.1.0.2 with no association."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    // Composed before alpha's association may be freed. Beta keeps its own in every case, so the
    // seal is as the case asks and only the receiver lacks an association.
    const EnginePacket p = compose(b(), a(), HIP_NOTIFY, c.params, c.seal);
    if (c.without_association) {
      a().use();
      free_hip_assoc(a().pt(), a().association(b()));
    }
    GlobalCapture capture;
    // The return value is not looked at; the outcome of the NOTIFY is read from notify_result.
    a().receive(p);
    EXPECT_EQ(a().notify_result, -1);
    EXPECT_TRUE(loggedHipClose(capture.lines, c.line));
    EXPECT_FALSE(loggedHipClose(capture.lines, "Rx NOTIFY"));
    EXPECT_TRUE(a().outbound().empty());
    if (!c.without_association) {
      EXPECT_EQ(a().association(b())->state, ESTABLISHED);
    }
  }
}

// ---------------------------------------------------------------------------
// Probe answers.

class ProbeTest : public CloseTest {
 protected:
  // beta answers a probe from alpha with an R1 from its cache.
  EnginePacket probe_answer() {
    // Needs only make(), not an exchange: the R1 is sent without an association. The checks are
    // EXPECTs because ASSERT cannot be used in a function that returns a value, and an empty
    // packet stands in when nothing was sent.
    b().use();
    EXPECT_GT(hip_send_R1(b().pt(), sa(b().address()), sa(a().address()), &a().hit(), b().identity(),
                          HIP_CONTROL_PROBE),
              0);
    const auto out = b().outbound();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? EnginePacket{} : out[0];
  }
};

TEST_F(ProbeTest, GenuineAnswerIsReported) {
  make();
  const EnginePacket r1 = probe_answer();
  EXPECT_EQ(a().receive(r1), 0);
  ASSERT_EQ(probe_reports().size(), 1u);
  const ProbeReport& r = probe_reports()[0];
  EXPECT_EQ(memcmp(&r.hit, &b().hit(), sizeof r.hit), 0);
  // Addresses are reported from the receiver's side: local is where the R1 arrived, alpha, and
  // remote is its sender, beta.
  EXPECT_EQ(compare_sockaddr(sa(r.local), sa(a().address())), 0);
  EXPECT_EQ(compare_sockaddr(sa(r.remote), sa(b().address())), 0);
  // No association is made and nothing answers.
  EXPECT_EQ(a().association(b()), nullptr);
  EXPECT_TRUE(a().outbound().empty());
}

TEST_F(ProbeTest, AnswerThatIsNotGenuineIsNotReported) {
  struct Case {
    const char* name;
    // Edits the parsed packet in place after beta has signed it. other_hit is alpha's HIT, used as
    // one that beta's HOST_ID does not hash to.
    void (*change)(HipParsed& r1, const in6_addr& other_hit);
    const char* line;
  };
  const Case cases[] = {
      {"HOST_ID of another HIT",
       [](HipParsed& r1, const in6_addr& other) { const_cast<hiphdr*>(r1.hdr)->hit_sndr = other; },
       "HI in R1 PROBE does not match the sender's HIT"},
      {"no PROBE bit", [](HipParsed& r1, const in6_addr&) { const_cast<hiphdr*>(r1.hdr)->control = 0; },
       "hip_parse_R1_probe() dropping packet - missing PROBE control flag"},
      {"no configured transform",
       [](HipParsed& r1, const in6_addr&) {
         auto* t = const_cast<tlv_head*>(r1.find(PARAM_HIP_TRANSFORM));
         auto* v = const_cast<uint8_t*>(tlv_value(t));
         // Each transform is a 2-byte big-endian number, so this sets the low byte of every entry
         // to 3 and leaves the length alone. The list stays well formed but offers nothing alpha
         // is configured for.
         for (int i = 0; i < tlv_len(t); i += 2) v[i + 1] = 3;
       },
       "hip_parse_R1_probe()"},
      {"bad signature",
       [](HipParsed& r1, const in6_addr&) {
         // Flips a single bit inside the signature value and leaves the parameter's type and
         // length as they were, so the packet still parses and verification itself has to fail.
         const_cast<uint8_t*>(tlv_value(r1.find(PARAM_HIP_SIGNATURE_2)))[8] ^= 1;
       },
       "incorrect RSA signature"},
      {"no signature",
       [](HipParsed& r1, const in6_addr&) {
         auto* t = const_cast<tlv_head*>(r1.find(PARAM_HIP_SIGNATURE_2));
         // The parameter keeps its place and length under another type, so a search for
         // HIP_SIGNATURE_2 finds none while the packet's layout stays intact.
         t->type = htons(PARAM_ECHO_RESPONSE_NOSIG + 2);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    EnginePacket r1 = probe_answer();
    HipParsed parsed;
    ASSERT_TRUE(hip_parse(r1.arrival.payload, parsed));
    c.change(parsed, a().hit());
    memcpy(r1.arrival.payload.data() + HIP_UDP_ZERO_BYTES, parsed.bytes, static_cast<size_t>(parsed.length));
    a().use();
    GlobalCapture capture;
    in6_addr hit{};
    // The packet goes straight to the handler and then to the parser, not through receive(). Both
    // must return -1, and the expected log line may come from either call.
    EXPECT_EQ(hip_handle_probe_response(a().pt(), reinterpret_cast<const hiphdr*>(parsed.bytes),
                                        sa(r1.arrival.src), sa(r1.arrival.dst)),
              -1);
    EXPECT_EQ(hip_parse_R1_probe(reinterpret_cast<const hiphdr*>(parsed.bytes), &hit), -1);
    if (c.line) {
      EXPECT_TRUE(loggedHipClose(capture.lines, c.line));
    }
    EXPECT_TRUE(probe_reports().empty());
  }
}

// ---------------------------------------------------------------------------
// What a relay reads of the packets it forwards.

class RelayParseTest : public CloseTest {
 protected:
  // The packets of a whole exchange as they crossed, by type.
  void record_exchange() {
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    // Returning false lets each packet go on to its receiver, so the exchange completes while it
    // is being recorded. Entries are keyed by type, and the four expected are I1, R1, I2 and R2.
    pump(10, [&](const EnginePacket& p) {
      crossed[p.type] = p;
      return false;
    });
    ASSERT_EQ(crossed.size(), 4u);
  }
  std::map<uint8_t, EnginePacket> crossed;
};

TEST_F(RelayParseTest, SignatureAndSpiOfForwardedPackets) {
  record_exchange();
  // Both SPIs are read before start_close() deletes alpha's SAs.
  const uint32_t a_spi = a().association(b())->spi_in;
  const uint32_t b_spi = b().association(a())->spi_in;
  start_close(a(), b(), 4);
  crossed[HIP_CLOSE] = a().outbound().at(0);
  // A marker that shows whether the call wrote the SPI at all; a zero could be mistaken for a
  // value it had stored.
  constexpr uint32_t kUntouched = 0xdeadbeef;
  struct Case {
    const char* name;
    uint8_t type;
    bool alpha_sent;  // else beta
    bool wrong_key;
    bool no_key;
    void (*change)(HipParsed&);
    int result;
    int spi;  // 0 untouched, 1 alpha's inbound SPI, 2 beta's
  };
  // The results are 0 when the signature verifies, 1 when none is reached, and -1 when it fails or
  // there is no key. The SPI is written only with result 0, and only for packets that carry
  // ESP_INFO, so the R1 and the CLOSE leave it untouched. The malformed I2 gives 1 because a
  // length of 0x7ff0 runs past the packet before the signature is reached.
  const Case cases[] = {
      {"I2", HIP_I2, true, false, false, nullptr, 0, 1},
      {"R2", HIP_R2, false, false, false, nullptr, 0, 2},
      {"R1 stops at the signature", HIP_R1, false, false, false, nullptr, 0, 0},
      {"CLOSE without ESP_INFO", HIP_CLOSE, true, false, false, nullptr, 0, 0},
      {"I1 has no signature", HIP_I1, true, false, false, nullptr, 1, 0},
      {"I2 without its signature", HIP_I2, true, false, false,
       [](HipParsed& p) {
         // The HIP header length counts 8-byte units without the first 8 bytes. Ending the packet
         // where the signature begins, at offset 240 for example, takes 240 / 8 - 1 = 29, since
         // (29 + 1) * 8 = 240.
         const auto at = reinterpret_cast<const uint8_t*>(p.find(PARAM_HIP_SIGNATURE)) - p.bytes;
         const_cast<hiphdr*>(p.hdr)->hdr_len = static_cast<uint8_t>(at / 8 - 1);
       },
       1, 0},
      {"I2 with a changed SPI", HIP_I2, true, false, false,
       [](HipParsed& p) { const_cast<tlv_esp_info*>(p.get<tlv_esp_info>(PARAM_ESP_INFO))->new_spi ^= 1; }, -1,
       0},
      {"I2 checked with another key", HIP_I2, true, true, false, nullptr, -1, 0},
      {"I2 without a sender key", HIP_I2, true, false, true, nullptr, -1, 0},
      {"I2 malformed before its signature", HIP_I2, true, false, false,
       [](HipParsed& p) { const_cast<tlv_head*>(p.find(PARAM_ESP_INFO))->length = htons(0x7ff0); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HipParsed p;
    // Parsed afresh for each case, so an edit made for one I2 case does not reach the stored
    // packet that the next one uses.
    ASSERT_TRUE(hip_parse(crossed.at(c.type).arrival.payload, p));
    if (c.change) c.change(p);
    // Picks the sender's engine, or the other one when wrong_key is set: for an I2 from alpha that
    // is alpha normally and beta with the wrong key.
    HipEngine& sender = c.alpha_sent != c.wrong_key ? a() : b();
    uint32_t spi = kUntouched;
    EXPECT_EQ(hip_parse_for_relay(p.hdr, c.no_key ? nullptr : sender.identity(), &spi), c.result);
    EXPECT_EQ(spi, c.spi == 1 ? a_spi : c.spi == 2 ? b_spi : kUntouched);
  }
  // A null header counts as a packet without a signature, and the SPI pointer may be null as well
  // in this call.
  EXPECT_EQ(hip_parse_for_relay(nullptr, a().identity(), nullptr), 1);
}

}  // namespace
}  // namespace velomar::test
