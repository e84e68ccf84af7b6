// UPDATEs between two established engines: keep-alives, rekeys with and
// without a new Diffie-Hellman key, the peer's new addresses with their
// address checks, NAT port following, and the UPDATEs that are dropped.
//
// Each engine keeps its own SA database here, so that one side's rebuild by
// SPI never reaches the other side's SA of the same SPI.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HipEngines.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "usermode/hip_esp.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace velomar::test {
namespace {

bool loggedHipInputUpdate(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

std::string text_of(const sockaddr_in6& s) {
  char buf[INET6_ADDRSTRLEN + 8];
  snprintf(buf, sizeof buf, "%s", logaddrp(sa(s)));
  return buf;
}

// Where an SA sends from and to, read under its lock.
std::string src_text(sadb_entry* e) {
  qvl::SharedLock lock(e->lock);
  return text_of(e->src.in6);
}
std::string dst_text(sadb_entry* e) {
  qvl::SharedLock lock(e->lock);
  return text_of(e->dst.in6);
}

std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// SPIs as held (network order) go out as they are.
std::vector<uint8_t> raw32(uint32_t v) {
  std::vector<uint8_t> out(4);
  memcpy(out.data(), &v, 4);
  return out;
}

std::vector<uint8_t> esp_info(uint16_t keymat_index, uint32_t old_spi, uint32_t new_spi) {
  std::vector<uint8_t> v = {0, 0, static_cast<uint8_t>(keymat_index >> 8),
                            static_cast<uint8_t>(keymat_index)};
  for (uint32_t spi : {old_spi, new_spi}) {
    const auto b = raw32(spi);
    v.insert(v.end(), b.begin(), b.end());
  }
  return tlv(PARAM_ESP_INFO, v);
}

struct loc {
  const char* address;
  uint8_t flags = 0;
  uint8_t type = 0;
  uint8_t length = 4;
  uint8_t traffic = 0;
};

std::vector<uint8_t> locator_param(const std::vector<loc>& list, uint32_t spi = 0) {
  std::vector<uint8_t> v;
  for (const loc& l : list) {
    v.insert(v.end(), {l.traffic, l.type, l.length, l.flags});
    const auto life = be32(1800);
    v.insert(v.end(), life.begin(), life.end());
    std::vector<uint8_t> body;
    if (l.type == 1) body = raw32(spi);
    uint8_t addr[16] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, l.address, &v4) == 1) {
      addr[10] = addr[11] = 0xff;
      memcpy(addr + 12, &v4, 4);
    } else {
      inet_pton(AF_INET6, l.address, addr);
    }
    body.insert(body.end(), addr, addr + 16);
    body.resize(4u * l.length, 0);
    v.insert(v.end(), body.begin(), body.end());
  }
  return tlv(PARAM_LOCATOR, v);
}

// An UPDATE from `from` to `to`, signed by the sender: `params` before the
// HMAC (left out when `hmac` is false) and the signature (left out when
// `sign` is false), `trailing` after them.
EnginePacket craft_update(HipEngine& from, HipEngine& to, const std::vector<uint8_t>& params,
                          bool hmac = true, bool sign = true, const std::vector<uint8_t>& trailing = {}) {
  const Seal seal =
      hmac ? (sign ? Seal::kFull : Seal::kHmacOnly) : (sign ? Seal::kSignatureOnly : Seal::kNoSignature);
  return compose_signed(from, to, HIP_UPDATE, params, seal, trailing);
}

// The parameters of a carried packet (they point into the object itself,
// which therefore stays where it was made).
std::unique_ptr<HipParsed> parse(const EnginePacket& p) {
  auto out = std::make_unique<HipParsed>();
  EXPECT_TRUE(hip_parse(p.arrival.payload, *out));
  return out;
}

class UpdateEngines : public TwoEngines {
 protected:
  void SetUp() override {
    TwoEngines::SetUp();
    separate_sadbs() = true;
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    pump();
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    ASSERT_EQ(b().association(a())->state, R2_SENT);
    results.clear();
  }

  // Both directions carry ESP on the SAs each side now uses.
  void expect_sas_cross() {
    const side_sas x = sas_of(a(), b());
    const side_sas y = sas_of(b(), a());
    ASSERT_NE(x.out, nullptr);
    ASSERT_NE(y.out, nullptr);
    EXPECT_EQ(x.out->spi, b().association(a())->spi_in);
    EXPECT_EQ(y.out->spi, a().association(b())->spi_in);
    EXPECT_TRUE(esp_crosses(x.out, y.in));
    EXPECT_TRUE(esp_crosses(y.out, x.in));
  }

  // B's view of A's addresses other than the current one.
  std::set<std::string> b_peer_others() {
    std::set<std::string> out;
    for (hip_addr_entry* p = b().association(a())->peer_hi->addrs.next; p; p = p->next)
      if (p->addr.sin6_family != 0) out.insert(text_of(p->addr));
    return out;
  }
};

// Keep-alive, started by either side:
//   X --UPDATE(ESP_INFO old=new=X.spi_in, SEQ n)-->                Y
//   X <--UPDATE(ESP_INFO old=new=Y.spi_in, ACK n)--                Y
// Both sides end without rekey records and keep their SPIs; the first one
// also completes the responder's exchange (R2_SENT to ESTABLISHED).
TEST_F(UpdateEngines, KeepAliveCompletesOnBothSides) {
  const uint32_t a_in = a().association(b())->spi_in, b_in = b().association(a())->spi_in;
  for (bool from_a : {true, false}) {
    SCOPED_TRACE(from_a ? "from A" : "from B");
    HipEngine& x = from_a ? a() : b();
    HipEngine& y = from_a ? b() : a();
    const uint32_t id = x.association(y)->hi->update_id;
    start_keepalive(x, y);
    std::vector<std::unique_ptr<HipParsed>> seen;
    const auto carried = pump(10, [&](const EnginePacket& p) {
      seen.push_back(parse(p));
      return false;
    });
    ASSERT_EQ(carried, (std::vector<uint8_t>{HIP_UPDATE, HIP_UPDATE}));
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    results.clear();
    const auto* answer_info = seen[1]->get<tlv_esp_info>(PARAM_ESP_INFO);
    const auto* ack = seen[1]->get<tlv_ack>(PARAM_ACK);
    ASSERT_NE(answer_info, nullptr);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(answer_info->old_spi, y.association(x)->spi_in);
    EXPECT_EQ(answer_info->new_spi, y.association(x)->spi_in);
    EXPECT_EQ(ntohl(ack->peer_update_id), id);
    EXPECT_EQ(seen[1]->find(PARAM_SEQ), nullptr);
    for (auto [p, q] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
      _hip_assoc* s = p->association(*q);
      EXPECT_EQ(s->state, ESTABLISHED);
      EXPECT_EQ(s->rekey, nullptr);
      EXPECT_EQ(s->peer_rekey, nullptr);
    }
    // The initiator's UPDATE was answered: nothing left to resend.
    EXPECT_EQ(x.association(y)->rexmt_pkt, nullptr);
  }
  EXPECT_EQ(a().association(b())->spi_in, a_in);
  EXPECT_EQ(b().association(a())->spi_in, b_in);
  expect_sas_cross();
}

// Rekey, started by A (the timer finishes it on each side):
//   A --UPDATE(ESP_INFO old=A.in new=A.in', SEQ i [, DIFFIE_HELLMAN])-->  B
//   A <--UPDATE(ESP_INFO old=B.in new=B.in', SEQ j, ACK i) "(rekey)(ack)"-- B
//   A --UPDATE(ACK j)-->                                                B
// Then both sides hold new SPIs whose SAs carry ESP to each other, and the
// old inbound SAs wait out their grace time.
TEST_F(UpdateEngines, RekeyReplacesBothSasWithAndWithoutNewDiffieHellman) {
  for (bool new_dh : {false, true}) {
    SCOPED_TRACE(new_dh ? "new DH" : "KEYMAT only");
    _hip_assoc* aa = a().association(b());
    // Past this index the initiator brings a new key pair.
    if (new_dh) aa->keymat_index = 1009;
    const uint32_t a_in = aa->spi_in, a_out = aa->spi_out;
    const uint16_t gen = aa->keymat_gen;
    GlobalCapture capture;
    hip_init_rekey(a().pt(), a().association(b()), "test");
    std::vector<std::unique_ptr<HipParsed>> seen;
    const auto carried = pump(10, [&](const EnginePacket& p) {
      seen.push_back(parse(p));
      return false;
    });
    ASSERT_EQ(carried, (std::vector<uint8_t>{HIP_UPDATE, HIP_UPDATE, HIP_UPDATE}));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    results.clear();
    EXPECT_EQ(seen[0]->find(PARAM_DIFFIE_HELLMAN) != nullptr, new_dh);
    EXPECT_NE(seen[1]->find(PARAM_SEQ), nullptr);
    EXPECT_NE(seen[1]->find(PARAM_ACK), nullptr);
    EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Tx UPDATE(rekey)(ack)"));

    ASSERT_EQ(hip_finish_rekey(a().association(b()), "test"), 0);
    ASSERT_EQ(hip_finish_rekey(b().association(a()), "test"), 0);
    aa = a().association(b());
    _hip_assoc* bb = b().association(a());
    EXPECT_NE(aa->spi_in, a_in);
    EXPECT_NE(aa->spi_out, a_out);
    EXPECT_EQ(aa->spi_out, bb->spi_in);
    EXPECT_EQ(bb->spi_out, aa->spi_in);
    EXPECT_EQ(aa->rekey, nullptr);
    EXPECT_EQ(bb->peer_rekey, nullptr);
    if (new_dh) {
      EXPECT_EQ(aa->keymat_gen, gen + 1);
      ASSERT_EQ(aa->dh_secret_len, b().association(a())->dh_secret_len);
      EXPECT_EQ(memcmp(aa->dh_secret, b().association(a())->dh_secret, aa->dh_secret_len), 0);
    } else {
      EXPECT_EQ(aa->keymat_gen, gen);
    }
    expect_sas_cross();
    a().use();
    sadb_entry* old_in = modify_sadb_entry_safely(a_in, nullptr, nullptr);
    ASSERT_NE(old_in, nullptr);
    qvl::SharedLock lock(old_in->lock);
    EXPECT_EQ(old_in->state, REPLACED);
  }
}

// Readdress with an address check: A moves to 10.1.0.11.
//   A(10.1.0.11) --UPDATE(ESP_INFO rekey, LOCATOR 10.1.0.11 preferred, SEQ i)--> B
//        B: new unverified address, check started
//   A <--UPDATE(ESP_INFO, SEQ j, ACK i, ECHO_REQUEST_NOSIG nonce) "(rekey)(ack)(addr-check)"-- B
//   A --UPDATE(ACK j, ECHO_RESPONSE_NOSIG nonce)-->                                        B
//        B: the address is active and B's SAs follow A there
// Once both sides finish the rekey, ESP crosses between the new addresses.
TEST_F(UpdateEngines, ReaddressIsCheckedWithTheNonceAndTheSasFollow) {
  const sockaddr_in6 moved = sockaddr_of("10.1.0.11", 10500);
  a().use();
  _hip_assoc* aa = a().association(b());
  GlobalCapture capture;
  ASSERT_EQ(readdress_association(a().pt(), aa, sa(moved), 1), 0);
  std::vector<std::unique_ptr<HipParsed>> seen;
  std::vector<EnginePacket> packets;
  const auto carried = pump(10, [&](const EnginePacket& p) {
    seen.push_back(parse(p));
    packets.push_back(p);
    return false;
  });
  ASSERT_EQ(carried, (std::vector<uint8_t>{HIP_UPDATE, HIP_UPDATE, HIP_UPDATE}));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  EXPECT_NE(seen[0]->find(PARAM_LOCATOR), nullptr);
  EXPECT_EQ(text_of(packets[1].arrival.dst), text_of(moved));
  const auto* request = seen[1]->get<tlv_echo>(PARAM_ECHO_REQUEST_NOSIG);
  const auto* response = seen[2]->get<tlv_echo>(PARAM_ECHO_RESPONSE_NOSIG);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(memcmp(request->opaque_data, response->opaque_data, 4), 0);
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Performing address check for: 10.1.0.11"));
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Address check succeeded for 10.1.0.11"));

  _hip_assoc* bb = b().association(a());
  EXPECT_EQ(text_of(bb->peer_hi->addrs.addr), text_of(moved));
  EXPECT_EQ(bb->peer_hi->addrs.status, ADDR_ACTIVE);
  // The timer finishes a rekey that the readdress step has not.
  for (auto [x, y] : {std::pair{&a(), &b()}, std::pair{&b(), &a()}}) {
    if (x->association(*y)->rekey) {
      ASSERT_EQ(hip_finish_rekey(x->association(*y), "test"), 0);
    }
  }
  const side_sas x = sas_of(a(), b());
  ASSERT_NE(x.out, nullptr);
  EXPECT_EQ(src_text(x.out), text_of(moved));
  const side_sas y = sas_of(b(), a());
  ASSERT_NE(y.out, nullptr);
  EXPECT_EQ(dst_text(y.out), text_of(moved));
  expect_sas_cross();
}

// An echoed nonce that is not the one sent is no successful check.
TEST_F(UpdateEngines, AddressCheckWithAWrongNonceDoesNotSucceed) {
  const sockaddr_in6 moved = sockaddr_of("10.1.0.11", 10500);
  a().use();
  ASSERT_EQ(readdress_association(a().pt(), a().association(b()), sa(moved), 1), 0);
  GlobalCapture capture;
  pump(10, [&](EnginePacket const& p) {
    HipParsed parsed;
    EXPECT_TRUE(hip_parse(p.arrival.payload, parsed));
    if (const tlv_head* echo = parsed.find(PARAM_ECHO_RESPONSE_NOSIG)) {
      // The unsigned echo lies outside the signature: changing it keeps
      // the UPDATE valid.
      const size_t at =
          HIP_UDP_ZERO_BYTES + static_cast<size_t>(reinterpret_cast<const uint8_t*>(echo) -
                                                   reinterpret_cast<const uint8_t*>(parsed.hdr));
      const_cast<EnginePacket&>(p).arrival.payload[at + 4] ^= 0xff;
    }
    return false;
  });
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Address check nonce mismatch for source 10.1.0.11"));
  EXPECT_FALSE(loggedHipInputUpdate(capture.lines, "Address check succeeded"));
}

// A keep-alive and its answer, sent again by a stranger after a rekey. The
// answer carries no SEQ, and its ESP_INFO names the SA from before the
// rekey: taken as the peer's new SPI, it made the receiver start a rekey.
//   B --UPDATE(ESP_INFO old=new=B.in, SEQ n)-->  A   copied
//   B <--UPDATE(ESP_INFO old=new=A.in, ACK n)--  A   copied
//   a rekey, then each copy again to where it went
TEST_F(UpdateEngines, KeepAliveReplayedAfterARekeyChangesNothing) {
  start_keepalive(b(), a());
  const std::vector<EnginePacket> copies = pump_copying(HIP_UPDATE);
  ASSERT_EQ(copies.size(), 2u);
  hip_init_rekey(a().pt(), a().association(b()), "test");
  pump();
  ASSERT_EQ(hip_finish_rekey(a().association(b()), "test"), 0);
  ASSERT_EQ(hip_finish_rekey(b().association(a()), "test"), 0);
  results.clear();

  const sockaddr_in6 stranger = sockaddr_of("10.66.0.9", 10500);
  for (auto [copy, to, from] : {std::tuple{copies[0], &a(), &b()}, std::tuple{copies[1], &b(), &a()}}) {
    SCOPED_TRACE(to == &a() ? "the keep-alive to A" : "its answer to B");
    _hip_assoc* r = to->association(*from);
    const uint32_t in = r->spi_in, out = r->spi_out;
    copy.arrival.src = stranger;
    GlobalCapture capture;
    to->receive(copy);
    EXPECT_TRUE(to->outbound().empty());
    r = to->association(*from);
    EXPECT_EQ(r->rekey, nullptr);
    EXPECT_EQ(r->peer_rekey, nullptr);
    EXPECT_EQ(r->spi_in, in);
    EXPECT_EQ(r->spi_out, out);
    EXPECT_FALSE(loggedHipInputUpdate(capture.lines, "Tx UPDATE"));
  }
  // An ESP_INFO with both SPIs 0 names no old SA: taken as before, and it
  // starts no rekey either.
  GlobalCapture capture;
  EXPECT_EQ(b().receive(craft_update(a(), b(), esp_info(0, 0, 0))), 0);
  EXPECT_FALSE(loggedHipInputUpdate(capture.lines, "Keep-alive ESP_INFO names"));
  EXPECT_FALSE(loggedHipInputUpdate(capture.lines, "Tx UPDATE"));
  expect_sas_cross();
}

// NAT following: a fresh UPDATE from a new port moves both of B's SAs
// there; the same UPDATE replayed from elsewhere (its SEQ already seen) is
// acknowledged again but moves nothing.
TEST_F(UpdateEngines, NatPortFollowingActsOnlyOnAFreshUpdate) {
  const sockaddr_in6 natted = sockaddr_of("10.1.0.1", 40000);
  const sockaddr_in6 elsewhere = sockaddr_of("10.66.0.9", 5555);
  start_keepalive(a(), b());
  std::vector<EnginePacket> keepalive = a().outbound();
  ASSERT_EQ(keepalive.size(), 1u);
  keepalive[0].arrival.src = natted;
  GlobalCapture capture;
  EXPECT_EQ(b().receive(keepalive[0]), 0);
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Address/port mapping change detected for peer"));
  EXPECT_EQ(text_of(b().association(a())->peer_hi->addrs.addr), text_of(natted));
  side_sas y = sas_of(b(), a());
  ASSERT_NE(y.out, nullptr);
  ASSERT_NE(y.in, nullptr);
  EXPECT_EQ(dst_text(y.out), text_of(natted));
  EXPECT_EQ(src_text(y.in), text_of(natted));
  const std::vector<EnginePacket> answer = b().outbound();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(text_of(answer[0].arrival.dst), text_of(natted));
  EXPECT_EQ(a().receive(answer[0]), 0);

  for (auto [replay, to] : {std::pair{keepalive[0], &b()}, std::pair{answer[0], &a()}}) {
    replay.arrival.src = elsewhere;
    EXPECT_EQ(to->receive(replay), 0);
  }
  EXPECT_EQ(text_of(b().association(a())->peer_hi->addrs.addr), text_of(natted));
  y = sas_of(b(), a());
  EXPECT_EQ(dst_text(y.out), text_of(natted));
  EXPECT_EQ(text_of(a().association(b())->peer_hi->addrs.addr), text_of(b().address()));
}

// UPDATEs that are dropped, and the two that pass with or without an HMAC.
TEST_F(UpdateEngines, UpdatesThatAreDroppedChangeNothing) {
  using maker = std::function<EnginePacket(HipEngine&, HipEngine&)>;
  struct row {
    const char* name;
    maker packet;
    int result;
  };
  auto params = [](std::vector<uint8_t> p, bool hmac = true, bool sign = true) -> maker {
    return [p, hmac, sign](HipEngine& x, HipEngine& y) { return craft_update(x, y, p, hmac, sign); };
  };
  std::vector<uint8_t> short_first = locator_param({{"10.2.0.1"}});
  short_first[3] = 20;  // the 24-byte locator declared in 20 bytes
  const std::vector<row> rows = {
      {"unknown old SPI", params(esp_info(0, htonl(0x12345678), htonl(0x1000))), -1},
      {"smaller SEQ", params(tlv(PARAM_SEQ, be32(6))), -1},
      {"Diffie-Hellman with a KEYMAT index",
       [](HipEngine& x, HipEngine& y) {
         _hip_assoc* ax = x.association(y);
         std::vector<uint8_t> dh(1100);
         EVP_PKEY* key = new_dh_parameters(ax->dh_group_id);
         dh.resize(static_cast<size_t>(build_tlv_dh(dh.data(), ax->dh_group_id, key)));
         EVP_PKEY_free(key);
         std::vector<uint8_t> p = esp_info(5, ax->spi_in, ax->spi_in);
         p.insert(p.end(), dh.begin(), dh.end());
         return craft_update(x, y, p);
       },
       -1},
      {"no signature", params(tlv(PARAM_SEQ, be32(9)), true, false), -1},
      {"ESP_INFO too short", params(tlv(PARAM_ESP_INFO, {0, 0, 0, 0, 1, 2, 3, 4})), -1},
      {"first locator past its parameter", params(short_first), -1},
      {"first locator of 7 words", params(locator_param({{"10.2.0.1", 0, 0, 7}})), -1},
      {"ECHO_RESPONSE of 8 bytes", params(tlv(PARAM_ECHO_RESPONSE, std::vector<uint8_t>(8, 1))), -1},
      {"unknown critical parameter", params(tlv(1001, std::vector<uint8_t>(4, 1))), -1},
      {"signed without HMAC", params(tlv(PARAM_SEQ, be32(8)), false), 0},
      {"signed with HMAC, SEQ repeated", params(tlv(PARAM_SEQ, be32(8))), 0},
  };
  // B has seen SEQ 7 from A.
  ASSERT_EQ(b().receive(craft_update(a(), b(), tlv(PARAM_SEQ, be32(7)))), 0);
  b().outbound();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EnginePacket p = r.packet(a(), b());
    _hip_assoc* bb = b().association(a());
    const uint32_t in = bb->spi_in, out = bb->spi_out;
    const int addresses = address_list_size(&bb->peer_hi->addrs);
    EXPECT_EQ(b().receive(p), r.result);
    bb = b().association(a());
    if (r.result != 0) {
      EXPECT_EQ(b().last_reason, "Error while processing UPDATE, dropping.");
      EXPECT_EQ(bb->peer_rekey, nullptr);
    }
    EXPECT_EQ(bb->spi_in, in);
    EXPECT_EQ(bb->spi_out, out);
    EXPECT_EQ(address_list_size(&bb->peer_hi->addrs), addresses);
    b().outbound();
  }
}

// An UPDATE refused after its SEQ was read leaves no trace: its resend is
// fresh, so the SAs still follow the peer's new port.
//   A --UPDATE(SEQ 9, DH with a KEYMAT index)--> B   refused
//   A --UPDATE(SEQ 9) from a new port----------> B   follows the port
TEST_F(UpdateEngines, ARefusedUpdateDoesNotMakeItsResendARepeat) {
  const sockaddr_in6 natted = sockaddr_of("10.1.0.1", 40000);
  ASSERT_EQ(b().receive(craft_update(a(), b(), tlv(PARAM_SEQ, be32(7)))), 0);
  b().outbound();
  _hip_assoc* aa = a().association(b());
  std::vector<uint8_t> dh(1100);
  EVP_PKEY* key = new_dh_parameters(aa->dh_group_id);
  dh.resize(static_cast<size_t>(build_tlv_dh(dh.data(), aa->dh_group_id, key)));
  EVP_PKEY_free(key);
  std::vector<uint8_t> refused = esp_info(5, aa->spi_in, aa->spi_in);
  const std::vector<uint8_t> seq9 = tlv(PARAM_SEQ, be32(9));
  refused.insert(refused.end(), seq9.begin(), seq9.end());
  refused.insert(refused.end(), dh.begin(), dh.end());
  EXPECT_EQ(b().receive(craft_update(a(), b(), refused)), -1);
  EXPECT_EQ(b().association(a())->peer_hi->update_id, 7u);

  EnginePacket resend = craft_update(a(), b(), seq9);
  resend.arrival.src = natted;
  GlobalCapture capture;
  EXPECT_EQ(b().receive(resend), 0);
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Address/port mapping change detected for peer"));
  EXPECT_EQ(text_of(b().association(a())->peer_hi->addrs.addr), text_of(natted));
}

TEST_F(UpdateEngines, UpdateWithoutAssociationOrInAnotherStateIsDropped) {
  EnginePacket p = craft_update(a(), b(), tlv(PARAM_SEQ, be32(1)));
  b().association(a())->state = I2_SENT;
  EXPECT_EQ(b().receive(p), -1);
  EXPECT_EQ(b().last_reason, "UPDATE not accepted in state I2_SENT, dropping.");
  b().association(a())->state = ESTABLISHED;
  char reason[HIP_REASON_MAX] = {};
  int reason_len = 0;
  const auto parsed = parse(p);
  b().use();
  EXPECT_EQ(hip_handle_update(b().pt(), parsed->hdr, nullptr, sa(a().address()), sa(b().address()), reason,
                              &reason_len),
            -1);
  EXPECT_EQ(std::string(reason, static_cast<size_t>(reason_len)).rfind("no HIP association between <", 0),
            0u);
}

// Which locators become addresses of the peer: at most eight, usable
// unicast ones only, the preferred one replaced by the UPDATE's source.
TEST_F(UpdateEngines, LocatorsBecomePeerAddresses) {
  std::vector<std::string> names;
  for (const char* net : {"10.2.0.", "10.3.0.", "10.4.0."})
    for (int i = 1; i <= 9; ++i) names.push_back(net + std::to_string(i));
  auto run = [&](size_t first, size_t count) {
    std::vector<loc> out;
    for (size_t i = first; i < first + count; ++i) out.push_back({names[i].c_str()});
    return out;
  };
  auto port = [](const char* address) { return text_of(sockaddr_of(address, 10500)); };
  auto expect_count = [](int n) {
    return [n](const std::set<std::string>& got) { EXPECT_EQ(static_cast<int>(got.size()), n); };
  };
  struct row {
    const char* name;
    std::vector<std::vector<loc>> params;
    std::function<void(const std::set<std::string>&)> check;
  };
  const std::vector<row> rows = {
      {"nine in one parameter", {run(0, 9)}, expect_count(8)},
      {"six and six", {run(9, 6), run(18, 6)}, expect_count(8)},
      {"multicast and unspecified skipped",
       {{{"10.0.0.230"}, {"224.0.0.1"}, {"ff02::1"}, {"0.0.0.0"}, {"255.255.255.255"}, {"127.0.0.1"}}},
       [&](const std::set<std::string>& got) {
         EXPECT_EQ(got, (std::set<std::string>{port("10.0.0.230")}));
       }},
      {"signalling and unknown traffic types skipped",
       {{{"10.5.0.1", 0, 0, 4, 1}, {"10.5.0.2", 0, 0, 4, 3}, {"10.5.0.3", 0, 0, 4, 2}}},
       [&](const std::set<std::string>& got) { EXPECT_EQ(got, (std::set<std::string>{port("10.5.0.3")})); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    std::vector<uint8_t> params;
    for (const auto& list : r.params) {
      const auto p = locator_param(list);
      params.insert(params.end(), p.begin(), p.end());
    }
    EXPECT_EQ(b().receive(craft_update(a(), b(), params)), 0);
    r.check(b_peer_others());
    // A's address was left out of the list: deprecated, not dropped.
    EXPECT_EQ(b().association(a())->peer_hi->addrs.status, ADDR_DEPRECATED);
  }
}

// A preferred locator other than the UPDATE's source is taken as the
// source (address and port): a NAT stands between.
TEST_F(UpdateEngines, PreferredLocatorBehindNatIsTheSource) {
  const sockaddr_in6 natted = sockaddr_of("10.9.9.9", 40000);
  EnginePacket p = craft_update(a(), b(), locator_param({{"10.2.0.1", LOCATOR_PREFERRED}}));
  p.arrival.src = natted;
  EXPECT_EQ(b().receive(p), 0);
  EXPECT_EQ(b_peer_others(), (std::set<std::string>{text_of(natted)}));
  // The new address is checked before anything moves there.
  const auto sent = b().outbound();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].arrival.dst), text_of(natted));
  EXPECT_NE(parse(sent[0])->find(PARAM_ECHO_REQUEST_NOSIG), nullptr);
  EXPECT_EQ(text_of(b().association(a())->peer_hi->addrs.addr), text_of(a().address()));
}

// A locator type that is not supported draws NOTIFY 46.
TEST_F(UpdateEngines, UnsupportedLocatorTypeIsNotified) {
  EXPECT_EQ(b().receive(craft_update(a(), b(), locator_param({{"10.2.0.1", 0, 2, 4}}))), 0);
  EXPECT_TRUE(b_peer_others().empty());
  pump();
  EXPECT_EQ(a().notifies, (std::vector<uint16_t>{NOTIFY_LOCATOR_TYPE_UNSUPPORTED}));
}

// PATH_MTU lowers the path MTU and the outbound SA's MTU only from 1280 to
// 9064 and below the current value; a value too short to read is ignored.
TEST_F(UpdateEngines, PathMtuLowersOnlyWithinRange) {
  struct row {
    std::vector<uint8_t> value;
    uint16_t expected;
  };
  const std::vector<row> rows = {
      {{0x04, 0xff, 0, 0}, 1279}, {{0x23, 0x69, 0, 0}, 9065}, {{0x05, 0x78}, 1400}, {{0x05}, 0}};
  uint32_t seq = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    _hip_assoc* bb = b().association(a());
    bb->path_mtu = 1500;
    std::vector<uint8_t> params = tlv(PARAM_SEQ, be32(seq++));
    const auto mtu = tlv(PARAM_PATH_MTU, r.value);
    params.insert(params.end(), mtu.begin(), mtu.end());
    EXPECT_EQ(b().receive(craft_update(a(), b(), params)), 0);
    bb = b().association(a());
    const bool lowered = r.expected == 1400;
    EXPECT_EQ(bb->path_mtu, lowered ? 1400 : 1500);
    if (lowered) {
      sadb_entry* out = sas_of(b(), a()).out;
      ASSERT_NE(out, nullptr);
      qvl::SharedLock lock(out->lock);
      EXPECT_LT(out->mtu, 1400);
    }
    b().outbound();
  }
}

// The peer's user token: kept when the plug-in accepts it; one of more than
// 1024 bytes is skipped while the UPDATE is still handled.
TEST_F(UpdateEngines, UserTokenIsValidatedAndBoundedInSize) {
  hip_plugin_for_tests().validate_uauth_token = [](_hip_assoc*, const qvl_uauth_token* t) {
    return t->length >= 5 && memcmp(t->data, "token", 5) == 0 ? 1 : 0;
  };
  uint32_t seq = 1;
  for (size_t size : {size_t{32}, size_t{1040}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size, 'x');
    memcpy(plain.data(), "token", 5);
    a().use();
    std::vector<uint8_t> enc(1200);
    const int n =
        build_tlv_encrypted(enc.data(), a().association(b()), plain.data(), static_cast<int>(plain.size()));
    ASSERT_GT(n, 0);
    enc.resize(static_cast<size_t>(n));
    std::vector<uint8_t> params = tlv(PARAM_SEQ, be32(seq++));
    const auto token = tlv(PARAM_QVL_UAUTH_TOKEN, enc);
    params.insert(params.end(), token.begin(), token.end());
    GlobalCapture capture;
    EXPECT_EQ(b().receive(craft_update(a(), b(), params)), 0);
    _hip_assoc* bb = b().association(a());
    if (size <= 1024) {
      ASSERT_NE(bb->uauth.data, nullptr);
      EXPECT_EQ(memcmp(bb->uauth.data, plain.data(), plain.size()), 0);
      if (bb->stats) {
        EXPECT_EQ(bb->stats->uauth_valid, 1);
      }
    } else {
      EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "authentication token received is too long"));
      EXPECT_EQ(memcmp(bb->uauth.data, "token", 5), 0);
      EXPECT_EQ(bb->uauth.length, 32u);
    }
    b().outbound();
  }
}

// Without address checks a preferred address is taken at once; while B's
// own rekey still waits for its ACK no SA is rebuilt (the rekey's end moves
// them).
TEST_F(UpdateEngines, UncheckedReaddressDuringAPendingRekeyRebuildsNoSa) {
  const sockaddr_in6 moved = sockaddr_of("10.2.0.7", 10500);
  b().use();
  _hip_assoc* bb = b().association(a());
  bb->peer_hi->addr_check_off = 1;
  hip_init_rekey(b().pt(), bb, "test");
  b().outbound();
  ASSERT_NE(bb->rekey, nullptr);
  ASSERT_TRUE(bb->rekey->need_ack);
  const side_sas before = sas_of(b(), a());
  ASSERT_NE(before.out, nullptr);
  const std::string old_dst = dst_text(before.out);
  EnginePacket p = craft_update(a(), b(), locator_param({{"10.2.0.7", LOCATOR_PREFERRED}}));
  p.arrival.src = moved;
  GlobalCapture capture;
  EXPECT_EQ(b().receive(p), 0);
  EXPECT_TRUE(loggedHipInputUpdate(capture.lines, "Making new preferred address active: 10.2.0.7"));
  bb = b().association(a());
  EXPECT_EQ(text_of(bb->peer_hi->addrs.addr), text_of(moved));
  EXPECT_EQ(bb->peer_hi->addrs.status, ADDR_ACTIVE);
  const side_sas after = sas_of(b(), a());
  ASSERT_NE(after.out, nullptr);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(dst_text(after.out), old_dst);
}

// A new outbound SA is in place before the one it replaces goes: a frame
// to the peer looked up meanwhile always finds one of them.
TEST_F(UpdateEngines, ANewOutboundSaReplacesTheOldWithoutAGap) {
  a().use();
  _hip_assoc* aa = a().association(b());
  const in6_addr peer = b().hit();
  const sockaddr_in6 local = aa->hi->addrs.addr, remote = aa->peer_hi->addrs.addr;
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, gaps{0};
  std::thread frames([&] {
    while (!stop.load()) {
      if (!hip_sadb_lookup_addr(&peer)) gaps.fetch_add(1);
      lookups.fetch_add(1);
    }
  });
  std::vector<uint32_t> replaced;
  for (uint32_t i = 1; i <= 300; ++i) {
    const uint32_t next = htonl(0x7a000000u + i);
    replaced.push_back(aa->spi_out);
    EXPECT_EQ(rebuild_sa_x2(aa, sa(local), sa(remote), next, 0), 0);
    aa->spi_out = next;
  }
  stop.store(true);
  frames.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(gaps.load(), 0) << "lookups that found no SA for the peer, of " << lookups.load();
  sadb_entry* now = hip_sadb_lookup_addr(&peer);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->spi, aa->spi_out);
  // Each replaced SA went once its successor was in: none is left to
  // carry frames, nor to fill the database rekey after rekey.
  int left = 0;
  for (uint32_t spi : replaced)
    if (hip_sadb_lookup_spi(spi)) ++left;
  EXPECT_EQ(left, 0) << "replaced outbound SAs not deleted, of " << replaced.size();
}

// The race above made deterministic: the SA the destination cache gave is
// replaced and deleted before the look-up checks it. The look-up must ask
// the cache again and find the successor, not report no SA at all.
struct replace_during_lookup {
  _hip_assoc* a = nullptr;
  sockaddr_in6 local{}, remote{};
  uint32_t next = 0;
  uint32_t found_spi = 0;  // the SA the first cache read gave
  int rebuilt = -1;
};
replace_during_lookup g_replace;

TEST_F(UpdateEngines, ADestinationLookUpThatMeetsARekeyFindsTheNewSa) {
  a().use();
  _hip_assoc* aa = a().association(b());
  const in6_addr peer = b().hit();
  const uint32_t old_spi = aa->spi_out;
  g_replace = {aa, aa->hi->addrs.addr, aa->peer_hi->addrs.addr, htonl(0x7b000001u), 0, -1};
  struct Restore {
    ~Restore() { hip_sadb_set_lookup_pause_for_tests(nullptr); }
  } restore;
  hip_sadb_set_lookup_pause_for_tests([](const in6_addr*, sadb_entry* found) {
    hip_sadb_set_lookup_pause_for_tests(nullptr);  // once: the look-up may read the cache again
    replace_during_lookup& r = g_replace;
    r.found_spi = found->spi;
    r.rebuilt = rebuild_sa_x2(r.a, sa(r.local), sa(r.remote), r.next, 0);
  });
  sadb_entry* got = hip_sadb_lookup_addr(&peer);
  EXPECT_EQ(g_replace.found_spi, old_spi) << "the pause ran on the SA of before";
  EXPECT_EQ(g_replace.rebuilt, 0);
  EXPECT_EQ(hip_sadb_lookup_spi(old_spi), nullptr) << "the old SA is deleted meanwhile";
  ASSERT_NE(got, nullptr) << "the look-up found no SA for the peer";
  EXPECT_EQ(got->spi, g_replace.next);
}

// The outside calls address changes use: a new local address moves both SAs
// and keeps their SPIs.
TEST_F(UpdateEngines, LocalReaddressMovesSasWithoutNewSpis) {
  const sockaddr_in6 local = sockaddr_of("10.1.0.12", 10500);
  a().use();
  _hip_assoc* aa = a().association(b());
  const uint32_t in = aa->spi_in, out = aa->spi_out;
  ASSERT_NE(hip_engine_seams_for_tests().rebuild_sa, nullptr);
  EXPECT_EQ(hip_engine_seams_for_tests().rebuild_sa(a().pt(), aa, sa(local)), 0);
  const side_sas x = sas_of(a(), b());
  ASSERT_NE(x.in, nullptr);
  ASSERT_NE(x.out, nullptr);
  EXPECT_EQ(x.in->spi, in);
  EXPECT_EQ(x.out->spi, out);
  EXPECT_EQ(dst_text(x.in), text_of(local));
  EXPECT_EQ(src_text(x.out), text_of(local));
  EXPECT_EQ(hip_get_interface_mtu(7), 1500);
}

}  // namespace
}  // namespace velomar::test
