// Bandwidth histories: tallies, figures and the "bandwidth" state file.
#include "usermode/hip_bw.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HipTestData.h"
#include "ManualClock.h"
#include "SavedDaemonCalls.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "hip/hip_assoc.h"
#include "io/ovs/protocol_thread.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace velomar::test;

constexpr uint64_t kSecBw = 1'000'000;

uint64_t wordOf(const hip_bw_history& h, uint64_t second) {
  return h.words[1 + second % HIP_BW_RING];
}

TEST(HipBw, TalliesCarryTotalsAcrossQuietSeconds) {
  hip_bw_history h{};
  hip_bw_tally_history(&h, 1000, 100 * kSecBw);
  hip_bw_tally_history(&h, 1000, 100 * kSecBw + 500'000);
  hip_bw_tally_history(&h, 1000, 103 * kSecBw);
  for (uint64_t s = 100; s <= 102; ++s) EXPECT_EQ(wordOf(h, s), 2000u) << s;
  EXPECT_EQ(wordOf(h, 103), 3000u);
  EXPECT_EQ(h.words[0], 103 * kSecBw);
  // A tally stamped before the last one counts in the last second.
  hip_bw_tally_history(&h, 5, 102 * kSecBw);
  EXPECT_EQ(wordOf(h, 103), 3005u);
  EXPECT_EQ(h.words[0], 103 * kSecBw);
  // After a long quiet spell the whole ring carries the total.
  hip_bw_tally_history(&h, 1, 2000 * kSecBw);
  EXPECT_EQ(wordOf(h, 1999), 3005u);
  EXPECT_EQ(wordOf(h, 2000), 3006u);
}

TEST(HipBw, FiguresOverTheWindow) {
  struct Tally {
    uint64_t second, bytes;
  };
  struct Case {
    const char* name;
    std::vector<Tally> tallies;
    uint64_t now;
    uint32_t window;
    _hip_bw_stats expected;
  };
  std::vector<Tally> busy;
  for (uint64_t s = 0; s < 30; ++s) busy.push_back({1000 + s, s < 20 ? 10'000u : 1u});
  const Case cases[] = {
      // 20 seconds of 10,000 and 10 of 1: k = 15, so the 15th largest second.
      {"busy window", busy, 1029, 300, {200'010, 666, 10'000}},
      {"idle past the window", {{1000, 500}, {1001, 700}}, 1400, 300, {1200, 0, 0}},
      {"idle within the window", {{1000, 500}, {1001, 700}}, 1100, 300, {1200, 4, 0}},
      // Under 20 seconds the busiest second stands for the percentile.
      {"short window", {{1000, 50}, {1001, 70}, {1002, 10}}, 1002, 10, {130, 13, 70}},
      // A window past the ring is capped rather than read twice.
      {"window past the ring", {{999, 1000}, {1000, 1018}}, 1000, 600, {2018, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hip_bw_history h{};
    for (const Tally& t : c.tallies) hip_bw_tally_history(&h, t.bytes, t.second * kSecBw);
    _hip_bw_stats st{};
    hip_bw_compute_stats(&h, c.now * kSecBw, c.window, &st);
    EXPECT_EQ(st.total, c.expected.total);
    EXPECT_EQ(st.avg, c.expected.avg);
    EXPECT_EQ(st.pct_95, c.expected.pct_95);
  }
  _hip_bw_stats none{1, 2, 3};
  hip_bw_compute_stats(nullptr, 1000 * kSecBw, 300, &none);
  EXPECT_EQ(none.total + none.avg + none.pct_95, 0u);
}

TEST(HipBw, ReferencesShareOneHistory) {
  hip_bw_ref assoc;
  hip_bw_tally(&assoc, 10, kSecBw);  // empty: nothing happens
  hip_bw_history_allocate(&assoc);
  hip_bw_history* first = assoc.get();
  ASSERT_NE(first, nullptr);
  hip_bw_history_allocate(&assoc);
  EXPECT_EQ(assoc.get(), first);

  hip_bw_ref sa;
  hip_bw_take_reference(&assoc, &sa);
  hip_bw_tally(&sa, 10, 5 * kSecBw);
  EXPECT_EQ(wordOf(*assoc, 5), 10u);
  hip_bw_free(&assoc);
  EXPECT_EQ(sa.use_count(), 1);  // the SA keeps it alive
  hip_bw_free(&sa);
  EXPECT_EQ(sa.get(), nullptr);
}

// Workers count on one history at once; none of their bytes may be lost
// when one of them moves the ring to a new second.
TEST(HipBwConcurrency, ConcurrentTalliesLoseNothing) {
  hip_bw_history h{};
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 20'000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, &ready, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (uint64_t i = 0; i < kPerThread; ++i) {
        // Every thread crosses every 100th second boundary, its clock a
        // little apart from the others'.
        const uint64_t now = 10 * kSecBw + i * (kSecBw / 100) + static_cast<uint64_t>(t) * 3'000;
        hip_bw_tally_history(&h, 1, now);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t last = (h.words[0] & ~(1ULL << 63)) / kSecBw;
  EXPECT_EQ(wordOf(h, last), kThreads * kPerThread);
}

// The dump walks a protocol thread's associations into the state file and
// the SA statistics report.
class BwDump : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceUtils::resetPaths();
    hip_conf_set_defaults();
    calls = 0;
    appended.clear();
    hip_plugin_for_tests().hipcfg_saStatsNewReport = [] {
      calls++;
      return static_cast<void*>(&report);
    };
    hip_plugin_for_tests().hipcfg_saStatsAppend = [](void* r, const in6_addr*, const in6_addr*, int32_t state,
                                                     uint32_t seconds, const _hip_bw_stats* in,
                                                     const _hip_bw_stats* out) {
      EXPECT_EQ(r, &report);
      appended.push_back({state, seconds, in->total, out->total});
      return 0;
    };
    hip_plugin_for_tests().hipcfg_saStatsFinalize = [](void* r) {
      EXPECT_EQ(r, &report);
      calls += 10;
      return 0;
    };
  }
  void TearDown() override {
    saved_.restore();
    DeviceUtils::resetPaths();
  }

  SavedDaemonCalls saved_;

  // One established association with traffic both ways and one that never
  // got going.
  void addAssociations(protocol_thread& t) {
    _hip_assoc* a = t.find_or_init_hip_association(&local, &peer);
    set_state(a, ESTABLISHED);
    a->state_time = 1'000 * kSecBw - 42 * kSecBw;
    hip_bw_history_allocate(&a->bw_in);
    hip_bw_history_allocate(&a->bw_out);
    hip_bw_tally(&a->bw_in, 3000, 999 * kSecBw);
    hip_bw_tally(&a->bw_out, 600, 1000 * kSecBw);
    t.find_or_init_hip_association(&local, &idle);
  }

  struct Appended {
    int32_t state;
    uint32_t seconds;
    uint64_t in, out;
  };
  static inline int calls = 0;
  static inline int report = 0;
  static inline std::vector<Appended> appended;
  const in6_addr local = testHit("2001:10::1");
  const in6_addr peer = testHit("2001:10::2");
  const in6_addr idle = testHit("2001:10::3");
  ManualClock clock{1'000 * kSecBw};
  ScopedClock scoped{clock};
};

TEST_F(BwDump, WritesOneLinePerAssociationThroughATemporaryFile) {
  TempDir dir("bw");
  ScopedEnv env("QVL_STATE_DIR", dir.path().c_str());
  protocol_thread t(0, daemon_protocol_thread_ops());
  addAssociations(t);
  dump_bandwidth_stats(t.threadinfo(), 1'000 * kSecBw);
  EXPECT_EQ(readFile(dir.file("bandwidth")),
            "HIP_A HIT_B STATE TIME_IN_STATE TOTAL_BYTES_IN AVG_BYTES_PER_SECOND_IN 95TH_BYTES_PER_SECOND_IN "
            "TOTAL_BYTES_OUT AVG_BYTES_PER_SECOND_OUT 95TH_BYTES_PER_SECOND_OUT\n"
            "2001:10::1 2001:10::2 ESTABLISHED 42 3000 10 0 600 2 0\n");
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].state, ESTABLISHED);
  EXPECT_EQ(appended[0].seconds, 42u);
  EXPECT_EQ(appended[0].in, 3000u);
  EXPECT_EQ(calls, 11);
  // Only the state file is left: the temporary one was renamed over it.
  int files = 0;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files++;
    closedir(d);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(BwDump, ReportIsMadeWhenTheFileCannotBe) {
  struct Case {
    const char* name;
    bool stateFolder;    // the folder exists
    bool fileIsAFolder;  // "bandwidth" cannot be replaced
    const char* warning;
  };
  const Case cases[] = {
      {"no state folder", false, false, "dump_bandwidth_stats: unable to open output file"},
      {"state file cannot be replaced", true, true, "dump_bandwidth_stats: error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    appended.clear();
    TempDir dir("bw");
    const std::string folder = c.stateFolder ? dir.path() : dir.file("missing");
    if (c.fileIsAFolder) {
      ASSERT_EQ(mkdir(dir.file("bandwidth").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.file("bandwidth/keep").c_str(), 0755), 0);
    }
    ScopedEnv env("QVL_STATE_DIR", folder.c_str());
    DeviceUtils::resetPaths();
    GlobalCapture capture;
    protocol_thread t(0, daemon_protocol_thread_ops());
    addAssociations(t);
    dump_bandwidth_stats(t.threadinfo(), 1'000 * kSecBw);
    EXPECT_EQ(appended.size(), 1u);
    EXPECT_EQ(calls, 11);
    bool warned = false;
    for (const CapturedLine& l : capture.lines)
      if (l.level == QVL_LOGLEVEL_WARN && l.content.rfind(c.warning, 0) == 0) warned = true;
    EXPECT_TRUE(warned);
    int files = 0;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files++;
      closedir(d);
    }
    EXPECT_EQ(files, c.fileIsAFolder ? 1 : 0);  // no temporary file left behind
  }
}

}  // namespace
