// A bounded lock-free queue of packet buffer pointers between threads: any
// number of producers, exactly one consumer, with an optional eventfd on
// which the consumer sleeps next to its other descriptors.
#pragma once

#include <atomic>
#include <cstdint>

#include "pktbuf.h"
#include "pktbuf_ring.h"

enum : uint32_t { PKT_QUEUE_SLOTS = 256, PKT_QUEUE_MASK = PKT_QUEUE_SLOTS - 1 };

// Free-running 32-bit indices; a slot is the index's low 8 bits. One slot
// always stays free, so a queue holds at most 255 packets.
struct pkt_queue {
  alignas(64) std::atomic<uint32_t> claim;  // next slot a producer may claim
  std::atomic<uint32_t> commit;             // end of what producers have published
  alignas(64) std::atomic<uint32_t> read;   // next slot the consumer reads
  std::atomic<uint32_t> release;            // end of what the consumer has copied out
  alignas(64) pkt_buf* slots[PKT_QUEUE_SLOTS];
  alignas(64) char* name;
  int wait_fd;
};

// "<name><index>", with an eventfd when `notify`; null when the eventfd
// cannot be made.
pkt_queue* alloc_pkt_queue(const char* name, int index, bool notify);
// Also closes the wait descriptor. Null is ignored.
void release_pkt_queue(pkt_queue* queue);

// Producer side: how many of the n packets were queued (0 when full).
uint32_t pkt_queue_enqueue_batch(pkt_queue* queue, pkt_buf* const* packets, uint32_t n);
// Moves packets from the head of the ring; true when any moved.
bool pkt_queue_enqueue_ring(pkt_queue* queue, pktbuf_ring* ring);

// Consumer side.
uint32_t pkt_queue_dequeue_batch(pkt_queue* queue, pkt_buf** packets, uint32_t max);
// As above; on an empty queue waits up to `timeout` microseconds for a
// notification and tries once more.
uint32_t pkt_queue_dequeue_batch_timeout(pkt_queue* queue, pkt_buf** packets, uint32_t max, long timeout);
// Fills as much of the ring as it has room for.
void pkt_queue_dequeue_ring(pkt_queue* queue, pktbuf_ring* ring);

void pkt_queue_notify(pkt_queue* queue);
// Clears the wait descriptor's counter; true when there was a wake-up.
bool pkt_queue_poll(pkt_queue* queue);
int pkt_queue_get_wait_fd(const pkt_queue* queue);

// The steps of an enqueue, for callers that fill slots themselves: claim
// up to n slots (the count claimed, 0 when full; *start the first), write
// them with pkt_queue_fill, then publish, which waits for every earlier
// claim to be published first.
uint32_t pkt_queue_claim(pkt_queue* queue, uint32_t n, uint32_t* start);
void pkt_queue_fill(pkt_queue* queue, uint32_t start, pkt_buf* const* packets, uint32_t n);
void pkt_queue_publish(pkt_queue* queue, uint32_t start, uint32_t n);
