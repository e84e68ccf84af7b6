// The association table of a protocol thread: one association per ordered
// HIT pair, its statistics row, state times, walks with their callback codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "CaseName.h"
#include "ManualClock.h"
#include "hip/hip_assoc.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

// HITs made here differ in their last byte only: hitHipAssoc(2) is 2001:10::2, the text the log
// test below expects.
in6_addr hitHipAssoc(uint8_t last) {
  in6_addr h{};
  inet_pton(AF_INET6, "2001:10::", &h);
  h.s6_addr[15] = last;
  return h;
}

// Rows of "hip_assoc" as the statistics store shows them.
int row_count() {
  std::ostringstream out;
  tmstat::dumpScope(tmstat_singleton_getstore(), out, "hip_assoc");
  int lines = 0;
  for (char c : out.str()) lines += c == '\n';
  // Two rows give five newlines, and 5 - 3 is 2. The checks for 0 rows need the three other lines
  // to be there for an empty table as well.
  return lines - 3;  // header, rule, closing blank line
}

// Gives each test a fresh protocol thread on a manual clock. The order of the members matters:
// they are destroyed in reverse, so the thread goes before the statistics it was given a pointer
// to and before the clock.
class AssocTest : public ::testing::Test {
 protected:
  // The settings are shared by the whole process, so they are reset before and after each test;
  // otherwise the transforms one test sets would reach the next.
  void SetUp() override {
    hip_conf_set_defaults();
    thread.set_stats(&stats);
  }
  void TearDown() override { hip_conf_set_defaults(); }
  ManualClock clock;
  ScopedClock scoped{clock};
  hip_proto_stats stats{};
  protocol_thread thread{0, daemon_protocol_thread_ops()};
  // Points into `thread`, so it has to be declared after it and is valid only as long as the
  // thread lives.
  hip_proto_threadinfo* pt = thread.threadinfo();
  in6_addr a = hitHipAssoc(1), b = hitHipAssoc(2), c = hitHipAssoc(3);
};

TEST_F(AssocTest, OnePairOneAssociationOneRow) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(find_or_init_hip_association(pt, &a, &b), ab);
  EXPECT_EQ(row_count(), 1);
  // The pair is ordered: the same two HITs the other way round make a second association with a
  // row of its own.
  _hip_assoc* ba = find_or_init_hip_association(pt, &b, &a);
  EXPECT_NE(ba, ab);
  EXPECT_EQ(row_count(), 2);
  EXPECT_EQ(find_hip_association_by_hit(pt, &a, &b), ab);
  EXPECT_EQ(find_hip_association_by_hit(pt, &a, &c), nullptr);
  EXPECT_EQ(memcmp(&ab->hi->hit, &a, 16), 0);
  EXPECT_EQ(memcmp(&ab->peer_hi->hit, &b, 16), 0);
  EXPECT_EQ(ab->state, UNASSOCIATED);
  EXPECT_EQ(ab->state_time, static_cast<uint64_t>(clock.monotonicTicks()));
  EXPECT_EQ(ab->stats->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(memcmp(&ab->stats->peer_hit, &b, 16), 0);
  // Three find_or_init calls and two plain lookups make 5; the lookup that found nothing counts
  // too.
  EXPECT_EQ(stats.hip_a_by_hit, 5u);

  EXPECT_EQ(free_hip_assoc(pt, ab), 0);
  EXPECT_EQ(row_count(), 1);
  // Stands for an association that is not in the table: its pair a, b was freed just above. The
  // call must answer -1 and release nothing, since these objects are on the stack.
  _hip_assoc gone{};
  _hi_node x{}, y{};
  x.hit = a;
  y.hit = b;
  gone.hi = &x;
  gone.peer_hi = &y;
  EXPECT_EQ(free_hip_assoc(pt, &gone), -1);
  free_hip_associations(pt);
  EXPECT_EQ(thread.association_count(), 0u);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(AssocTest, NewAssociationTakesTransformsAndGroupFromSettings) {
  HCNF.dh_group = 5;
  // The 3 lies behind the 0 and is never reached, and 11 is dropped, which leaves bits 1 and 7.
  const uint16_t hipx[] = {1, 7, 11, 0, 3};
  // Only 9 survives from this list. ESP suites sit 13 bits above their number, so it becomes bit
  // 22 and the whole mask is 0x400082.
  const uint16_t espx[] = {2, 13, 1, 9};
  memcpy(HCNF.hip_transforms, hipx, sizeof(hipx));
  memcpy(HCNF.esp_transforms, espx, sizeof(espx));
  // The settings must be in place before this call, because a new association takes its transforms
  // and group from them as it is made.
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  // The lists end at their first 0; suites outside 1..12 have no bit, nor
  // do unknown ones (2), a HIP suite without an HMAC hash (11) or an ESP
  // suite the data plane cannot carry (1, AES-128).
  EXPECT_EQ(ab->available_transforms, (1u << 1) | (1u << 7) | (1u << (13 + 9)));
  EXPECT_EQ(ab->dh_group_id, 5);
}

struct StateTimeCase {
  std::string what;
  int32_t first;
  int32_t second;
  // Whether the second set_state, 1000 ticks after the first, gives the association a new
  // state_time.
  bool time_moves;
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside the struct;
// failures then show the case's name instead of its raw bytes.
void PrintTo(const StateTimeCase& c, std::ostream* os) {
  *os << c.what;
}

// AssocTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StateTimeTest : public AssocTest, public ::testing::WithParamInterface<StateTimeCase> {};

TEST_P(StateTimeTest, TimeFollowsTheRule) {
  const StateTimeCase& p = GetParam();
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  // Moves the clock away from the creation time, so that the check on t1 cannot pass with the time
  // stored at creation.
  clock.advance(1000);
  set_state(ab, p.first);
  const uint64_t t1 = static_cast<uint64_t>(clock.monotonicTicks());
  EXPECT_EQ(ab->state_time, t1);
  clock.advance(1000);
  set_state(ab, p.second);
  // From I1_SENT to I2_SENT the time becomes t1 + 1000, while a repeated CLOSING stays at t1.
  // UNASSOCIATED is the repeated state whose time still moves.
  EXPECT_EQ(ab->state_time, p.time_moves ? t1 + 1000 : t1);
  EXPECT_EQ(ab->stats->last_state_change, ab->state_time);
  set_state(nullptr, ESTABLISHED);  // ignored
}

INSTANTIATE_TEST_SUITE_P(
    SetState, StateTimeTest,
    ::testing::Values(StateTimeCase{"established_twice_keeps", ESTABLISHED, ESTABLISHED, false},
                      StateTimeCase{"unassociated_twice_moves", UNASSOCIATED, UNASSOCIATED, true},
                      StateTimeCase{"change_moves", I1_SENT, I2_SENT, true},
                      StateTimeCase{"closing_twice_keeps", CLOSING, CLOSING, false}),
    velomar::test::caseName<StateTimeCase>);

// "est_peer_hit.<peer HIT>" in the global state, with the HIT in its
// inet_ntop text, while an association with that peer is ESTABLISHED.
bool published(const in6_addr& peer) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &peer, text, sizeof text);
  std::string value;
  // Only the presence of the key counts; the value is not looked at. The key must carry the exact
  // inet_ntop text, with its shortened run of zeros.
  return GlobalState::getInstance()->fetch(std::string("est_peer_hit.") + text, value);
}

// `first` and `second` share the peer under different local HITs, while `other` shares only the
// local HIT with `first`. The global state outlives the fixture, so the test ends with both peers
// withdrawn.
TEST_F(AssocTest, AnEstablishedPeerIsPublishedUntilNoAssociationWithItIsEstablished) {
  in6_addr peer{};
  inet_pton(AF_INET6, "2001:1f:ab::cd", &peer);
  _hip_assoc* first = find_or_init_hip_association(pt, &a, &peer);
  _hip_assoc* second = find_or_init_hip_association(pt, &b, &peer);
  _hip_assoc* other = find_or_init_hip_association(pt, &a, &c);

  for (int32_t state : {I1_SENT, I2_SENT, R2_SENT, HIP_STATE_RELAYED}) {
    set_state(first, state);
    EXPECT_FALSE(published(peer)) << hip_state_name(state);
  }
  set_state(first, ESTABLISHED);
  EXPECT_TRUE(published(peer));
  // If this repeat counted as a second tunnel, the entry would still be there after `first` goes
  // to CLOSED further down.
  set_state(first, ESTABLISHED);  // again: still one
  set_state(other, ESTABLISHED);
  set_state(other, CLOSING);
  EXPECT_TRUE(published(peer)) << "another peer's tunnel leaves it alone";

  // A second association with the same peer keeps it while one stays.
  set_state(second, ESTABLISHED);
  set_state(first, CLOSING);
  EXPECT_TRUE(published(peer));
  set_state(first, ESTABLISHED);
  // Freeing an established association gives up its own share only; `first` is established again
  // and keeps the entry.
  EXPECT_EQ(free_hip_assoc(pt, second), 0);
  EXPECT_TRUE(published(peer));
  set_state(first, CLOSED);
  EXPECT_FALSE(published(peer));

  // Freed while established, alone or with the whole table.
  set_state(first, ESTABLISHED);
  EXPECT_EQ(free_hip_assoc(pt, first), 0);
  EXPECT_FALSE(published(peer));
  // Both earlier associations with this peer are freed by now, so these are new ones. Two of them
  // show that clearing the table gives up every share.
  set_state(find_or_init_hip_association(pt, &a, &peer), ESTABLISHED);
  set_state(find_or_init_hip_association(pt, &b, &peer), ESTABLISHED);
  EXPECT_TRUE(published(peer));
  free_hip_associations(pt);
  EXPECT_FALSE(published(peer));
  // `other` was left in CLOSING, so its peer's entry was withdrawn before the table was cleared
  // and must not have come back.
  EXPECT_FALSE(published(c));
}

TEST_F(AssocTest, StateNamesAndTheStateColumn) {
  struct {
    int32_t state;
    const char* name;
    // "UNASSOCIATED" fills all 12 bytes and leaves no room for a terminator; "INVALID_STATE" has
    // 13 characters and loses its last one.
    const char* column;  // 12 bytes, zero-padded
  } cases[] = {{UNASSOCIATED, "UNASSOCIATED", "UNASSOCIATED"},
               {I1_SENT, "I1_SENT", "I1_SENT"},
               {I2_SENT, "I2_SENT", "I2_SENT"},
               {R2_SENT, "R2_SENT", "R2_SENT"},
               {ESTABLISHED, "ESTABLISHED", "ESTABLISHED"},
               {CLOSING, "CLOSING", "CLOSING"},
               {CLOSED, "CLOSED", "CLOSED"},
               {FAILED, "FAILED", "FAILED"},
               {HIP_STATE_RELAYED, "RELAYED", "RELAYED"},
               {9, "INVALID_STATE", "INVALID_STAT"},
               {-1, "INVALID_STATE", "INVALID_STAT"}};
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(ab, c.state);
    EXPECT_STREQ(hip_assoc_state_name(ab), c.name);
    // Starts as zeros so that the comparison covers the padding too. A string comparison would not
    // do, as a full column has no terminator.
    char expected[12] = {};
    memcpy(expected, c.column, strlen(c.column));
    EXPECT_EQ(memcmp(ab->stats->state, expected, 12), 0);
  }
  EXPECT_STREQ(hip_assoc_state_name(nullptr), "UNASSOCIATED (null hip_assoc)");
  // The loop ended with -1; this puts a name that fills the column into the row for the dump.
  set_state(ab, 9);
  std::ostringstream out;
  tmstat::dumpScope(tmstat_singleton_getstore(), out, "hip_assoc");
  // The blank after the name shows that the dump stops at 12 bytes and does not run on into the
  // next field.
  EXPECT_NE(out.str().find("INVALID_STAT "), std::string::npos) << out.str();
}

TEST_F(AssocTest, RowFollowsTheAssociation) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  // Zeroed first, because the row's copy is compared byte by byte, flow label and scope included.
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(10500);
  inet_pton(AF_INET6, "2001:db8::7", &peer.sin6_addr);
  ab->peer_hi->addrs.addr = peer;
  ab->spi_in = htonl(0x1234);
  ab->spi_out = htonl(0x5678);
  ab->path_mtu = 1400;
  ab->hip_transform = 1;
  ab->esp_transform = 2;
  ab->keymat_index = 64;
  ab->use_time = 77;
  // Written into the row itself, not the association, to show that the set_state below leaves it
  // alone.
  ab->stats->update_id = 9;
  // The fields above are set directly, so this call is what has to carry them into the row.
  set_state(ab, ESTABLISHED);
  const hip_assoc_stats* s = ab->stats;
  EXPECT_EQ(memcmp(&s->peer_addr, &peer, sizeof(peer)), 0);
  sockaddr_in6 zero{};
  // No local address was set on the association, so the row's must be all zero.
  EXPECT_EQ(memcmp(&s->local_addr, &zero, sizeof(zero)), 0);
  // The row keeps SPIs in network byte order, just as the association holds them.
  EXPECT_EQ(s->spi_in, htonl(0x1234));
  EXPECT_EQ(s->spi_out, htonl(0x5678));
  EXPECT_EQ(s->path_mtu, 1400);
  EXPECT_EQ(s->hip_xfrm, 1);
  EXPECT_EQ(s->esp_xfrm, 2);
  EXPECT_EQ(s->keymat_idx, 64);
  // This column is filled from use_time, in spite of its different name.
  EXPECT_EQ(s->last_hip_keepalive, 77u);
  EXPECT_EQ(s->update_id, 9u);  // kept by the UPDATE code, not here
}

TEST_F(AssocTest, LookupBySpiUsesTheOutboundSpi) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  _hip_assoc* ac = find_or_init_hip_association(pt, &a, &c);
  // Set only so that the lookup of 0x11 below can show that an inbound SPI does not match.
  ab->spi_in = 0x11;
  ab->spi_out = 0x22;
  ac->spi_out = 0xffffffff;
  EXPECT_EQ(find_hip_association_by_spi(pt, 0x22), ab);
  EXPECT_EQ(find_hip_association_by_spi(pt, 0x11), nullptr);
  EXPECT_EQ(find_hip_association_by_spi(pt, 0), nullptr);
  // `ac` really has this value as its outbound SPI and still is not found: the lookup refuses
  // 0xffffffff.
  EXPECT_EQ(find_hip_association_by_spi(pt, 0xffffffff), nullptr);
  // Four lookups were made and only one found something, so misses and refused values count as
  // well.
  EXPECT_EQ(stats.hip_a_by_spi, 4u);
}

// `code` is what the callback returns on each visit, `visited` how often it must be called, and
// `left` how many of the five associations must remain.
struct WalkCaseHipAssoc {
  std::string what;
  int code;
  int visited;
  size_t left;
};

void PrintTo(const WalkCaseHipAssoc& c, std::ostream* os) {
  *os << c.what;
}

class WalkTest : public AssocTest, public ::testing::WithParamInterface<WalkCaseHipAssoc> {};

// `data` must point to a pair of ints: the first counts the visits, the second is the code to
// return.
int walk_cb(hip_proto_threadinfo*, _hip_assoc* assoc, void* data) {
  auto* seen = static_cast<std::pair<int, int>*>(data);
  ++seen->first;
  EXPECT_NE(assoc->hi, nullptr);
  return seen->second;
}

TEST_P(WalkTest, CallbackCodeDecides) {
  const WalkCaseHipAssoc& w = GetParam();
  // Five associations, from the local HIT `a` to the peers 2001:10::a up to 2001:10::e.
  for (uint8_t i = 10; i < 15; ++i) {
    in6_addr p = hitHipAssoc(i);
    find_or_init_hip_association(pt, &a, &p);
  }
  std::pair<int, int> seen{0, w.code};
  // With CB_DELETE the entries vanish during the walk, and all five must still be visited, so the
  // walk may not depend on an entry it has just removed.
  for_each_hip_assoc(pt, walk_cb, &seen);
  EXPECT_EQ(seen.first, w.visited);
  EXPECT_EQ(thread.association_count(), w.left);
  EXPECT_EQ(row_count(), static_cast<int>(w.left));
  // Counts walks, not visits: 1 whether the callback ran once or five times.
  EXPECT_EQ(stats.hip_a_for_each, 1u);
}

// Deleting and stopping are independent: "stop" visits one and leaves 5, "delete_and_stop" visits
// one and leaves 4.
INSTANTIATE_TEST_SUITE_P(ForEach, WalkTest,
                         ::testing::Values(WalkCaseHipAssoc{"continue", CB_CONTINUE, 5, 5},
                                           WalkCaseHipAssoc{"stop", CB_STOP, 1, 5},
                                           WalkCaseHipAssoc{"delete", CB_DELETE, 5, 0},
                                           WalkCaseHipAssoc{"delete_and_stop", CB_DELETE_STOP, 1, 4}),
                         velomar::test::caseName<WalkCaseHipAssoc>);

TEST_F(AssocTest, InitCopiesTheLocalIdentityOnce) {
  _hi_node* me = create_new_hi_node();
  me->hit = a;
  inet_pton(AF_INET, "1.2.3.4", &me->lsi);
  // The cast matters: the key size is a variadic argument that OpenSSL reads as a size_t, and a
  // plain int would have the wrong type.
  me->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  me->algorithm = HI_ALG_RSA;
  me->r1_gen_count = 10;
  snprintf(me->name, sizeof(me->name), "host-1024");
  me->name_len = 9;
  _hip_assoc* ab = init_hip_assoc(pt, me, &b);
  ASSERT_NE(ab, nullptr);
  // The same pointer, so the key is shared and not duplicated, unlike the plain fields compared
  // below.
  EXPECT_EQ(ab->hi->key, me->key);
  EXPECT_EQ(ab->hi->lsi.s_addr, me->lsi.s_addr);
  EXPECT_EQ(ab->hi->algorithm, HI_ALG_RSA);
  EXPECT_EQ(ab->hi->r1_gen_count, 10u);
  EXPECT_STREQ(ab->hi->name, "host-1024");
  EXPECT_EQ(ab->hi->name_len, 9);
  // Changes the source after the first call. The second call must return the existing association
  // with its name length still 9, not copy the identity again.
  me->name_len = 0;
  EXPECT_EQ(init_hip_assoc(pt, me, &b), ab);
  EXPECT_EQ(ab->hi->name_len, 9);
  EXPECT_EQ(init_hip_assoc(pt, nullptr, &b), nullptr);
  // The association holds its own reference: freeing it leaves the key usable.
  free_hip_associations(pt);
  EXPECT_STREQ(evp_pkey_type(me->key), "RSA");
  // Gives up the test's own reference to the key, which the type check above still needed.
  free_hi_node(me);
}

TEST_F(AssocTest, OwnedMembersGoWithTheAssociation) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  ab->rexmt_pkt = pkt_alloc();
  ab->rexmt_count = 3;
  ab->rexmt_time = 5;
  // Drops the waiting packet and resets count and time together, adding one to the released
  // packets.
  clear_retransmissions(pt, ab);
  EXPECT_EQ(ab->rexmt_pkt, nullptr);
  EXPECT_EQ(ab->rexmt_count, 0);
  EXPECT_EQ(ab->rexmt_time, 0u);
  EXPECT_EQ(stats.pkts_released, 1u);
  // With nothing waiting, a second call must not count another release.
  clear_retransmissions(pt, ab);
  EXPECT_EQ(stats.pkts_released, 1u);

  // Zeroed memory, so the members the test does not fill are null when the association is
  // released.
  ab->rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  ab->rekey->dh = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ab->peer_rekey = static_cast<hip_rekey*>(calloc(1, sizeof(hip_rekey)));
  ab->peer_rekey->peer_dh = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // The flag picks the side: true frees only the association's own rekey and leaves peer_rekey for
  // the final release.
  free_hipa_rekey(ab, true);
  EXPECT_EQ(ab->rekey, nullptr);
  EXPECT_NE(ab->peer_rekey, nullptr);
  // From here on the members are filled only to be released with the association, together with
  // the peer_rekey that is still set.
  ab->echo = static_cast<hip_echo*>(calloc(1, sizeof(hip_echo)));
  ab->dh = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ab->dh_secret = static_cast<uint8_t*>(malloc(32));
  ab->dh_secret_len = 32;
  ab->uauth.data = static_cast<uint8_t*>(malloc(8));
  ab->rexmt_pkt = pkt_alloc();
  // The destructor releases the rest; ASan reports anything left behind.
  EXPECT_EQ(free_hip_assoc(pt, ab), 0);
}

TEST_F(AssocTest, StateTransitionLine) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  set_state(ab, I1_SENT);
  // Starts after set_state, so that only the three calls below add to the captured lines.
  GlobalCapture capture;
  // 0xffff is printed as RELAYED, while the 12 in the next call has no name and comes out as
  // INVALID_STATE.
  log_state_transition_(QVL_LOGLEVEL_WARN, ab, 0xffff, "timeout %d", 3);
  // The reason is cut to 63 characters, so of these 100 only 63 appear in the line.
  log_state_transition_(QVL_LOGLEVEL_WARN, ab, 12, "%s", std::string(100, 'r').c_str());
  log_state_transition_(QVL_LOGLEVEL_WARN, nullptr, ESTABLISHED, "x");
  // The call only writes the line; the new state it names is not applied to the association.
  EXPECT_EQ(ab->state, I1_SENT);
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0].content,
            "HIP association with 2001:10::2 state: I1_SENT=>RELAYED reason: timeout 3");
  EXPECT_EQ(capture.lines[1].content,
            "HIP association with 2001:10::2 state: I1_SENT=>INVALID_STATE reason: " + std::string(63, 'r'));
  EXPECT_EQ(capture.lines[2].content,
            "HIP association with (null) state: UNASSOCIATED (null hip_assoc)=>ESTABLISHED reason: x");
}

}  // namespace

namespace {

// Takes the port in host byte order and leaves flow label and scope at zero.
sockaddr_in6 v6HipAssoc(const char* text, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &s.sin6_addr);
  return s;
}

TEST_F(AssocTest, LookupByPacketNeedsBothAddresses) {
  _hip_assoc* ab = find_or_init_hip_association(pt, &a, &b);
  ab->hi->addrs.addr = v6HipAssoc("2001:db8::1", 10500);
  ab->peer_hi->addrs.addr = v6HipAssoc("2001:db8::2", 10500);
  // The packet travels from the peer to this host, so `src` matches the peer's address and `dst`
  // the local one. Port 4000 differs from the stored 10500 on purpose.
  const sockaddr_in6 src = v6HipAssoc("2001:db8::2", 4000), dst = v6HipAssoc("2001:db8::1", 10500),
                     other = v6HipAssoc("2001:db8::3", 10500);
  auto* s = reinterpret_cast<const sockaddr*>(&src);
  auto* d = reinterpret_cast<const sockaddr*>(&dst);
  auto* o = reinterpret_cast<const sockaddr*>(&other);
  // Ports do not count; the receiver's HIT is the local one.
  EXPECT_EQ(find_hip_association_by_hits_addrs(pt, s, d, &a, &b), ab);
  // The addresses still fit, but the table has no association for the pair b, a.
  EXPECT_EQ(find_hip_association_by_hits_addrs(pt, s, d, &b, &a), nullptr);
  // Here and in the next check just one address is wrong, first the source and then the
  // destination; either is enough to find nothing.
  EXPECT_EQ(find_hip_association_by_hits_addrs(pt, o, d, &a, &b), nullptr);
  EXPECT_EQ(find_hip_association_by_hits_addrs(pt, s, o, &a, &b), nullptr);
}

}  // namespace
