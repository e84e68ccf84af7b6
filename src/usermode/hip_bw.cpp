// Bandwidth histories, their figures and the "bandwidth" state file.
#include "usermode/hip_bw.h"

#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "hip/hip_assoc.h"
#include "hip/hip_plugin_calls.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// The source is made on the first call and kept by the function's static, so the raw pointer
// handed out stays usable between calls.
BasicLog::Source* bwLog() {
  static auto src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}

constexpr uint64_t kBwSecond = 1'000'000;
// Set in word 0 while a tally moves the ring on: monotonic times never
// reach it.
constexpr uint64_t kBusy = 1ULL << 63;

// Relaxed is enough for a whole 64-bit value, but orders nothing around it. Order between tallies
// comes from the acquire and release on word 0.
uint64_t load(const uint64_t* w) {
  return __atomic_load_n(w, __ATOMIC_RELAXED);
}

void store(uint64_t* w, uint64_t v) {
  __atomic_store_n(w, v, __ATOMIC_RELAXED);
}

// Word 0 holds the stamp, so the ring starts at word 1. Each slot keeps the running total as of
// the end of its second, not that second's own bytes.
uint64_t* slot(hip_bw_history* h, uint64_t second) {
  return &h->words[1 + second % HIP_BW_RING];
}

// Takes a signed second because a window can reach back before time zero. C++ gives a negative
// remainder there, so second -1 has to be folded round to the last word of the ring.
const uint64_t* slot(const hip_bw_history* h, int64_t second) {
  const int64_t m = second % HIP_BW_RING;
  return &h->words[1 + (m < 0 ? m + HIP_BW_RING : m)];
}

const char* header =
    "HIP_A HIT_B STATE TIME_IN_STATE TOTAL_BYTES_IN AVG_BYTES_PER_SECOND_IN 95TH_BYTES_PER_SECOND_IN "
    "TOTAL_BYTES_OUT AVG_BYTES_PER_SECOND_OUT 95TH_BYTES_PER_SECOND_OUT\n";

}  // namespace

// A ref that already has a history keeps it, so repeated calls don't discard its counts.
void hip_bw_history_allocate(hip_bw_ref* ref) {
  if (!ref || *ref) return;
  *ref = std::make_shared<hip_bw_history>();
}

// Both refs then share one history, and tallies through either show in both. A null source clears
// the destination.
void hip_bw_take_reference(const hip_bw_ref* src, hip_bw_ref* dst) {
  if (!dst) return;
  if (src)
    *dst = *src;
  else
    dst->reset();
}

// Drops this ref only; the history lives until its last holder lets go.
void hip_bw_free(hip_bw_ref* ref) {
  if (ref) ref->reset();
}

void hip_bw_tally(const hip_bw_ref* ref, uint64_t bytes, uint64_t now) {
  if (ref && *ref) hip_bw_tally_history(ref->get(), bytes, now);
}

void hip_bw_tally_history(hip_bw_history* h, uint64_t bytes, uint64_t now) {
  if (!h) return;
  // Several workers may count on one history. The busy bit in word 0 makes
  // their tallies take turns, so none is lost to another's carrying the
  // total forward into a new second; the protocol thread only reads.
  uint64_t* w0 = &h->words[0];
  for (;;) {
    uint64_t stamp = __atomic_load_n(w0, __ATOMIC_RELAXED);
    if (stamp & kBusy) {
      sched_yield();
      continue;
    }
    // Success leaves the old time, without the busy bit, in stamp. Acquire pairs with the release
    // store below, so this worker sees the slots the previous one wrote.
    if (__atomic_compare_exchange_n(w0, &stamp, stamp | kBusy, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      const uint64_t last = stamp / kBwSecond;
      uint64_t s = now / kBwSecond;
      if (s > last) {
        const uint64_t v = load(slot(h, last));
        // One lap overwrites every slot, so a longer gap needs no more steps.
        const uint64_t steps = std::min<uint64_t>(s - last, HIP_BW_RING);
        // Quiet seconds must repeat the old total or they would show a stale one from an earlier
        // lap. With 900 at second 5, a tally of 100 in second 8 sets 6, 7 and 8 to 900, then
        // raises 8 to 1000.
        for (uint64_t i = 1; i <= steps; ++i) store(slot(h, last + i), v);
      } else {
        // Stamped before the last tally (a worker that read its clock
        // earlier): it counts in the last second.
        s = last;
      }
      uint64_t* word = slot(h, s);
      store(word, load(word) + bytes);
      // Stores the new time and clears the busy bit in one step, after the slots are written.
      // Taking the larger time keeps the stamp from going back.
      __atomic_store_n(w0, std::max(now, stamp), __ATOMIC_RELEASE);
      return;
    }
  }
}

// Works on differences between running totals. A null history gives all zeros; one idle for the
// whole window still reports its total, with zero rates.
void hip_bw_compute_stats(const hip_bw_history* h, uint64_t now, uint32_t window, _hip_bw_stats* out) {
  *out = _hip_bw_stats{};
  if (!h) return;
  const int64_t w = std::min(window, HIP_BW_WINDOW_MAX);
  // A tally may be under way, so the busy bit is masked off before the stamp is read as a time.
  const int64_t last = static_cast<int64_t>((load(&h->words[0]) & ~kBusy) / kBwSecond);
  const int64_t s = static_cast<int64_t>(now / kBwSecond);
  const int64_t idle = s < last ? 0 : s - last;
  out->total = load(slot(h, last));
  // Also guards the division by w, and keeps the base below from falling on a slot after the last
  // tally, which would hold an old lap's total.
  if (w == 0 || idle >= w) return;
  // The k largest seconds in a min-heap: its top is the 95th percentile. A
  // window under 20 seconds keeps one slot, the busiest second.
  const size_t k = std::max<int64_t>(1, (5 * w) / 100);
  // Starts with k zeros, which stand in for idle seconds the loop doesn't visit. A window of 60
  // gives k = 3, so the top ends as the third busiest second.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap(std::greater<>{},
                                                                            std::vector<uint64_t>(k, 0));
  // The total just before the window: at second 100 with a window of 10, it is that of second 89,
  // and the first difference counted is second 90's.
  const uint64_t base = load(slot(h, s - w - 1));
  uint64_t prev = base;
  for (int64_t sec = s - w - 1; sec <= last; ++sec) {
    const uint64_t word = load(slot(h, sec));
    const uint64_t d = word - prev;
    if (d > heap.top()) {
      heap.pop();
      heap.push(d);
    }
    prev = word;
  }
  out->avg = (out->total - base) / static_cast<uint64_t>(w);
  out->pct_95 = heap.top();
}

// Writes to a temporary file and moves it into place only when complete. The plugin report is
// built in the same walk, even if the file could not be opened.
void dump_bandwidth_stats(hip_proto_threadinfo* pt, uint64_t now) {
  const std::string statsPath = DeviceUtils::getStatePath("bandwidth");
  std::string tempPath;
  FILE* file = FileUtils::makeUniqueFile(statsPath, tempPath, 0644);
  if (!file) {
    QVL_LOG(bwLog(), QVL_LOGLEVEL_WARN, "dump_bandwidth_stats: unable to open output file")
        .add("stats_path", statsPath)
        .add("temp_path", tempPath)
        .addInt("errno", errno);
  } else {
    std::fputs(header, file);
  }
  const hip_plugin_calls& out = hip_plugin();
  void* report = out.hipcfg_saStatsNewReport();

  struct Walk {
    FILE* file;
    void* report;
    uint64_t now;
  } walk{file, report, now};
  // The callback captures nothing, so what it needs travels through the data pointer; walk
  // outlives the call.
  for_each_hip_assoc(
      pt,
      [](hip_proto_threadinfo*, _hip_assoc* a, void* data) -> int {
        auto* wk = static_cast<Walk*>(data);
        // Both identities are dereferenced below for their hits, so an association lacking either
        // is passed over.
        if (a->state == UNASSOCIATED || !a->hi || !a->peer_hi) return CB_CONTINUE;
        _hip_bw_stats in{}, outStats{};
        hip_bw_compute_stats(a->bw_in.get(), wk->now, HCNF.sa_stats_window, &in);
        hip_bw_compute_stats(a->bw_out.get(), wk->now, HCNF.sa_stats_window, &outStats);
        // A state time later than now gives 0 instead of wrapping round. Entered at 10 s and seen
        // at 12.5 s, it gives 2.
        const uint32_t inState =
            wk->now > a->state_time ? static_cast<uint32_t>((wk->now - a->state_time) / kBwSecond) : 0;
        if (wk->report)
          hip_plugin().hipcfg_saStatsAppend(wk->report, &a->hi->hit, &a->peer_hi->hit, a->state, inState, &in,
                                            &outStats);
        if (wk->file) {
          char local[INET6_ADDRSTRLEN], peer[INET6_ADDRSTRLEN];
          inet_ntop(AF_INET6, &a->hi->hit, local, sizeof local);
          inet_ntop(AF_INET6, &a->peer_hi->hit, peer, sizeof peer);
          std::fprintf(wk->file,
                       "%s %s %s %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                       "\n",
                       local, peer, hip_assoc_state_name(a), inState, in.total, in.avg, in.pct_95,
                       outStats.total, outStats.avg, outStats.pct_95);
        }
        return CB_CONTINUE;
      },
      &walk);

  if (report) out.hipcfg_saStatsFinalize(report);
  if (!file) return;
  // A file cut short (a full disk) must not replace the last good one.
  const bool written = std::fflush(file) == 0 && !std::ferror(file);
  // Closed on its own line so that the file is released even when the flush failed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || !FileUtils::moveFile(tempPath, statsPath, true).is_success()) {
    // Saved first, since removing the temporary file may change errno.
    const int err = errno;
    FileUtils::removeFile(tempPath);
    QVL_LOG(bwLog(), QVL_LOGLEVEL_WARN, "dump_bandwidth_stats: error")
        .add("stats_path", statsPath)
        .add("temp_path", tempPath)
        .addInt("errno", err);
  }
}
