// Delivery of frames from the data plane to the TAP side: each frame names
// the port group it came from and the one it is for; it is appended to the
// transmit ring of that port group's channel, or of every other port
// group's channel (a flood), with the destination MAC translated from the
// daemon's TAP MAC to the channel's own.
#pragma once

#include <cstdint>

#include "hip/io_chan.h"
#include "io/sockets-select/io_common.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"

// A thread's channel copies, each with its own transmit ring, and the pool
// that flood copies come from and dropped frames go to.
struct overlay_tx_chans {
  io_chan* chans;
  pktbuf_ring* tx_rings;  // tx_rings[i] belongs to chans[i]
  int count;
  dp_pool* pool;
};

// Placed on a transmit ring (or several), dropped into the pool, or left
// with the caller because a ring or the pool was short: it is tried again.
enum tx_overlay_result { TX_OVERLAY_PLACED = 0, TX_OVERLAY_DROPPED = 1, TX_OVERLAY_STOPPED = 2 };

tx_overlay_result tx_overlay_pkt(overlay_tx_chans* thread, pkt_buf* pkt);
// Delivers frames from the ring's head until one stops or the ring is
// empty; returns how many left the ring.
uint32_t tap_deliver_overlay_pkts(overlay_tx_chans* thread, pktbuf_ring* ring);

// Replace the frame's destination (source) MAC; an ARP frame, untagged or
// with one VLAN tag, has its target (sender) hardware address replaced too
// when it equals that MAC.
void rewrite_dst_mac(pkt_buf* pkt, const uint8_t* mac);
void rewrite_src_mac(pkt_buf* pkt, const uint8_t* mac);
