// Opening one worker's ESP packets on several threads. The worker that read
// a batch (the poster) posts its packets on its board; the other members of
// the crew take packets from it between their own rounds, and the poster
// takes what is left itself and waits for the ones taken. The batch comes
// back whole, each result in its packet's place: what the poster then hands
// on keeps the order the packets came in, so no flow sees them reordered.
//
// The poster checked each packet against its SA's window before posting and
// accepts it after: the members only run the cipher (decrypt_open_esp_
// udp_packet) under the keys that check saw, and read nothing of an SA that
// changes while it lives. The poster stays inside its SADB pass until its
// batch is back, so every SA of the batch, and the keys a rekey replaced,
// outlive the members' work on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "pktbuf_ring.h"
#include "usermode/hip_esp.h"

struct pkt_buf;
struct sadb_entry;

struct open_job {
  pkt_buf* in;
  pkt_buf* out;  // the frame, when rc is 0
  sadb_entry* sa;
  esp_open_ticket ticket;  // what the check under the SA's lock saw
  uint64_t sender;         // for the log lines of a refused packet
  int rc;
};

struct open_board {
  // generation << 32 | count << 16 | next: a member claims job `next` of the
  // posted `count` with one compare-and-swap.
  alignas(64) std::atomic<uint64_t> claim{0};
  alignas(64) std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> taken_by_others{0};
  uint32_t posted = 0;  // the poster's own
  open_job jobs[PKTBUF_RING_SIZE];
};

struct open_crew;

// A crew of `members` (at least 2); null without memory or an eventfd.
open_crew* open_crew_create(int members);
void open_crew_destroy(open_crew* crew);
int open_crew_members(const open_crew* crew);
// The descriptor a member waits on beside its own: readable when a poster
// wants its help.
int open_crew_wake_fd(const open_crew* crew, int member);
// A member about to wait marks itself idle, then looks for work once more
// (open_crew_help): a poster that posts in between either is seen by that
// look or finds the mark and wakes the member through its descriptor.
// After the wait open_crew_awake takes the mark back and, when the
// descriptor woke it (`woken`), clears the descriptor.
void open_crew_idle(open_crew* crew, int member);
void open_crew_awake(open_crew* crew, int member, bool woken);
// Runs the jobs posted on the other members' boards: the number run.
uint32_t open_crew_help(open_crew* crew, int member);
// Looks for posted jobs for up to `us` microseconds and runs them: the
// number run. A member that helped a moment ago lingers before it waits,
// so that a busy poster's next batch finds it awake: waking a thread costs
// the poster a system call and the helper its wake-up.
uint32_t open_crew_linger(open_crew* crew, int member, long us);
// The member's board's jobs, for the poster to fill.
open_job* open_crew_jobs(open_crew* crew, int member);
// Posts the first `n` jobs of the member's board (at most a ring's worth),
// waking idle members when the batch is worth it.
void open_crew_post(open_crew* crew, int member, uint32_t n);
// Runs what no member took of the member's posted jobs and waits for the
// ones taken: when it returns, every job has its result. The number the
// other members ran.
uint32_t open_crew_join(open_crew* crew, int member);
// Batches of fewer packets are opened by the poster alone: waking another
// thread costs more than it saves.
constexpr uint32_t kOpenCrewMinBatch = 8;
