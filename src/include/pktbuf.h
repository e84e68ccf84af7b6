// The daemon's packet buffer: one flat allocation holding a packet's
// metadata and its bytes, with headroom in front of the packet for headers
// that are put in front of it later (ESP, UDP, IP, a VLAN tag).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "vantor-common/qvl-basic/log/AssertHook.h"

enum : int {
  PKTBUF_DATA_SIZE = 9128,
  PKTBUF_DEFAULT_HEADROOM = 64,
  // The largest frame or datagram a reader takes into a fresh buffer: all
  // the room behind the default headroom (9,064 bytes).
  PKTBUF_MAX_PKT_LEN = PKTBUF_DATA_SIZE - PKTBUF_DEFAULT_HEADROOM,
  // The largest MTU a TAP device may have so that every frame it hands
  // over, with an Ethernet header and one VLAN tag, fits a fresh buffer.
  PKTBUF_MAX_TAP_MTU = PKTBUF_MAX_PKT_LEN - 14 - 4,
};

enum : uint32_t {
  PKT_FLAG_DECRYPTED = 0x01,
  PKT_FLAG_KEEPALIVE = 0x02,
  PKT_FLAG_ENGINE_MSG = 0x04,
  PKT_FLAG_UDP_ERR = 0x08,
  PKT_FLAG_KEEPALIVE_SEQ = 0x10,
  // An ESP datagram whose frame is IPv4 without Don't Fragment: it may be
  // fragmented on the way, as the frame itself could be.
  PKT_FLAG_MAY_FRAGMENT = 0x20,
};

struct pkt_ifinfo {
  int32_t ifindex;
  int32_t port_group_id;
};

struct pkt_buf {
  sockaddr_in6 src_addr;  // family 2 (read as sockaddr_in), 10 or 0
  sockaddr_in6 dst_addr;
  pkt_ifinfo in;   // port_group_id -1: came from the underlay
  pkt_ifinfo out;  // port_group_id 0: every port group but the source; -1: encrypt to peer_hit
  in6_addr peer_hit;
  uint32_t flags : 24;
  uint32_t tos : 8;
  int32_t offset;
  int32_t len;
  uint8_t data[PKTBUF_DATA_SIZE];
};

static_assert(sizeof(pkt_buf) == 9228, "one 9,228-byte allocation");
static_assert(offsetof(pkt_buf, data) == 100);

// Buffer invariants are ours, never the packet's: a failure is a bug.
#define PKTBUF_ASSERT(file, cond) ((cond) ? (void)0 : invokeAssertFailure(file, __LINE__, #cond))

// Pointer to the data byte at offset + n; every payload access goes through
// these, after the caller has checked `len`.
inline uint8_t* pkt_data(pkt_buf* pkt, int offset) {
  PKTBUF_ASSERT("../src/include/pktbuf",
                pkt->offset + offset >= 0 && pkt->offset + offset < PKTBUF_DATA_SIZE);
  return pkt->data + pkt->offset + offset;
}

inline const uint8_t* pkt_cdata(const pkt_buf* pkt, int offset) {
  PKTBUF_ASSERT("../src/include/pktbuf",
                pkt->offset + offset >= 0 && pkt->offset + offset < PKTBUF_DATA_SIZE);
  return pkt->data + pkt->offset + offset;
}

// Makes a buffer reusable; the data bytes are left as they are.
inline void pkt_reset(pkt_buf* pkt) {
  pkt->src_addr.sin6_family = 0;
  pkt->dst_addr.sin6_family = 0;
  pkt->in = {};
  pkt->out = {};
  pkt->peer_hit = in6_addr{};
  pkt->flags = 0;
  pkt->tos = 0;
  pkt->offset = PKTBUF_DEFAULT_HEADROOM;
  pkt->len = 0;
}

// Bytes a reader may place from the buffer's offset on.
inline int pkt_room(const pkt_buf* pkt) {
  return PKTBUF_DATA_SIZE - pkt->offset;
}

// A fresh, reset buffer (one malloc, released with free), or null.
pkt_buf* pkt_alloc();

void pkt_copy(const pkt_buf* src, pkt_buf* dst);

// Parses the Ethernet frame; every output may be null. `ethertype` is left
// in network byte order.
bool pkt_parse(const pkt_buf* pkt, uint16_t* ethertype, int* l3_offset, bool* fragment, uint8_t* l4_proto,
               int* l4_offset);
// True for an IPv4 or IPv6 packet carrying `proto` (any when 0).
bool is_ip_proto(const pkt_buf* pkt, uint8_t proto, int* l3_offset, int* l4_offset);

// How an IP frame stands to fragmentation: not IP (or cut short),
// unfragmented, the first fragment (offset 0, more to come) or a later one.
enum : int { PKT_NOT_IP = -1, PKT_UNFRAGMENTED = 0, PKT_FIRST_FRAGMENT = 1, PKT_LATER_FRAGMENT = 2 };
int pkt_fragment_kind(const pkt_buf* pkt);

// Inserts a VLAN tag after the MAC addresses: 0, or -1 when the buffer has
// no room for it (nothing changes then).
int pkt_push_vlan(pkt_buf* pkt, uint16_t vid);
// Removes the outer VLAN tag: its 12-bit id, or 0 for an untagged frame.
uint16_t pkt_pop_vlan(pkt_buf* pkt);
// Puts IP and UDP headers from the buffer's addresses in front of the
// packet: 28 or 48 bytes added, or 0.
int pkt_insert_fake_l34_headers(pkt_buf* pkt);

char* pkt_decode_buf(const pkt_buf* pkt, char* text, size_t size);
// Into one static buffer: for one thread's log lines at a time.
const char* pkt_decode(const pkt_buf* pkt);
void dump_pkt_wireshark_hex(const pkt_buf* pkt);

// Reads one frame from a TAP (or any datagram-preserving) descriptor into a
// reset buffer at its offset. Results: the frame's length; 0 when nothing
// was waiting; -1 on an error (errno set); PKT_READ_TOO_LONG when the frame
// did not fit the buffer: it was dropped, never handed on cut short.
enum : int { PKT_READ_TOO_LONG = -2 };
int pkt_read_frame(int fd, pkt_buf* pkt);
