// Puzzles of the base exchange, the HIT check of a host identity and the
// ordering of HITs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "HipTestData.h"
#include "ManualClock.h"
#include "hip/hip_funcs.h"
#include "usermode/hip_umh_main.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

in6_addr hitHipUtilPuzzle(const char* text) {
  return velomar::test::testHit(text);
}

hip_puzzle puzzle(uint8_t k, uint8_t lifetime = 39) {
  hip_puzzle p{};
  p.k = k;
  p.lifetime = lifetime;
  p.opaque = htons(0x1234);
  const uint8_t i[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(p.i, i, 8);
  return p;
}

hip_solution solution_of(const hip_puzzle& p, uint64_t j) {
  hip_solution s{};
  s.k = p.k;
  s.reserved = p.lifetime;
  s.opaque = p.opaque;
  std::memcpy(s.i, p.i, 8);
  std::memcpy(s.j, &j, 8);
  return s;
}

bool loggedHipUtilPuzzle(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// solve_puzzle searches only while the daemon runs, so each case starts in HIP_STATE_STARTED. The
// state belongs to the process and is set back afterwards.
class PuzzleTest : public ::testing::Test {
 protected:
  void SetUp() override { set_g_state(HIP_STATE_STARTED); }
  void TearDown() override { set_g_state(HIP_STATE_NONE); }
  in6_addr a = hitHipUtilPuzzle("2001:10::a"), b = hitHipUtilPuzzle("2001:10::b");
};

TEST(PuzzleDigest, LowBitsOfBytesTwelveToNineteen) {
  // Byte 12 is the least significant byte of the 64-bit number.
  struct Case {
    // A digest passes when its lowest k bits are zero. The rows sit on the edges: byte 13 set to
    // 0x01 is bit 8, outside the 8 bits of k=8 but inside the 9 of k=9; byte 19 set to 0x80 is bit
    // 63, which k=63 leaves out and k=64 includes. With k=65 even an all-zero digest fails, as
    // there are only 64 bits.
    unsigned k;
    int byte;  // set to `value`; -1 none
    uint8_t value;
    bool passes;
  } cases[] = {
      {0, 12, 0xff, true},  {1, 12, 0x01, false},  {1, 12, 0x02, true},  {8, 13, 0x01, true},
      {9, 13, 0x01, false}, {8, 12, 0x80, false},  {16, 14, 0x01, true}, {17, 14, 0x01, false},
      {64, -1, 0, true},    {64, 19, 0x80, false}, {63, 19, 0x80, true}, {65, -1, 0, false},
      {10, 11, 0xff, true}, {10, 0, 0xff, true},
  };
  for (const auto& c : cases) {
    uint8_t digest[20] = {};
    // All other bytes stay zero, so this one alone decides.
    if (c.byte >= 0) digest[c.byte] = c.value;
    EXPECT_EQ(puzzle_digest_passes(digest, c.k), c.passes) << "k=" << c.k << " byte " << c.byte;
  }
}

TEST_F(PuzzleTest, ZeroDifficultyTakesZeroAndAcceptsAnyJ) {
  const hip_puzzle p = puzzle(0);
  // Starts at a value that is not the answer, so the 0 below shows that the solver wrote it.
  uint64_t j = 77;
  EXPECT_EQ(solve_puzzle(&p, &j, &a, &b), 0);
  EXPECT_EQ(j, 0u);
  for (uint64_t any : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) {
    const hip_solution s = solution_of(p, any);
    EXPECT_EQ(validate_solution(&p, &s, &a, &b, any), 0);
  }
}

TEST_F(PuzzleTest, SolvedPuzzleValidatesForItsHitsOnly) {
  // Sixteen bits take about 65,536 tries on average: quick, yet hard enough that a wrong J or HIT
  // hardly ever passes by luck.
  const hip_puzzle p = puzzle(16);
  uint64_t j = 0;
  {
    // The puzzle's internals are DEBUG lines: none at the default level.
    GlobalCapture quiet;
    ASSERT_EQ(solve_puzzle(&p, &j, &a, &b), 0);
    EXPECT_FALSE(loggedHipUtilPuzzle(quiet.lines, "Using cookie from R1"));
    EXPECT_FALSE(loggedHipUtilPuzzle(quiet.lines, " found match in "));
  }
  // The level holds for the whole process, so the old one is kept and set back as soon as the
  // second search is done.
  const qvl_loglevel before = get_default_loglevel();
  set_default_loglevel(QVL_LOGLEVEL_DEBUG);
  GlobalCapture capture;
  // Solved a second time only for its log lines. `j` is overwritten, and the checks below use this
  // second result.
  ASSERT_EQ(solve_puzzle(&p, &j, &a, &b), 0);
  set_default_loglevel(before);
  EXPECT_TRUE(loggedHipUtilPuzzle(
      capture.lines,
      "Using cookie from R1 (k=16 lifetime=39 (128 seconds) opaque=4660 I=0x102030405060708)"));
  EXPECT_TRUE(loggedHipUtilPuzzle(capture.lines, " found match in "));
  const hip_solution s = solution_of(p, j);
  EXPECT_EQ(validate_solution(&p, &s, &a, &b, j), 0);
  // The initiator's HIT comes first in the hash: swapped HITs make another
  // digest, which passes 16 zero bits only by a 1 in 65,536 chance.
  EXPECT_EQ(validate_solution(&p, &s, &b, &a, j), -1);
  // `s` still carries the solved J; only the argument differs. The refusal shows that the J passed
  // separately counts, so a caller must hand over the one from the packet.
  EXPECT_EQ(validate_solution(&p, &s, &a, &b, j ^ 1), -1);
}

TEST_F(PuzzleTest, MismatchedSolutionIsRefusedBeforeHashing) {
  // With difficulty 0 the hash would accept any J, so a refusal can only come from comparing the
  // fields.
  const hip_puzzle p = puzzle(0);
  struct Case {
    const char* name;
    void (*change)(hip_solution&);
    const char* text;
  } cases[] = {
      {"I", [](hip_solution& s) { s.i[7] ^= 1; },
       "Puzzle and solution have different I's: puzzle 0x102030405060708, solution 0x102030405060709"},
      {"K", [](hip_solution& s) { s.k = 3; }, "Puzzle and solution have different K's: puzzle 0, solution 3"},
      {"opaque", [](hip_solution& s) { s.opaque = htons(0x4321); },
       "Puzzle and solution have different opaque data: puzzle 0x1234, solution 0x4321"},
  };
  for (const auto& c : cases) {
    hip_solution s = solution_of(p, 0);
    // Each row changes one field of a solution that would otherwise be accepted.
    c.change(s);
    GlobalCapture capture;
    EXPECT_EQ(validate_solution(&p, &s, &a, &b, 0), -1) << c.name;
    EXPECT_TRUE(loggedHipUtilPuzzle(capture.lines, c.text)) << c.name;
    // This line belongs to the hashing step. Its absence shows that the mismatch was found first
    // and cost no hash.
    EXPECT_FALSE(loggedHipUtilPuzzle(capture.lines, "Verifying cookie")) << c.name;
  }
  GlobalCapture capture;
  const hip_solution s = solution_of(p, 0);
  // A missing puzzle or solution is refused like a wrong one, and the log says which of the two it
  // was.
  EXPECT_EQ(validate_solution(nullptr, &s, &a, &b, 0), -1);
  EXPECT_EQ(validate_solution(&p, nullptr, &a, &b, 0), -1);
  EXPECT_TRUE(loggedHipUtilPuzzle(capture.lines, "validate_solution(): cookie_r is NULL."));
  EXPECT_TRUE(loggedHipUtilPuzzle(capture.lines, "validate_solution(): cookie_i is NULL."));
}

TEST_F(PuzzleTest, DifficultyAbove64IsNeverSolvedNorAccepted) {
  const hip_puzzle p = puzzle(65);
  uint64_t j = 5;
  GlobalCapture capture;
  // Refused before the first try, as "0 tries" in the log shows, and `j` keeps its 5. A caller
  // must look at the result before it uses J.
  EXPECT_EQ(solve_puzzle(&p, &j, &a, &b), -34);
  EXPECT_EQ(j, 5u);
  EXPECT_TRUE(loggedHipUtilPuzzle(capture.lines, "Couldn't solve puzzle within lifetime of 60 (0 tries)."));
  for (uint64_t any : {uint64_t{0}, uint64_t{12345}}) {
    // K agrees with the puzzle here, so it is the difficulty itself that is refused.
    const hip_solution s = solution_of(p, any);
    EXPECT_EQ(validate_solution(&p, &s, &a, &b, any), -1);
  }
}

// The search ends at its time limit on the process clock: the puzzle's
// lifetime, never more than a minute, so the thread beats its watchdog.
TEST_F(PuzzleTest, SearchIsBoundedInTime) {
  // The expected limits fit 2^(lifetime mod 32) seconds, held at 60: 2 gives 4 and 5 gives 32,
  // while 39 gives 128 and 31 gives 2^31, both cut to 60.
  const struct {
    uint8_t lifetime;
    long limit;
  } cases[] = {{2, 4}, {5, 32}, {39, 60}, {31, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lifetime));
    ManualClock clock;
    ScopedClock scoped(clock);
    const hip_puzzle p = puzzle(64, c.lifetime);  // practically unsolvable
    GlobalCapture capture;
    // 1 means "still searching"; the solver's own results used in these tests are 0 and -34.
    std::atomic<int> result{1};
    // The search blocks until the clock moves, so it needs a thread of its own while this one
    // advances the time.
    std::thread solver([&] {
      uint64_t j = 0;
      result = solve_puzzle(&p, &j, &a, &b);
    });
    // Seconds pass on the clock until the search gives up; the solver may
    // start late on a loaded machine, so real time bounds this, not a count.
    long advanced = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result == 1 && std::chrono::steady_clock::now() < until) {
      clock.advance(1'000'000);
      ++advanced;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Without this a search that ignores its limit would keep join() waiting for ever. The state
    // is set back at the end of the round, or the next row's search would stop at once.
    if (result == 1) set_g_state(HIP_STATE_NONE);  // end it: the test fails below
    solver.join();
    EXPECT_EQ(result, -34);
    // Only a lower bound: seconds that pass before the solver has started count here but not for
    // it. For a limit of 4 at least 5 steps are needed.
    EXPECT_GT(advanced, c.limit);
    EXPECT_TRUE(loggedHipUtilPuzzle(
        capture.lines, "Couldn't solve puzzle within lifetime of " + std::to_string(c.limit) + " ("));
    set_g_state(HIP_STATE_STARTED);
  }
}

TEST_F(PuzzleTest, StoppingDaemonEndsTheSearch) {
  // Overrides what SetUp has set. The search runs on the test's own thread, so if the state did
  // not end it this case would hang, not fail.
  set_g_state(HIP_STATE_NONE);
  ManualClock clock;  // never moves: only the run state can end the search
  ScopedClock scoped(clock);
  const hip_puzzle p = puzzle(64);
  uint64_t j = 0;
  EXPECT_EQ(solve_puzzle(&p, &j, &a, &b), -34);
}

TEST(ValidateHit, MatchesOnlyTheIdentitysOwnHit) {
  _hi_node identity{};
  identity.key = velomar::test::testRsaKey();
  ASSERT_NE(identity.key, nullptr);
  in6_addr own{};
  ASSERT_EQ(hi_to_hit(identity.key, &own), 1);
  in6_addr other = own;
  other.s6_addr[15] ^= 1;
  // 1 means a match here, unlike validate_solution, where 0 is success. A missing identity and one
  // without a key count as no match.
  EXPECT_EQ(validate_hit(&own, &identity), 1);
  EXPECT_EQ(validate_hit(&other, &identity), 0);
  EXPECT_EQ(validate_hit(&own, nullptr), 0);
  _hi_node keyless{};
  EXPECT_EQ(validate_hit(&own, &keyless), 0);
  // The test owns the key and frees it; `keyless` never had one.
  EVP_PKEY_free(identity.key);
}

TEST(CompareHits, OrdersAsBytes) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"2001:10::1", "2001:10::", 1},
               {"2001:10::", "2001:10::1", -1},
               {"2001:10::1", "2001:10::1", 0},
               {"2001:1f::", "2001:10::ff", 1}};
  for (const auto& c : cases) {
    const in6_addr x = hitHipUtilPuzzle(c.a), y = hitHipUtilPuzzle(c.b);
    const int r = compare_hits(&x, &y);
    // Only the sign is compared, so compare_hits may return any positive or negative number, as
    // memcmp does.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
