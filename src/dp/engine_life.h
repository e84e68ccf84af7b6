// The life of an encryption or decryption engine where the two are alike:
// made zeroed with its worker index and a statistics row of its own, its
// free ring fitted to each batch, worker 0's sweep of the SADB once a
// second, its rings written out, and at the end handed on and given back.
// An engine record has the members allocate, release, send_underlay,
// to_policy, to_protocol, worker_index, next_sweep, sweep_resume, row_id,
// row, free_pkts, policy_engine_pkts and protocol_engine_pkts, plus a ring
// for the underlay of its own name; its row the columns pid, id, rx_hist,
// entries_swept, last_complete_sweep and partial_sweeps.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>

#include "dp/dp_ops.h"
#include "dp/engine_util.h"
#include "pktbuf_ring.h"
#include "usermode/hip_sadb.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace dp {

// Statistics rows are read in place by other threads.
template <class Row>
inline void bump(Row* row, uint32_t Row::*field) {
  if (row == nullptr) return;
  uint32_t* p = &(row->*field);
  tm_store(p, tm_load(p) + 1);
}

// A ring goes on through its operation when it holds anything.
inline void hand_on(const dp_context* context, dp_ring_op op, pktbuf_ring* ring) {
  if (PKTBUF_RING_LEN(ring) > 0 && op) op(context, ring);
}

// What the engine made: to the underlay, the policy engine and the
// protocol thread, in that order.
template <class Engine>
inline void hand_on_all(Engine* e, const dp_context* context, pktbuf_ring* underlay) {
  hand_on(context, e->send_underlay, underlay);
  hand_on(context, e->to_policy, &e->policy_engine_pkts);
  hand_on(context, e->to_protocol, &e->protocol_engine_pkts);
}

// Up to n buffers when the ring holds fewer than `below`.
inline void top_up(const dp_context* context, dp_alloc_op allocate, pktbuf_ring* ring, uint32_t below,
                   uint32_t n) {
  if (PKTBUF_RING_LEN(ring) < below && allocate) allocate(context, ring, n);
}

// A zeroed engine with its buffer operations and worker index; worker 0's
// first sweep is a second from *now. Null without memory.
template <class Engine>
Engine* new_engine(dp_alloc_op allocate, dp_release_op release, int worker_index, int64_t* now) {
  auto* e = static_cast<Engine*>(std::calloc(1, sizeof(Engine)));
  if (e == nullptr) return nullptr;
  e->allocate = allocate;
  e->release = release;
  e->worker_index = static_cast<uint32_t>(worker_index);
  *now = get_monotonic_time();
  if (worker_index == 0) e->next_sweep = *now + kSecond;
  return e;
}

// The engine's row, keyed by process and worker, once the table is open.
template <class Engine>
void open_row(Engine* e, hip_tmdecl* decl) {
  using Row = std::remove_pointer_t<decltype(e->row)>;
  if (decl->ctx == nullptr) return;
  Row initial{};
  initial.pid = static_cast<uint32_t>(getpid());
  initial.id = e->worker_index;
  e->row = static_cast<Row*>(hip_tmdecl_new(decl, &e->row_id, &initial));
}

// How much of the free ring begin_batch hands back.
enum class batch_trim { all, keep_one };

// Before an n-packet batch: counted by its size, and the free ring handed
// back when it has no room for every packet to end in it.
template <class Engine>
inline void begin_batch(Engine* e, const dp_context* context, uint32_t n, batch_trim trim) {
  if (e->row != nullptr) {
    uint32_t* bucket = &e->row->rx_hist[n < 15 ? n : 15];
    tm_store(bucket, tm_load(bucket) + 1);
  }
  pktbuf_ring* free_pkts = &e->free_pkts;
  if (PKTBUF_RING_ROOM(free_pkts) >= n || !e->release) return;
  if (trim == batch_trim::all) {
    e->release(context, free_pkts);
  } else if (PKTBUF_RING_LEN(free_pkts) > 1) {
    pkt_buf* keep = pktbuf_ring_get(free_pkts);
    e->release(context, free_pkts);
    pktbuf_ring_put(free_pkts, keep);
  }
}

// What an engine's sweep visitor is handed.
template <class Engine>
struct sweep_pass {
  Engine* e;
  int64_t now;
  uint32_t visited;
  bool short_of_buffers;  // for a keep-alive
};

// Worker 0's engine sweeps its side of the SADB (`inbound`) once a second,
// from where the last pass stopped; `name` is what a slow sweep is logged
// under. Keep-alives go on in `keepalives` through `keepalive_op`, reports
// to the protocol thread. Short of buffers, the next tick sweeps again at
// once, and the answer is 1.
template <class Engine>
int sweep_tick(Engine* e, const dp_context* context, sadb_visitor visitor, uint8_t inbound, const char* file,
               const char* name, dp_ring_op keepalive_op, pktbuf_ring* keepalives) {
  const int64_t now = get_monotonic_time();
  if (e->next_sweep == 0 || now < e->next_sweep) return 0;
  top_up(context, e->allocate, &e->free_pkts, 16, 32);
  sweep_pass<Engine> c{e, now, 0, false};
  const int complete = hip_sadb_sweep(visitor, &c, inbound, &e->sweep_resume);
  if (e->row != nullptr) {
    tm_store(&e->row->entries_swept, c.visited);
    if (complete)
      tm_store(&e->row->last_complete_sweep, static_cast<uint64_t>(now));
    else
      bump(e->row, &std::remove_pointer_t<decltype(e->row)>::partial_sweeps);
  }
  const int64_t took = get_monotonic_time() - now;
  if (took > 20'000)
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, file, name, "%s %u entries in %g seconds", name, c.visited,
                static_cast<double>(took) / 1e6);
  hand_on(context, keepalive_op, keepalives);
  hand_on(context, e->to_protocol, &e->protocol_engine_pkts);
  e->next_sweep = c.short_of_buffers ? now : now + kSecond;
  return c.short_of_buffers ? 1 : 0;
}

// The state dump: "<title> <address>", a line per ring, "End <title>".
void write_engine_rings(FILE* file, const char* title, const void* engine, const pktbuf_ring* free_pkts,
                        const char* underlay_name, const pktbuf_ring* underlay,
                        const pktbuf_ring* policy_engine_pkts, const pktbuf_ring* protocol_engine_pkts);

template <class Engine>
void externalize_engine(const Engine* e, FILE* file, const char* title, const char* underlay_name,
                        const pktbuf_ring* underlay) {
  write_engine_rings(file, title, e, &e->free_pkts, underlay_name, underlay, &e->policy_engine_pkts,
                     &e->protocol_engine_pkts);
}

// The end: what is left goes on, every ring's buffers back to the pool (or
// freed without a thread), the row dropped and the record freed. The
// engine's own parts are gone before.
template <class Engine>
void close_engine(Engine* e, const dp_context* context, hip_tmdecl* decl, pktbuf_ring* underlay) {
  hand_on_all(e, context, underlay);
  for (pktbuf_ring* r : {&e->free_pkts, underlay, &e->policy_engine_pkts, &e->protocol_engine_pkts}) {
    if (e->release) e->release(context, r);
    pktbuf_ring_free_all(r);
  }
  if (e->row_id) {
    tm_row_write(e->row, nullptr, sizeof *e->row);
    hip_tmdecl_drop(decl, e->row_id);
  }
  std::free(e);
}

}  // namespace dp
