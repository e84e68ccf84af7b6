// TAP-bound frames handed between I/O workers. One peer's datagrams arrive
// on one socket, so one worker opens them all; with other workers about,
// it hands each flow's frames to one of the others (each new flow to the
// next in turn), which writes them on its own queue of the multi-queue
// TAP; only ICMP (a ping) it writes itself. The device then steers the
// host's frames of that flow to the owner's queue, so the owner also reads and
// seals them: the writes, the kernel's receive work behind them and the
// sealing of the other direction leave the opening worker. One flow has
// one producer and one owner, and frames go over one FIFO: a flow keeps
// its order.
//
// A sender stages a pass's frames per owner and hands each owner's over
// at once. An owner about to sleep marks itself asleep, then looks at its
// inbox once more; a sender publishes its frames, then takes the mark (an
// exchange, in full order with the owner's mark and look) and writes the
// owner's eventfd when it found it set. Either the owner sees the frames
// and does not block, or the sender sees the mark and wakes it.
#pragma once

#include <cstdint>

#include "io/sockets-select/tap_delivery.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"

struct tap_handover;

// For `workers` I/O workers; null when fewer than two or out of memory.
// Each worker leaves it once (tap_handover_leave); the last one frees it.
tap_handover* alloc_tap_handover(uint32_t workers);

// The worker that writes the frame's flow when `self` opened it: never
// `self`, and the same worker for both directions of a flow. A flow new to
// `self` goes to the next owner in turn and keeps it; after two seconds
// idle its slot may go to a new flow, and only then may it come back to
// another owner. `now_us` is a monotonic clock's time.
uint32_t tap_handover_owner(tap_handover* h, uint32_t self, const pkt_buf* pkt, long now_us);

// Takes frames from the ring's head: a flood, an ICMP frame, or a frame
// whose owner has left, goes to `local` at once (a flood's copies reach
// every port group whoever writes them); any other frame to its owner's
// stage. Stops at a
// frame that a full ring, stage or pool leaves with the caller; returns
// how many left the ring. `now_us` as for tap_handover_owner.
uint32_t tap_handover_take(tap_handover* h, uint32_t self, pktbuf_ring* ring, overlay_tx_chans* local,
                           long now_us);
// Hands every stage of worker `self` to its owner, waking an owner that
// sleeps; what an owner's full inbox does not take stays staged. True when
// every stage is empty afterwards.
bool tap_handover_flush(tap_handover* h, uint32_t self);
// The owner's side: its inbox's frames into the ring, as far as it has room.
void tap_handover_receive(tap_handover* h, uint32_t self, pktbuf_ring* ring);
// The descriptor an owner sleeps on beside its others.
int tap_handover_wait_fd(const tap_handover* h, uint32_t self);
// Before an owner's wait: marks it asleep, and is true (the mark taken back)
// when frames wait already, so the wait must not block. After the wait,
// tap_handover_awake takes the mark back and, when the descriptor woke it
// (`woken`), clears the descriptor.
bool tap_handover_sleep(tap_handover* h, uint32_t self);
void tap_handover_awake(tap_handover* h, uint32_t self, bool woken);
// Frames staged by `self` or waiting in its inbox.
uint32_t tap_handover_backlog(const tap_handover* h, uint32_t self);
// At a worker's end: its stages and inbox are dropped into the pool, and
// frames for it are written by their senders from then on. The last
// worker to leave drops what is left anywhere and frees the handover.
// Null is ignored.
void tap_handover_leave(tap_handover* h, uint32_t self, dp_pool* pool);
