// The log lines about refused packets: a flood from one sender costs a few
// lines and a note of how many were held back, not a line per packet;
// another sender still gets its own lines; the limits are off until the
// daemon turns them on.
#include "util/hip_rx_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ManualClock.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ManualClock;
using velomar::test::ScopedClock;

constexpr long kSecondHipRxLog = 1000000;

// One statement, as a handler's refusal would log it.
void refuse(uint64_t sender, int n = 1) {
  hip_rx_log_sender(sender);
  for (int i = 0; i < n; ++i) HIP_RX_LOGF(QVL_LOGLEVEL_WARN, "test/rx", "refused packet %d", i);
}

int countHipRxLog(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const CapturedLine& l : lines)
    if (l.content.find(text) != std::string::npos) ++n;
  return n;
}

// Each case on a fresh thread: the limits belong to the thread.
template <typename F>
void on_fresh_thread(F body) {
  std::thread t(body);
  t.join();
}

class RxLogLimit : public ::testing::Test {
 protected:
  void TearDown() override { hip_rx_log_limit_enable(false); }
  ManualClock clock;
  ScopedClock scoped{clock};
};

TEST_F(RxLogLimit, OffEveryLineIsLogged) {
  GlobalCapture capture;
  on_fresh_thread([] { refuse(1, 50); });
  EXPECT_EQ(countHipRxLog(capture.lines, "refused packet "), 50);
}

TEST_F(RxLogLimit, AFloodFromOneSenderCostsAFewLinesAndANote) {
  hip_rx_log_limit_enable(true);
  sockaddr_in stranger{}, peer{};
  stranger.sin_family = peer.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &stranger.sin_addr);
  inet_pton(AF_INET, "192.0.2.8", &peer.sin_addr);
  const uint64_t from_stranger = hip_rx_log_sender_of(reinterpret_cast<sockaddr*>(&stranger));
  const uint64_t from_peer = hip_rx_log_sender_of(reinterpret_cast<sockaddr*>(&peer));
  ASSERT_NE(from_stranger, from_peer);
  const uint64_t held_before = hip_rx_log_suppressed();
  GlobalCapture capture;
  on_fresh_thread([&] {
    refuse(from_stranger, 1000);
    EXPECT_EQ(countHipRxLog(capture.snapshot(), "refused packet "), 5);
    // Another sender of the same refusal is not silenced by the flood; its
    // first line comes after a note of what was held back.
    refuse(from_peer, 3);
    EXPECT_EQ(countHipRxLog(capture.snapshot(), "refused packet "), 8);
    EXPECT_EQ(hip_rx_log_suppressed() - held_before, 995u);
    // Later the stranger gets a line again.
    clock.advance(10 * kSecondHipRxLog);
    refuse(from_stranger);
  });
  EXPECT_EQ(countHipRxLog(capture.lines, "refused packet "), 9);
  EXPECT_EQ(countHipRxLog(capture.lines, "995 log lines about refused packets held back"), 1);
}

// Senders without number (spoofed addresses) still meet the thread's own
// limit: bursts of 100, then 20 lines a second.
TEST_F(RxLogLimit, ManySendersMeetTheThreadsLimit) {
  hip_rx_log_limit_enable(true);
  GlobalCapture capture;
  on_fresh_thread([&] {
    for (uint64_t s = 1; s <= 1000; ++s) refuse(s);
    EXPECT_EQ(countHipRxLog(capture.snapshot(), "refused packet "), 100);
    clock.advance(kSecondHipRxLog);
    for (uint64_t s = 1001; s <= 2000; ++s) refuse(s);
  });
  EXPECT_EQ(countHipRxLog(capture.lines, "refused packet "), 120);
}

// The forms under a name of their own are limited per statement as well,
// not per name, and their lines carry that name; a scope's lines share the
// allowance of its one check.
TEST_F(RxLogLimit, NamedFormsAreLimitedPerStatement) {
  hip_rx_log_limit_enable(true);
  GlobalCapture capture;
  on_fresh_thread([] {
    hip_rx_log_sender(7);
    for (int i = 0; i < 50; ++i) {
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, "test/rx", "rx_handler", "first refusal %d", i);
      HIP_RX_LOGF_AS(QVL_LOGLEVEL_WARN, "test/rx", "rx_handler", "second refusal %d", i);
      HIP_RX_LOGF_SCOPE_AS(line, QVL_LOGLEVEL_WARN, "test/rx", "rx_scope") {
        line("scope refusal %d", i);
        line("scope detail %d", i);
      }
    }
  });
  EXPECT_EQ(countHipRxLog(capture.lines, "first refusal "), 5);
  EXPECT_EQ(countHipRxLog(capture.lines, "second refusal "), 5);
  EXPECT_EQ(countHipRxLog(capture.lines, "scope refusal "), 5);
  EXPECT_EQ(countHipRxLog(capture.lines, "scope detail "), 5);
  for (const CapturedLine& l : capture.lines) {
    if (l.content.rfind("scope ", 0) == 0)
      EXPECT_EQ(l.function, "rx_scope") << l.content;
    else if (l.content.find(" refusal ") != std::string::npos)
      EXPECT_EQ(l.function, "rx_handler") << l.content;
  }
}

}  // namespace
