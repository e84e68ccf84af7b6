// Batch packet I/O between a thread's rings and its I/O channels: up to 32
// frames read from or written to a TAP queue, or datagrams received and sent
// with one recvmmsg or sendmmsg per call, with the channel's "io_channel"
// statistics row kept on the way. Also the per-thread channel copies, and
// the reader, writer and I/O-worker threads built on them. The batch I/O
// lives in io_posix_tap.cpp (TAP queues and frame channels),
// io_posix_udp.cpp (UDP sockets) and io_posix_batch.cpp (the channel
// copies and their rows); the reader and writer in
// io_posix_reader_writer.cpp, the I/O worker in io_posix_io_worker.cpp and
// what the threads share in io_posix_threads.cpp. The packet path through
// them is told in pkt_path.h.
#pragma once

// The kernel's header needs timespec declared before it.
#include <time.h>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

#include "hip/io_chan.h"
#include "io/sockets-select/io_common.h"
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
// Drops the copies' rows and reading state and frees the array.
void free_channel_copies(io_chan* copies, int count);
// A TAP queue with offloads keeps the frames of a super-frame that the rings
// could not take yet: true while it does (the queue counts as ready).
bool io_chan_rx_pending(const io_chan* chan);
// Frees a channel copy's reading state.
void io_chan_release_state(io_chan* chan);

// Each returns how many packets moved: received ones from the free ring to
// the received ring, or sent ones from the transmit ring to the free ring.
int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts);
// The same reading at most `max` frames: a caller expecting a single frame
// spares the read that would only find the queue empty.
int recv_tap_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts, uint32_t max);
int send_tap_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);
int send_feth_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);
int recv_udp_batch(io_chan* chan, pktbuf_ring* free_pkts, pktbuf_ring* rx_pkts);
int send_udp_batch(io_chan* chan, pktbuf_ring* tx_pkts, pktbuf_ring* free_pkts);

// Whether IPv4 datagrams carry Don't Fragment (true while an overlay MTU is
// configured: the tunnel is sized to the path, and a narrower link must
// answer with ICMP instead of fragmenting). A run of datagrams that the
// kernel segments leaves without it otherwise, even where a single datagram
// has it. A datagram marked PKT_FLAG_MAY_FRAGMENT (its frame has no Don't
// Fragment) leaves alone and without it, so the kernel and the path
// fragment it. Off: the kernel sets it on what fits the path it knows and
// fragments the rest. Each socket takes the setting at its next send.
void udp_set_dont_fragment(bool on);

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

// ---- Reader, writer and I/O-worker threads ---------------------------------
//
// Each I/O queue is served either by a reader and a writer, with workers
// between them, or by one I/O worker that receives, runs its packet path
// and sends on its own.

struct open_crew;
struct pkt_queue;
struct singlemon;
struct tmrow;

// "reader": one row per reader.
struct reader_row {
  uint32_t pid;
  uint32_t id;
  uint32_t rx_pkts;
  uint32_t ticks;             // one-second ticks
  uint32_t enqueue_failures;  // packets that found a worker queue full
  uint32_t pkts_allocated;
  uint32_t pkts_released;
  uint32_t alloc_failures;
  uint32_t pkts_exhausted;  // receive passes given up for want of buffers
};
static_assert(sizeof(reader_row) == 36);
extern hip_tmdecl reader_decl;

// "writer": one row per writer.
struct writer_row {
  uint32_t pid;
  uint32_t id;
  uint32_t rx_pkts;  // packets taken from the input queue
  uint32_t ticks;
  dp_pool_counters pool;
  uint32_t rx_hist[16];  // dequeues that returned 0 .. 14, and 15 or more packets
};
static_assert(sizeof(writer_row) == 96);
extern hip_tmdecl writer_decl;

// "io_worker": one row per I/O worker.
struct io_worker_row {
  uint32_t pid;
  uint32_t id;
  uint32_t ticks;
  dp_pool_counters pool;
  uint32_t pkts_exhausted;
};
static_assert(sizeof(io_worker_row) == 32);
extern hip_tmdecl io_worker_decl;

struct reader_rec {
  uint32_t id;
  dp_pool pool;
  dp_pool_counters counters;  // the row has no room for replications
  tmrow* row_id;
  reader_row* row;
  singlemon* monitor;
  int chan_count;
  io_chan* chans;
  pktbuf_ring rx;
  uint32_t worker_count;
  uint8_t* notify;  // notify[i]: worker queue i has packets since its last wake-up
  pkt_queue** workers;
};

struct writer_rec {
  uint32_t id;
  pkt_queue* input;
  dp_pool pool;
  tmrow* row_id;
  writer_row* row;
  singlemon* monitor;
  int chan_count;
  io_chan* chans;
  pktbuf_ring* tx_rings;  // tx_rings[i] belongs to chans[i]
  pktbuf_ring* udp4_tx;
  pktbuf_ring* udp6_tx;
};

// Null when the record cannot be made, no channel belongs to queue `id`, or
// a worker queue is missing.
reader_rec* init_reader(uint32_t id, singlemon* monitor, uint32_t worker_count,
                        pkt_queue* const* worker_queues, int chan_count, const io_chan* chans);
// Null when the input queue is missing, no channel belongs to queue `id`,
// or its channels lack an IPv4 or an IPv6 UDP socket.
writer_rec* init_writer(uint32_t id, singlemon* monitor, pkt_queue* input_queue, int chan_count,
                        const io_chan* chans);
// Null when no channel belongs to queue `id` or the packet path cannot be
// made. Only I/O worker 0 gets the queue of the protocol thread's packets.
io_worker_rec* init_io_worker(uint32_t id, singlemon* monitor, pkt_queue* protocol_queue,
                              pkt_queue* hip_queue, int chan_count, const io_chan* chans,
                              uint32_t io_worker_count);
// The I/O worker opens batches of its ESP packets with the crew's help, and
// helps the crew's other members with theirs (dp/open_crew.h); the worker is
// member `id`. Before the thread starts.
void io_worker_join_crew(io_worker_rec* io_worker, open_crew* crew);

// Thread entries: each runs while the run state is running (writers and
// I/O workers half a second longer, then empty their rings) and frees its
// record. They return 0.
int reader_thread(reader_rec* reader);
int writer_thread(writer_rec* writer);
int io_worker_thread(io_worker_rec* io_worker);

// The I/O worker's transmit operations for its packet path: the number of
// packets placed on transmit rings (underlay), or of frames that left the
// ring (overlay).
int io_worker_tx_underlay_pkts(void* io_worker, pktbuf_ring* ring);
int io_worker_tx_overlay_pkts(void* io_worker, pktbuf_ring* ring);

// Rewrites "/var/state/io_worker.<id>.state"; nothing when it cannot be
// opened.
void io_worker_write_state(io_worker_rec* io_worker);
// The same text into any file.
void io_worker_externalize(const io_worker_rec* io_worker, FILE* file);
