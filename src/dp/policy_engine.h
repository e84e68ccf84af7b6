// The policy engine in the middle of each packet path: frames from the
// local TAP devices and frames decrypted from peers. It answers neighbour
// requests for the LSI domain and keep-alive echoes itself, asks the HIP
// configuration plug-in for a verdict on every other frame, then drops it,
// asks for a base exchange, sends it to a peer, delivers it to a port group
// or floods it; forwarded DNS responses are copied to the DNS snooper and
// dropped flows are recorded in ".policy_drops". A routed frame to a MAC
// not learned yet goes with the neighbour probe its host would broadcast.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "dp/dp_ops.h"
#include "util/cfg-qvl/policy_check_result.h"

class l3_domain;
struct tmrow;
struct hip_tmdecl;

using policy_check_fn = policy_check_result (*)(void* plugin, pkt_buf* frame, uint64_t now);
// The peers a flood goes to, in a heap array the caller frees; the count.
using active_hits_fn = int (*)(in6_addr** out);

struct policy_engine_row {
  uint32_t pid;
  uint32_t id;
  uint32_t underlay_rx_pkts;
  uint32_t overlay_rx_pkts;
  uint32_t lsi_neigh_pkts;
  uint32_t policy_cache_hit;
  uint32_t policy_cache_miss;
  uint32_t auth_req_pkts;
  uint32_t drop_pkts;
  uint32_t encrypt_engine_pkts;
  uint32_t overlay_pkts;
  uint32_t underlay_flood_pkts;
  uint32_t overlay_flood_pkts;
  uint32_t unfragmented_pkts;
  uint32_t fragmented_pkts;
  uint32_t more_fragments;
  uint32_t backpressure;
  uint32_t rx_hist[16];  // batches of 0 .. 14, and 15 or more frames
};
static_assert(sizeof(policy_engine_row) == 132);

// One dropped flow; the first 96 bytes are the key, compared as bytes.
struct policy_drop_row {
  uint8_t dst_addr[28];  // socket address
  uint8_t src_addr[28];
  int32_t pg_id;
  in6_addr peer_hit;
  uint16_t vlan;
  uint8_t ethtype[2];  // as on the wire
  uint8_t dst_mac[6];
  uint8_t src_mac[6];
  uint8_t ip_proto;
  uint8_t pad[3];
  uint32_t pid;
  uint32_t id;
  uint64_t cleared;
  uint64_t pkt_count;
  uint64_t pkt_bytes;
  uint64_t last;  // seconds
};
static_assert(sizeof(policy_drop_row) == 136);
inline constexpr int POLICY_DROP_KEY_LEN = 96;

// A routed frame to a MAC not learned yet makes a neighbour probe for its
// destination address, each address at most once per
// POLICY_PROBE_INTERVAL_USEC. An engine remembers this many addresses, an
// address in one of four slots from its home; when all four were used for
// others within the interval, that address gets no probe until one of them
// is older.
inline constexpr int POLICY_PROBE_SLOTS = 64;
inline constexpr int64_t POLICY_PROBE_INTERVAL_USEC = 1'000'000;

struct policy_probe_slot {
  in6_addr dst;  // IPv4 as ::ffff:a.b.c.d
  int64_t sent;  // monotonic microseconds
  bool used;
};

extern hip_tmdecl policy_engine_decl;
extern hip_tmdecl policy_drops_decl;

struct policy_engine {
  dp_alloc_op allocate;
  dp_release_op release;
  dp_copy_op copy;
  dp_ring_op send_overlay;
  dp_ring_op to_encrypt;
  policy_check_fn check_policy;
  void* plugin;
  active_hits_fn active_hits;
  uint32_t worker_index;
  l3_domain* domain;
  tmrow* row_id;
  policy_engine_row* row;
  uint32_t drop_bits;
  tmrow** drop_row_ids;
  policy_drop_row** drops;
  pktbuf_ring free_pkts;
  pktbuf_ring flood_pkts;
  pktbuf_ring overlay_pkts;
  pktbuf_ring encrypt_engine_pkts;
  // The flood in progress: its frame, the peers and the next one to serve.
  pkt_buf* flood_pkt;
  in6_addr* flood_hits;
  int flood_hit_count;
  int flood_next;
  int64_t flood_time;  // seconds; the list is taken afresh when it changes
  policy_probe_slot probes[POLICY_PROBE_SLOTS];
};

policy_engine* init_policy_engine(dp_alloc_op allocate, dp_release_op release, dp_copy_op copy,
                                  dp_ring_op send_overlay, dp_ring_op to_encrypt,
                                  policy_check_fn check_policy, void* plugin, int worker_index);
int policy_engine_rx_pkts(policy_engine* engine, const dp_context* context, pktbuf_ring* ring);
// Offers again the frames a full neighbour left on the overlay and encrypt
// rings (a flood goes on at the tick).
void policy_engine_hand_on(policy_engine* engine, const dp_context* context);
// Continues an unfinished flood; 0.
int policy_engine_tick(policy_engine* engine, const dp_context* context);
void policy_engine_externalize(const policy_engine* engine, FILE* file);
void shutdown_policy_engine(policy_engine* engine, const dp_context* context);

// What kind of frame the engine sees before asking for a verdict.
enum policy_frame_kind : int {
  POLICY_FRAME_OTHER = 0,
  POLICY_FRAME_ARP_REQUEST = 1,      // ARP request, sender MAC = Ethernet source
  POLICY_FRAME_NDP_SOLICIT = 2,      // Neighbor Solicitation to a solicited-node address
  POLICY_FRAME_NEXT_HOP_ARP = 3,     // ARP from the LSI prefix to our LSI, to our MAC
  POLICY_FRAME_NEXT_HOP_ADVERT = 4,  // Neighbor Advertisement from a HIT to our HIT, to our MAC
};
policy_frame_kind policy_classify_frame(const pkt_buf* pkt);

// Where a forwarded frame's DNS response lies: true with the IP header
// offset and the UDP header when it is one to copy to the snooper.
bool policy_dns_response(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp);
// The same for a standard DNS query leaving for a server: the snooper takes
// an answer only for a query it saw.
bool policy_dns_query(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp);
// Either of the two, from one parse of the frame's headers.
bool policy_dns_snooped(const pkt_buf* pkt, int* l3_offset, const uint8_t** udp);

// The ".policy_drops" row for a key, of 2^bits rows.
uint32_t policy_drop_slot(const uint8_t key[POLICY_DROP_KEY_LEN], uint32_t bits);
// Fills a drop key for a frame; false for frames that are not IPv4 or IPv6.
bool policy_drop_key(const pkt_buf* pkt, policy_drop_row* key);
