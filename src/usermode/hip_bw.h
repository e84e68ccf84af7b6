// Bandwidth accounting: per association and direction, the bytes carried
// second by second over the last 511 seconds, shared by the SAs of that
// direction so the figures run on across rekeys; totals, averages and 95th
// percentiles from them, written to the state file "bandwidth" and handed to
// the SA statistics report.
#pragma once

#include <cstdint>
#include <memory>

struct hip_proto_threadinfo;

constexpr int HIP_BW_WORDS = 512;
constexpr int HIP_BW_RING = HIP_BW_WORDS - 1;
// The widest window that reads no ring word twice (a window reads w + 2
// seconds: the one before it, then w + 1 up to now).
constexpr uint32_t HIP_BW_WINDOW_MAX = HIP_BW_RING - 2;

// Word 0: time of the last tally (monotonic microseconds); words 1 to 511:
// cumulative byte counts, second s in word 1 + s mod 511. Words are read
// and written with atomics: workers tally while the protocol thread reads.
struct hip_bw_history {
  uint64_t words[HIP_BW_WORDS];
};
static_assert(sizeof(hip_bw_history) == 4096);

using hip_bw_ref = std::shared_ptr<hip_bw_history>;

// The figures of one direction.
struct _hip_bw_stats {
  uint64_t total;
  uint64_t avg;     // bytes per second over the window
  uint64_t pct_95;  // bytes per second, 95th percentile of the window's seconds
};

// Gives an empty reference a new zeroed history; one that holds a history
// keeps it.
void hip_bw_history_allocate(hip_bw_ref* ref);
// `dst` shares `src`'s history (dropping its own).
void hip_bw_take_reference(const hip_bw_ref* src, hip_bw_ref* dst);
void hip_bw_free(hip_bw_ref* ref);
// Counts `bytes` at `now` (monotonic microseconds); nothing for a null or
// empty reference. Safe from several threads on one history.
void hip_bw_tally(const hip_bw_ref* ref, uint64_t bytes, uint64_t now);
void hip_bw_tally_history(hip_bw_history* history, uint64_t bytes, uint64_t now);
// Figures over the last `window` seconds (capped at HIP_BW_WINDOW_MAX); a
// null history gives zeros.
void hip_bw_compute_stats(const hip_bw_history* history, uint64_t now, uint32_t window, _hip_bw_stats* out);

// Writes the state file and the SA statistics report for every association
// of the protocol thread (the protocol thread calls it every
// sa_stats_interval seconds).
void dump_bandwidth_stats(hip_proto_threadinfo* pt, uint64_t now);
