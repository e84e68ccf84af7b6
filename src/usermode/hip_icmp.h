// ICMP and ICMPv6 frames the data plane answers or sends itself: errors for
// local senders whose packets do not fit a tunnel, replies to a peer's
// keep-alive, keep-alive requests through idle tunnels and Neighbor
// Solicitations. Every function works in place on one packet buffer holding
// an Ethernet frame at its offset; none allocates.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vantor-common/qvl-basic/net/SockAddr.h"

struct pkt_buf;

// The caller's description of an error to build, laid out like an ICMP
// header: for fragmentation needed the next-hop MTU sits in data[2..3], for
// a redirect the gateway in data[0..3], for a parameter problem the pointer
// in data[0]; ICMPv6 takes data[0..3] as its 32-bit MTU or pointer. All in
// network byte order.
struct icmp_template {
  uint8_t type;
  uint8_t code;
  uint16_t unused;  // the checksum's place
  uint8_t data[4];
};

// Ethernet 14, IPv6 40, ICMPv6 8, marker 4.
inline constexpr int ICMP6_KEEPALIVE_FRAME_LEN = 66;
inline constexpr int ICMP6_KEEPALIVE_IP6_PLEN = 12;
// IPv4 20, ICMP 8, invoking datagram 28.
inline constexpr int ICMP_ERROR_LEN = 56;
// So that an answer stays within 1,280 bytes of IPv6.
inline constexpr int ICMP6_ERROR_MAX_LEN = 1240;
// Where construct_icmp6 puts a new frame.
inline constexpr int ICMP6_FRAME_OFFSET = 66;

// The four payload bytes that mark an ICMPv6 echo as a tunnel keep-alive.
inline constexpr uint8_t ICMP6_KEEPALIVE_MARKER[4] = {0x42, 0x0B, 0xD6, 0x4A};

// Turns an IPv4 frame into an ICMP error answer to its sender; `source`
// (may be null) must be IPv4 and replaces the answer's source address.
// 1 on success; 0 when refused, the frame then unusable for sending.
int construct_icmp_response(pkt_buf* pkt, const icmp_template* tmpl, const sockaddr* source);
// The same for IPv6; `source` must be IPv6.
int construct_icmp6_response(pkt_buf* pkt, const icmp_template* tmpl, const sockaddr* source);
// Turns an ICMPv6 echo request frame into its reply, to go back where it
// came from. 1, or 0 for a frame that is no IPv6 echo it can answer.
int construct_icmp6_echo_reply(pkt_buf* pkt);

// Writes the ICMPv6 type and body behind the 8-byte header it is given
// (and may change the IPv6 header); `room` is the number of bytes from
// `icmp6` to the end of the buffer. Returns the body length after the first
// 8 bytes, or -1 when it cannot.
using icmp6_fill_fn = int (*)(uint8_t* ip6, uint8_t* icmp6, size_t room, const void* argument);

// Builds a new ICMPv6 frame in an empty buffer. Null MACs are all zero.
// 1, or 0 when `fill` refused.
int construct_icmp6(pkt_buf* pkt, const uint8_t* source_mac, const uint8_t* destination_mac,
                    const in6_addr* source_address, const in6_addr* destination_address, icmp6_fill_fn fill,
                    const void* fill_argument);

struct icmp6_echo_request_args {
  uint8_t hop_limit;
  uint16_t identifier;  // host order
  uint16_t sequence;    // host order
  const uint8_t* payload;
  size_t payload_len;
};
int construct_icmp6_echo_request_cb(uint8_t* ip6, uint8_t* icmp6, size_t room, const void* argument);

// A keep-alive request's identifier: bytes 1 and 0 of the SPI as stored
// (network order), in that order on the wire.
inline uint16_t icmp6_keepalive_identifier(uint32_t spi_network_order) {
  const auto* b = reinterpret_cast<const uint8_t*>(&spi_network_order);
  return static_cast<uint16_t>(b[1] << 8 | b[0]);
}

struct ndp_request_args {
  MACAddress mac;    // the sender's, for the source link-layer address option
  IPAddress target;  // must be IPv6
};
// The Neighbor Solicitation body; a target that is not IPv6 is a program
// error.
int ndp_request_callback(uint8_t* ip6, uint8_t* icmp6, size_t room, const void* argument);

// Writes a new sequence number into an untagged keep-alive request frame
// and sums its checksum again. 1, or 0 for a frame too short to be one.
int finish_icmp6_echo_request(pkt_buf* pkt, uint16_t sequence);
// The echo sequence number (bytes 60-61 of an untagged frame) and the
// ICMPv6 type (byte 54); -1 for a frame too short to hold them.
int get_icmp6_echo_req_seqno(const pkt_buf* pkt);
int get_icmp6_type(const pkt_buf* pkt);

// True for a tunnel keep-alive: a peer's arriving for us (to `local_mac`,
// from a HIT to `local_hit`) or ours leaving (from `local_mac` and
// `local_hit` to a HIT).
bool is_icmp6_keepalive(const pkt_buf* pkt, const uint8_t* local_mac, const in6_addr* local_hit);

// Internet checksum of an IPv4 header of `words` 32-bit words, in network
// byte order, ready to store; a sum of 0 comes out as 0xFFFF.
uint16_t ip_fast_csum(const void* header, unsigned words);
// ICMPv6 checksum over the pseudo-header and `len` message bytes (its
// checksum field must hold 0), in host order; 0 comes out as 0xFFFF.
uint16_t icmp6_checksum(const uint8_t* source, const uint8_t* destination, const uint8_t* message,
                        uint32_t len);
