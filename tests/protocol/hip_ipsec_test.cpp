// The protocol engine's SAs against the real database: inbound SAs with the
// keys the peer sends with, rekeyed proposed SAs, deletion, and the start of
// base exchanges and probes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HipExchange.h"
#include "SavedDaemonCalls.h"
#include "usermode/SadbFixture.h"
#include "usermode/hip_esp.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// A line matches when the text occurs anywhere in it, so tests can look for a fragment without
// fixing the HITs, SPIs or wording around it.
bool loggedHipIpsec(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Takes an SPI in network byte order, as the associations and SAs hold it, and prints it in host
// order: htonl(0x12345678) becomes "0x12345678". Those ten characters and the terminator fit the
// 16-byte buffer.
std::string spi_text(uint32_t spi) {
  char t[16];
  snprintf(t, sizeof t, "0x%08x", ntohl(spi));
  return t;
}

// What the configuration plug-in knows in these tests.
struct FakePluginHipIpsec {
  // Handed out for whatever HIT is asked about, since the get_llips hook ignores its HIT argument.
  std::vector<sockaddr_in6> peer_addrs;
  // get_peer_node succeeds for these HITs and returns -1 for others.
  std::vector<in6_addr> known_peers;
  // One entry per notify_probe_received call, the state and the client number joined by a slash,
  // as in "ESTABLISHED/-1".
  std::vector<std::string> probe_reports;
};
// The hooks are lambdas without captures, so they cannot hold the fixture and find the running
// test's data through this pointer. They use it unchecked, so it must be set whenever a hook can
// be called.
FakePluginHipIpsec* pluginHipIpsec = nullptr;

// Puts the engine into a known configuration on top of the SADB fixture, with the plug-in calls
// answered from `fake`. Global state is shared between tests, so whatever SetUp changes must be
// put back by TearDown or by saved_calls_.
class IpsecTest : public SadbTest {
 protected:
  void SetUp() override {
    SadbTest::SetUp();
    // The old level is saved before it is changed. The tests match log text, so they run at trace
    // level to have the lines captured.
    level_ = BasicLog::LoggerGlobals::getInstance().input_side().getLogLevel();
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
    set_transforms({7, 9}, {7, 9});
    HCNF.udp_port = 10500;
    HCNF.max_retries = 3;
    // The two intervals differ so that a test can tell from an SA which one was chosen: 11 seconds
    // for a direct peer, 22 for one behind a relay.
    HCNF.keep_alive_interval = 11;
    HCNF.relay_keep_alive_interval = 22;
    local_addresses();
    pluginHipIpsec = &fake;
    hip_plugin_calls& o = hip_plugin_for_tests();
    // Copies at most max addresses and returns how many it wrote. An empty list gives 0, which is
    // how a test presents a peer without underlay addresses.
    o.get_llips = [](const in6_addr*, sockaddr_in6* out, int max, bool) {
      int n = 0;
      for (; n < max && n < static_cast<int>(pluginHipIpsec->peer_addrs.size()); ++n)
        out[n] = pluginHipIpsec->peer_addrs[n];
      return n;
    };
    // No relays.
    o.get_peer_relay_addrs = hip_plugin_nothing_known().get_peer_relay_addrs;
    o.get_best_peer_relay_addrs = hip_plugin_nothing_known().get_best_peer_relay_addrs;
    // Fills in only the HIT of the node and leaves its other fields as the caller passed them.
    o.get_peer_node = [](_hi_node* node, const in6_addr* hit) {
      for (const in6_addr& k : pluginHipIpsec->known_peers)
        if (memcmp(&k, hit, sizeof k) == 0) {
          node->hit = *hit;
          return 0;
        }
      return -1;
    };
    o.notify_probe_received = [](const in6_addr*, const sockaddr_in6*, const sockaddr_in6*, const char* state,
                                 int client) {
      pluginHipIpsec->probe_reports.push_back(std::string(state) + "/" + std::to_string(client));
    };
  }
  void TearDown() override {
    // Only the head is cleared, without freeing: BexStartTest points it at alice.id, which comes
    // from the alice member and not from a list built here. The peer list is filled by the engine
    // during the tests and is freed.
    my_hi_head = nullptr;
    free_hi_list(&peer_hi_head);
    clear_my_addr_head();
    pluginHipIpsec = nullptr;
    OPT = {};
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(level_);
    SadbTest::TearDown();
  }

  // Gives the host one IPv4 address on interface 3 and one IPv6 address on interface 4. It can be
  // called again in the middle of a test, because it empties the list first.
  static void local_addresses() {
    // Held over the clearing and both additions, so no other holder of the mutex sees a partly
    // filled list. This is also why the _locked form of the clearing call is used.
    qvl::ScopedLock lock(my_addr_head_mutex);
    clear_my_addr_head_locked();
    const sockaddr_in6 v4 = sockaddr_of("198.51.100.7", 0), v6 = sockaddr_of("2001:db8::7", 0);
    add_address_to_list(&my_addr_head, sa(v4), 3);
    add_address_to_list(&my_addr_head, sa(v6), 4);
  }

  // Alice's association with Bob and Bob's with Alice, sharing KEYMAT.
  std::pair<_hip_assoc*, _hip_assoc*> pair() {
    // Both associations live in the same wire.pt(), told apart by the order of their HITs. Each
    // call makes a new pair, so tests that loop over cases generally free theirs at the end of a
    // round.
    _hip_assoc* a = init_hip_assoc(wire.pt(), alice.id, &bob.id->hit);
    _hip_assoc* b = init_hip_assoc(wire.pt(), bob.id, &alice.id->hit);
    a->hi->addrs.addr = sockaddr_of("198.51.100.7", 10500);
    a->hi->addrs.if_index = 3;
    a->peer_hi->addrs.addr = sockaddr_of("203.0.113.9", 10500);
    // Bob's addresses mirror Alice's: her peer address is his own, and her own is his peer
    // address.
    b->hi->addrs.addr = a->peer_hi->addrs.addr;
    b->peer_hi->addrs.addr = a->hi->addrs.addr;
    // Transform 7 for both ESP and HIP sides is what later checks on algorithms and key lengths
    // count on.
    key_pair(a, b, 7, 7);
    return {a, b};
  }

  // Walks the inbound SAs by passing each SPI back to get the next one, starting from 0, until
  // null is returned. Proposed SAs are counted too, so an association in the middle of a rekey
  // accounts for two.
  static int inbound_count() {
    int n = 0;
    for (sadb_entry* e = hip_sadb_next_decrypt(0); e; e = hip_sadb_next_decrypt(e->spi)) ++n;
    return n;
  }

  // The hooks SetUp installs reach `fake` through pluginHipIpsec, which
  // TearDown clears: the next suite gets the calls it had before.
  SavedDaemonCalls saved_calls_;
  HipWire wire;
  HipHost alice{"alice.example"}, bob{"bob.example"};
  FakePluginHipIpsec fake;
  qvl_loglevel level_ = nullptr;
};

// ---------------------------------------------------------------------------
// SPIs.

struct ScriptedRandom {
  // A function-local static, so the plain function pointer passed to draw_inbound_spi can reach
  // the script. A test replaces the whole list before each case.
  static std::vector<std::vector<uint8_t>>& draws() {
    static std::vector<std::vector<uint8_t>> d;
    return d;
  }
  // Takes the place of a random source that returns 1 on success and 0 on failure. It uses up one
  // scripted draw per call and fails once the script is empty, which ends a retry loop that would
  // otherwise go on.
  static int next(unsigned char* out, int length) {
    if (draws().empty() || length != 4) return 0;
    memcpy(out, draws().front().data(), 4);
    draws().erase(draws().begin());
    return 1;
  }
};

// Draws are bytes in network order, so {0, 0, 1, 0} is 0x100. Values up to 255 and 0xffffffff must
// be drawn again. The draws {0, 0, 0, 7} and {1, 0, 0, 0} check that the range is judged after
// conversion: read as a little-endian number, the first would look large and the second would look
// like 1.
TEST(InboundSpi, ReservedAndAllOnesValuesAreDrawnAgain) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> draws;
    // Zero stands for failure, which cannot be confused with a drawn SPI because zero is itself in
    // the reserved range.
    uint32_t expected_host_order;
  };
  const Case cases[] = {
      {"256 is the first usable", {{0, 0, 0, 0}, {0, 0, 0, 0xff}, {0, 0, 1, 0}}, 0x100},
      {"all ones skipped", {{0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xfe}}, 0xfffffffe},
      {"high byte alone counts", {{0, 0, 0, 7}, {1, 0, 0, 0}}, 0x01000000},
      {"source fails after a reserved draw", {{0, 0, 0, 1}}, 0},
      {"source fails at once", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom::draws() = c.draws;
    EXPECT_EQ(ntohl(draw_inbound_spi(ScriptedRandom::next)), c.expected_host_order);
  }
  EXPECT_EQ(draw_inbound_spi(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Installing inbound SAs.

TEST_F(IpsecTest, InboundSaIsProposedWithTheKeysThePeerSendsWith) {
  struct Case {
    const char* name;
    // RELAY_IF_INDEX in place of a real interface number marks the peer as reached through a
    // relay, and that selects the relay keep-alive interval.
    int32_t peer_if_index;
    uint16_t path_mtu;
    // The configuration counts in seconds and the SA in units of kSec, so an interval of 11 is
    // expected as 11 * kSec.
    int64_t keepalive;
  };
  const Case cases[] = {
      {"direct peer", 0, 1500, 11 * kSec},
      {"peer behind a relay", RELAY_IF_INDEX, 1400, 22 * kSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = pair();
    a->peer_hi->addrs.if_index = c.peer_if_index;
    a->path_mtu = c.path_mtu;
    const uint32_t spi = create_inbound_sa(a, "test");
    ASSERT_NE(spi, 0u);
    EXPECT_GE(ntohl(spi), 256u);
    EXPECT_NE(spi, 0xffffffffu);
    sadb_entry* e = hip_sadb_lookup_spi(spi);
    ASSERT_NE(e, nullptr);
    {
      // State and keys are read under the SA's lock. The block gives the lock back before the test
      // goes on to draw keys and free associations.
      qvl::SharedLock lock(e->lock);
      EXPECT_EQ(e->state, PROPOSED);
    }
    EXPECT_EQ(e->direction, SADB_DIRECTION_IN);
    EXPECT_EQ(e->mode, SADB_MODE_HIP);
    // For an inbound SA the source is the peer and the destination is the local host, the reverse
    // of the order in which Alice's association names them.
    EXPECT_TRUE(sameHit(e->src_hit, bob.id->hit));
    EXPECT_TRUE(sameHit(e->dst_hit, alice.id->hit));
    EXPECT_EQ(e->keepalive_interval, c.keepalive);
    EXPECT_EQ(e->lifetime, static_cast<int64_t>(HCNF.sa_lifetime) * kSec);
    // Interface 3 is the one pair() gave Alice's own address, not the peer's interface index that
    // the cases vary.
    EXPECT_EQ(sadbRead(&sadb_entry::ifindex, e), 3u);
    EXPECT_EQ(e->e_type, static_cast<uint32_t>(transform_to_ealg(7)));
    EXPECT_EQ(e->a_type, static_cast<uint32_t>(transform_to_aalg(7)));
    EXPECT_NE(a->bw_in, nullptr);
    // Bob draws his ESP keys where Alice's SA took hers: what he encrypts
    // with is what her inbound SA decrypts with.
    ASSERT_GE(draw_keys(b, false, b->keymat_index), 0);
    // The lengths are settled first because they bound the memcmp calls below. With a zero length
    // those would succeed without comparing a byte.
    ASSERT_EQ(e->e_len, static_cast<uint32_t>(enc_key_len(7)));
    ASSERT_EQ(e->a_len, static_cast<uint32_t>(auth_key_len(7)));
    {
      qvl::SharedLock lock(e->lock);
      EXPECT_EQ(memcmp(e->e_key, get_key(b, ESP_KEY_ENCRYPTION, false), e->e_len), 0);
      EXPECT_EQ(memcmp(e->a_key, get_key(b, ESP_KEY_AUTHENTICATION, false), e->a_len), 0);
    }
    free_hip_assoc(wire.pt(), a);
    free_hip_assoc(wire.pt(), b);
  }
}

TEST_F(IpsecTest, EachInboundSaGetsItsOwnSpi) {
  auto [a, b] = pair();
  std::vector<uint32_t> spis;
  // The association's spi_in is never set here, so each call adds an SA of its own and none
  // replaces an earlier one. The count of 64 afterwards confirms that.
  for (int i = 0; i < 64; ++i) {
    const uint32_t spi = create_inbound_sa(a, "test");
    ASSERT_NE(spi, 0u);
    for (uint32_t other : spis) ASSERT_NE(spi, other);
    spis.push_back(spi);
  }
  EXPECT_EQ(inbound_count(), 64);
}

TEST_F(IpsecTest, RekeyRecordChoosesWhereTheKeysComeFrom) {
  auto [a, b] = pair();
  // Far enough past the present index that keys taken here differ from those the association would
  // use without a rekey record.
  const uint16_t later = static_cast<uint16_t>(a->keymat_index + 200);
  struct Case {
    const char* name;
    bool record;
    bool new_generation;
    uint16_t index;  // of the keys expected, when KEYMAT has them
    const char* trace;
  };
  const Case cases[] = {
      {"no rekey record", false, false, a->keymat_index, "keymat_index="},
      {"rekey in the same generation", true, false, later, "keymat_index="},
      {"rekey with a new Diffie-Hellman key", true, true, 0, "keymat_index=0 using placeholder keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the record of the round before, so that each case starts without one. The flag true
    // selects the association's own record, false the peer's.
    free_hipa_rekey(a, true);
    if (c.record) {
      a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
      a->rekey->keymat_index = later;
      // A generation one above the association's means the KEYMAT for it has not been derived yet,
      // so the SA can only be given placeholder keys for now.
      a->rekey->keymat_gen = static_cast<uint16_t>(a->keymat_gen + (c.new_generation ? 1 : 0));
    }
    GlobalCapture capture;
    const uint32_t spi = create_inbound_sa(a, "build_rekey");
    ASSERT_NE(spi, 0u);
    EXPECT_TRUE(loggedHipIpsec(capture.lines, "create_inbound_sa build_rekey <"));
    EXPECT_TRUE(loggedHipIpsec(capture.lines, "SPI " + spi_text(spi)));
    EXPECT_TRUE(loggedHipIpsec(capture.lines, c.trace));
    sadb_entry* e = hip_sadb_lookup_spi(spi);
    ASSERT_NE(e, nullptr);
    // Looks at the present KEYMAT without drawing from it. For the new generation this key is the
    // wrong answer on purpose: the SA must not carry keys from the old KEYMAT at index 0.
    const uint8_t* keymat_key = peek_esp_key(a, c.index, ESP_KEY_ENCRYPTION, true);
    ASSERT_NE(keymat_key, nullptr);
    qvl::SharedLock lock(e->lock);
    // The comparison has to hold in the first two cases and fail in the third, where placeholders
    // were installed.
    EXPECT_EQ(memcmp(e->e_key, keymat_key, e->e_len) == 0, !c.new_generation);
  }
}

TEST_F(IpsecTest, ProposedSaTakesTheNewKeysWhenTheRekeyCompletes) {
  auto [a, b] = pair();
  a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  // calloc leaves the record's other fields zero, so its keymat_index is 0, the same index both
  // sides draw from further down.
  a->rekey->keymat_gen = static_cast<uint16_t>(a->keymat_gen + 1);
  a->rekey->new_spi = create_inbound_sa(a, "build_rekey");
  ASSERT_NE(a->rekey->new_spi, 0u);
  // The new generation's KEYMAT arrives; both sides draw from index 0.
  ASSERT_GE(draw_keys(a, false, 0), 0);
  ASSERT_GE(draw_keys(b, false, 0), 0);
  GlobalCapture capture;
  // Keeps the SA and its SPI, replaces the placeholder keys with Alice's newly drawn ones and
  // turns the state from PROPOSED to ACTIVE. Alice's keys must therefore be drawn before this
  // call.
  EXPECT_EQ(rekey_inbound_sa(a), 0);
  sadb_entry* e = hip_sadb_lookup_spi(a->rekey->new_spi);
  ASSERT_NE(e, nullptr);
  {
    qvl::SharedLock lock(e->lock);
    EXPECT_EQ(e->state, ACTIVE);
    EXPECT_EQ(memcmp(e->e_key, get_key(b, ESP_KEY_ENCRYPTION, false), e->e_len), 0);
    EXPECT_EQ(memcmp(e->a_key, get_key(b, ESP_KEY_AUTHENTICATION, false), e->a_len), 0);
  }
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "Rekeyed inbound SA <"));
  EXPECT_TRUE(loggedHipIpsec(capture.lines, spi_text(a->rekey->new_spi)));

  // A record whose SA is gone changes nothing and is no error.
  a->rekey->new_spi = htonl(0x12345678);
  // The record now names an SPI with no SA behind it. That gives 0, while a missing record or a
  // null association gives -1.
  EXPECT_EQ(rekey_inbound_sa(a), 0);
  free_hipa_rekey(a, true);
  GlobalCapture refused;
  EXPECT_EQ(rekey_inbound_sa(a), -1);
  EXPECT_EQ(rekey_inbound_sa(nullptr), -1);
  EXPECT_TRUE(loggedHipIpsec(refused.lines,
                             "rekey_inbound_sa expected to be called with hip association in rekey state"));
}

// Rekeying a proposed SA while packets on it are being opened.
class RekeyUnderTrafficTest : public IpsecTest {
 protected:
  using Bytes = std::vector<uint8_t>;

  // Alice's proposed SA for a new Diffie-Hellman generation (placeholder
  // keys) and a copy of those keys.
  void propose() {
    // A fatal assertion in a helper returns only from the helper, so the tests call propose() and
    // rekey() inside ASSERT_NO_FATAL_FAILURE to stop as well.
    std::tie(a, b) = pair();
    a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
    a->rekey->keymat_gen = static_cast<uint16_t>(a->keymat_gen + 1);
    a->rekey->new_spi = create_inbound_sa(a, "build_rekey");
    ASSERT_NE(a->rekey->new_spi, 0u);
    sa = hip_sadb_lookup_spi(a->rekey->new_spi);
    ASSERT_NE(sa, nullptr);
    qvl::SharedLock lock(sa->lock);
    // Copied by value because the rekey takes these key buffers out of the SA, and they may be
    // freed once no reader needs them.
    old_a.assign(sa->a_key, sa->a_key + sa->a_len);
    old_e.assign(sa->e_key, sa->e_key + sa->e_len);
  }
  // The new generation's KEYMAT on both sides, then the rekey.
  void rekey() {
    // Both associations draw from index 0, so Bob's keys afterwards match what Alice's SA is given
    // by the rekey.
    ASSERT_GE(draw_keys(a, false, 0), 0);
    ASSERT_GE(draw_keys(b, false, 0), 0);
    ASSERT_EQ(rekey_inbound_sa(a), 0);
  }

  // A frame sealed for Alice's SA under the given keys, as the peer would.
  Bytes seal(const uint8_t* a_key, const uint8_t* e_key, uint32_t seq) const {
    // The entry needs writable key pointers, and the buffers must outlive the encrypt call, so the
    // keys are copied into locals.
    Bytes ak(a_key, a_key + sa->a_len), ek(e_key, e_key + sa->e_len);
    sadb_entry tx{};
    // A throwaway outbound entry with the SPI, algorithms and key lengths of Alice's inbound SA.
    // It stays on the stack and is never added to the SADB, so sealing does not disturb the SA
    // under test.
    tx.spi = sa->spi;
    tx.mode = SADB_MODE_HIP;
    tx.direction = SADB_DIRECTION_OUT;
    tx.a_type = sa->a_type;
    tx.e_type = sa->e_type;
    tx.a_len = sa->a_len;
    tx.e_len = sa->e_len;
    const Bytes frame(60, 0x5a);
    Bytes out(PKTBUF_DATA_SIZE);
    int len = static_cast<int>(out.size());
    int rc;
    {
      qvl::ScopedLock lock(tx.lock);
      tx.a_key = ak.data();
      tx.e_key = ek.data();
      // The counter holds the last number used, so a packet that is to carry number 1 starts from
      // 0.
      tx.sequence = seq - 1;
      rc = hip_esp_encrypt(frame.data(), static_cast<int>(frame.size()), out.data(), &len, &tx);
      // Encrypting may have given the entry an IV counter, and nothing else releases it for an
      // entry on the stack. BN_clear_free accepts null, which covers algorithms that do not need
      // one.
      BN_clear_free(tx.gcm_iv_counter);
    }
    EXPECT_EQ(rc, 0);
    // After a failed encryption the packet comes back empty, so the buffer's unused bytes are not
    // taken for a frame.
    out.resize(rc == 0 ? static_cast<size_t>(len) : 0);
    return out;
  }
  // The worker's first step, under the SA's lock.
  bool check(const Bytes& pkt, esp_open_ticket* ticket) const {
    // Records in the ticket what the second step needs. Since the lock is released on return, a
    // rekey can fall between check() and open().
    qvl::ScopedLock lock(sa->lock);
    return esp_check_packet(pkt.data(), static_cast<int>(pkt.size()), sa, ticket) == 0;
  }
  // Its second, without the lock.
  bool open(const Bytes& pkt, const esp_open_ticket& ticket) const {
    // Only the verdict is reported. The decrypted bytes are dropped, because the tests ask which
    // keys a packet opens under and not what it holds.
    Bytes out(PKTBUF_DATA_SIZE);
    int offset = 0;
    int len = static_cast<int>(out.size());
    return esp_open_packet(pkt.data(), static_cast<int>(pkt.size()), out.data(), &offset, &len, sa, ticket) ==
           0;
  }

  _hip_assoc* a = nullptr;
  _hip_assoc* b = nullptr;
  sadb_entry* sa = nullptr;
  Bytes old_a, old_e;
};

TEST_F(RekeyUnderTrafficTest, APacketCheckedBeforeTheRekeyOpensUnderTheKeysItWasCheckedWith) {
  ASSERT_NO_FATAL_FAILURE(propose());
  // Registers this thread as a reader, which holds back the freeing of replaced keys until it
  // reports a quiescent state. The same thread plays both the worker and the rekeying side, so the
  // order of steps is fixed.
  ASSERT_EQ(hip_sadb_reader_online(), 0);
  const Bytes early = seal(old_a.data(), old_e.data(), 1);
  esp_open_ticket ticket{};
  ASSERT_TRUE(check(early, &ticket));
  ASSERT_NO_FATAL_FAILURE(rekey());
  EXPECT_TRUE(open(early, ticket)) << "the keys changed under a packet being opened";
  EXPECT_EQ(hip_sadb_retired_count(), 1u) << "the old keys wait for this reader";

  // Checked now, the same packet meets the new keys; the peer's opens.
  esp_open_ticket late{};
  // The check still passes because opening a packet does not mark its number as used. The
  // difference shows only in open(), where the ticket now leads to the new keys.
  ASSERT_TRUE(check(early, &late));
  EXPECT_FALSE(open(early, late));
  const Bytes next =
      seal(get_key(b, ESP_KEY_AUTHENTICATION, false), get_key(b, ESP_KEY_ENCRYPTION, false), 2);
  esp_open_ticket current{};
  ASSERT_TRUE(check(next, &current));
  EXPECT_TRUE(open(next, current));

  // From here the thread promises to hold no ticket from before, so the retired keys can go and
  // the count falls from 1 to 0.
  hip_sadb_reader_quiescent();
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
  hip_sadb_reader_offline();

  // The same keys again (a repeated UPDATE) replace nothing.
  ASSERT_EQ(rekey_inbound_sa(a), 0);
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
}

// The worker repeats check and open on one packet sealed under the placeholder keys. It opens
// until the rekey and is refused afterwards, so the two counters show which keys the worker was
// using.
TEST_F(RekeyUnderTrafficTest, AWorkerOpensPacketsWhileTheSaIsRekeyed) {
  ASSERT_NO_FATAL_FAILURE(propose());
  const Bytes pkt = seal(old_a.data(), old_e.data(), 1);
  std::atomic<int> rounds{0}, opened{0}, refused{0};
  std::atomic<bool> stop{false};
  // The packet is never accepted, so its number stays open to the check.
  std::thread worker([&] {
    // Registration belongs to the calling thread, so it has to happen inside the worker and not in
    // the test body.
    hip_sadb_reader_online();
    while (!stop.load()) {
      esp_open_ticket ticket{};
      // The conditional picks which counter to raise: opened if the packet opened, refused if it
      // did not.
      if (check(pkt, &ticket)) (open(pkt, ticket) ? opened : refused).fetch_add(1);
      // Reported once per round, after the ticket's last use. Earlier, the keys could be freed
      // while open() still reads them; without it, retired keys would pile up.
      hip_sadb_reader_quiescent();
      rounds.fetch_add(1);
    }
    hip_sadb_reader_offline();
  });
  // Stops and joins the worker on every way out, including an early return from a failed
  // assertion, since destroying a joinable std::thread ends the process. It is declared after the
  // worker and the flag, so it is destroyed before them.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop.store(true);
      t.join();
    }
  } joiner{stop, worker};
  while (opened.load() == 0) std::this_thread::yield();
  ASSERT_NO_FATAL_FAILURE(rekey());
  // Read after the rekey has returned. At most one round can then still be using an old ticket, so
  // 100 more rounds leave plenty that must meet the new keys: from 50 the test waits for 150.
  const int at_rekey = rounds.load();
  while (rounds.load() < at_rekey + 100) std::this_thread::yield();
  EXPECT_GT(refused.load(), 0) << "the worker went on under the old keys";
}

TEST_F(IpsecTest, InstallFailureIsReportedAndAddsNothing) {
  struct Case {
    const char* name;
    // Breaks one precondition of an otherwise usable association, so that a failure can be put
    // down to that alone.
    void (*spoil)(_hip_assoc*);
  };
  const Case cases[] = {
      {"peer address unknown", [](_hip_assoc* x) { x->peer_hi->addrs.addr = sockaddr_in6{}; }},
      {"KEYMAT used up", [](_hip_assoc* x) { x->keymat_index = HIP_KEYMAT_SIZE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, y] = pair();
    c.spoil(x);
    GlobalCapture capture;
    EXPECT_EQ(create_inbound_sa(x, "test"), 0u);
    EXPECT_TRUE(loggedHipIpsec(capture.lines, "create_inbound_sa test <"));
    // A refused install must leave no half-made SA behind, not even a proposed one.
    EXPECT_EQ(inbound_count(), 0);
  }
  EXPECT_EQ(create_inbound_sa(nullptr, "test"), 0u);
}

// ---------------------------------------------------------------------------
// Deleting SAs.

TEST_F(IpsecTest, DeleteMarksTheAssociationsSasDeleted) {
  struct Case {
    const char* name;
    // The association still names an outbound SPI, but no SA was ever added under it.
    bool outbound_gone;
    // Passes the inbound SPI explicitly. A zero argument means the association's own SPI, and only
    // then is the proposed SA deleted too.
    bool give_inbound;
    bool proposed_gone;
    // -1 tells that at least one SA was missing. The others are deleted all the same, as the
    // lookups below check.
    int result;
    bool proposed_left;
    const char* line;
  };
  const Case cases[] = {
      {"own SPIs and the proposed SA", false, false, false, 0, false, nullptr},
      {"outbound already gone", true, false, false, -1, false, "Outgoing SA with SPI"},
      {"proposed already gone", false, false, true, -1, false, "Proposed incoming SA with SPI"},
      {"given inbound SPI leaves the proposed SA", false, true, false, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = pair();
    a->spi_in = create_inbound_sa(a, "test");
    SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(9, static_cast<uint32_t>(inbound_count())));
    if (!c.outbound_gone) {
      ASSERT_EQ(out.add(), SADB_ADD_OK);
    }
    // Set in both cases, so the association looks the same whether or not the SA exists.
    a->spi_out = out.args.spi;
    a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
    a->rekey->new_spi = c.proposed_gone ? htonl(0x0badcafe) : create_inbound_sa(a, "build_rekey");
    ASSERT_NE(a->spi_in, 0u);
    GlobalCapture capture;
    // The trailing 0 leaves the outbound SPI to be taken from the association.
    EXPECT_EQ(delete_associations(a, c.give_inbound ? a->spi_in : 0, 0), c.result);
    EXPECT_EQ(hip_sadb_lookup_spi(a->spi_in), nullptr);
    EXPECT_EQ(hip_sadb_lookup_spi(a->spi_out), nullptr);
    if (!c.proposed_gone) {
      EXPECT_EQ(hip_sadb_lookup_spi(a->rekey->new_spi) != nullptr, c.proposed_left);
    }
    if (c.line) {
      EXPECT_TRUE(loggedHipIpsec(capture.lines, c.line));
    }
    // The association keeps its SPIs and records.
    EXPECT_NE(a->spi_in, 0u);
    EXPECT_NE(a->rekey, nullptr);
    free_hip_assoc(wire.pt(), a);
    free_hip_assoc(wire.pt(), b);
  }
  GlobalCapture capture;
  EXPECT_EQ(delete_associations(nullptr, 0, 0), -1);
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "delete_associations called with a null hip_assoc"));
}

TEST_F(IpsecTest, KeepAliveRecordIsNotAProposedSa) {
  auto [a, b] = pair();
  a->spi_in = create_inbound_sa(a, "test");
  a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  // A record naming the SPI already in use is not a rekey. Treated as one, it would have the same
  // SA deleted twice, and the second attempt would be logged as already removed.
  a->rekey->new_spi = a->spi_in;
  GlobalCapture capture;
  EXPECT_EQ(delete_associations(a, 0, 0), 0);
  EXPECT_FALSE(loggedHipIpsec(capture.lines, "already removed"));
}

// ---------------------------------------------------------------------------
// Starting base exchanges.

class BexStartTest : public IpsecTest {
 protected:
  // These tests begin with no association, but with a local identity, local addresses and a peer
  // the plug-in can describe.
  void SetUp() override {
    IpsecTest::SetUp();
    known_peer();
  }
  // Restores everything a new exchange depends on. It runs again before each case that spoils one
  // of these, so no case inherits the damage of the one before.
  void known_peer() {
    my_hi_head = alice.id;
    free_hi_list(&peer_hi_head);
    local_addresses();
    fake.known_peers = {bob.id->hit};
    // Port 0 is deliberate: it lets a test see that the engine fills in the HIP port itself.
    fake.peer_addrs = {sockaddr_of("203.0.113.9", 0)};
  }
  // Puts an association straight into the wanted state without running an exchange, so nothing is
  // on the wire and a later empty sent() means what it says.
  _hip_assoc* existing(int32_t state) {
    _hip_assoc* a = init_hip_assoc(wire.pt(), alice.id, &bob.id->hit);
    a->peer_hi->addrs.addr = sockaddr_of("203.0.113.9", 10500);
    set_state(a, state);
    return a;
  }
  // Takes what has been sent since the last call, so a second call shows only newer packets. Each
  // one is also kept in arrivals, because the parsed form does not give its destination address.
  std::deque<HipParsed> sent() {
    std::deque<HipParsed> out;  // parsed packets point into themselves: never moved
    for (const HipArrival& x : wire.carry()) {
      out.emplace_back();
      EXPECT_TRUE(hip_parse(x.payload, out.back()));
      arrivals.push_back(x);
    }
    return out;
  }
  // Grows over the whole test and is not cleared by sent(), so index 0 is the first packet of the
  // test.
  std::vector<HipArrival> arrivals;
};

TEST_F(BexStartTest, NewExchangeSendsI1) {
  GlobalCapture capture;
  _hip_assoc* a = start_base_exchange(wire.pt(), &bob.id->hit, 2, "(data to send)");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, I1_SENT);
  EXPECT_EQ(a->bex_reason, 2);
  EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit), a);
  // known_peer() emptied the peer list, so this entry was added by starting the exchange.
  EXPECT_NE(find_host_identity(peer_hi_head, &bob.id->hit), nullptr);
  const auto packets = sent();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].hdr->packet_type, HIP_I1);
  EXPECT_TRUE(sameHit(packets[0].hdr->hit_rcvr, bob.id->hit));
  // The peer's address had no port: the HIP port stands in.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&arrivals[0].dst)->sin_port), 10500);
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "Initiate BEX (data to send) for HIT <"));
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "Base exchange initiated"));
  // A second request while the I1 is out sends nothing.
  EXPECT_EQ(start_base_exchange(wire.pt(), &bob.id->hit, 2, "(data to send)"), nullptr);
  EXPECT_TRUE(sent().empty());
}

// A null return here means that nothing new was started, not that something went wrong. FAILED
// belongs to this group too: such an association is not replaced on request.
TEST_F(BexStartTest, ExchangeUnderWayOrDoneIsLeftAlone) {
  for (int32_t state : {I1_SENT, I2_SENT, R2_SENT, ESTABLISHED, FAILED}) {
    SCOPED_TRACE(hip_state_name(state));
    _hip_assoc* a = existing(state);
    EXPECT_EQ(start_base_exchange(wire.pt(), &bob.id->hit, 4, "(admin request)"), nullptr);
    EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit), a);
    EXPECT_EQ(a->state, state);
    EXPECT_TRUE(sent().empty());
    free_hip_assoc(wire.pt(), a);
  }
}

TEST_F(BexStartTest, ClosedAssociationIsReplacedAndKeepsItsState) {
  for (int32_t state : {CLOSING, CLOSED}) {
    SCOPED_TRACE(hip_state_name(state));
    _hip_assoc* old = existing(state);
    // A mark to tell old from new. Comparing pointers would prove little, as a new association may
    // get the storage of one that was freed.
    old->spi_in = htonl(0x11111111);
    GlobalCapture capture;
    _hip_assoc* a = start_base_exchange(wire.pt(), &bob.id->hit, 3, "(autoconnect)");
    ASSERT_NE(a, nullptr);
    // An I1 has gone out, yet the state stays CLOSING or CLOSED and does not become I1_SENT as it
    // does for a first exchange.
    EXPECT_EQ(a->state, state);
    EXPECT_EQ(a->spi_in, 0u);  // a new association, not the old one
    EXPECT_EQ(a->bex_reason, 3);
    EXPECT_TRUE(
        loggedHipIpsec(capture.lines, "Initiate BEX: closed(ing) association exists, creating another."));
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].hdr->packet_type, HIP_I1);
    free_hip_assoc(wire.pt(), a);
  }
}

TEST_F(BexStartTest, RelayProbingLeavesAClosingAssociationRetryingItsI1) {
  // A non-zero interval turns relay probing on, and with it the exception tested here: a closing
  // association with an I1 still being retried is not replaced.
  HCNF.relay_probe_interval = 30;
  _hip_assoc* a = existing(UNASSOCIATED);
  ASSERT_GT(hip_send_I1(wire.pt(), a, false), 0);
  // Takes the first I1 off the wire, so that the last check sees only what start_base_exchange
  // might add.
  sent();
  set_state(a, CLOSING);
  EXPECT_EQ(start_base_exchange(wire.pt(), &bob.id->hit, 2, "(data to send)"), nullptr);
  EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit), a);
  EXPECT_TRUE(sent().empty());
}

// Each case removes one need and expects a null result, no packet and no association left over. A
// null line means that the case does not check the log.
TEST_F(BexStartTest, NothingStartsWithoutWhatTheExchangeNeeds) {
  struct Case {
    const char* name;
    void (*spoil)(BexStartTest*);
    const char* line;
    bool association_left;
  };
  const Case cases[] = {
      {"no local identity", [](BexStartTest*) { my_hi_head = nullptr; }, nullptr, false},
      {"peer unknown to the plug-in", [](BexStartTest*) { pluginHipIpsec->known_peers.clear(); },
       "peer not found, unable to send I1", false},
      {"peer without addresses", [](BexStartTest*) { pluginHipIpsec->peer_addrs.clear(); },
       "but peer has no known underlay addresses, ignoring", false},
      {"no local address to send from", [](BexStartTest*) { clear_my_addr_head(); }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's spoiling before the next one is applied.
    known_peer();
    c.spoil(this);
    GlobalCapture capture;
    EXPECT_EQ(start_base_exchange(wire.pt(), &bob.id->hit, 2, "(data to send)"), nullptr);
    if (c.line) {
      EXPECT_TRUE(loggedHipIpsec(capture.lines, c.line));
    }
    EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit) != nullptr,
              c.association_left);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(BexStartTest, ProbeStartsQuietlyAndReportsAnExistingExchange) {
  {
    GlobalCapture capture;
    probe_peer(wire.pt(), &bob.id->hit);
    _hip_assoc* a = find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->probe, 1);
    // Reason 5 is set by probe_peer itself, whereas start_base_exchange takes the reason from its
    // caller.
    EXPECT_EQ(a->bex_reason, 5);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(loggedHipIpsec(capture.lines, "Initiate BEX"));
    EXPECT_FALSE(loggedHipIpsec(capture.lines, "Base exchange initiated"));
  }
  // The next probe replaces the probe association with a new one.
  const _hip_assoc* first = find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit);
  ASSERT_NE(first, nullptr);
  probe_peer(wire.pt(), &bob.id->hit);
  _hip_assoc* again = find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->probe, 1);
  EXPECT_EQ(again->state, I1_SENT);
  EXPECT_EQ(sent().size(), 1u);
  // Replacing an unanswered probe is not an outcome, so the plug-in has been told nothing so far.
  EXPECT_TRUE(fake.probe_reports.empty());

  // An established association is reported at once; nothing is sent.
  free_hip_assoc(wire.pt(), again);
  _hip_assoc* up = existing(ESTABLISHED);
  probe_peer(wire.pt(), &bob.id->hit);
  // The single report gives the state by name and -1 as the client number.
  EXPECT_EQ(fake.probe_reports, std::vector<std::string>{"ESTABLISHED/-1"});
  EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &bob.id->hit), up);
  EXPECT_EQ(up->probe, 0);
  EXPECT_TRUE(sent().empty());
}

// ---------------------------------------------------------------------------
// Rekeying, expiry and the flush at shutdown.

class RekeyTest : public IpsecTest {
 protected:
  // Starts from an established association whose inbound SA is in the SADB. Most tests below then
  // only need to trigger the rekey and look at the packet and the record.
  void SetUp() override {
    IpsecTest::SetUp();
    std::tie(a, b) = pair();
    a->spi_in = create_inbound_sa(a, "test");
    // Only a number: no outbound SA is installed under it. Expiry is looked up through the
    // association, so the tests do not need one.
    a->spi_out = htonl(0x0300beef);
    set_state(a, ESTABLISHED);
  }
  std::deque<HipParsed> sent() {
    std::deque<HipParsed> out;  // parsed packets point into themselves: never moved
    for (const HipArrival& x : wire.carry()) {
      out.emplace_back();
      EXPECT_TRUE(hip_parse(x.payload, out.back()));
    }
    return out;
  }
  _hip_assoc* a = nullptr;
  _hip_assoc* b = nullptr;
};

TEST_F(RekeyTest, RekeySendsOneUpdateWithANewProposedSa) {
  GlobalCapture capture;
  hip_init_rekey(wire.pt(), a, "cmd_rekey_cb");
  ASSERT_NE(a->rekey, nullptr);
  const uint32_t proposed = a->rekey->new_spi;
  ASSERT_NE(proposed, 0u);
  sadb_entry* e = hip_sadb_lookup_spi(proposed);
  ASSERT_NE(e, nullptr);
  {
    qvl::SharedLock lock(e->lock);
    EXPECT_EQ(e->state, PROPOSED);
  }
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "Initiating rekey for association with <"));
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "from cmd_rekey_cb hip_assoc state ESTABLISHED."));
  auto packets = sent();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].hdr->packet_type, HIP_UPDATE);
  const auto* info = packets[0].get<tlv_esp_info>(PARAM_ESP_INFO);
  ASSERT_NE(info, nullptr);
  // Compared without conversion, because both the packet and the association hold SPIs in network
  // byte order.
  EXPECT_EQ(info->old_spi, a->spi_in);
  EXPECT_EQ(info->new_spi, proposed);
  EXPECT_NE(packets[0].find(PARAM_SEQ), nullptr);
  // The UPDATE is kept for retransmission while it waits for an answer.
  EXPECT_NE(a->rexmt_pkt, nullptr);

  // A second request while the first waits does nothing.
  hip_init_rekey(wire.pt(), a, "start_expire");
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "rekey already in progress"));
  EXPECT_EQ(a->rekey->new_spi, proposed);
  EXPECT_TRUE(sent().empty());
  // The SA from SetUp and the one proposed by the first request. The second request must not have
  // added a third.
  EXPECT_EQ(inbound_count(), 2);
}

TEST_F(RekeyTest, KeepAliveRecordMakesWayForTheRekey) {
  a->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  // The same SPI as the SA in use marks this as a keep-alive record. It must not be mistaken for a
  // rekey in progress, which would block the request.
  a->rekey->new_spi = a->spi_in;
  GlobalCapture capture;
  hip_init_rekey(wire.pt(), a, "test");
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "to perform rekeying."));
  ASSERT_NE(a->rekey, nullptr);
  EXPECT_NE(a->rekey->new_spi, a->spi_in);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(RekeyTest, RekeyThatCannotInstallItsSaSendsNothing) {
  // With the address zeroed, the inbound SA cannot be installed, which is the step the rekey
  // depends on.
  a->peer_hi->addrs.addr = sockaddr_in6{};
  GlobalCapture capture;
  hip_init_rekey(wire.pt(), a, "test");
  EXPECT_TRUE(
      loggedHipIpsec(capture.lines, "test: had problem building rekey structure for rekey initiation."));
  // A record left behind would make later requests report a rekey already in progress.
  EXPECT_EQ(a->rekey, nullptr);
  EXPECT_TRUE(sent().empty());
}

// A rekey starts only for the outbound SPI, in ESTABLISHED or R2_SENT, and only when the peer is
// not rekeying already. The remaining cases each break one of these conditions and must send
// nothing.
TEST_F(RekeyTest, ExpiryOfTheOutboundSaStartsARekey) {
  struct Case {
    const char* name;
    int32_t state;
    // When false, both HITs are passed as zero and the association has to be found by its SPI.
    bool by_hits;
    bool outbound;  // else the inbound SPI
    bool peer_rekey_elsewhere;
    bool rekeyed;
    const char* line;
  };
  const Case cases[] = {
      {"outbound, established", ESTABLISHED, true, true, false, true,
       "outbound lifetime expired, initiating rekey"},
      {"found by SPI", ESTABLISHED, false, true, false, true, "initiating rekey of association"},
      {"outbound, R2 sent", R2_SENT, true, true, false, true, "initiating rekey of association"},
      {"inbound SPI", ESTABLISHED, true, false, false, false, nullptr},
      {"closing", CLOSING, true, true, false, false, nullptr},
      {"peer rekeying", ESTABLISHED, true, true, true, false, "rekey in progress, ignoring expire message."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both sides' records, as the one left by the previous case would itself count as a
    // rekey in progress.
    free_hipa_rekey(a, true);
    free_hipa_rekey(a, false);
    set_state(a, c.state);
    if (c.peer_rekey_elsewhere) {
      a->peer_rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
      // Differs from the SPIs in use, so the record counts as a real rekey by the peer and not as
      // a keep-alive record.
      a->peer_rekey->new_spi = htonl(0x0400cafe);
    }
    const in6_addr zero{};
    GlobalCapture capture;
    // The peer's HIT comes first and the local one second, which is the direction of an inbound SA
    // even when the SPI given is the outbound one.
    start_expire(wire.pt(), c.by_hits ? &bob.id->hit : &zero, c.by_hits ? &alice.id->hit : &zero,
                 c.outbound ? a->spi_out : a->spi_in);
    EXPECT_EQ(a->rekey != nullptr, c.rekeyed);
    if (c.rekeyed) {
      EXPECT_TRUE(loggedHipIpsec(capture.lines, "from start_expire hip_assoc state"));
    }
    if (c.line) {
      EXPECT_TRUE(loggedHipIpsec(capture.lines, c.line));
    }
    EXPECT_EQ(sent().size(), c.rekeyed ? 1u : 0u);
  }
}

TEST_F(RekeyTest, ExpiryOfAnUnknownAssociationIsIgnored) {
  const in6_addr stranger = testHit("2001:10::99");
  const in6_addr zero{};
  GlobalCapture capture;
  // The SPI is one the association really has, but with non-zero HITs given the search goes by
  // HIT, so a known SPI does not rescue an unknown peer.
  start_expire(wire.pt(), &stranger, &alice.id->hit, a->spi_out);
  start_expire(wire.pt(), &zero, &zero, htonl(0x0700aaaa));
  EXPECT_TRUE(
      loggedHipIpsec(capture.lines, "start_expire: unable to find HIP association by HITs <2001:10::99>"));
  EXPECT_TRUE(loggedHipIpsec(capture.lines,
                             "start_expire: unable to find HIP association by SPI 0x0700aaaa, ignoring."));
  EXPECT_EQ(a->rekey, nullptr);
  EXPECT_TRUE(sent().empty());
}

TEST_F(RekeyTest, FlushClosesLiveAssociationsAndRemovesAll) {
  // Bob's association shares wire.pt() with Alice's. It is removed first, so that the flush and
  // its count concern only hers.
  free_hip_assoc(wire.pt(), b);
  HipHost carol{"carol"}, dave{"dave"}, erin{"erin"}, frank{"frank"};
  struct Peer {
    HipHost* host;
    int32_t state;
    // Documents which states get a CLOSE: I2_SENT and R2_SENT do, FAILED and I1_SENT are removed
    // without one.
    bool closed;
  };
  const Peer peers[] = {
      {&carol, I2_SENT, true}, {&dave, R2_SENT, true}, {&erin, FAILED, false}, {&frank, I1_SENT, false}};
  for (const Peer& p : peers) {
    _hip_assoc* x = init_hip_assoc(wire.pt(), alice.id, &p.host->id->hit);
    x->hi->addrs.addr = a->hi->addrs.addr;
    x->peer_hi->addrs.addr = a->peer_hi->addrs.addr;
    x->hip_transform = a->hip_transform;
    set_state(x, p.state);
  }
  // Saved now because the flush frees the association, and a must not be touched afterwards.
  const uint32_t spi_in = a->spi_in;
  GlobalCapture capture;
  // Counts the associations that were sent a CLOSE, not those removed: the established one with
  // Bob plus carol and dave make 3, while five are removed in all.
  EXPECT_EQ(flush_hip_associations(wire.pt()), 3);
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "flush_hip_associations in progress"));
  EXPECT_TRUE(loggedHipIpsec(capture.lines, "Close initiated (flush)"));
  int closes = 0;
  for (const HipParsed& p : sent()) {
    EXPECT_EQ(p.hdr->packet_type, HIP_CLOSE);
    ASSERT_NE(p.find(PARAM_QVL_REASON), nullptr);
    uint32_t reason;
    // Copied out, because a value inside a packet need not be aligned for a uint32_t.
    memcpy(&reason, tlv_value(p.find(PARAM_QVL_REASON)), 4);
    EXPECT_EQ(ntohl(reason), 9u);
    ++closes;
  }
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(hip_sadb_lookup_spi(spi_in), nullptr);
  for (HipHost* h : {&bob, &carol, &dave, &erin, &frank})
    EXPECT_EQ(find_hip_association_by_hit(wire.pt(), &alice.id->hit, &h->id->hit), nullptr);
}

}  // namespace
