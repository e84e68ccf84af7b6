/*
 * Moves packets in batches between a worker's rings, three engines (decrypt, policy and encrypt)
 * and the thread callbacks that allocate, release, copy and send them. Underlay packets enter at
 * the decrypt engine and overlay packets at the policy engine; the engines pass rings on through
 * small adapters that share one dp_context of path and thread. Single packets are first parked in
 * the path's rings, which pkt_path_process drains, while pkt_path_tick takes in packets from the
 * protocol thread, refills the free ring and runs the engines' periodic work. The path must be
 * built by init_pkt_path first and ended by shutdown_pkt_path, which also cleans up a half-built
 * one.
 */
#include "io/sockets-select/pkt_path.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dp/decrypt_engine.h"
#include "dp/encrypt_engine.h"
#include "dp/policy_engine.h"
#include "hip/hip_identity.h"
#include "usermode/hip_l3_domain.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_util_log.h"
#include "util/pkt_queue.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

constexpr const char* kPktPathFile = "io/sockets-select/pkt_path";

// The pid and the worker id together form the key, so workers of several processes keep separate
// rows. The counters use the sum rule.
const tmcol kPathCols[] = {
    TMCOL_MEMBER(pkt_path_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(pkt_path_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(pkt_path_row, "underlay_rx_pkts", underlay_rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(pkt_path_row, "overlay_rx_pkts", overlay_rx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(pkt_path_row, "hip_proto_tx_pkts", hip_proto_tx_pkts, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM),
    TMCOL_MEMBER(pkt_path_row, "hip_proto_enqueue_failures", hip_proto_enqueue_failures, TMCOL_TYPE_UNSIGNED,
                 TMCOL_RULE_SUM),
    TMCOL_BATCH_HIST(pkt_path_row, underlay_rx, underlay_rx_hist),
    TMCOL_BATCH_HIST(pkt_path_row, overlay_rx, overlay_rx_hist),
};

// The pointer to member lets one helper serve each plain counter. Load and store are two steps, so
// a row needs a single writer: two threads adding at once could lose a count.
void add_pkt_path(pkt_path* path, uint32_t pkt_path_row::*field, uint32_t n = 1) {
  if (path->row == nullptr) return;
  uint32_t* p = &(path->row->*field);
  tm_store(p, tm_load(p) + n);
}

// Buckets 0 to 14 count batches of exactly that size and bucket 15 takes all larger ones too, so a
// batch of 40 lands in 15. The row test must come before hist is used, because callers pass a null
// hist when there is no row.
void histogram(pkt_path* path, uint32_t* hist, uint32_t n) {
  if (path->row == nullptr) return;
  uint32_t* p = &hist[n < 15 ? n : 15];
  tm_store(p, tm_load(p) + 1);
}

// A HIP packet from the protocol thread fit to send: an IPv4 or IPv6
// destination, and behind the zero marker a version 1 header between HITs.
bool sendable_hip_packet(const pkt_buf* pkt, unsigned* version, const uint8_t** src_hit,
                         const uint8_t** dst_hit) {
  *version = 0;
  *src_hit = *dst_hit = nullptr;
  // Four marker bytes plus a 40-byte header: 8 fixed bytes and two 16-byte HITs, at offsets 8 and
  // 24. A shorter packet leaves version 0 and both HIT pointers null, which the caller's log line
  // copes with.
  if (pkt->len < 4 + 40) return false;
  // The version is the high half of the header's fourth byte, so 0x11 gives 1.
  const uint8_t* hip = pkt_cdata(pkt, 4);
  *version = hip[3] >> 4;
  *src_hit = hip + 8;
  *dst_hit = hip + 24;
  // The family sits at the same place in IPv4 and IPv6 socket addresses, so reading it through the
  // sin6 field works for both.
  const int family = pkt->dst_addr.sin6_family;
  return (family == AF_INET || family == AF_INET6) && *version == 1 && hit_in_prefix(*src_hit) &&
         hit_in_prefix(*dst_hit);
}

// The result may point into buf, so two HITs in one log call need two buffers.
const char* hit_text_pkt_path(const uint8_t* hit, char* buf, size_t size) {
  if (hit == nullptr) return "-";
  return inet_ntop(AF_INET6, hit, buf, static_cast<socklen_t>(size));
}

// Stops when the queue is empty or either ring is full. Only a full free ring sets the flag, which
// tells pkt_path_tick not to allocate more.
void read_hip_tx_queue(pkt_path* path, bool* free_ring_full) {
  *free_ring_full = false;
  while (PKTBUF_RING_ROOM(&path->underlay_tx_pkts) > 0) {
    // Checked before the dequeue: a packet once taken must go to either the transmit ring or the
    // free ring, and a rejected one would otherwise have no place to go.
    if (PKTBUF_RING_ROOM(&path->free_pkts) == 0) {
      *free_ring_full = true;
      return;
    }
    pkt_buf* pkt = nullptr;
    // One packet at a time, because the room in both rings is checked again for each.
    if (pkt_queue_dequeue_batch(path->hip_tx_queue, &pkt, 1) == 0) return;
    if (pkt == nullptr) {
      QVL_LOGF(QVL_LOGLEVEL_NOTICE, kPktPathFile, "%s: qreader_read_bulk() returns null pkt_buf", __func__);
      continue;
    }
    // Counted before the checks, so rejected packets are included. pkt_path_to_protocol adds to
    // the same counter for the opposite direction.
    add_pkt_path(path, &pkt_path_row::hip_proto_tx_pkts);
    if (pkt->len == 0) {
      char src[64], dst[64];
      // Each address is copied to its own buffer before the next logaddr call, so neither text
      // depends on how long logaddr's result lasts.
      std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
      std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
      QVL_LOGF(QVL_LOGLEVEL_NOTICE, kPktPathFile,
               "%s: received zero length packet from hip_tx_reader: src=%s, dst=%s", __func__, src, dst);
      pktbuf_ring_put(&path->free_pkts, pkt);
      continue;
    }
    unsigned version;
    const uint8_t *src_hit, *dst_hit;
    if (sendable_hip_packet(pkt, &version, &src_hit, &dst_hit)) {
      // The ring now owns the packet; it leaves on a later pkt_path_process.
      pktbuf_ring_put(&path->underlay_tx_pkts, pkt);
      continue;
    }
    char src[64], dst[64], sh[INET6_ADDRSTRLEN], dh[INET6_ADDRSTRLEN];
    std::snprintf(src, sizeof src, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->src_addr)));
    std::snprintf(dst, sizeof dst, "%s", logaddr(reinterpret_cast<const sockaddr*>(&pkt->dst_addr)));
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kPktPathFile,
             "%s: malformed HIP packet len=%d, src=%s, dst=%s, hip_version=%u, src_hit=%s, dst_hit=%s",
             __func__, pkt->len, src, dst, version, hit_text_pkt_path(src_hit, sh, sizeof sh),
             hit_text_pkt_path(dst_hit, dh, sizeof dh));
    // The level is tested here so that the hex dump is made only when the error line above is
    // logged as well.
    if (QVL_LOGF_ON(QVL_LOGLEVEL_ERROR, kPktPathFile)) dump_pkt_wireshark_hex(pkt);
    pktbuf_ring_put(&path->free_pkts, pkt);
  }
}

}  // namespace

HIP_TMDECL(pkt_path_decl, "pkt_path", kPathCols, static_cast<int>(std::size(kPathCols)),
           sizeof(pkt_path_row));

void init_lsi_globals() {
  sockaddr_in lsi{};
  lsi.sin_family = AF_INET;
  sockaddr_in6 hit{};
  hit.sin6_family = AF_INET6;
  // The family preset in each address selects which kind the one function fills in.
  get_preferred_lsi(reinterpret_cast<sockaddr*>(&lsi));
  get_preferred_lsi(reinterpret_cast<sockaddr*>(&hit));
  set_lsi_globals(&lsi.sin_addr, &hit.sin6_addr);
}

// ---- adapters --------------------------------------------------------------

int pkt_path_alloc(const dp_context* c, pktbuf_ring* ring, uint32_t n) {
  // Without a thread nothing moves and 0 is returned, so the callback never sees a null thread.
  // This happens when a failed init shuts the path down; the release, copy and send adapters have
  // the same guard.
  return c->thread ? c->path->allocate(c->thread, ring, n) : 0;
}
int pkt_path_release(const dp_context* c, pktbuf_ring* ring) {
  return c->thread ? c->path->release(c->thread, ring) : 0;
}
pkt_buf* pkt_path_replicate(const dp_context* c, const pkt_buf* pkt, uint32_t n) {
  return c->thread ? c->path->replicate(c->thread, pkt, n) : nullptr;
}
int pkt_path_tx_underlay(const dp_context* c, pktbuf_ring* ring) {
  return c->thread ? c->path->tx_underlay(c->thread, ring) : 0;
}
int pkt_path_tx_overlay(const dp_context* c, pktbuf_ring* ring) {
  return c->thread ? c->path->tx_overlay(c->thread, ring) : 0;
}
// Calls the next engine's intake directly, on the sender's ring and with the same context, so no
// thread change or queue lies between the engines.
int pkt_path_to_encrypt(const dp_context* c, pktbuf_ring* ring) {
  return encrypt_engine_rx_pkts(c->path->encrypt, c, ring);
}
// Next stage for both the decrypt and the encrypt engine.
int pkt_path_to_policy(const dp_context* c, pktbuf_ring* ring) {
  return policy_engine_rx_pkts(c->path->policy, c, ring);
}
int pkt_path_to_protocol(const dp_context* c, pktbuf_ring* ring) {
  pkt_path* path = c->path;
  // The enqueue shortens the ring, so the length is taken first: 10 before and 3 after means 7
  // moved.
  const uint32_t before = PKTBUF_RING_LEN(ring);
  if (path->protocol_queue == nullptr || !pkt_queue_enqueue_ring(path->protocol_queue, ring)) {
    // Adds one per failed call, not per packet, and a missing queue counts as a failure.
    add_pkt_path(path, &pkt_path_row::hip_proto_enqueue_failures);
    return 0;
  }
  const uint32_t moved = before - PKTBUF_RING_LEN(ring);
  // Notify only after the enqueue, so that the woken reader finds the packets.
  pkt_queue_notify(path->protocol_queue);
  add_pkt_path(path, &pkt_path_row::hip_proto_tx_pkts, moved);
  return static_cast<int>(moved);
}

// ---- the path ----------------------------------------------------------------

pkt_path* init_pkt_path(thread_alloc_op allocate, thread_release_op release, thread_replicate_op replicate,
                        thread_tx_op tx_underlay, thread_tx_op tx_overlay, int worker_index, int worker_value,
                        pkt_queue* protocol_queue, pkt_queue* hip_tx_queue) {
  // Zeroed memory matters: the rings start empty and the engines, row and row_id start null or
  // zero, which is what shutdown relies on after a partial init.
  auto* path = static_cast<pkt_path*>(std::calloc(1, sizeof(pkt_path)));
  if (path == nullptr) return nullptr;
  path->allocate = allocate;
  path->release = release;
  path->replicate = replicate;
  path->tx_underlay = tx_underlay;
  path->tx_overlay = tx_overlay;
  path->worker_index = static_cast<uint32_t>(worker_index);
  path->protocol_queue = protocol_queue;
  path->hip_tx_queue = hip_tx_queue;
  path->decrypt = init_decrypt_engine(pkt_path_alloc, pkt_path_release, pkt_path_to_policy,
                                      pkt_path_to_protocol, pkt_path_tx_underlay, worker_index, worker_value);
  // Each engine is built only if the one before it was, so the single test of policy below catches
  // a failure of any of the three.
  if (path->decrypt != nullptr)
    path->encrypt =
        init_encrypt_engine(pkt_path_alloc, pkt_path_release, pkt_path_replicate, pkt_path_tx_underlay,
                            pkt_path_to_protocol, pkt_path_to_policy, worker_index, worker_value);
  if (path->encrypt != nullptr)
    path->policy = init_policy_engine(pkt_path_alloc, pkt_path_release, pkt_path_replicate,
                                      pkt_path_tx_overlay, pkt_path_to_encrypt, hipcfg_checkPacketPolicy2,
                                      hipcfg_get_instance(), worker_index);
  if (path->policy == nullptr) {
    shutdown_pkt_path(path, nullptr);
    return nullptr;
  }
  // Statistics are optional. Without a context row stays null and the counting helpers do nothing.
  if (pkt_path_decl.ctx != nullptr) {
    pkt_path_row initial{};
    initial.pid = static_cast<uint32_t>(getpid());
    initial.id = path->worker_index;
    path->row = static_cast<pkt_path_row*>(hip_tmdecl_new(&pkt_path_decl, &path->row_id, &initial));
  }
  return path;
}

void shutdown_pkt_path(pkt_path* path, void* thread) {
  if (path == nullptr) return;
  const dp_context c{path, thread};
  // The engines go first, while the path and its callbacks still exist, since their adapters reach
  // both through the context.
  shutdown_decrypt_engine(path->decrypt, &c);
  shutdown_policy_engine(path->policy, &c);
  shutdown_encrypt_engine(path->encrypt, &c);
  for (pktbuf_ring* ring : {&path->free_pkts, &path->underlay_rx_pkts, &path->underlay_tx_pkts,
                            &path->overlay_rx_pkts, &path->overlay_tx_pkts}) {
    // With a thread, packets are first offered back through its release callback; whatever is
    // still in the ring is then freed directly.
    if (thread != nullptr && path->release != nullptr) path->release(thread, ring);
    pktbuf_ring_free_all(ring);
  }
  // row_id is still zero if init had no statistics context, and then there is no row to drop.
  if (path->row_id) {
    tm_row_write(path->row, nullptr, sizeof(pkt_path_row));
    hip_tmdecl_drop(&pkt_path_decl, path->row_id);
  }
  std::free(path);
}

int underlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring) {
  // The batch size is recorded before the engine takes packets out of the ring. The row is tested
  // here too, because the histogram's address lies inside it.
  histogram(path, path->row ? path->row->underlay_rx_hist : nullptr, PKTBUF_RING_LEN(ring));
  const dp_context c{path, thread};
  return decrypt_engine_rx_pkts(path->decrypt, &c, ring);
}

int overlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring) {
  histogram(path, path->row ? path->row->overlay_rx_hist : nullptr, PKTBUF_RING_LEN(ring));
  const dp_context c{path, thread};
  // Overlay packets meet policy first; that engine passes on what is to be encrypted through
  // pkt_path_to_encrypt.
  return policy_engine_rx_pkts(path->policy, &c, ring);
}

// Only parks the packet for the next pkt_path_process. On 0 the ring is full and the caller still
// owns the packet; on 1 the path does. The overlay and discard versions follow the same rule.
int pkt_path_underlay_rx_pkt(pkt_path* path, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&path->underlay_rx_pkts) == 0) return 0;
  pktbuf_ring_put(&path->underlay_rx_pkts, pkt);
  return 1;
}

int pkt_path_overlay_rx_pkt(pkt_path* path, pkt_buf* pkt) {
  // The overlay side requires a port group to be set on the packet before it is queued.
  PKTBUF_ASSERT(kPktPathFile, pkt->in.port_group_id >= 0);
  if (PKTBUF_RING_ROOM(&path->overlay_rx_pkts) == 0) return 0;
  pktbuf_ring_put(&path->overlay_rx_pkts, pkt);
  return 1;
}

int pkt_path_discard_pkt(pkt_path* path, pkt_buf* pkt) {
  if (PKTBUF_RING_ROOM(&path->free_pkts) == 0) return 0;
  // The packet is not freed here: it stays in the free ring until the path flushes or shuts down,
  // or is otherwise released from there.
  pktbuf_ring_put(&path->free_pkts, pkt);
  return 1;
}

// Counts packets waiting in the engines' output rings for their next stage. The path's own five
// rings are not included.
uint32_t pkt_path_held(const pkt_path* path) {
  uint32_t n = 0;
  if (path->decrypt != nullptr)
    n += PKTBUF_RING_LEN(&path->decrypt->underlay_pkts) +
         PKTBUF_RING_LEN(&path->decrypt->policy_engine_pkts) +
         PKTBUF_RING_LEN(&path->decrypt->protocol_engine_pkts);
  if (path->policy != nullptr)
    n += PKTBUF_RING_LEN(&path->policy->overlay_pkts) + PKTBUF_RING_LEN(&path->policy->encrypt_engine_pkts);
  if (path->encrypt != nullptr)
    n += PKTBUF_RING_LEN(&path->encrypt->underlay_tx_pkts) +
         PKTBUF_RING_LEN(&path->encrypt->policy_engine_pkts) +
         PKTBUF_RING_LEN(&path->encrypt->protocol_engine_pkts);
  return n;
}

int pkt_path_process(pkt_path* path, void* thread) {
  const dp_context c{path, thread};
  // Without this they would wait for the engine's next batch or the tick,
  // however soon the full neighbour took more.
  if (pkt_path_held(path) > 0) {
    // Held packets go on before new ones are fed in, which keeps older packets ahead and makes
    // room in the engines' output rings.
    if (path->decrypt != nullptr) decrypt_engine_hand_on(path->decrypt, &c);
    if (path->policy != nullptr) policy_engine_hand_on(path->policy, &c);
    if (path->encrypt != nullptr) encrypt_engine_hand_on(path->encrypt, &c);
  }
  if (PKTBUF_RING_LEN(&path->underlay_rx_pkts) > 0) underlay_rx_pkts(path, thread, &path->underlay_rx_pkts);
  if (PKTBUF_RING_LEN(&path->overlay_rx_pkts) > 0) overlay_rx_pkts(path, thread, &path->overlay_rx_pkts);
  // The two transmit rings go straight to the thread's send callbacks, past the engines.
  if (PKTBUF_RING_LEN(&path->overlay_tx_pkts) > 0) pkt_path_tx_overlay(&c, &path->overlay_tx_pkts);
  if (PKTBUF_RING_LEN(&path->underlay_tx_pkts) > 0) pkt_path_tx_underlay(&c, &path->underlay_tx_pkts);
  // Returns 1 while a receive or transmit ring still holds packets, for instance because a send
  // took only part of them. Free packets and those held in the engines do not count; pkt_path_held
  // reports the latter.
  return PKTBUF_RING_LEN(&path->underlay_rx_pkts) > 0 || PKTBUF_RING_LEN(&path->underlay_tx_pkts) > 0 ||
                 PKTBUF_RING_LEN(&path->overlay_rx_pkts) > 0 || PKTBUF_RING_LEN(&path->overlay_tx_pkts) > 0
             ? 1
             : 0;
}

int pkt_path_tick(pkt_path* path, void* thread) {
  const dp_context c{path, thread};
  bool free_full = false;
  if (path->hip_tx_queue != nullptr) read_hip_tx_queue(path, &free_full);
  // Tops up by 16 once 15 or fewer are left, so this step asks for at most 31 in total.
  if (!free_full && PKTBUF_RING_LEN(&path->free_pkts) <= 15) pkt_path_alloc(&c, &path->free_pkts, 16);
  // A nonzero result ends the tick early, and the policy and encrypt engines wait for a later one.
  if (decrypt_engine_tick(path->decrypt, &c)) return 1;
  policy_engine_tick(path->policy, &c);
  return encrypt_engine_tick(path->encrypt, &c);
}

// Makes one attempt and returns 1 only when all five path rings are empty, so a caller may need to
// repeat it. Packets held inside the engines do not affect the result.
int flush_pkt_path(pkt_path* path, void* thread) {
  pkt_path_process(path, thread);
  const bool rest_empty =
      PKTBUF_RING_LEN(&path->underlay_rx_pkts) == 0 && PKTBUF_RING_LEN(&path->underlay_tx_pkts) == 0 &&
      PKTBUF_RING_LEN(&path->overlay_rx_pkts) == 0 && PKTBUF_RING_LEN(&path->overlay_tx_pkts) == 0;
  // Free packets are given back only after the four working rings have drained. With a null thread
  // the release does nothing, so a filled free ring keeps the result at 0.
  if (rest_empty && PKTBUF_RING_LEN(&path->free_pkts) > 0) {
    const dp_context c{path, thread};
    pkt_path_release(&c, &path->free_pkts);
  }
  return rest_empty && PKTBUF_RING_LEN(&path->free_pkts) == 0 ? 1 : 0;
}

// Each ring is printed as packets held over capacity, and the engines add their own sections
// before the closing line.
void pkt_path_externalize(const pkt_path* path, FILE* file) {
  std::fprintf(file, "Packet path %p\n", static_cast<const void*>(path));
  std::fprintf(file, "  hipd thread queue %s\n", path->hip_tx_queue ? "enabled" : "disabled");
  std::fprintf(file, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(&path->free_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  underlay_rx_pkts %u/%u\n", PKTBUF_RING_LEN(&path->underlay_rx_pkts),
               PKTBUF_RING_SIZE);
  std::fprintf(file, "  underlay_tx_pkts %u/%u\n", PKTBUF_RING_LEN(&path->underlay_tx_pkts),
               PKTBUF_RING_SIZE);
  std::fprintf(file, "  overlay_rx_pkts %u/%u\n", PKTBUF_RING_LEN(&path->overlay_rx_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  overlay_tx_pkts %u/%u\n", PKTBUF_RING_LEN(&path->overlay_tx_pkts), PKTBUF_RING_SIZE);
  decrypt_engine_externalize(path->decrypt, file);
  policy_engine_externalize(path->policy, file);
  encrypt_engine_externalize(path->encrypt, file);
  std::fprintf(file, "End Packet path\n");
}
