// Segmentation offloads of a TAP device opened with virtio-net headers: a
// TCP super-frame the kernel hands over is cut into frames of its segment
// size (each with its own headers and checksums, as if the kernel had cut
// it), a frame whose checksum the kernel left to us gets it filled, and a
// run of consecutive segments of one TCP flow is joined back into one
// super-frame for the kernel. Plain functions over bytes; the batch I/O
// (io_posix_tap.cpp) does the reading and writing.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  VNET_HDR_LEN = 10,
  // The largest frame a device with offloads hands over: an IP packet of
  // 64 KiB behind an Ethernet header and one VLAN tag.
  OFFLOAD_MAX_FRAME = 65535 + 14 + 4,
  OFFLOAD_MAX_SEGMENTS = 64,  // what one super-frame or one UDP GSO send may carry
};

// The virtio-net header ahead of every frame (little-endian fields).
struct vnet_hdr {
  uint8_t flags;     // 1: the checksum at csum_start + csum_offset is left to us
  uint8_t gso_type;  // 0 none, 1 TCPv4, 3 UDP, 4 TCPv6; 0x80 ECN
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(vnet_hdr) == VNET_HDR_LEN);

enum : uint8_t {
  VNET_F_NEEDS_CSUM = 1,
  VNET_GSO_NONE = 0,
  VNET_GSO_TCPV4 = 1,
  VNET_GSO_TCPV6 = 4,
  VNET_GSO_ECN = 0x80,
};

vnet_hdr vnet_hdr_read(const uint8_t* bytes);
void vnet_hdr_write(const vnet_hdr& h, uint8_t* bytes);

// A frame read from the device, understood: how many frames it becomes and
// where its parts lie.
struct offload_frame {
  const uint8_t* data;
  uint32_t len;
  vnet_hdr hdr;
  uint32_t segments;  // frames it becomes (1 for a frame without GSO)
  // GSO only:
  uint32_t l3;        // IP header offset
  uint32_t l4;        // TCP header offset
  uint32_t headers;   // Ethernet, IP and TCP headers
  uint32_t seg_size;  // payload bytes per segment
  bool v6;
};

// False for a frame that cannot be taken as its header describes (a
// super-frame that is not plain TCP over IPv4 or IPv6, a checksum place
// outside the frame, a segment longer than `max_out`): it is dropped.
bool offload_frame_parse(const uint8_t* hdr, const uint8_t* frame, uint32_t len, uint32_t max_out,
                         offload_frame* out);
// Writes frame `index` (from 0) of a parsed frame into `out` (room for
// `max_out` as given to the parse); its length.
uint32_t offload_frame_segment(const offload_frame& f, uint32_t index, uint8_t* out);

// Internet checksum helpers: the folded (not complemented) sum of `n` bytes
// added to `sum`.
uint32_t csum_add(uint32_t sum, const uint8_t* p, size_t n);
uint16_t csum_fold(uint32_t sum);

// A plain TCP segment that may be joined to others: IPv4 without options
// or fragments, or IPv6 without extension headers, behind an Ethernet
// header, with a correct checksum and no flag but ACK and PSH.
struct tcp_segment {
  uint32_t l3, l4, headers, payload;
  uint32_t seq;
  bool v6;
  bool psh;
};
bool tcp_segment_parse(const uint8_t* frame, uint32_t len, tcp_segment* out);
// True when `next` continues the run that `first` began and `prev` ended:
// same headers but the sequence number, lengths and IPv4 id, the sequence
// number where prev's data ends, and not longer than the first.
bool tcp_segment_follows(const uint8_t* first, const tcp_segment& fs, const tcp_segment& ps,
                         const uint8_t* next, const tcp_segment& ns);

// The header and the first frame's headers of a super-frame joining
// `count` segments with `payload_total` data bytes, the last of which has
// PSH when `psh`: writes the virtio-net header into `vhdr` and the frame's
// headers (first.headers bytes) into `headers`.
void tcp_super_frame_headers(const uint8_t* first, const tcp_segment& fs, uint32_t payload_total, bool psh,
                             uint8_t* vhdr, uint8_t* headers);
