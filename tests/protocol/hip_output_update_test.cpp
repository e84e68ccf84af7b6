// UPDATE, NOTIFY, CLOSE and CLOSE_ACK as the peer receives them, and the
// local rekey record an UPDATE carries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HipExchange.h"
#include "usermode/SadbFixture.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// Substring match over the captured lines, so callers can check a fragment without knowing the
// prefix or the rest of a log line.
bool loggedHipOutputUpdate(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Copies the first four value bytes and converts them to host order. memcpy avoids a misaligned
// read inside the packet. The caller must pass a found parameter with at least four value bytes,
// as neither is checked here.
uint32_t value32(const tlv_head* t) {
  uint32_t v;
  memcpy(&v, tlv_value(t), 4);
  return ntohl(v);
}

// Holds both ends of one association: a is Alice's view and sends in most tests, b is Bob's view
// and supplies the keys that check her packets. The tests set state on a, call a send function,
// then read the result back through sent() or one().
class UpdateTest : public SadbTest {
 protected:
  void SetUp() override {
    SadbTest::SetUp();
    // Trace lines included: whatever the log gets is checked.
    level_ = BasicLog::LoggerGlobals::getInstance().input_side().getLogLevel();
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
    set_transforms({7, 9}, {7, 9});
    // These globals feed the expected values: the lifetime of 600 reappears in each locator the
    // readdress test reads.
    HCNF.udp_port = 10500;
    HCNF.max_retries = 3;
    HCNF.loc_lifetime = 600;
    clear_my_addr_head();
    a = init_hip_assoc(wire.pt(), alice.id, &bob.id->hit);
    b = init_hip_assoc(wire.pt(), bob.id, &alice.id->hit);
    a->hi->addrs.addr = sockaddr_of("198.51.100.7", 10500);
    a->hi->addrs.status = ADDR_ACTIVE;
    a->peer_hi->addrs.addr = sockaddr_of("203.0.113.9", 10500);
    // Bob's addresses mirror Alice's, so her peer address is his local one and the other way
    // round.
    b->hi->addrs.addr = a->peer_hi->addrs.addr;
    b->peer_hi->addrs.addr = a->hi->addrs.addr;
    // Both ends need matching keys, because sent() checks Alice's HMAC with b and the token test
    // decrypts with b.
    key_pair(a, b, 7, 7);
    // The starting path MTU matters: an unforced UPDATE leaves out 1500, so PATH_MTU stays absent
    // unless a test changes the value or forces it.
    a->path_mtu = b->path_mtu = 1500;
    // SPIs are kept in network order, which lets the tests compare them with packet fields without
    // converting.
    a->spi_in = htonl(0x1000a);
    a->spi_out = htonl(0x1000b);
  }
  void TearDown() override {
    // The token buffer comes from malloc or calloc in the test that sets it. In the other tests
    // the pointer should be null, which free accepts.
    free(wire.pt()->uauth.data);
    wire.pt()->uauth = {};
    clear_my_addr_head();
    OPT = {};
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(level_);
    SadbTest::TearDown();
  }

  // The packets sent since the last call, parsed, with the checks the peer
  // makes: the HMAC with Bob's inbound key and Alice's signature.
  std::vector<HipParsed*> sent(bool verify = true) {
    std::vector<HipParsed*> out;
    for (const HipArrival& x : wire.carry()) {
      // Each parsed packet has its own heap object, so the returned pointers stay valid while
      // parsed_ grows and until the fixture is destroyed.
      parsed_.push_back(std::make_unique<HipParsed>());
      HipParsed& p = *parsed_.back();
      EXPECT_TRUE(hip_parse(x.payload, p));
      arrivals.push_back(x);
      // The checks below fit only packets sent by Alice. Pass false for packets from Bob and check
      // them separately.
      if (verify) {
        // An HMAC is checked only if it is there, whereas a missing signature fails the test.
        if (const auto* hmac = p.get<tlv_hmac>(PARAM_HMAC)) {
          EXPECT_EQ(validate_hmac(p.hdr, hmac, b), 0);
        }
        const auto* sig = p.get<tlv_hip_sig>(PARAM_HIP_SIGNATURE);
        EXPECT_NE(sig, nullptr);
        // EXPECT_NE does not end the function, so this guard keeps a missing signature from being
        // dereferenced.
        if (sig) {
          EXPECT_EQ(validate_signature(a->hip_transform, p.hdr, sig, alice.id->key), 0);
        }
      }
      out.push_back(&p);
    }
    return out;
  }
  // Collects what was sent and expects exactly one packet. With none it returns null, which
  // callers must test; with several it records a failure and returns the first. It uses the
  // default checks, so it suits Alice's packets only.
  HipParsed* one() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all[0];
  }
  // Puts a hand-made record on a, with new_spi in network order. The values 41 and 777 are markers
  // to look for in the packet. An earlier record is overwritten without being freed, so release it
  // first with free_hipa_rekey.
  hip_rekey* record(uint32_t new_spi, bool waiting) {
    a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
    a->rekey->new_spi = new_spi;
    a->rekey->need_ack = waiting ? 1 : 0;
    a->rekey->update_id = 41;
    a->rekey->keymat_index = 777;
    return a->rekey;
  }
  void local_addresses(int count, int32_t status) {
    for (int i = 0; i < count; ++i) {
      const std::string ip = "10.0.0." + std::to_string(i + 1);
      hip_addr_entry* e = i == 0 ? &a->hi->addrs : nullptr;
      const sockaddr_in6 addr = sockaddr_of(ip.c_str(), 10500);
      if (e)
        e->addr = addr;
      else
        e = add_address_to_list(&a->hi->addrs.next, sa(addr), 5);
      e->status = status;
    }
  }

  HipWire wire;
  HipHost alice{"alice.example"}, bob{"bob.example"};
  _hip_assoc* a = nullptr;
  _hip_assoc* b = nullptr;
  // Grows with every sent() call, so back() is the packet collected last.
  std::vector<HipArrival> arrivals;
  std::vector<std::unique_ptr<HipParsed>> parsed_;
  qvl_loglevel level_ = nullptr;
};

TEST_F(UpdateTest, ReaddressAnnouncesAtMostNineLocators) {
  local_addresses(12, ADDR_UNVERIFIED);
  const sockaddr_in6 moved = sockaddr_of("10.0.0.1", 10500);
  ASSERT_GT(hip_send_update(wire.pt(), a, sa(moved), sa(moved), nullptr, false, "(readdress)", 3), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  const auto* loc = p->find(PARAM_LOCATOR);
  ASSERT_NE(loc, nullptr);
  // Nine locators of 28 bytes make 252: each has 8 bytes of leading fields and a 20-byte body,
  // made of a 4-byte SPI and a 16-byte address.
  EXPECT_EQ(tlv_len(loc), 252);
  const auto* l = reinterpret_cast<const tlv_locator*>(loc)->locator1;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i].flags, i == 0 ? LOCATOR_PREFERRED : 0);
    EXPECT_EQ(l[i].locator_type, 1);
    // The length counts four-byte words, so 5 stands for the 20-byte body.
    EXPECT_EQ(l[i].locator_length, 5);
    EXPECT_EQ(ntohl(l[i].locator_lifetime), 600u);
    EXPECT_EQ(memcmp(l[i].locator_body, &a->spi_in, 4), 0);
    const uint8_t mapped[16] = {0, 0, 0,    0,    0,  0, 0, 0,
                                0, 0, 0xff, 0xff, 10, 0, 0, static_cast<uint8_t>(i + 1)};
    // IPv4 addresses travel in IPv4-mapped IPv6 form after the SPI; for i = 0 that is
    // ::ffff:10.0.0.1.
    EXPECT_EQ(memcmp(l[i].locator_body + 4, mapped, 16), 0);
  }
  int active = 0;
  // All twelve entries began as unverified, so the nine active ones were changed by the send. The
  // three that were not announced keep their status.
  for (const hip_addr_entry* e = &a->hi->addrs; e; e = e->next) active += e->status == ADDR_ACTIVE;
  EXPECT_EQ(active, 9);
  // Without a rekey record the readdress keeps the SPIs.
  const auto* info = p->get<tlv_esp_info>(PARAM_ESP_INFO);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->old_spi, a->spi_in);
  EXPECT_EQ(info->new_spi, a->spi_in);
  EXPECT_EQ(ntohs(info->keymat_index), a->keymat_index);
}

// Makes the same call in four states, to show that the parameters depend on the association's
// addresses and rekey record and not on the arguments.
TEST_F(UpdateTest, EspInfoLocatorAndSeqFollowTheRekeyRecord) {
  struct Case {
    const char* name;
    int unverified;
    int record;  // 0 none, 1 waiting rekey, 2 keep-alive answer
    bool esp_info;
    bool locator;
    bool seq;
    // Whether a->rekey still exists after the send.
    bool record_left;
  };
  const Case cases[] = {
      {"plain, one unverified address", 1, 0, false, false, false, false},
      {"plain, two unverified addresses", 2, 0, false, true, false, false},
      {"rekey waiting for its ACK", 0, 1, true, false, true, true},
      {"answer to a keep-alive", 0, 2, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the addresses of the previous case. The embedded head is then filled in again by hand.
    free_addr_list_entries(&a->hi->addrs);
    a->hi->addrs.addr = sockaddr_of("198.51.100.7", 10500);
    a->hi->addrs.status = ADDR_ACTIVE;
    // One address more than the case asks for, because the head is set back to active just below.
    // With c.unverified = 2, three addresses are made and two stay unverified.
    if (c.unverified) local_addresses(c.unverified + 1, ADDR_UNVERIFIED);
    a->hi->addrs.status = ADDR_ACTIVE;
    // The keep-alive answer reuses the current SPI, so its ESP_INFO shows the same old and new
    // value.
    const uint32_t new_spi = c.record == 1 ? htonl(0x2000c) : a->spi_in;
    if (c.record) record(new_spi, c.record == 1);
    GlobalCapture capture;
    ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(test)", 3), 0);
    HipParsed* p = one();
    ASSERT_NE(p, nullptr);
    const auto* info = p->get<tlv_esp_info>(PARAM_ESP_INFO);
    EXPECT_EQ(info != nullptr, c.esp_info);
    if (info) {
      EXPECT_EQ(info->old_spi, a->spi_in);
      EXPECT_EQ(info->new_spi, new_spi);
      // record() stores 777 in both kinds of record, yet only the waiting rekey sends it. The
      // keep-alive answer reports the association's own index.
      EXPECT_EQ(ntohs(info->keymat_index), c.record == 1 ? 777 : a->keymat_index);
    }
    EXPECT_EQ(p->find(PARAM_LOCATOR) != nullptr, c.locator);
    EXPECT_EQ(p->find(PARAM_SEQ) != nullptr, c.seq);
    if (c.seq) {
      EXPECT_EQ(value32(p->find(PARAM_SEQ)), 41u);
      EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "Tx UPDATE(test)(SEQ=41) <"));
    }
    // A record waiting for its ACK must outlive the send, while the one answering a keep-alive is
    // used up by it.
    EXPECT_EQ(a->rekey != nullptr, c.record_left);
    free_hipa_rekey(a, true);
  }
}

TEST_F(UpdateTest, AckEchoAndPathMtu) {
  a->peer_rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  a->peer_rekey->update_id = 99;
  a->peer_rekey->need_ack = 1;
  a->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
  a->echo->length = 3;
  memcpy(a->echo->data, "abc", 3);
  ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(ack)", 0), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->find(PARAM_ACK), nullptr);
  EXPECT_EQ(value32(p->find(PARAM_ACK)), 99u);
  // Sending the ACK clears the flag, which is why the second UPDATE below has none.
  EXPECT_EQ(a->peer_rekey->need_ack, 0);
  const tlv_head* echo = p->find(PARAM_ECHO_RESPONSE);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tlv_value(echo)), tlv_len(echo)), "abc");
  // The echo data is released once it has been sent, so it is answered a single time.
  EXPECT_EQ(a->echo, nullptr);
  // Acknowledged once: the next UPDATE carries no ACK.
  ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(ack)", 0), 0);
  p = one();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->find(PARAM_ACK), nullptr);

  struct Case {
    uint16_t mtu;
    bool forced;
    bool carried;
  };
  // Forcing overrides only the omission of 1500. The values 1279 and 9065 are left out even when
  // forced, while 9064 goes out unforced, which puts the upper limit at 9064 inclusive.
  const Case cases[] = {{1500, false, false}, {1500, true, true},  {1400, false, true},
                        {1279, true, false},  {9065, true, false}, {9064, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mtu) + (c.forced ? " forced" : ""));
    a->path_mtu = c.mtu;
    ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, c.forced, "(path-mtu)", 0), 0);
    p = one();
    ASSERT_NE(p, nullptr);
    const auto* mtu = p->get<tlv_path_mtu>(PARAM_PATH_MTU);
    EXPECT_EQ(mtu != nullptr, c.carried);
    if (mtu) {
      EXPECT_EQ(ntohs(mtu->mtu), c.mtu);
    }
  }
}

TEST_F(UpdateTest, GivenDestinationNeedsItsNonce) {
  const sockaddr_in6 relay = sockaddr_of("192.0.2.50", 10500);
  add_address_to_list(&a->peer_hi->addrs.next, sa(relay), RELAY_IF_INDEX);
  {
    GlobalCapture capture;
    // The relay is in the peer's list but has no nonce yet, so the call fails before anything
    // reaches the wire.
    EXPECT_EQ(hip_send_update(wire.pt(), a, nullptr, nullptr, sa(relay), false, "(keepalive)", 0), -1);
    EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "Could not find nonce for address 192.0.2.50"));
    EXPECT_TRUE(sent().empty());
  }
  a->peer_hi->addrs.next->nonce = 0x5eed1234;
  ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, sa(relay), false, "(keepalive)", 0), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  const tlv_head* nonce = p->find(PARAM_ECHO_REQUEST_NOSIG);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(tlv_len(nonce), 4);
  uint32_t carried;
  memcpy(&carried, tlv_value(nonce), 4);
  // Compared without ntohl, because the nonce travels with the same bytes as it has in memory.
  EXPECT_EQ(carried, 0x5eed1234u);
  // The packet must go to the address given in the call, not to the peer's main address
  // 203.0.113.9.
  EXPECT_EQ(compare_sockaddr_ip(sa(arrivals.back().dst), sa(relay)), 0);
}

TEST_F(UpdateTest, UserTokenTravelsEncryptedAndStaysOutOfTheLog) {
  const std::string token = "token-5f3a9c-secret-part";
  // Allocated with malloc because TearDown releases it with free.
  wire.pt()->uauth.data = static_cast<uint8_t*>(malloc(token.size()));
  memcpy(wire.pt()->uauth.data, token.data(), token.size());
  wire.pt()->uauth.length = static_cast<uint32_t>(token.size());
  GlobalCapture capture;
  ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(uauth-token)", 0), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  const tlv_head* outer = p->find(PARAM_QVL_UAUTH_TOKEN);
  ASSERT_NE(outer, nullptr);
  // The parameters are nested: the value of the outer one is itself a complete ENCRYPTED parameter
  // with its own header.
  const auto* inner = reinterpret_cast<const tlv_encrypted*>(tlv_value(outer));
  EXPECT_EQ(tlv_type(&inner->head), PARAM_ENCRYPTED);
  int plain_len = 0;
  uint8_t* plain = decrypt_encrypted_tlv(b, inner, &plain_len);
  ASSERT_NE(plain, nullptr);
  // The plaintext may be longer than the token, so only the first token.size() bytes are compared.
  ASSERT_GE(plain_len, static_cast<int>(token.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), token.size()), token);
  free(plain);
  EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "Preparing UPDATE using uauth data (size: 24)"));
  // Looks for the token's tail, so a log line holding just the end of it would also be caught.
  // Trace lines count too, as SetUp lowers the log level.
  EXPECT_FALSE(loggedHipOutputUpdate(capture.lines, "secret-part"));

  // A token too large for the packet is left out; the UPDATE still goes.
  free(wire.pt()->uauth.data);
  wire.pt()->uauth.length = 4000;
  wire.pt()->uauth.data = static_cast<uint8_t*>(calloc(1, 4000));
  ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(uauth-token)", 0), 0);
  p = one();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->find(PARAM_QVL_UAUTH_TOKEN), nullptr);
}

// ---------------------------------------------------------------------------
// The local rekey record.

TEST_F(UpdateTest, RekeyRecordRenewsDiffieHellmanPastIndex1008) {
  struct Case {
    uint16_t index;
    bool new_key;
  };
  // The two values sit on either side of the limit: 1008 still continues the current key material,
  // 1009 asks for a new key.
  for (const Case c : {Case{1008, false}, Case{1009, true}}) {
    SCOPED_TRACE(c.index);
    a->keymat_index = c.index;
    // Taken before build_rekey, so the checks compare with the state it started from.
    const uint16_t gen = a->keymat_gen;
    const uint32_t id = a->hi->update_id;
    GlobalCapture capture;
    ASSERT_EQ(build_rekey(a), 0);
    ASSERT_NE(a->rekey, nullptr);
    EXPECT_EQ(a->rekey->dh != nullptr, c.new_key);
    EXPECT_EQ(a->rekey->keymat_index, c.new_key ? 0 : c.index);
    // A new key starts new key material: index 1009 becomes 0 and the generation goes up by one.
    // Without a new key, both are carried over.
    EXPECT_EQ(a->rekey->keymat_gen, c.new_key ? gen + 1 : gen);
    EXPECT_EQ(loggedHipOutputUpdate(capture.lines, "Including a new DH key in UPDATE."), c.new_key);
    EXPECT_EQ(a->rekey->need_ack, 1);
    EXPECT_EQ(a->rekey->update_id, id);
    // The record takes the current update ID and the counter then moves on, so the next record
    // gets a different one. The copy in stats must follow.
    EXPECT_EQ(a->hi->update_id, id + 1);
    EXPECT_EQ(a->stats->update_id, id + 1);
    // The new SPI is already in the SADB before the UPDATE is sent, but only as a proposed entry.
    sadb_entry* e = hip_sadb_lookup_spi(a->rekey->new_spi);
    ASSERT_NE(e, nullptr);
    {
      // The inner block releases the entry's lock before the send below.
      qvl::SharedLock lock(e->lock);
      EXPECT_EQ(e->state, PROPOSED);
    }
    // The UPDATE carries the new public key for the peer.
    ASSERT_GT(hip_send_update(wire.pt(), a, nullptr, nullptr, nullptr, false, "(rekey-init)", 3), 0);
    HipParsed* p = one();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->find(PARAM_DIFFIE_HELLMAN) != nullptr, c.new_key);
    EXPECT_EQ(value32(p->find(PARAM_SEQ)), id);
    // Needed before the next case, since build_rekey refuses to run while a record exists.
    free_hipa_rekey(a, true);
  }
}

TEST_F(UpdateTest, RekeyRecordAnswersThePeersRecord) {
  a->keymat_index = 300;
  a->peer_rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  a->peer_rekey->keymat_index = 500;
  ASSERT_EQ(build_rekey(a), 0);
  // The peer's index 500 is used instead of the lower local 300.
  EXPECT_EQ(a->rekey->keymat_index, 500);
  EXPECT_EQ(a->rekey->keymat_gen, a->keymat_gen);
  free_hipa_rekey(a, true);

  // The peer sent a new Diffie-Hellman key: KEYMAT starts over.
  a->peer_rekey->peer_dh = new_dh_parameters(3);
  ASSERT_EQ(build_rekey(a), 0);
  EXPECT_EQ(a->rekey->keymat_index, 0);
  EXPECT_EQ(a->rekey->keymat_gen, a->keymat_gen + 1);
  // The peer's new key is enough to restart the key material, so no local key is made.
  EXPECT_EQ(a->rekey->dh, nullptr);

  GlobalCapture capture;
  const uint32_t spi = a->rekey->new_spi;
  // A second call must leave the pending record as it was; the unchanged SPI below shows that it
  // was not replaced.
  EXPECT_EQ(build_rekey(a), -1);
  EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "build_rekey called with existing rekey structure"));
  EXPECT_EQ(a->rekey->new_spi, spi);
  EXPECT_EQ(build_rekey(nullptr), -1);
}

TEST_F(UpdateTest, RekeyRecordIsNotKeptWhenItsSaCannotBeInstalled) {
  // An all-zero peer address has no usable family, which makes installing the SA fail.
  a->peer_hi->addrs.addr = sockaddr_in6{};
  const uint32_t id = a->hi->update_id;
  EXPECT_EQ(build_rekey(a), -1);
  EXPECT_EQ(a->rekey, nullptr);
  // The failed attempt must not use up an update ID.
  EXPECT_EQ(a->hi->update_id, id);
}

// ---------------------------------------------------------------------------
// NOTIFY.

TEST_F(UpdateTest, NotifyCarriesTypeAndData) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  GlobalCapture capture;
  ASSERT_GT(hip_send_notify(wire.pt(), a, NOTIFY_INVALID_HIT, data, sizeof data), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hdr->packet_type, HIP_NOTIFY);
  const auto* n = p->get<tlv_notify>(PARAM_NOTIFY);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(ntohs(n->notify_type), NOTIFY_INVALID_HIT);
  // Four bytes of fixed fields plus the five data bytes give 9. The data follows the structure
  // directly, hence n + 1 below.
  EXPECT_EQ(tlv_len(&n->head), 4 + sizeof data);
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(n + 1), data, sizeof data), 0);
  EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "Tx NOTIFY <"));
  EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "[40: "));
  // No retransmission copy for a NOTIFY.
  EXPECT_EQ(a->rexmt_pkt, nullptr);

  std::vector<uint8_t> big(1600);
  // Data too large for the packet fails the whole call, unlike an oversized token, which is
  // dropped while its UPDATE still goes.
  EXPECT_EQ(hip_send_notify(wire.pt(), a, NOTIFY_INVALID_SYNTAX, big.data(), static_cast<int>(big.size())),
            -1);
  EXPECT_TRUE(sent().empty());

  HCNF.disable_notify = 1;
  // Switched off by configuration, the call returns 0 and not -1, so callers can tell it from a
  // failure.
  EXPECT_EQ(hip_send_notify(wire.pt(), a, NOTIFY_INVALID_HIT, data, sizeof data), 0);
  EXPECT_TRUE(sent().empty());
}

// ---------------------------------------------------------------------------
// CLOSE and CLOSE_ACK.

TEST_F(UpdateTest, CloseCarriesANonceTheAckMustEcho) {
  ASSERT_GT(hip_send_close(wire.pt(), a, false, 9), 0);
  HipParsed* p = one();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hdr->packet_type, HIP_CLOSE);
  const tlv_head* request = p->find(PARAM_ECHO_REQUEST);
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(tlv_len(request), 4);
  // Alice keeps the nonce she sent, as the value to compare with the acknowledgement.
  ASSERT_NE(a->echo, nullptr);
  EXPECT_EQ(a->echo->length, 4);
  EXPECT_EQ(memcmp(tlv_value(request), a->echo->data, 4), 0);
  ASSERT_NE(p->find(PARAM_QVL_REASON), nullptr);
  EXPECT_EQ(value32(p->find(PARAM_QVL_REASON)), 9u);
  // Kept for one retransmission.
  EXPECT_NE(a->rexmt_pkt, nullptr);
  EXPECT_EQ(a->rexmt_count, 1);

  // Bob acknowledges with the nonce he received.
  b->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
  b->echo->length = 4;
  memcpy(b->echo->data, tlv_value(request), 4);
  // The true argument turns the call into a CLOSE_ACK, answering with the data in b->echo.
  ASSERT_GT(hip_send_close(wire.pt(), b, true, 0), 0);
  // Bob is the sender here, so the checks in sent() are off and the HMAC is checked against a
  // below.
  auto acks = sent(false);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->hdr->packet_type, HIP_CLOSE_ACK);
  const tlv_head* response = acks[0]->find(PARAM_ECHO_RESPONSE);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(memcmp(tlv_value(response), a->echo->data, 4), 0);
  EXPECT_EQ(acks[0]->find(PARAM_QVL_REASON), nullptr);
  EXPECT_EQ(validate_hmac(acks[0]->hdr, acks[0]->get<tlv_hmac>(PARAM_HMAC), a), 0);
  // The send uses up Bob's copy of the nonce, so the repeated call below has nothing to echo and
  // fails.
  EXPECT_EQ(b->echo, nullptr);
  // Unlike the CLOSE, the CLOSE_ACK is not kept for retransmission.
  EXPECT_EQ(b->rexmt_pkt, nullptr);

  // Without the CLOSE's nonce there is nothing to acknowledge.
  GlobalCapture capture;
  EXPECT_EQ(hip_send_close(wire.pt(), b, true, 0), -1);
  EXPECT_TRUE(loggedHipOutputUpdate(capture.lines, "CLOSE_ACK requested with no opaque data!"));
  EXPECT_TRUE(sent().empty());
}

}  // namespace
