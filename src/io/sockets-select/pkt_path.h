// A worker's packet path: the fixed chain of stages its packets run
// through, with rings of 64 between them. Inbound: underlay receive,
// decryption, policy, TAP writer; outbound: overlay receive, policy,
// encryption, underlay writer. It also sends the HIP packets the protocol
// thread hands it, passes engine packets to the protocol thread and runs
// the engines' periodic work.
//
// ---- Threads -----------------------------------------------------------
//
// start_dataplane_threads (io.cpp) starts one of two layouts, as
// "dataplane.conf" says:
//
//   I/O workers, one per I/O queue (io_worker_thread,
//   io_posix_io_worker.cpp). Each receives from its own copies of the
//   queue's channels, runs its own pkt_path and sends on the same
//   channels. One peer's datagrams all reach one worker's socket: with
//   several workers, the others help open its batches (dp/open_crew.h:
//   the batch comes back whole and in order before its frames go on), and
//   it hands each flow's TAP-bound frames but ICMP to one other worker
//   for the write (tap_handover.h), which then also reads and seals that
//   flow's other direction. I/O worker 0 also sends the protocol thread's
//   packets (its hip_queue, read by pkt_path_tick).
//
//   Readers, workers and writers. A reader per I/O queue (reader_thread,
//   io_posix_reader_writer.cpp) receives and hands each packet to a
//   worker's input queue: a frame by its destination MAC (queue_by_frame),
//   a datagram by its first word, the SPI (queue_by_datagram); a full queue
//   drops it. Workers (worker_thread, io_common.cpp) each run a pkt_path and
//   queue what it sends to a writer, picked the same way. A writer per I/O
//   queue (writer_thread) sends: datagrams by address family on its UDP
//   sockets, frames to the TAP side. The protocol thread's packets go to
//   writer 0's queue.
//
// In both the protocol thread (io/ovs/protocol_thread.cpp) takes HIP
// control packets, socket errors and the engines' messages from its input
// queue (pkt_path_to_protocol), and a packet for a HIT (a peer behind a
// relay) goes to the websocket transport's queue (wsclient.cpp) instead of
// a socket.
//
// Between threads packets travel on pkt_queue (util/pkt_queue.h):
// lock-free, many producers and one consumer, an eventfd to wake it.
// Within a thread they travel on pktbuf_rings and come from and go back to
// the thread's dp_pool (io_common.h); neither is shared, so neither is
// locked.
//
// ---- Outbound: TAP read, policy, encrypt and seal, UDP send -------------
//
// 1. TAP read. receive_from_channels (io_posix_threads.cpp) calls
//    recv_tap_batch (io_posix_tap.cpp): up to 32 frames, or a
//    super-frame of a device with offloads cut into frames
//    (recv_offloaded). take_tap_frame marks each cleartext
//    (PKT_FLAG_DECRYPTED) with its channel's port group and puts our TAP
//    MAC as the source in place of the channel's. An I/O worker reads into
//    its overlay_rx ring; a reader into its rx ring, then the worker's
//    queue.
// 2. Into the path. overlay_rx_pkts hands the ring to
//    policy_engine_rx_pkts. A worker first sorts what it dequeues
//    (pkt_queue_dequeue_batch_timeout) by PKT_FLAG_DECRYPTED into
//    overlay_rx and underlay_rx.
// 3. Policy. process_frame (dp/policy_engine.cpp) asks
//    hipcfg_checkPacketPolicy2 (HipConfigPlugin::packetPolicyCheck,
//    util/cfg-qvl/) for a verdict. A known flow is one PolicyCache::lookup
//    under the cache's lock (PolicyCache::lock) shared; a new one is decided
//    in short sections under the plug-in's lock (hipcfgmap_rwlock, a
//    recursive mutex) and added under the cache's lock held exclusively
//    (order: plug-in lock, then cache lock). act() then sends TX_HIT to
//    the encryption engine (pkt_path_to_encrypt), TX_PG and TX_FLOOD_LOCAL
//    back to the TAP side (pkt_path_tx_overlay, inbound step 6),
//    TX_FLOOD_LOCAL_AND_REMOTE both ways (a copy per peer with an active
//    SA, hip_sadb_get_active_hits), and for DROP_AUTH_REQUIRED_HIT asks the
//    protocol thread for a base exchange (ENGINE_MSG_START_BEX, once per
//    peer and period: bex_request_claim, a mutex).
// 4. Encrypt and seal. encrypt_frame (dp/encrypt_engine.cpp) finds the SA
//    by the peer's HIT, once per HIT and batch (sa_lookup_cache<16>):
//    hip_sadb_lookup_addr (usermode/hip_sadb.cpp) takes the destination
//    cache's bucket and entry read locks, then the SA's read lock to see it
//    is not DELETED. No SA: a base exchange is asked for and the frame
//    dropped. Under the SA's write lock (sadb_entry::lock) it fills in the
//    next-hop MAC, answers a frame too big for the tunnel, clamps the TCP
//    MSS and numbers the packet (encrypt_number_cleartext_packet,
//    usermode/hip_esp.cpp); the cipher and ICV run after the lock is
//    released (encrypt_seal_cleartext_packet), so workers seal one SA's
//    packets side by side. The ESP-in-UDP datagram goes to the thread
//    through pkt_path_tx_underlay.
// 5. To a socket's ring. io_worker_tx_underlay_pkts puts it on the
//    transmit ring of the queue's UDP socket of its family;
//    worker_tx_underlay_pkts queues it to a writer (queue_by_datagram),
//    which puts it on its udp4_tx or udp6_tx ring.
// 6. UDP send. send_rings (io_posix_threads.cpp) calls send_udp_batch
//    (io_posix_udp.cpp): one sendmmsg, equal datagrams to one
//    destination joined for UDP GSO, each message with its source address
//    and TOS; a message the kernel did not take is tried alone, then each
//    of its datagrams.
//
// ---- Inbound: UDP receive, ESP open and anti-replay, policy, TAP write --
//
// 1. UDP receive. receive_from_channels calls recv_udp_batch: up to 32
//    datagrams with one recvmmsg, or the runs of a socket with receive
//    offload cut into datagrams (recv_coalesced); a report from the
//    socket's error queue comes as a PKT_FLAG_UDP_ERR packet
//    (recv_udp_error). An I/O worker reads into its underlay_rx ring, a
//    reader into its rx ring, then the worker's queue by SPI.
// 2. Into the path. underlay_rx_pkts hands the ring to
//    decrypt_engine_rx_pkts.
// 3. Sorting. sort_pkt (dp/decrypt_engine.cpp) sends socket errors and
//    HIP control packets to the protocol thread, an encapsulated ICMP
//    parameter problem from an SA's peer as ENGINE_MSG_SA_EXPIRED, and
//    drops runts; ESP stays.
// 4. ESP open and anti-replay. The SA by SPI, once per SPI and batch
//    (sa_lookup_cache<4>): hip_sadb_lookup_spi takes the bucket and entry
//    read locks, inbound table first. An unknown SPI gets a rate-limited
//    ICMP parameter problem back (answer_unknown_spi). decrypt_one checks
//    the sequence number against the anti-replay window (seen_before,
//    leaps_ahead) under the SA's write lock (decrypt_check_esp_udp_packet,
//    usermode/hip_esp.cpp), runs the ICV and the cipher without it
//    (decrypt_open_esp_udp_packet), and takes the lock again to check the
//    number once more and move the window (decrypt_accept_esp_udp_packet,
//    esp_update_anti_replay) only for a packet that passed. An engine in
//    a crew (decrypt_with_crew) checks a batch's packets, posts them for
//    the crew to open (open_crew_post, open_crew_join) and accepts them
//    in the order they came. A relay SA's packet goes on unchanged, over
//    the underlay, to the SA's destination.
// 5. Policy. pkt_path_to_policy hands the frames to
//    policy_engine_rx_pkts, as outbound step 3. The frame is from the
//    tunnel (port group -1): a flood never goes back into tunnels, and the
//    engine itself answers neighbour requests for our LSI and HIT
//    (l3_domain_handle_neigh_request) and the peer's keep-alive echoes.
// 6. TAP write. pkt_path_tx_overlay: io_worker_tx_overlay_pkts hands a
//    flow's frames to the flow's owner among the other I/O workers
//    (tap_handover_take), whose pass puts them on its rings; the owner,
//    or a lone I/O worker, runs tap_deliver_overlay_pkts
//    (tap_delivery.cpp), which puts each frame on the transmit ring of its
//    port group's channel (or of every other one, a flood) with the
//    destination MAC translated to the channel's; worker_tx_overlay_pkts
//    queues it to a writer (queue_by_frame), whose tx_overlay_pkt does the
//    same. send_rings calls send_tap_batch: one write per frame, or a run
//    of one TCP flow's segments as one super-frame to a device with
//    offloads (write_offloaded).
//
// ---- SAs in flight ------------------------------------------------------
//
// The engines keep SA pointers for a batch without holding a lock. The
// threads that run a pkt_path (I/O workers, workers) are SADB readers:
// hip_sadb_reader_online at start, hip_sadb_reader_quiescent at the top of
// each pass, hip_sadb_reader_offline at the end; an entry taken out of the
// tables is freed only once every reader has passed a quiescent point. A
// crew's member opens another's packets while that poster, which looked
// their SAs up, waits inside its pass.
// The decryption and encryption engines of worker (or I/O worker) 0 sweep
// the inbound and outbound tables once a second (hip_sadb_sweep, bucket
// and entry write locks). Counting on an SA (hip_sadb_inc_bytes) and on the statistics
// rows (tm_store) takes no lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "dp/dp_ops.h"
#include "dp/engine_support.h"
#include "engine_msg.h"
#include "pktbuf.h"
#include "pktbuf_ring.h"
#include "usermode/hip_lsi.h"

struct pkt_queue;
struct tmrow;
struct hip_tmdecl;
struct decrypt_engine;
struct encrypt_engine;
struct policy_engine;
class l3_domain;

// Fills the LSI globals (usermode/hip_lsi.h) from the preferred local
// identity (waits for it).
void init_lsi_globals();
// "pkt_path": one row per worker.
struct pkt_path_row {
  uint32_t pid;
  uint32_t id;
  uint32_t underlay_rx_pkts;
  uint32_t overlay_rx_pkts;
  uint32_t hip_proto_tx_pkts;
  uint32_t hip_proto_enqueue_failures;
  uint32_t underlay_rx_hist[16];  // batches of 0 .. 14, and 15 or more
  uint32_t overlay_rx_hist[16];
};
static_assert(sizeof(pkt_path_row) == 152);
extern hip_tmdecl pkt_path_decl;

struct pkt_path {
  thread_alloc_op allocate;
  thread_release_op release;
  thread_replicate_op replicate;
  thread_tx_op tx_underlay;
  thread_tx_op tx_overlay;
  uint32_t worker_index;
  decrypt_engine* decrypt;
  encrypt_engine* encrypt;
  policy_engine* policy;
  pkt_queue* protocol_queue;
  pkt_queue* hip_tx_queue;  // null: this path sends no HIP packets
  tmrow* row_id;
  pkt_path_row* row;
  pktbuf_ring free_pkts;
  pktbuf_ring underlay_rx_pkts;
  pktbuf_ring underlay_tx_pkts;
  pktbuf_ring overlay_rx_pkts;
  pktbuf_ring overlay_tx_pkts;
};

pkt_path* init_pkt_path(thread_alloc_op allocate, thread_release_op release, thread_replicate_op replicate,
                        thread_tx_op tx_underlay, thread_tx_op tx_overlay, int worker_index, int worker_value,
                        pkt_queue* protocol_queue, pkt_queue* hip_tx_queue);
void shutdown_pkt_path(pkt_path* path, void* thread);

int underlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring);
int overlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* ring);
// One buffer onto a ring of the path: 1, or 0 when that ring is full (the
// buffer stays with the caller).
int pkt_path_underlay_rx_pkt(pkt_path* path, pkt_buf* pkt);
int pkt_path_overlay_rx_pkt(pkt_path* path, pkt_buf* pkt);
int pkt_path_discard_pkt(pkt_path* path, pkt_buf* pkt);

// One round of work: first what the engines could not hand on before, then
// the rings; 1 while the rings hold work.
int pkt_path_process(pkt_path* path, void* thread);
// Frames the engines made and could not yet hand on (a neighbour was full).
uint32_t pkt_path_held(const pkt_path* path);
// Periodic work; 1 when a sweep ran short of buffers for a keep-alive.
int pkt_path_tick(pkt_path* path, void* thread);
// A round, then the free ring back to the thread once all else is empty;
// 1 when all five rings are empty.
int flush_pkt_path(pkt_path* path, void* thread);
void pkt_path_externalize(const pkt_path* path, FILE* file);

// The adapters the engines call: each does nothing and returns 0 when the
// context names no thread.
int pkt_path_alloc(const dp_context* context, pktbuf_ring* ring, uint32_t n);
int pkt_path_release(const dp_context* context, pktbuf_ring* ring);
pkt_buf* pkt_path_replicate(const dp_context* context, const pkt_buf* pkt, uint32_t n);
int pkt_path_tx_underlay(const dp_context* context, pktbuf_ring* ring);
int pkt_path_tx_overlay(const dp_context* context, pktbuf_ring* ring);
int pkt_path_to_encrypt(const dp_context* context, pktbuf_ring* ring);
int pkt_path_to_policy(const dp_context* context, pktbuf_ring* ring);
// Into the protocol thread's queue, then a wake-up.
int pkt_path_to_protocol(const dp_context* context, pktbuf_ring* ring);
