// The security association database: adding, lookups, marks, the
// destination cache, sweeps, counters and rows, MTUs, deferred freeing.
#include "usermode/hip_sadb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SadbFixture.h"
#include "hip/hip_keymat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

// TRACE on the input side for one case; the level it found comes back after,
// so the cases that run later in the same process log as before.
class TraceOn {
 public:
  // The initializer reads the level before the body raises it. Reading it after setLogLevel would
  // save TRACE, and the destructor would then leave TRACE switched on.
  TraceOn() : level_(BasicLog::LoggerGlobals::getInstance().input_side().getLogLevel()) {
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
  }
  ~TraceOn() { BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(level_); }
  TraceOn(const TraceOn&) = delete;
  TraceOn& operator=(const TraceOn&) = delete;

 private:
  qvl_loglevel level_;
};

// Level and whole text must both match, so a line with the right words at another level does not
// count. Cases use the negative result as well, to show that a line was not written.
bool hasLineHipSadb(const std::vector<CapturedLine>& lines, qvl_loglevel level, const std::string& text) {
  for (const CapturedLine& l : lines)
    if (l.level == level && l.content == text) return true;
  return false;
}

bool hasPrefixHipSadb(const std::vector<CapturedLine>& lines, const std::string& text) {
  // rfind with start position 0 can only match at the very beginning, which makes this a prefix
  // test that does not scan the rest of the line.
  for (const CapturedLine& l : lines)
    if (l.content.rfind(text, 0) == 0) return true;
  return false;
}

// A sweep visitor that deletes DELETED entries whose expiry has passed, as
// the engines' sweeps do, and records every SPI it sees.
struct Recorder {
  // This grows across sweeps when one Recorder is reused, so cases that compare it use a fresh
  // Recorder per pass.
  std::vector<uint32_t> seen;
  // The default of 0 matches no SPI these cases add, so a sweep runs to its end unless a case sets
  // this field.
  uint32_t stopAt = 0;  // the visitor asks to stop on this SPI
  // In ticks of the test clock. A case that expects deletion must set it: left at 0, the visitor
  // keeps a DELETED entry whose expiry is above 0.
  int64_t now = 0;
};

// Deleting and stopping are independent answers, so there are four results: an entry that is due
// on the stopping SPI yields SADB_SWEEP_DELETE_STOP, not a plain stop. The annotation means the
// sweep calls the visitor with the entry's lock held, so the visitor must not take it again.
int recordAndReap(sadb_entry* e, void* ctx) REQUIRES(e->lock) {
  auto* r = static_cast<Recorder*>(ctx);
  r->seen.push_back(e->spi);
  const bool reap = e->state == DELETED && e->expire <= r->now;
  if (e->spi == r->stopAt) return reap ? SADB_SWEEP_DELETE_STOP : SADB_SWEEP_KEEP_STOP;
  return reap ? SADB_SWEEP_DELETE : SADB_SWEEP_KEEP;
}

using SadbAdd = SadbTest;

// One outbound and one inbound SA for the same peer. The outbound one must be reachable through
// both indexes; the inbound one is checked by SPI, with the fields that differ by direction.
TEST_F(SadbAdd, FoundBySpiAndByDestinationWithCopiedFields) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(5), 2, PROPOSED);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  // The caller's buffers are its own again once the add returns.
  out.e_key[0] = 0xee;

  sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->direction, SADB_DIRECTION_OUT);
  EXPECT_EQ(sadbRead(&sadb_entry::state, e), ACTIVE);
  // Still 1 although the builder's buffer now starts with 0xee, so the entry reads its own copy of
  // the key.
  EXPECT_EQ(sadbRead(&sadb_entry::e_key, e)[0], 1);
  EXPECT_EQ(sadbRead(&sadb_entry::a_key, e)[0], 9);
  EXPECT_EQ(e->a_len, 20u);
  EXPECT_TRUE(sameHit(e->dst_hit, sadbHit(2)));
  EXPECT_EQ(sadbRead(&sadb_entry::src, e).in4.sin_addr.s_addr, inet_addr("192.0.2.1"));
  EXPECT_EQ(sadbRead(&sadb_entry::idle, e), 1);
  // A fixed tick value, which holds because this case does not advance the clock before the add.
  EXPECT_EQ(e->created, 1'000 * kSec);
  EXPECT_EQ(sadbRead(&sadb_entry::mtu, e), 65535);  // overlay_mtu not configured
  // The pointers are compared, not the contents: both indexes must lead to the same entry, or
  // counters and marks made through one would be missed through the other.
  EXPECT_EQ(hip_sadb_lookup_addr(&e->dst_hit), e);

  sadb_entry* i = hip_sadb_lookup_spi(sadbSpi(5));
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(sadbRead(&sadb_entry::state, i), PROPOSED);
  EXPECT_EQ(sadbRead(&sadb_entry::mtu, i), 0);  // inbound entries carry no MTU
  const in6_addr unknown = sadbHit(9);
  EXPECT_EQ(hip_sadb_lookup_addr(&unknown), nullptr);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(6)), nullptr);
}

// The outbound SA is added first and is found while it is alone. Once the inbound one exists the
// same lookup answers differently, so the result depends on direction and not on the order of
// adding.
TEST_F(SadbAdd, InboundAndOutboundMayShareAnSpiAndInboundIsFoundFirst) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4))->direction, SADB_DIRECTION_OUT);
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4), 2);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4))->direction, SADB_DIRECTION_IN);
}

TEST_F(SadbAdd, BadArgumentsAreRefusedAndAddNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // takes the builder by reference, so its change reaches the arguments passed on below.
    void (*spoil)(SaBuilder&);
  };
  const Case cases[] = {
      {"no source", [](SaBuilder& s) { s.args.src = nullptr; }},
      {"no destination", [](SaBuilder& s) { s.args.dst = nullptr; }},
      {"no authentication key", [](SaBuilder& s) { s.args.a_key = nullptr; }},
      {"source of family 0", [](SaBuilder& s) { s.src.sin_family = 0; }},
      {"direction 3", [](SaBuilder& s) { s.args.direction = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the warning of one case cannot satisfy or spoil the check of
    // another.
    GlobalCapture capture;
    SaBuilder s(SADB_DIRECTION_OUT, sadbSpi(4));
    // The pointers are set up first and spoiled afterwards, and hip_sadb_add is called directly
    // rather than through the builder's add(), so nothing comes between the spoiled argument and
    // the database.
    s.point();
    c.spoil(s);
    EXPECT_EQ(hip_sadb_add("test", s.args), SADB_ADD_ERROR_GENERAL);
    EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), nullptr);
    const bool warned =
        hasLineHipSadb(capture.lines, QVL_LOGLEVEL_WARN, "sadb_add() invalid direction specified: 3");
    // Checks both ways: the invalid direction must give this warning, and the other refusals must
    // not.
    EXPECT_EQ(warned, std::string(c.name) == "direction 3");
  }
  // A relay entry needs no authentication key.
  SaBuilder relay(SADB_DIRECTION_IN, sadbSpi(4));
  relay.args.mode = SADB_MODE_RELAY;
  relay.point();
  relay.args.a_key = nullptr;
  EXPECT_EQ(hip_sadb_add("test", relay.args), SADB_ADD_OK);
  EXPECT_EQ(sadbRead(&sadb_entry::a_key, hip_sadb_lookup_spi(sadbSpi(4))), nullptr);
  // The outbound SA in the first case reads 1 for this field; a relay entry reads 0.
  EXPECT_EQ(sadbRead(&sadb_entry::idle, hip_sadb_lookup_spi(sadbSpi(4))), 0);
}

TEST_F(SadbAdd, DuplicateSpiIsRefusedUnlessTheOldOneIsDeleted) {
  SaBuilder first(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  // The two builders carry ifindex 1 and 2, which later tells which of them holds the SPI.
  first.args.ifindex = 1;
  ASSERT_EQ(first.add(), SADB_ADD_OK);
  sadb_entry* old = hip_sadb_lookup_spi(sadbSpi(4));

  SaBuilder second(SADB_DIRECTION_OUT, sadbSpi(4), 3);
  second.args.ifindex = 2;
  EXPECT_EQ(second.add(), SADB_ADD_ERROR_DUPLICATE);
  // The refused add must leave the first entry in place, the very same object and not a rebuilt
  // one.
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), old);
  const in6_addr peer3 = sadbHit(3);
  // A refusal must also leave no trace in the destination cache. A node for peer 3 here would mean
  // the add had changed the cache before it checked the SPI.
  EXPECT_EQ(hip_sadb_lookup_addr(&peer3), nullptr);

  // A REPLACED entry still blocks the SPI.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 5, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(second.add(), SADB_ADD_ERROR_DUPLICATE);

  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  // No sweep has run since the mark. A DELETED entry frees its SPI at once, so a new SA can take
  // over without waiting for the old one to be removed.
  ASSERT_EQ(second.add(), SADB_ADD_OK);
  sadb_entry* now = hip_sadb_lookup_spi(sadbSpi(4));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(sadbRead(&sadb_entry::ifindex, now), 2u);
  EXPECT_EQ(hip_sadb_lookup_addr(&peer3), now);
}

TEST_F(SadbAdd, RelayEntryWithTheSameHitsIsRefreshed) {
  GlobalCapture capture;
  SaBuilder relay(SADB_DIRECTION_IN, sadbSpi(4), 2);
  relay.args.mode = SADB_MODE_RELAY;
  // A lifetime of 0 gives no random spread (see the {0, 0, 0} row of the jitter case), which suits
  // the exact comparison of expiries below.
  relay.args.lifetime = 0;
  ASSERT_EQ(relay.add(), SADB_ADD_OK);
  sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
  // Copied now because the refresh changes the same entry in place; reading it later through e
  // would give the new value.
  const int64_t firstExpire = e->expire;

  clock.advance(10 * kSec);
  SaBuilder again(SADB_DIRECTION_IN, sadbSpi(4), 2);
  again.args.mode = SADB_MODE_RELAY;
  EXPECT_EQ(again.add(), SADB_ADD_REFRESHED_RELAY);
  // The expiry moves by exactly the ten seconds the clock advanced, so repeated adds keep a relay
  // entry alive.
  EXPECT_EQ(e->expire, firstExpire + 10 * kSec);
  // A refresh from unchanged addresses is silent. The capture has run since the start of the case,
  // so this covers both adds so far.
  EXPECT_FALSE(hasPrefixHipSadb(capture.lines, "updating SADB entry"));

  SaBuilder moved(SADB_DIRECTION_IN, sadbSpi(4), 2);
  moved.args.mode = SADB_MODE_RELAY;
  moved.src = v4("198.51.100.9", 4000);
  EXPECT_EQ(moved.add(), SADB_ADD_REFRESHED_RELAY);
  EXPECT_EQ(sadbRead(&sadb_entry::src, e).in4.sin_addr.s_addr, inet_addr("198.51.100.9"));
  // The new source address was written into the existing entry, so pointers to it remain good and
  // the SPI keeps one entry.
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), e);
  EXPECT_TRUE(
      hasLineHipSadb(capture.lines, QVL_LOGLEVEL_INFO,
                     "updating SADB entry SPI 0x04000001 src from 192.0.2.1:10500 to 198.51.100.9:4000"));

  // Other HITs, or a protocol SA, are a duplicate.
  SaBuilder other(SADB_DIRECTION_IN, sadbSpi(4), 3);
  other.args.mode = SADB_MODE_RELAY;
  EXPECT_EQ(other.add(), SADB_ADD_ERROR_DUPLICATE);
  SaBuilder plain(SADB_DIRECTION_IN, sadbSpi(4), 2);
  EXPECT_EQ(plain.add(), SADB_ADD_ERROR_DUPLICATE);
}

TEST(SadbResultText, NamesEveryResult) {
  // Bare numbers pin the values of the result codes as well as their names, so renumbering a
  // constant fails here. A value outside the set falls back to text that contains the number, as
  // -7 shows.
  EXPECT_STREQ(hip_sadb_add_result_str(0), "SADB_ADD_OK");
  EXPECT_STREQ(hip_sadb_add_result_str(-1), "SADB_ADD_ERROR_GENERAL");
  EXPECT_STREQ(hip_sadb_add_result_str(-2), "SADB_ADD_REFRESHED_RELAY");
  EXPECT_STREQ(hip_sadb_add_result_str(-3), "SADB_ADD_ERROR_DUPLICATE");
  EXPECT_STREQ(hip_sadb_add_result_str(-7), "UNKNOWN -7");
}

TEST_F(SadbAdd, ExpiryJitterStaysWithinTheLifetime) {
  struct Case {
    int64_t lifetimeSeconds;
    int64_t low, high;  // expire - created, seconds
  };
  // The jitter spans 256 whole seconds, from -128 to +127, but never more than the lifetime either
  // way. So 28800 gives 28672 to 28927, 100 can give nothing outside 0 to 200, and 0 leaves the
  // expiry equal to the creation time.
  const Case cases[] = {{28'800, 28'800 - 128, 28'800 + 127}, {100, 0, 200}, {0, 0, 0}};
  // Declared outside both loops so that the 600 adds get different SPIs; starting over for each
  // case would make the adds duplicates.
  uint32_t low = 1;
  for (const Case& c : cases) {
    // The jitter is random, so one add proves little. Repeated draws make it likely that a value
    // outside the bounds shows up.
    for (int i = 0; i < 200; ++i) {
      SaBuilder s(SADB_DIRECTION_IN, sadbSpi(9, low++));
      s.args.lifetime = c.lifetimeSeconds * kSec;
      ASSERT_EQ(s.add(), SADB_ADD_OK);
      const sadb_entry* e = hip_sadb_lookup_spi(s.args.spi);
      const int64_t d = e->expire - e->created;
      // The jitter is in whole seconds. This also lets the two checks below divide without losing
      // a remainder.
      ASSERT_EQ(d % kSec, 0);
      ASSERT_GE(d / kSec, c.low) << c.lifetimeSeconds;
      ASSERT_LE(d / kSec, c.high) << c.lifetimeSeconds;
    }
  }
}

using SadbMark = SadbTest;

TEST_F(SadbMark, DeletedWithoutGraceIsInvisibleAtOnce) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  out.args.ipv6 = 1;
  out.args.mtu = 1400;
  const uint8_t hop[6] = {0x02, 0, 0, 0, 0, 0x42};
  out.args.next_hop = hop;
  ASSERT_EQ(out.add(), SADB_ADD_OK);

  uint8_t ipv6 = 0;
  uint16_t mtu = 0;
  uint8_t nextHop[6] = {};
  // The three out parameters return the dying SA's settings to the caller, who could not look them
  // up afterwards because the SA is already invisible. The other cases pass null for all of them.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, &ipv6, &mtu, nextHop), 0);
  EXPECT_EQ(ipv6, 1);
  EXPECT_EQ(mtu, 1400);
  EXPECT_EQ(std::memcmp(nextHop, hop, 6), 0);

  const in6_addr peer = sadbHit(2);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), nullptr);
  EXPECT_EQ(hip_sadb_lookup_addr(&peer), nullptr);
  // With no callback this is a plain lookup, and it must miss the SA too. No sweep has run yet, so
  // it is the DELETED state that hides the entry here and in the checks below.
  EXPECT_EQ(modify_sadb_entry_safely(sadbSpi(4), nullptr, nullptr), nullptr);
  // A second mark reports -1, the same as for an unknown SPI, because DELETED entries are passed
  // over.
  EXPECT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), -1);
  const sockaddr_in a = v4("192.0.2.9");
  EXPECT_EQ(hip_sadb_update_spi_addrs(sadbSpi(4), reinterpret_cast<const sockaddr*>(&a), nullptr), -1);
  EXPECT_EQ(hip_sadb_have_hit(&peer), 0);
}

TEST_F(SadbMark, GraceKeepsTheSaUsableAsReplaced) {
  // The state change is logged at TRACE, so the level has to be raised before the mark for the
  // line to be captured.
  TraceOn trace;
  GlobalCapture capture;
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4), 2);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 5, nullptr, nullptr, nullptr), 0);
  sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sadbRead(&sadb_entry::state, e), REPLACED);
  // The grace period replaces the remaining lifetime: the expiry counts five seconds from the
  // mark, not from the creation.
  EXPECT_EQ(e->expire, clock.monotonicTicks() + 5 * kSec);
  // The row holds its own copy of the expiry, so the mark has to update both places or readers of
  // the row would see the old time.
  EXPECT_EQ(static_cast<sadb_decrypt_row*>(e->row)->expire, e->expire);
  EXPECT_TRUE(hasLineHipSadb(
      capture.lines, QVL_LOGLEVEL_TRACE,
      "hip_sadb_mark_for_deletion 0x04000001 in <2001:10:0:2::200:2> state ACTIVE -> REPLACED"));
}

TEST_F(SadbMark, MarkActiveTurnsProposedInboundSas) {
  GlobalCapture capture;
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4), 2, PROPOSED);
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(5), 2, PROPOSED);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  EXPECT_EQ(hip_sadb_mark_active(sadbSpi(4)), 0);
  EXPECT_EQ(sadbRead(&sadb_entry::state, hip_sadb_lookup_spi(sadbSpi(4))), ACTIVE);
  // Found again, though already active: a warning, still found.
  EXPECT_EQ(hip_sadb_mark_active(sadbSpi(4)), 0);
  EXPECT_TRUE(hasPrefixHipSadb(capture.lines, "hip_sadb_mark_active 0x04000001 out <"));
  EXPECT_TRUE(
      hasLineHipSadb(capture.lines, QVL_LOGLEVEL_WARN,
                     "hip_sadb_mark_active 0x04000001 out <2001:10:0:1::100:1> in unexpected state ACTIVE"));
  // The outbound table is not searched.
  EXPECT_EQ(hip_sadb_mark_active(sadbSpi(5)), -1);
  // The failed call must not have changed the outbound SA on its way.
  EXPECT_EQ(sadbRead(&sadb_entry::state, hip_sadb_lookup_spi(sadbSpi(5))), PROPOSED);
}

TEST_F(SadbMark, AddressUpdateReachesEntryAndRow) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  // The SA was built with IPv4 addresses, so this changes the family too. The whole sockaddr_in6
  // is compared below, in the entry and in its row, so a copy sized for IPv4 would fail.
  const sockaddr_in6 dst = v6("2001:db8::7", 4500);
  EXPECT_EQ(hip_sadb_update_spi_addrs(sadbSpi(4), nullptr, reinterpret_cast<const sockaddr*>(&dst)), 0);
  sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
  const sadb_sockaddr now = sadbRead(&sadb_entry::dst, e);
  EXPECT_EQ(std::memcmp(&now.in6, &dst, sizeof dst), 0);
  // A null source means leave it alone, so the original address must survive an update of the
  // destination.
  EXPECT_EQ(sadbRead(&sadb_entry::src, e).in4.sin_addr.s_addr, inet_addr("192.0.2.1"));
  auto* row = static_cast<sadb_encrypt_row*>(e->row);
  EXPECT_EQ(std::memcmp(row->dst, &dst, sizeof dst), 0);

  // Three refusals: nothing to update, SPI 0, and an SPI that no entry has.
  EXPECT_EQ(hip_sadb_update_spi_addrs(sadbSpi(4), nullptr, nullptr), -1);
  EXPECT_EQ(hip_sadb_update_spi_addrs(0, nullptr, reinterpret_cast<const sockaddr*>(&dst)), -1);
  EXPECT_EQ(hip_sadb_update_spi_addrs(sadbSpi(8), nullptr, reinterpret_cast<const sockaddr*>(&dst)), -1);
}

TEST_F(SadbMark, RelayEntriesFindTheirReverseByHitPair) {
  in6_addr pair;
  const in6_addr a = sadbHit(2), b = sadbHit(3);
  // A pair is the first eight bytes of one HIT followed by the first eight of the other. The test
  // HITs differ within those bytes (2001:10:0:2 for peer 2, 2001:10:0:3 for peer 3), so the order
  // of the two can be checked.
  hip_sadb_make_hitpair(&pair, &a, &b);
  EXPECT_EQ(std::memcmp(&pair, &a, 8), 0);
  EXPECT_EQ(std::memcmp(pair.s6_addr + 8, &b, 8), 0);
  in6_addr overlap = a;
  // The output is also the second input. Writing b's half first would destroy a's first eight
  // bytes before they were read, so the function has to save or move them beforehand.
  hip_sadb_make_hitpair(&overlap, &b, &overlap);
  EXPECT_EQ(std::memcmp(&overlap, &b, 8), 0);
  EXPECT_EQ(std::memcmp(overlap.s6_addr + 8, &a, 8), 0);

  // Two relay entries for the two directions between peers 2 and 3. Both are in the inbound table,
  // and the swapped HITs are what links them.
  SaBuilder ab(SADB_DIRECTION_IN, sadbSpi(4), 2);
  ab.dst_hit = sadbHit(3);
  ab.args.mode = SADB_MODE_RELAY;
  SaBuilder ba(SADB_DIRECTION_IN, sadbSpi(5), 3);
  ba.dst_hit = sadbHit(2);
  ba.args.mode = SADB_MODE_RELAY;
  ASSERT_EQ(ab.add(), SADB_ADD_OK);
  ASSERT_EQ(ba.add(), SADB_ADD_OK);
  sadb_entry* eab = hip_sadb_lookup_spi(sadbSpi(4));
  sadb_entry* eba = hip_sadb_lookup_spi(sadbSpi(5));
  EXPECT_EQ(hip_sadb_reverse_entry(eab), eba);
  EXPECT_EQ(hip_sadb_reverse_entry(eba), eab);
  // A relay entry is kept in the destination cache under its pair of HITs, source first, although
  // its direction is inbound. The reverse lookup depends on this key.
  EXPECT_EQ(hip_sadb_lookup_addr(&pair), eab);
}

TEST_F(SadbMark, DestinationFollowsTheNewestSa) {
  SaBuilder older(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  SaBuilder newer(SADB_DIRECTION_OUT, sadbSpi(5), 2);
  ASSERT_EQ(older.add(), SADB_ADD_OK);
  ASSERT_EQ(newer.add(), SADB_ADD_OK);
  const in6_addr peer = sadbHit(2);
  sadb_entry* n = hip_sadb_lookup_spi(sadbSpi(5));
  EXPECT_EQ(hip_sadb_lookup_addr(&peer), n);

  // Freeing the older SA leaves the peer's node with the newer one.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  Recorder r;
  r.now = clock.monotonicTicks();
  // Direction 0 is the outbound table and 1 the inbound one; a return of 1 means the sweep reached
  // the end. The visitor reaps the entry because a mark without grace leaves an expiry that is not
  // later than now.
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 0, nullptr), 1);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), nullptr);
  // Removing an entry may drop the peer's node only if the node still points at that entry.
  // Erasing by peer alone would cut off the newer SA.
  EXPECT_EQ(hip_sadb_lookup_addr(&peer), n);

  // Freeing the newest takes the node with it.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(5), 0, nullptr, nullptr, nullptr), 0);
  // The same Recorder serves again, since the clock has not moved and its time is still current.
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 0, nullptr), 1);
  EXPECT_EQ(hip_sadb_lookup_addr(&peer), nullptr);
  SaBuilder again(SADB_DIRECTION_OUT, sadbSpi(5), 2);
  ASSERT_EQ(again.add(), SADB_ADD_OK);
  EXPECT_EQ(hip_sadb_lookup_addr(&peer), hip_sadb_lookup_spi(sadbSpi(5)));
}

TEST_F(SadbMark, InboundEntriesEnumerateInBucketOrder) {
  const uint32_t spis[] = {sadbSpi(3, 1), sadbSpi(3, 2), sadbSpi(3, 3), sadbSpi(7), sadbSpi(200)};
  for (uint32_t spi : spis) {
    SaBuilder s(SADB_DIRECTION_IN, spi);
    ASSERT_EQ(s.add(), SADB_ADD_OK);
  }
  // Bucket 5 lies between the inbound buckets 3 and 7, so an enumeration that strayed into the
  // outbound table would show it in the middle of the list.
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(5));
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  // The middle entry of a bucket with three, so the walk has to step over a deleted entry and go
  // on within the same list.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(3, 2), 0, nullptr, nullptr, nullptr), 0);

  std::vector<uint32_t> order;
  // Passing 0 starts from the beginning, and each returned SPI is the cursor for the next call.
  // The cursor is a number and not a pointer.
  for (sadb_entry* e = hip_sadb_next_decrypt(0); e; e = hip_sadb_next_decrypt(e->spi)) {
    order.push_back(e->spi);
    // Five inbound SAs were added, so more than ten results mean the walk goes in circles; the
    // assertion ends the case instead of letting it run forever.
    ASSERT_LE(order.size(), 10u);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{sadbSpi(3, 1), sadbSpi(3, 3), sadbSpi(7), sadbSpi(200)}));
  // An SPI that is not there continues after its bucket.
  ASSERT_NE(hip_sadb_next_decrypt(sadbSpi(7, 99)), nullptr);
  // Bucket 7 holds an SA, but not this one. The walk does not return to the start of the bucket,
  // so it moves on to bucket 200.
  EXPECT_EQ(hip_sadb_next_decrypt(sadbSpi(7, 99))->spi, sadbSpi(200));
  EXPECT_EQ(hip_sadb_next_decrypt(sadbSpi(201)), nullptr);
}

using SadbSweep = SadbTest;

TEST_F(SadbSweep, KeepingEverythingKeepsTheOrder) {
  const uint32_t spis[] = {sadbSpi(3, 1), sadbSpi(3, 2), sadbSpi(3, 3), sadbSpi(9), sadbSpi(250)};
  for (uint32_t spi : spis) {
    SaBuilder s(SADB_DIRECTION_OUT, spi);
    ASSERT_EQ(s.add(), SADB_ADD_OK);
  }
  // The second pass sees the lists as the first one left them, so a sweep that relinked kept
  // entries in another order would be caught here.
  for (int pass = 0; pass < 2; ++pass) {
    Recorder r;
    uint32_t resume = 0;
    EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 0, &resume), 1);
    EXPECT_EQ(resume, 0u);
    EXPECT_EQ(r.seen, std::vector<uint32_t>(std::begin(spis), std::end(spis)));
  }
  Recorder inbound;
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &inbound, 1, nullptr), 1);
  EXPECT_TRUE(inbound.seen.empty());
}

TEST_F(SadbSweep, StopResumesAtTheNextBucket) {
  struct Case {
    uint8_t stopBucket;
    uint32_t resumeAfter;
  };
  // The resume value is the index of the next bucket, so a stop in bucket 7 gives 8. A stop in
  // bucket 255 gives 256, one past the last, and needs more than eight bits: cut to 0 it would
  // start the table over.
  for (const Case c : {Case{7, 8}, Case{255, 256}}) {
    SCOPED_TRACE(static_cast<int>(c.stopBucket));
    // Both rounds use the SPIs in buckets 3 and 9, so the database is emptied first; otherwise the
    // second round's adds would be refused as duplicates.
    hip_sadb_deinit();
    hip_sadb_init();
    const uint32_t spis[] = {sadbSpi(3), sadbSpi(c.stopBucket, 1), sadbSpi(c.stopBucket, 2), sadbSpi(9)};
    for (uint32_t spi : spis) {
      SaBuilder s(SADB_DIRECTION_IN, spi);
      ASSERT_EQ(s.add(), SADB_ADD_OK);
    }
    Recorder r;
    r.stopAt = sadbSpi(c.stopBucket, 1);
    uint32_t resume = 0;
    // A return of 0 says the sweep stopped early and the resume value is to be passed in again.
    EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 1, &resume), 0);
    EXPECT_EQ(resume, c.resumeAfter);
    // The rest of the stopping bucket is still visited.
    const std::vector<uint32_t> first =
        c.stopBucket < 9
            ? std::vector<uint32_t>{sadbSpi(3), sadbSpi(c.stopBucket, 1), sadbSpi(c.stopBucket, 2)}
            : std::vector<uint32_t>{sadbSpi(3), sadbSpi(9), sadbSpi(c.stopBucket, 1),
                                    sadbSpi(c.stopBucket, 2)};
    // Bucket 9 comes after bucket 7 but before bucket 255, hence the two expected lists. In both,
    // the second entry of the stopping bucket follows the one that asked to stop.
    EXPECT_EQ(r.seen, first);

    Recorder next;
    EXPECT_EQ(hip_sadb_sweep(recordAndReap, &next, 1, &resume), 1);
    // Reaching the end resets the cursor, so the following sweep starts at bucket 0. This also
    // holds when the sweep began at 256 and had nothing to visit.
    EXPECT_EQ(resume, 0u);
    if (c.stopBucket < 9)
      EXPECT_EQ(next.seen, std::vector<uint32_t>{sadbSpi(9)});
    else
      EXPECT_TRUE(next.seen.empty());
  }
}

TEST_F(SadbSweep, DeletedEntriesGoWithTheirLogLine) {
  GlobalCapture capture;
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  out.args.mtu = 1400;
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  sadb_entry* o = modify_sadb_entry_safely(sadbSpi(4), nullptr, nullptr);
  ASSERT_EQ(o->direction, SADB_DIRECTION_IN);
  // Found by destination because a lookup by SPI would give the inbound SA. The three packets
  // therefore belong to the outbound log line, and the inbound line shows zeros.
  hip_sadb_inc_bytes(hip_sadb_lookup_addr(&out.dst_hit), 3, 300, true, clock.monotonicTicks());
  // Advancing before the marks gives the log lines their age of 42 seconds.
  clock.advance(42 * kSec);
  // Inbound first: mark both.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  // The SPI is shared: the first mark takes the inbound SA, and this one passes over it as deleted
  // and reaches the outbound SA.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), nullptr);
  Recorder r;
  r.now = clock.monotonicTicks();
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 0, nullptr), 1);
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 1, nullptr), 1);
  EXPECT_TRUE(hasLineHipSadb(
      capture.lines, QVL_LOGLEVEL_INFO,
      "SALOG 0x04000001 OUT 2001:10:0:2::200:2 192.0.2.2:10500: 42 seconds, 3 packets, 300 bytes, 0 "
      "dropped, 1400 mtu, 0 ndp_probes, 0 arp_probes, 0 icmp6_seqno"));
  EXPECT_TRUE(hasLineHipSadb(
      capture.lines, QVL_LOGLEVEL_INFO,
      "SALOG 0x04000001 IN 2001:10:0:2::200:2 192.0.2.1:10500: 42 seconds, 0 packets, 0 bytes, 0 "
      "dropped, 0 lost"));
  Recorder after;
  hip_sadb_sweep(recordAndReap, &after, 0, nullptr);
  hip_sadb_sweep(recordAndReap, &after, 1, nullptr);
  // This Recorder has time 0 and would have kept the entries, so an empty list means they are
  // really gone and not just reaped again here.
  EXPECT_TRUE(after.seen.empty());
}

TEST_F(SadbSweep, InboundLossAboveThreePercentIsAWarning) {
  struct Case {
    uint64_t packets, lost;
    qvl_loglevel level;
  };
  // The share is lost out of received plus lost. 3 of 100 is exactly three percent and stays INFO,
  // while 4 of 101 is about 3.96 and warns. With nothing received, one lost packet is a full loss,
  // and 0 of 0 must not divide by zero.
  const Case cases[] = {{97, 3, QVL_LOGLEVEL_INFO},
                        {97, 4, QVL_LOGLEVEL_WARN},
                        {0, 1, QVL_LOGLEVEL_WARN},
                        {0, 0, QVL_LOGLEVEL_INFO}};
  uint32_t low = 1;
  for (const Case& c : cases) {
    GlobalCapture capture;
    SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4, low++));
    ASSERT_EQ(in.add(), SADB_ADD_OK);
    sadb_entry* e = hip_sadb_lookup_spi(in.args.spi);
    // Set before the packet count, and both before the mark, since the log line written by the
    // sweep takes its figures from the entry.
    sadbWrite(&sadb_entry::pkts_lost, e, c.lost);
    hip_sadb_inc_bytes(e, c.packets, 0, true, clock.monotonicTicks());
    ASSERT_EQ(hip_sadb_mark_for_deletion(in.args.spi, 0, nullptr, nullptr, nullptr), 0);
    Recorder r;
    r.now = clock.monotonicTicks();
    hip_sadb_sweep(recordAndReap, &r, 1, nullptr);
    bool found = false;
    for (const CapturedLine& l : capture.lines)
      if (l.content.rfind("SALOG", 0) == 0) {
        found = true;
        EXPECT_EQ(l.level, c.level) << c.packets << " " << c.lost;
      }
    // Without this the loop would pass silently if no SALOG line had been written at all.
    EXPECT_TRUE(found);
  }
}

using SadbCounters = SadbTest;

TEST_F(SadbCounters, CountsReachEntryRowAndBandwidth) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  hip_bw_history_allocate(&out.bw);
  out.args.mtu = 1400;
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
  // The history is shared with the builder, not copied, so the counts below can be read back
  // through out.bw.
  EXPECT_EQ(e->bw_history.get(), out.bw.get());
  {
    // The fields are guarded by the entry's lock. The block releases it before hip_sadb_inc_bytes
    // is called on the same entry.
    qvl::ScopedLock lock(e->lock);
    e->seq_hi = 2;
    e->sequence = 5;
    e->arp_probes = 0x10003;  // the row holds 16 bits
  }

  const int64_t t0 = clock.monotonicTicks();
  // The flag says whether the bytes are data. Both calls add to the counters and move last_used,
  // but the second passes false and leaves last_data at t0.
  hip_sadb_inc_bytes(e, 2, 3000, true, t0);
  hip_sadb_inc_bytes(e, 1, 100, false, t0 + kSec);  // a keep-alive
  EXPECT_EQ(e->packets, 3u);
  EXPECT_EQ(e->bytes, 3100u);
  EXPECT_EQ(e->last_used, t0 + kSec);
  EXPECT_EQ(e->last_data, t0);

  auto* row = static_cast<sadb_encrypt_row*>(e->row);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(sameHit(row->hit, sadbHit(2)));
  EXPECT_EQ(row->spi, sadbSpi(4));
  EXPECT_EQ(row->pkts_tx, 3u);
  EXPECT_EQ(row->bytes_tx, 3100u);
  EXPECT_EQ(row->last_used, t0 + kSec);
  EXPECT_EQ(row->last_data, t0);
  // The row joins the two halves of the sequence number. The entry was changed after the add, so
  // this value shows that counting also copies the entry's other current fields to the row.
  EXPECT_EQ(row->sequence, (2ULL << 32) | 5);
  EXPECT_EQ(row->mtu, 1400);
  EXPECT_EQ(row->arp_probes, 3);
  EXPECT_EQ(row->ifindex, 7u);

  _hip_bw_stats st{};
  hip_bw_compute_stats(out.bw.get(), static_cast<uint64_t>(t0 + kSec), 300, &st);
  // The 100 bytes of the keep-alive are in the history as well: 3000 + 100.
  EXPECT_EQ(st.total, 3100u);

  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(5), 2);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  sadb_entry* i = hip_sadb_lookup_spi(sadbSpi(5));
  {
    qvl::ScopedLock lock(i->lock);
    i->highest_seq = 77;
    i->pkts_lost = 4;
  }
  hip_sadb_inc_bytes(i, 1, 60, true, t0);
  auto* irow = static_cast<sadb_decrypt_row*>(i->row);
  EXPECT_EQ(irow->spi, sadbSpi(5));
  EXPECT_TRUE(sameHit(irow->hit, sadbHit(2)));
  // An inbound row takes its sequence from highest_seq, where the outbound row uses seq_hi and
  // sequence.
  EXPECT_EQ(irow->sequence, 77u);
  EXPECT_EQ(irow->pkts_lost, 4u);
  EXPECT_EQ(irow->pkts_rx, 1u);
  EXPECT_EQ(irow->bytes_rx, 60u);
  EXPECT_EQ(irow->relay_ifindex, 0u);  // relay columns only for relay entries

  GlobalCapture capture;
  // A null entry is reported and otherwise ignored, so a caller whose lookup found nothing does
  // not crash here.
  hip_sadb_inc_bytes(nullptr, 1, 1, true, t0);
  EXPECT_TRUE(hasLineHipSadb(capture.lines, QVL_LOGLEVEL_ERROR,
                             "hip_sadb_inc_bytes: trying to increment bytes of null pointer"));
}

TEST_F(SadbCounters, RelayRowsCarryTheRelayedPath) {
  SaBuilder relay(SADB_DIRECTION_IN, sadbSpi(4), 2);
  relay.args.mode = SADB_MODE_RELAY;
  relay.dst_hit = sadbHit(3);
  relay.args.ifindex = 11;
  ASSERT_EQ(relay.add(), SADB_ADD_OK);
  // No packet has been counted yet: the relay columns are filled by the add itself.
  auto* row = static_cast<sadb_decrypt_row*>(hip_sadb_lookup_spi(sadbSpi(4))->row);
  EXPECT_TRUE(sameHit(row->relay_dst_hit, sadbHit(3)));
  EXPECT_EQ(row->relay_ifindex, 11u);
  EXPECT_EQ(std::memcmp(row->relay_dst, &relay.dst, sizeof relay.dst), 0);
}

TEST_F(SadbCounters, FloodPeersAreThoseWithAnActiveSaEachOnce) {
  struct Sa {
    uint8_t bucket;
    uint8_t peer;
    uint32_t state;
    uint32_t mode;
  };
  // Peer 2 rekeyed (old SA replaced), peer 3 has two active SAs, peer 4's
  // SA is going, peer 5's was just deleted, peer 6 is a relay's entry.
  const Sa sas[] = {
      {10, 2, ACTIVE, SADB_MODE_HIP},   {11, 2, ACTIVE, SADB_MODE_HIP}, {12, 3, ACTIVE, SADB_MODE_HIP},
      {13, 3, ACTIVE, SADB_MODE_HIP},   {14, 4, ACTIVE, SADB_MODE_HIP}, {15, 5, ACTIVE, SADB_MODE_HIP},
      {16, 6, ACTIVE, SADB_MODE_RELAY},
  };
  for (const Sa& s : sas) {
    SaBuilder spec(SADB_DIRECTION_OUT, sadbSpi(s.bucket), s.peer, s.state);
    spec.args.mode = s.mode;
    ASSERT_EQ(spec.add(), SADB_ADD_OK);
  }
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(10), 5, nullptr, nullptr, nullptr), 0);
  // Grace leaves peer 4's only SA REPLACED, and such an SA no longer counts as active. Peer 2 lost
  // its SA in bucket 10 the same way but stays listed through bucket 11.
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(14), 5, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(15), 0, nullptr, nullptr, nullptr), 0);

  in6_addr* hits = nullptr;
  const int n = hip_sadb_get_active_hits(&hits);
  ASSERT_EQ(n, 2);
  // The array belongs to the caller and comes from malloc, so it is copied first and released with
  // free. The assertion on n above keeps the later indexing within bounds.
  std::vector<in6_addr> got(hits, hits + n);
  std::free(hits);
  // The order follows the buckets: peer 2 from bucket 11, then peer 3 from bucket 12, whose second
  // SA in bucket 13 adds nothing.
  EXPECT_TRUE(sameHit(got[0], sadbHit(2)));
  EXPECT_TRUE(sameHit(got[1], sadbHit(3)));
}

TEST_F(SadbCounters, ManyPeersGrowTheHitList) {
  for (uint8_t p = 0; p < 25; ++p) {
    // One bucket per peer in rising order, so the list must come back as peers 100 to 124. The low
    // part is p + 1 so that bucket 0 does not produce SPI 0.
    SaBuilder s(SADB_DIRECTION_OUT, sadbSpi(p, p + 1u), static_cast<uint8_t>(100 + p));
    ASSERT_EQ(s.add(), SADB_ADD_OK);
  }
  in6_addr* hits = nullptr;
  ASSERT_EQ(hip_sadb_get_active_hits(&hits), 25);
  for (uint8_t p = 0; p < 25; ++p) EXPECT_TRUE(sameHit(hits[p], sadbHit(static_cast<uint8_t>(100 + p))));
  std::free(hits);
}

TEST_F(SadbCounters, HaveHitLooksAtBothEndsOfVisibleSas) {
  SaBuilder in(SADB_DIRECTION_IN, sadbSpi(4), 2);
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(5), 3);
  ASSERT_EQ(in.add(), SADB_ADD_OK);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  struct Case {
    uint8_t hit;
    int expected;
  };
  // Peer 2 is the far end of the inbound SA and peer 3 that of the outbound one. HIT 1 is the
  // local end of both, and 9 appears in neither.
  for (const Case c : {Case{2, 1}, Case{3, 1}, Case{1, 1}, Case{9, 0}}) {
    const in6_addr h = sadbHit(c.hit);
    EXPECT_EQ(hip_sadb_have_hit(&h), c.expected) << static_cast<int>(c.hit);
  }
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(5), 0, nullptr, nullptr, nullptr), 0);
  const in6_addr h3 = sadbHit(3);
  EXPECT_EQ(hip_sadb_have_hit(&h3), 0);
}

using SadbMtu = SadbTest;

TEST(SadbMtuMath, TunnelMtuOfAPathMtu) {
  struct Case {
    int path, family;
    uint32_t e_type, a_type;
    int expected;
  };
  // The first row is 1500 - 20 - 32 - 12 = 1436, cut to 1424 as a multiple of 16, less 17, which
  // gives 1407. IPv6 takes 40 in place of 20: 1416, cut to 1408, gives 1391. Because of the block
  // rounding, 20 more bytes of header cost only 16 here.
  const Case cases[] = {
      {1500, AF_INET, 12, 3, 1407},
      {1500, AF_INET6, 12, 3, 1391},
      {1500, AF_INET, 20, 251, 1411},
      {1500, AF_INET, 11, 5, 1435},
  };
  for (const Case& c : cases) {
    // A bare entry that never enters the database. It is declared before the lock, so the lock is
    // released before the entry is destroyed.
    sadb_entry e{};
    qvl::ScopedLock lock(e.lock);
    e.src.sa.sa_family = static_cast<sa_family_t>(c.family);
    e.e_type = c.e_type;
    e.a_type = c.a_type;
    EXPECT_EQ(calculate_overlay_mtu(&e, c.path), c.expected)
        << c.family << " " << c.e_type << " " << c.a_type;
  }
  // The inverse rounds up: 1400 + 17 = 1417, raised to 1424, plus 64 is 1488. Going back from 1488
  // gives 1407, so the two functions do not undo each other exactly.
  EXPECT_EQ(calculate_path_mtu(1400, AF_INET, 12, 3), 1488);
}

TEST(SadbMtuMath, PathMtuCarriesTheOverlayMtuForEveryEspSuite) {
  for (int suite = 1; suite <= SUITE_MAX; ++suite) {
    if (!esp_suite_usable(suite)) continue;
    for (int family : {AF_INET, AF_INET6}) {
      sadb_entry e{};
      qvl::ScopedLock lock(e.lock);
      e.src.sa.sa_family = static_cast<sa_family_t>(family);
      e.e_type = static_cast<uint32_t>(transform_to_ealg(suite));
      e.a_type = static_cast<uint32_t>(transform_to_aalg(suite));
      // Consecutive sizes cover every position within a cipher block, where a wrong rounding would
      // show for some remainders only.
      for (int overlay = 1280; overlay <= 1500; ++overlay) {
        const int path = calculate_path_mtu(overlay, family, e.e_type, e.a_type);
        // At least, not equal: rounding up to a whole block may leave room to spare, but a path
        // MTU that carried less than the overlay MTU would be too small.
        ASSERT_GE(calculate_overlay_mtu(&e, path), overlay) << suite << " " << family << " " << overlay;
      }
    }
  }
}

TEST_F(SadbMtu, NewOutboundSaTakesConfiguredOrPathMtu) {
  TraceOn trace;
  GlobalCapture capture;
  struct Case {
    uint16_t setting, configured, path;
    uint16_t expected;
  };
  // The SA's own MTU goes before the setting, and a known path MTU can then only lower the result.
  // A path of 1500 allows 1407, which cuts 1450 down but leaves 1350 alone. Zero stands for not
  // given.
  const Case cases[] = {
      {65535, 0, 0, 65535},   // nothing configured
      {1350, 0, 0, 1350},     // the setting
      {1350, 1300, 0, 1300},  // the SA's own
      {1450, 0, 1500, 1407},  // the path allows less
      {1350, 0, 1500, 1350},  // the path allows more
  };
  // Buckets count up from 1, so the fourth case, the one limited by its path, gets the SPI
  // 0x04000001 expected in the log line below.
  uint8_t bucket = 1;
  for (const Case& c : cases) {
    // A global setting, which has to be in place before the add because the MTU is worked out
    // while the entry is built.
    HCNF.overlay_mtu = c.setting;
    SaBuilder s(SADB_DIRECTION_OUT, sadbSpi(bucket++));
    s.args.mtu = c.configured;
    s.args.path_mtu = c.path;
    ASSERT_EQ(s.add(), SADB_ADD_OK);
    sadb_entry* e = hip_sadb_lookup_spi(s.args.spi);
    EXPECT_EQ(sadbRead(&sadb_entry::mtu, e), c.expected) << c.setting << " " << c.configured << " " << c.path;
    EXPECT_EQ(static_cast<sadb_encrypt_row*>(e->row)->mtu, c.expected);
  }
  EXPECT_TRUE(
      hasLineHipSadb(capture.lines, QVL_LOGLEVEL_DEBUG,
                     "construct_sadb_entry constraining tunnel MTU based path_mtu=1500 SPI 0x04000001 "
                     "<2001:10:0:1::100:1> sa_mtu=1407"));
}

TEST_F(SadbMtu, PathMtuOnlyLowersTheSaMtu) {
  TraceOn trace;
  GlobalCapture capture;
  SaBuilder s(SADB_DIRECTION_OUT, sadbSpi(4));
  s.args.mtu = 1407;
  ASSERT_EQ(s.add(), SADB_ADD_OK);
  struct Case {
    uint16_t underlay;
    uint16_t expected;
  };
  // 9000 would allow more: ignored. 1400 lowers to 1311 (1400-20-32-12,
  // a 16-byte block, -17). A path too small to carry anything is ignored.
  for (const Case c : {Case{9000, 1407}, Case{1400, 1311}, Case{1500, 1311}, Case{40, 1311}}) {
    // The callback receives a pointer to the underlay MTU, so the value needs a variable of
    // exactly this type. The same SA is used throughout, and each step starts from the MTU the
    // last one left.
    uint16_t underlay = c.underlay;
    ASSERT_NE(modify_sadb_entry_safely(sadbSpi(4), update_sadb_entry_mtu, &underlay), nullptr);
    sadb_entry* e = hip_sadb_lookup_spi(sadbSpi(4));
    EXPECT_EQ(sadbRead(&sadb_entry::mtu, e), c.expected) << c.underlay;
    EXPECT_EQ(static_cast<sadb_encrypt_row*>(e->row)->mtu, c.expected);
  }
  // 9000 - 64 = 8936, cut to 8928 and less 17, is the 8911 in this line.
  EXPECT_TRUE(hasLineHipSadb(
      capture.lines, QVL_LOGLEVEL_NOTICE,
      "update_sadb_entry_mtu ignoring SADB entry SPI 0x04000001 tunnel MTU increase from 1407 to "
      "8911 (underlay MTU = 9000)"));
  EXPECT_TRUE(
      hasLineHipSadb(capture.lines, QVL_LOGLEVEL_DEBUG,
                     "update_sadb_entry_mtu updating SADB entry SPI 0x04000001 tunnel MTU from 1407 to 1311 "
                     "(underlay MTU = 1400)"));
  EXPECT_TRUE(hasLineHipSadb(
      capture.lines, QVL_LOGLEVEL_NOTICE,
      "update_sadb_entry_mtu ignoring SADB entry SPI 0x04000001 underlay MTU 40: too small for the "
      "tunnel"));
}

TEST_F(SadbMtu, OverlayMtuLowersOnlyHigherOutboundSas) {
  TraceOn trace;
  GlobalCapture capture;
  struct Sa {
    uint8_t bucket;
    uint32_t direction;
    uint16_t mtu;
    uint16_t expected;
  };
  // The new value of 1300 is a ceiling: 1407 comes down to it and 1280 stays below it. The inbound
  // entry has no MTU, and its 0 must not be touched. So just one entry is updated, as the log line
  // says.
  const Sa sas[] = {
      {1, SADB_DIRECTION_OUT, 1407, 1300}, {2, SADB_DIRECTION_OUT, 1280, 1280}, {3, SADB_DIRECTION_IN, 0, 0}};
  for (const Sa& s : sas) {
    SaBuilder spec(s.direction, sadbSpi(s.bucket));
    spec.args.mtu = s.mtu;
    ASSERT_EQ(spec.add(), SADB_ADD_OK);
  }
  hip_update_overlay_mtu(1300);
  for (const Sa& s : sas)
    EXPECT_EQ(sadbRead(&sadb_entry::mtu, hip_sadb_lookup_spi(sadbSpi(s.bucket))), s.expected);
  EXPECT_TRUE(hasLineHipSadb(capture.lines, QVL_LOGLEVEL_DEBUG,
                             "sadb_apply_to_each_sa_safely: updated MTU to 1300 on 1 entries."));
}

// A worker that looked an SA up may use it to the end of its batch, even
// when the SA is deleted without grace and swept meanwhile.
using SadbReclaim = SadbTest;

TEST_F(SadbReclaim, SweptEntryLivesUntilEveryReaderIsQuiescent) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);

  // The two threads take turns on this number: 1, the worker holds the entry; 2, it has been
  // swept; 3, the worker has passed a quiescent point; 4, the count has been checked.
  std::atomic<int> step{0};
  // A plain pointer is enough: the worker writes it before storing 1 in step, and this thread
  // reads it only after seeing that 1.
  sadb_entry* held = nullptr;
  // The worker: looks the SA up, then waits while it is deleted and swept.
  std::thread worker([&] {
    // Going online has to come before the lookup, since a thread that is not registered as a
    // reader does not hold back freeing.
    EXPECT_EQ(hip_sadb_reader_online(), 0);
    held = hip_sadb_lookup_addr(&out.dst_hit);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // Still its memory: counting on it must be safe.
    hip_sadb_inc_bytes(held, 1, 100, true, 0);
    EXPECT_EQ(held->bytes, 100u);
    EXPECT_EQ(held->spi, sadbSpi(4));
    hip_sadb_reader_quiescent();
    // The worker stays online until step 4, so the count dropping to 0 is owed to the quiescent
    // call and not to going offline.
    step = 3;
    while (step.load() != 4) std::this_thread::yield();
    hip_sadb_reader_offline();
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  Recorder r;
  r.now = clock.monotonicTicks();
  EXPECT_EQ(hip_sadb_sweep(recordAndReap, &r, 0, nullptr), 1);
  EXPECT_EQ(hip_sadb_lookup_spi(sadbSpi(4)), nullptr);
  // The lookup above already misses the entry, but its memory is only set aside while the worker
  // may still be using it.
  EXPECT_EQ(hip_sadb_retired_count(), 1u);
  step = 2;
  while (step.load() != 3) std::this_thread::yield();
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
  step = 4;
  worker.join();
}

TEST_F(SadbReclaim, WithoutReadersASweptEntryIsFreedAtOnce) {
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  Recorder r;
  r.now = clock.monotonicTicks();
  hip_sadb_sweep(recordAndReap, &r, 0, nullptr);
  // No thread is online here, so there is nobody to wait for and the sweep leaves nothing retired.
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
}

TEST_F(SadbReclaim, EveryOnlineReaderMustPass) {
  // This thread is itself a reader in this case, which makes two that the retired entry has to
  // wait for.
  ASSERT_EQ(hip_sadb_reader_online(), 0);
  std::atomic<int> step{0};
  std::thread other([&] {
    EXPECT_EQ(hip_sadb_reader_online(), 0);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    hip_sadb_reader_quiescent();
    step = 3;
    while (step.load() != 4) std::this_thread::yield();
    hip_sadb_reader_offline();
  });
  while (step.load() != 1) std::this_thread::yield();
  // The SA is added, marked and swept only after both readers are online, so both have to pass
  // before its memory can go.
  SaBuilder out(SADB_DIRECTION_OUT, sadbSpi(4), 2);
  ASSERT_EQ(out.add(), SADB_ADD_OK);
  ASSERT_EQ(hip_sadb_mark_for_deletion(sadbSpi(4), 0, nullptr, nullptr, nullptr), 0);
  Recorder r;
  r.now = clock.monotonicTicks();
  hip_sadb_sweep(recordAndReap, &r, 0, nullptr);
  // This thread's own pass alone must not free the entry. A scheme that counted passes without
  // regard to the thread would show 0 below.
  hip_sadb_reader_quiescent();
  EXPECT_EQ(hip_sadb_retired_count(), 1u);  // the other thread has not passed
  step = 2;
  while (step.load() != 3) std::this_thread::yield();
  // It is the last reader's quiescent call that releases the entry; neither thread has gone
  // offline yet.
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
  step = 4;
  other.join();
  // Left online, this thread would hold back freeing in cases that run later in the same process.
  hip_sadb_reader_offline();
}

}  // namespace
