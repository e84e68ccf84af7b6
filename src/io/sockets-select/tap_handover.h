// TAP-bound frames handed between I/O workers. Each flow's frames are
// written by one worker, the one the flow hashes to (queue_by_flow), on its
// own queue of the multi-queue TAP: whichever worker opened them, a flow's
// frames reach the device in the order they were handed over, and the
// writes, with the kernel's receive work behind each, spread over the
// workers. A worker stages a pass's frames per owner and hands each
// owner's over at once, and wakes an owner only when it sleeps.
#pragma once

#include <cstdint>

#include "io/sockets-select/tap_delivery.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"

struct tap_handover;

// For `workers` I/O workers; null when fewer than two or out of memory.
// Each worker leaves it once (tap_handover_leave); the last one frees it.
tap_handover* alloc_tap_handover(uint32_t workers);

// Takes frames from the ring's head: a flood goes to `local` at once (its
// copies reach every port group whoever writes them), any other frame to
// its owner's stage, the worker's own included, so a flow keeps its order
// through one path. Stops at a frame that a full ring, stage or pool
// leaves with the caller; returns how many left the ring.
uint32_t tap_handover_take(tap_handover* h, uint32_t self, pktbuf_ring* ring, overlay_tx_chans* local);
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
void tap_handover_leave(tap_handover* h, uint32_t self, dp_pool* pool);
