#include "io/sockets-select/tap_delivery.h"

#include <atomic>
#include <cstring>

#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "pkt_wire.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

constexpr const char* kTapDeliveryFile = "io/sockets-select/io_posix";
constexpr int kEthHeader = 14;
constexpr int kTapDeliveryArpLen = 28;  // Ethernet/IPv4 ARP
constexpr long kSyntheticMacLogInterval = 300L * 1'000'000;

#define TX_LOG_AS(level, name, ...)                           \
  do {                                                        \
    if (logger_wouldSend(level, kTapDeliveryFile, __LINE__))  \
      logger_log(level, kTapDeliveryFile, name, __VA_ARGS__); \
  } while (0)

// Process-wide: the earliest time the synthetic-MAC message may appear again.
std::atomic<long> g_next_synthetic_mac_log{0};

// Offset of an ARP header the frame holds whole, or -1.
int arp_offset(const pkt_buf* pkt) {
  if (pkt->len < kEthHeader) return -1;
  const uint8_t* f = pkt_cdata(pkt, 0);
  int at = -1;
  if (pkt_rd16(f + 12) == 0x0806)
    at = kEthHeader;
  else if (pkt_rd16(f + 12) == 0x8100 && pkt->len >= kEthHeader + 4 && pkt_rd16(f + 16) == 0x0806)
    at = kEthHeader + 4;
  return at >= 0 && pkt->len >= at + kTapDeliveryArpLen ? at : -1;
}

// `mac_at` is the Ethernet address's offset, `arp_field` that of the ARP
// hardware address that mirrors it.
void rewrite_mac(pkt_buf* pkt, const uint8_t* mac, int mac_at, int arp_field) {
  if (pkt->len < mac_at + 6) return;
  uint8_t* f = pkt_data(pkt, 0);
  const int arp = arp_offset(pkt);
  if (arp >= 0 && std::memcmp(f + arp + arp_field, f + mac_at, 6) == 0)
    std::memcpy(f + arp + arp_field, mac, 6);
  std::memcpy(f + mac_at, mac, 6);
}

bool is_destination(const io_chan* chan) {
  return chan->kind == IO_CHAN_TAP || chan->kind == IO_CHAN_FETH;
}

// A MAC of all zeros in its first four bytes is one the channel never got.
bool mac_set(const uint8_t* mac) {
  return mac != nullptr && (mac[0] | mac[1] | mac[2] | mac[3]) != 0;
}

void translate(pkt_buf* pkt, const io_chan* chan, bool to_tap_mac) {
  const uint8_t* mac = io_chan_mac(chan);
  if (to_tap_mac && mac_set(mac)) rewrite_dst_mac(pkt, mac);
}

// Whether the destination MAC is the daemon's TAP MAC; a frame addressed to
// some other synthetic MAC points at a stale neighbour entry, worth a line.
bool wants_translation(const pkt_buf* pkt) {
  if (pkt->len < 6) return false;
  const uint8_t* dst = pkt_cdata(pkt, 0);
  if (std::memcmp(dst, g_lsi.tap_mac, 6) == 0) return true;
  static const uint8_t kSynthetic[3] = {0x4a, 0x06, 0x6a};
  if (std::memcmp(dst, kSynthetic, 3) == 0) {
    const long now = get_monotonic_time();
    long next = g_next_synthetic_mac_log.load(std::memory_order_relaxed);
    if (now >= next &&
        g_next_synthetic_mac_log.compare_exchange_strong(next, now + kSyntheticMacLogInterval)) {
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", dst[0], dst[1], dst[2], dst[3],
                    dst[4], dst[5]);
      TX_LOG_AS(QVL_LOGLEVEL_INFO, "tx_overlay_pkt", "%s: unexepected QVL synthetic destination MAC %s",
                "tx_overlay_pkt", text);
    }
  }
  return false;
}

tx_overlay_result drop(overlay_tx_chans* t, pkt_buf* pkt) {
  dp_pool_put(t->pool, pkt);
  return TX_OVERLAY_DROPPED;
}

int find_channel(const overlay_tx_chans* t, int kind, int32_t port_group) {
  for (int i = 0; i < t->count; ++i)
    if (t->chans[i].kind == kind && io_chan_port_group(&t->chans[i]) == port_group) return i;
  return -1;
}

tx_overlay_result unicast(overlay_tx_chans* t, pkt_buf* pkt, bool to_tap_mac) {
  const int32_t group = pkt->out.port_group_id;
  int i = find_channel(t, IO_CHAN_TAP, group);
  if (i < 0) i = find_channel(t, IO_CHAN_FETH, group);
  if (i < 0) {
    TX_LOG_AS(QVL_LOGLEVEL_INFO, "tx_overlay_pkt", "%s: TX to unknown port group %d", "tx_overlay_pkt",
              group);
    return drop(t, pkt);
  }
  if (PKTBUF_RING_ROOM(&t->tx_rings[i]) == 0) return TX_OVERLAY_STOPPED;
  translate(pkt, &t->chans[i], to_tap_mac);
  pktbuf_ring_put(&t->tx_rings[i], pkt);
  return TX_OVERLAY_PLACED;
}

tx_overlay_result flood_tap_delivery(overlay_tx_chans* t, pkt_buf* pkt, bool to_tap_mac) {
  const int32_t from = pkt->in.port_group_id;
  int dests = 0;
  int last = -1;
  for (int i = 0; i < t->count; ++i) {
    const io_chan* c = &t->chans[i];
    if (!is_destination(c) || (from != 0 && io_chan_port_group(c) == from)) continue;
    // Checked for every flood, also one from no port group: a frame placed
    // on some rings but not on a full one would be lost or sent twice.
    if (PKTBUF_RING_ROOM(&t->tx_rings[i]) == 0) return TX_OVERLAY_STOPPED;
    dests++;
    last = i;
  }
  if (dests == 0) return drop(t, pkt);
  // All copies are had before any is placed, so a flood that must wait is
  // repeated whole later without sending the first port groups a frame twice.
  const uint32_t copies = static_cast<uint32_t>(dests - 1);
  dp_pool* pool = t->pool;
  if (PKTBUF_RING_LEN(&pool->free_pkts) < copies) dp_pool_alloc(pool, &pool->free_pkts, copies);
  if (PKTBUF_RING_LEN(&pool->free_pkts) < copies) return TX_OVERLAY_STOPPED;
  uint32_t left = copies;
  for (int i = 0; i < last; ++i) {
    const io_chan* c = &t->chans[i];
    if (!is_destination(c) || (from != 0 && io_chan_port_group(c) == from)) continue;
    pkt_buf* copy = dp_pool_replicate(pool, pkt, left--);
    translate(copy, c, to_tap_mac);
    pktbuf_ring_put(&t->tx_rings[i], copy);
  }
  translate(pkt, &t->chans[last], to_tap_mac);
  pktbuf_ring_put(&t->tx_rings[last], pkt);
  return TX_OVERLAY_PLACED;
}

}  // namespace

void rewrite_dst_mac(pkt_buf* pkt, const uint8_t* mac) {
  rewrite_mac(pkt, mac, 0, 18);
}

void rewrite_src_mac(pkt_buf* pkt, const uint8_t* mac) {
  rewrite_mac(pkt, mac, 6, 8);
}

tx_overlay_result tx_overlay_pkt(overlay_tx_chans* thread, pkt_buf* pkt) {
  const bool to_tap_mac = wants_translation(pkt);
  if (pkt->out.port_group_id > 0) {
    if (pkt->out.port_group_id == pkt->in.port_group_id) return drop(thread, pkt);
    return unicast(thread, pkt, to_tap_mac);
  }
  return flood_tap_delivery(thread, pkt, to_tap_mac);
}

uint32_t tap_deliver_overlay_pkts(overlay_tx_chans* thread, pktbuf_ring* ring) {
  uint32_t removed = 0;
  while (PKTBUF_RING_LEN(ring) > 0) {
    pkt_buf* head = ring->pkts[ring->head & PKTBUF_RING_MASK];
    if (tx_overlay_pkt(thread, head) == TX_OVERLAY_STOPPED) break;
    pktbuf_ring_get(ring);
    removed++;
  }
  return removed;
}

#undef TX_LOG_AS
