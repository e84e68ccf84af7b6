// Stand-ins for the decryption and encryption engines until they are
// built: weak definitions, so the real engines replace them at link time.
// They move no traffic: HIP control packets and engine messages reach the
// protocol thread, every other packet goes back to the thread's pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dp/decrypt_engine.h"
#include "dp/encrypt_engine.h"

namespace {

// The record behind both engine pointer types here: the init functions cast it to decrypt_engine*
// or encrypt_engine* and of() casts it back, so the members those headers declare must not be read
// through such a pointer.
struct standin_engine {
  dp_release_op release;
  dp_ring_op to_protocol;
  pktbuf_ring protocol_pkts;
  pktbuf_ring free_pkts;
};

// Null without memory. The zeroing by calloc is the only set-up the two rings get.
standin_engine* make(dp_release_op release, dp_ring_op to_protocol) {
  auto* e = static_cast<standin_engine*>(std::calloc(1, sizeof(standin_engine)));
  if (e == nullptr) return nullptr;
  e->release = release;
  e->to_protocol = to_protocol;
  return e;
}

// With a null operation a ring keeps its packets, so callers look at the rings again afterwards
// instead of taking them as empty.
void hand_on(standin_engine* e, const dp_context* context) {
  if (PKTBUF_RING_LEN(&e->protocol_pkts) > 0 && e->to_protocol) e->to_protocol(context, &e->protocol_pkts);
  if (PKTBUF_RING_LEN(&e->free_pkts) > 0 && e->release) e->release(context, &e->free_pkts);
}

// Packets the protocol thread would not take are dropped with the rest.
void settle(standin_engine* e, const dp_context* context) {
  hand_on(e, context);
  // free_pkts was offered for release just before, which can make room for these. What the move
  // leaves behind is freed by the last loop.
  pktbuf_ring_move(&e->protocol_pkts, &e->free_pkts, 0);
  if (PKTBUF_RING_LEN(&e->free_pkts) > 0 && e->release) e->release(context, &e->free_pkts);
  // Without a thread nothing takes them: they are freed here.
  while (PKTBUF_RING_LEN(&e->free_pkts) > 0) std::free(pktbuf_ring_get(&e->free_pkts));
  while (PKTBUF_RING_LEN(&e->protocol_pkts) > 0) std::free(pktbuf_ring_get(&e->protocol_pkts));
}

// Takes over every packet in the ring and leaves it empty. Since settle also empties both of the
// engine's rings, no packet carries over from one call to the next.
template <class Wanted>
void sort(standin_engine* e, const dp_context* context, pktbuf_ring* ring, Wanted wanted) {
  while (PKTBUF_RING_LEN(ring) > 0) {
    // Both rings need room because a packet's destination is known only once it is off the input.
    // If one is still full after a single offer, the loop stops rather than spin on a neighbour
    // that takes nothing.
    if (PKTBUF_RING_ROOM(&e->protocol_pkts) == 0 || PKTBUF_RING_ROOM(&e->free_pkts) == 0) {
      hand_on(e, context);
      if (PKTBUF_RING_ROOM(&e->protocol_pkts) == 0 || PKTBUF_RING_ROOM(&e->free_pkts) == 0) break;
    }
    pkt_buf* pkt = pktbuf_ring_get(ring);
    pktbuf_ring_put(wanted(pkt) ? &e->protocol_pkts : &e->free_pkts, pkt);
  }
  settle(e, context);
  // What is left when even the pool is full is freed rather than kept.
  while (PKTBUF_RING_LEN(ring) > 0) std::free(pktbuf_ring_get(ring));
}

void externalize(const standin_engine* e, FILE* file, const char* name, const char* const lines[3]) {
  std::fprintf(file, "%s engine %p\n", name, static_cast<const void*>(e));
  std::fprintf(file, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(&e->free_pkts), PKTBUF_RING_SIZE);
  // The record has no rings for the first two labels, so they print as 0; the protocol label must
  // come third.
  std::fprintf(file, "  %s %u/%u\n", lines[0], 0u, PKTBUF_RING_SIZE);
  std::fprintf(file, "  %s %u/%u\n", lines[1], 0u, PKTBUF_RING_SIZE);
  std::fprintf(file, "  %s %u/%u\n", lines[2], PKTBUF_RING_LEN(&e->protocol_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "End %s engine\n", name);
}

// Valid only for a pointer that came from make.
standin_engine* of(decrypt_engine* e) {
  return reinterpret_cast<standin_engine*>(e);
}
standin_engine* of(encrypt_engine* e) {
  return reinterpret_cast<standin_engine*>(e);
}

}  // namespace

// Keeps just the two operations that move packets on; no buffers are allocated here, so the
// allocator goes unused.
__attribute__((weak)) decrypt_engine* init_decrypt_engine(dp_alloc_op, dp_release_op release, dp_ring_op,
                                                          dp_ring_op to_protocol, dp_ring_op, int, int) {
  return reinterpret_cast<decrypt_engine*>(make(release, to_protocol));
}

__attribute__((weak)) int decrypt_engine_rx_pkts(decrypt_engine* engine, const dp_context* context,
                                                 pktbuf_ring* ring) {
  // HIP control packets start with four zero bytes.
  sort(of(engine), context, ring, [](const pkt_buf* pkt) {
    static const uint8_t kZero[4] = {};
    // The length test comes first so that a 3-byte packet is never compared past its end; it goes
    // back to the pool. ESP starts with its SPI, which is never zero on the wire, so four zero
    // bytes cannot be ESP.
    return pkt->len >= 4 && std::memcmp(pkt_cdata(pkt, 0), kZero, 4) == 0;
  });
  return 0;
}

__attribute__((weak)) int decrypt_engine_tick(decrypt_engine*, const dp_context*) {
  return 0;
}

__attribute__((weak)) void decrypt_engine_externalize(const decrypt_engine* engine, FILE* file) {
  static const char* const kLines[3] = {"underlay_pkts", "policy_engine_pkts", "protocol_engine_pkts"};
  externalize(reinterpret_cast<const standin_engine*>(engine), file, "Decrypt", kLines);
}

// Accepts null, as after a failed init. The rings live inside the record, so they are settled
// before it is freed.
__attribute__((weak)) void shutdown_decrypt_engine(decrypt_engine* engine, const dp_context* context) {
  if (engine == nullptr) return;
  settle(of(engine), context);
  std::free(of(engine));
}

__attribute__((weak)) encrypt_engine* init_encrypt_engine(dp_alloc_op, dp_release_op release, dp_copy_op,
                                                          dp_ring_op, dp_ring_op to_protocol, dp_ring_op, int,
                                                          int) {
  return reinterpret_cast<encrypt_engine*>(make(release, to_protocol));
}

__attribute__((weak)) int encrypt_engine_rx_pkts(encrypt_engine* engine, const dp_context* context,
                                                 pktbuf_ring* ring) {
  // Engine messages are told by the flag that build_engine_msg sets, not by their bytes.
  sort(of(engine), context, ring, [](const pkt_buf* pkt) { return (pkt->flags & PKT_FLAG_ENGINE_MSG) != 0; });
  return 0;
}

// Nothing is swept, so a shortage of buffers is never reported.
__attribute__((weak)) int encrypt_engine_tick(encrypt_engine*, const dp_context*) {
  return 0;
}

__attribute__((weak)) void encrypt_engine_externalize(const encrypt_engine* engine, FILE* file) {
  static const char* const kLines[3] = {"underlay_tx_pkts", "policy_engine_pkts", "protocol_engine_pkts"};
  externalize(reinterpret_cast<const standin_engine*>(engine), file, "Encrypt", kLines);
}

__attribute__((weak)) void shutdown_encrypt_engine(encrypt_engine* engine, const dp_context* context) {
  if (engine == nullptr) return;
  settle(of(engine), context);
  std::free(of(engine));
}
