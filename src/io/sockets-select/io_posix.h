// Batch packet I/O between a thread's rings and its I/O channels: up to 32
// frames read from or written to a TAP queue, or datagrams received and sent
// with one recvmmsg or sendmmsg per call, with the channel's "io_channel"
// statistics row kept on the way. Also the per-thread channel copies.
#pragma once

// The kernel's header needs timespec declared before it.
#include <time.h>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "hip/io_chan.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"

struct hip_tmdecl;

enum : int {
  IO_BATCH_MAX = 32,
  TAP_RX_OFFSET = 66,  // room for an outer Ethernet, IP, UDP and ESP header
  TAP_RX_MAX_LEN = PKTBUF_DATA_SIZE - TAP_RX_OFFSET,
  UDP_RX_MAX_LEN = PKTBUF_MAX_PKT_LEN,
  UDP_CTRL_SIZE = 256,
};

// "io_channel": one row per channel copy; every column is a key.
struct io_channel_row {
  uint32_t pid;
  uint32_t id;
  int32_t pg_id;
  char name[16];
  uint8_t next_hop_mac[6];
  uint8_t pad[2];
  uint32_t rx_bytes;
  uint32_t tx_bytes;
  uint32_t rx_packets;
  uint32_t tx_packets;
  uint32_t tx_drops;
  uint32_t rx_hist[16];  // calls that returned 0 .. 14, and 15 or more
  uint32_t tx_hist[16];
};
static_assert(sizeof(io_channel_row) == 184);
extern hip_tmdecl io_channel_decl;

// The port-group id and MAC address of a TAP (kind 1) or frame (kind 5)
// channel; 0 and null for any other kind.
int32_t io_chan_port_group(const io_chan* chan);
const uint8_t* io_chan_mac(const io_chan* chan);
// The channel's "io_channel" row, null before filter_channels_by_id.
io_channel_row* io_chan_row(const io_chan* chan);

// Copies of the channels of one I/O queue, each with its own new row; null
// (count untouched) when none matches or on a failed allocation. Freed with
// free_channel_copies.
io_chan* filter_channels_by_id(const io_chan* chans, int count, int queue_index, int* count_out);
// Drops the copies' rows and frees the array.
void free_channel_copies(io_chan* copies, int count);

// Each returns how many packets moved: received ones from the free ring to
// the received ring, or sent ones from the transmit ring to the free ring.
int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts);
int send_tap_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);
int send_feth_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);
int recv_udp_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts);
int send_udp_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);

// The packet-info control message of a received datagram: dst_addr cleared,
// then its family and address, and in.ifindex.
void udp_apply_pktinfo(pkt_buf* pkt, const msghdr* msg);

// What the kernel reported in the extended error of an error-queue message.
struct udp_error_info {
  sock_extended_err ee;
  sockaddr_in6 offender;  // family 0 when the kernel named none
};
// Finds the extended error among the control messages of a message read
// from the error queue into `pkt` and, when it fits, stores the error
// record behind the datagram (hip/udp_err_report.h; `len` unchanged).
// False when the message carries no extended error.
bool udp_error_record(pkt_buf* pkt, const msghdr* msg, udp_error_info* info);
