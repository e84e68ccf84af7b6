/*
 * Shares the decryption of one member's batch among a fixed set of threads without a lock.
 * open_crew_post resets the poster's board and publishes the batch through the claim word; helpers
 * and the poster then draw job indexes from that word, and each finished job raises `done`, which
 * open_crew_join waits for. The poster must fill the jobs before it posts and join before it posts
 * again, because the job array and the counters are reused. Idle marks and eventfds let a poster
 * wake just the members that are about to sleep.
 */
#include "dp/open_crew.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <time.h>

#include <cstdint>
#include <new>

#include "usermode/hip_esp.h"
#include "util/hip_rx_log.h"

struct open_crew {
  int members = 0;
  open_board* boards = nullptr;
  struct alignas(64) member_state {
    std::atomic<bool> idle{false};
    int wake_fd = -1;
  };
  member_state* state = nullptr;
};

namespace {

// With 10 jobs posted and 3 claimed, the low 32 bits read 0x000a0003. `next` stops at `count`, so
// adding 1 to the word never carries into the count.
constexpr uint64_t kCountShift = 16;
constexpr uint64_t kField = 0xffff;

bool claim_job(open_board* b, uint32_t* index) {
  uint64_t w = b->claim.load(std::memory_order_acquire);
  for (;;) {
    const auto count = static_cast<uint32_t>((w >> kCountShift) & kField);
    const auto next = static_cast<uint32_t>(w & kField);
    if (next >= count) return false;
    // The generation is part of the compared word, so a claim based on an earlier batch fails even
    // when count and index match.
    if (b->claim.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      *index = next;
      return true;
    }
  }
}

void run_job(open_board* b, uint32_t index) {
  open_job& job = b->jobs[index];
  hip_rx_log_sender(job.sender);
  job.rc = decrypt_open_esp_udp_packet(job.in, job.out, job.sa, job.ticket);
  // The release pairs with the acquire in open_crew_join: a poster that sees this count also sees
  // `rc` and the output packet.
  b->done.fetch_add(1, std::memory_order_release);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool has_open_jobs(const open_board* b) {
  // Sequentially consistent because a member sets its idle mark and then reads the claim words,
  // while a poster writes its claim word and then reads the marks: at least one of them sees the
  // other.
  const uint64_t w = b->claim.load(std::memory_order_seq_cst);
  return (w & kField) < ((w >> kCountShift) & kField);
}

void wake(open_crew* crew, int member) {
  // The exchange lets one poster win the mark, so several posting at once cost a single write.
  if (!crew->state[member].idle.exchange(false, std::memory_order_seq_cst)) return;
  const uint64_t one = 1;
  // A full counter already wakes it.
  [[maybe_unused]] const ssize_t rc = write(crew->state[member].wake_fd, &one, sizeof one);
}

}  // namespace

open_crew* open_crew_create(int members) {
  if (members < 2 || members > 1024) return nullptr;
  auto* crew = new (std::nothrow) open_crew;
  if (crew == nullptr) return nullptr;
  crew->boards = new (std::nothrow) open_board[static_cast<size_t>(members)];
  crew->state = new (std::nothrow) open_crew::member_state[static_cast<size_t>(members)];
  if (crew->boards == nullptr || crew->state == nullptr) {
    open_crew_destroy(crew);
    return nullptr;
  }
  // Set before the descriptors are made: if one fails, open_crew_destroy closes those already open
  // and skips the rest, which still hold -1.
  crew->members = members;
  for (int m = 0; m < members; ++m) {
    crew->state[m].wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (crew->state[m].wake_fd < 0) {
      open_crew_destroy(crew);
      return nullptr;
    }
  }
  return crew;
}

void open_crew_destroy(open_crew* crew) {
  if (crew == nullptr) return;
  if (crew->state != nullptr)
    for (int m = 0; m < crew->members; ++m)
      if (crew->state[m].wake_fd >= 0) close(crew->state[m].wake_fd);
  delete[] crew->state;
  delete[] crew->boards;
  delete crew;
}

int open_crew_members(const open_crew* crew) {
  return crew->members;
}

int open_crew_wake_fd(const open_crew* crew, int member) {
  return crew->state[member].wake_fd;
}

void open_crew_idle(open_crew* crew, int member) {
  crew->state[member].idle.store(true, std::memory_order_seq_cst);
}

void open_crew_awake(open_crew* crew, int member, bool woken) {
  crew->state[member].idle.store(false, std::memory_order_seq_cst);
  if (!woken) return;
  uint64_t count;
  // One read resets the eventfd however many writes it has collected.
  [[maybe_unused]] const ssize_t rc = read(crew->state[member].wake_fd, &count, sizeof count);
}

uint32_t open_crew_help(open_crew* crew, int member) {
  uint32_t ran = 0;
  for (int m = 0; m < crew->members; ++m) {
    if (m == member) continue;
    open_board* b = &crew->boards[m];
    if (!has_open_jobs(b)) continue;
    uint32_t index;
    while (claim_job(b, &index)) {
      b->taken_by_others.fetch_add(1, std::memory_order_relaxed);
      run_job(b, index);
      ran++;
    }
  }
  return ran;
}

uint32_t open_crew_linger(open_crew* crew, int member, long us) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (uint32_t spins = 0;; ++spins) {
    for (int m = 0; m < crew->members; ++m)
      if (m != member && has_open_jobs(&crew->boards[m])) return open_crew_help(crew, member);
    cpu_relax();
    // The clock is read once in 64 rounds, so the wait can overrun `us` slightly.
    if (spins % 64 == 63) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 >= us) return 0;
    }
  }
}

open_job* open_crew_jobs(open_crew* crew, int member) {
  return crew->boards[member].jobs;
}

void open_crew_post(open_crew* crew, int member, uint32_t n) {
  open_board* b = &crew->boards[member];
  if (n > PKTBUF_RING_SIZE) n = PKTBUF_RING_SIZE;
  b->posted = n;
  b->done.store(0, std::memory_order_relaxed);
  b->taken_by_others.store(0, std::memory_order_relaxed);
  const uint64_t generation = (b->claim.load(std::memory_order_relaxed) >> 32) + 1;
  // Stored last: whoever acquires this word sees the filled jobs and the zeroed counters. With n =
  // 0 there is nothing to claim and the join returns at once.
  b->claim.store(generation << 32 | static_cast<uint64_t>(n) << kCountShift, std::memory_order_seq_cst);
  if (n >= kOpenCrewMinBatch)
    for (int m = 0; m < crew->members; ++m)
      if (m != member) wake(crew, m);
}

uint32_t open_crew_join(open_crew* crew, int member) {
  open_board* b = &crew->boards[member];
  uint32_t index;
  while (claim_job(b, &index)) run_job(b, index);
  // The jobs others took are short: spin for them, and give the processor
  // up now and then in case the one running a job lost its own.
  for (uint32_t spins = 0; b->done.load(std::memory_order_acquire) < b->posted; ++spins) {
    cpu_relax();
    if (spins % 256 == 255) sched_yield();
  }
  // Relaxed is enough: helpers raise this count before their release on `done`, which the loop
  // above has acquired.
  return b->taken_by_others.load(std::memory_order_relaxed);
}
