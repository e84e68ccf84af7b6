/*
 * Decides whether a log line about a received packet may be written. The packet's sender is stored
 * per thread first, and hip_rx_log_would_send then charges the line to a bucket for its statement
 * and sender and to one for the thread. The buckets belong to the thread, while the on switch and
 * the total of held back lines are atomics shared by all threads.
 */
#include "util/hip_rx_log.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "util/hip_r1_limit.h"
#include "vantor-common/qvl-basic/log/ratelimit.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr const char* kRxLogSrc = "util/hip_rx_log";
constexpr long kRxLogSecond = 1000000;

std::atomic<bool> enabled{false};
std::atomic<uint64_t> suppressed_total{0};

// Per thread: the limiters are not shared, so they need no lock.
struct thread_limits {
  ratelimit* per_statement = nullptr;  // keyed by statement and sender
  ratelimit* per_thread = nullptr;     // one bucket for all lines
  uint64_t sender = 0;
  uint32_t held_back = 0;  // since the last note
  long last_note = 0;

  ~thread_limits() {
    dealloc_ratelimit(per_statement);
    dealloc_ratelimit(per_thread);
  }
  // A bucket passes an event while it holds more than one event's credit:
  // one more than the burst (5 lines a statement, 100 a thread).
  bool ready(long now) {
    if (!per_statement) per_statement = alloc_ratelimit(12, now, 10 * kRxLogSecond, 6, 6);
    // One credit returns every 1000000 / 20 = 50000 microseconds, which gives the 20 lines a
    // second.
    if (!per_thread) per_thread = alloc_ratelimit(1, now, kRxLogSecond / 20, 101, 101);
    return per_statement && per_thread;
  }
};

thread_local thread_limits limits;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

void hip_rx_log_limit_enable(bool on) {
  enabled.store(on, std::memory_order_relaxed);
  hip_r1_limit().enable(on);
}

void hip_rx_log_sender(uint64_t sender) {
  limits.sender = sender;
}

uint64_t hip_rx_log_sender_of(const sockaddr* address) {
  if (!address) return 0;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return 0x400000000ULL | in->sin_addr.s_addr;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    uint64_t halves[2];
    std::memcpy(halves, &in6->sin6_addr, sizeof halves);
    // One half is mixed first, since a plain XOR would give 0 for any address with two equal
    // halves.
    return mix(halves[0]) ^ halves[1];
  }
  return 0;
}

bool hip_rx_log_would_send(qvl_loglevel level, const char* file, const char* unit, int line) {
  // Asked first, so a line the logger would drop anyway spends no credit and is not counted as
  // held back.
  if (!logger_wouldSend(level, file, line)) return false;
  if (!enabled.load(std::memory_order_relaxed)) return true;
  const long now = get_monotonic_time();
  thread_limits& l = limits;
  // Without its buckets the thread logs unlimited rather than losing lines.
  if (!l.ready(now)) return true;
  const uint64_t statement = mix(reinterpret_cast<uintptr_t>(unit) ^ (static_cast<uint64_t>(line) << 48));
  // The statement's bucket comes first: a line it refuses never reaches the thread's bucket, so
  // one repeating statement cannot use up the credit of the others.
  if (!check_ratelimit(l.per_statement, now, static_cast<unsigned long>(mix(statement ^ l.sender))) ||
      !check_ratelimit(l.per_thread, now, 0)) {
    ++l.held_back;
    suppressed_total.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Reached only when a line passes, so the count waits for the next one that does.
  if (l.held_back != 0 && now - l.last_note >= 10 * kRxLogSecond) {
    logger_log(QVL_LOGLEVEL_NOTICE, kRxLogSrc, "hip_rx_log",
               "%u log lines about refused packets held back (see the statistics tables)", l.held_back);
    l.held_back = 0;
    l.last_note = now;
  }
  return true;
}

uint64_t hip_rx_log_suppressed() {
  return suppressed_total.load(std::memory_order_relaxed);
}
