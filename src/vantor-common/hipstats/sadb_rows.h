// Rows of the daemon's "encrypt_sadb" and "decrypt_sadb" tables: the daemon
// writes them, the agent reads them. Every field sits at its natural
// alignment, so the padding is spelt out.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// A sockaddr_in6 or sockaddr_in with its port, stored as bytes.
constexpr int SADB_SOCKADDR_SIZE = 28;

struct sadb_encrypt_row {
  uint32_t pid;
  uint32_t id;
  in6_addr hit;
  int64_t expire;
  int64_t last_used;
  int64_t last_data;
  uint8_t a_type;
  uint8_t e_type;
  uint8_t a_len;
  uint8_t e_len;
  uint32_t ifindex;
  uint8_t src[SADB_SOCKADDR_SIZE];
  uint8_t dst[SADB_SOCKADDR_SIZE];
  uint32_t spi;
  uint16_t mtu;
  uint8_t next_hop[6];
  uint32_t pad0;
  uint64_t sequence;
  uint16_t ndp_probes;
  uint16_t arp_probes;
  uint8_t ipv6;
  uint8_t pad1;
  uint16_t icmp6_seqno;
  uint32_t pmtu_pkts;
  uint32_t tcp_mss_clamped_pkts;
  uint64_t pkts_tx;
  uint64_t pkts_dropped;
  uint64_t bytes_tx;
};

struct sadb_decrypt_row {
  uint32_t pid;
  uint32_t id;
  uint32_t spi;
  in6_addr hit;
  uint32_t pad0;
  int64_t expire;
  int64_t last_used;
  int64_t last_data;
  uint8_t a_type;
  uint8_t e_type;
  uint8_t a_len;
  uint8_t e_len;
  uint32_t pad1;
  uint64_t sequence;
  in6_addr relay_dst_hit;
  uint32_t relay_ifindex;
  uint8_t relay_src[SADB_SOCKADDR_SIZE];
  uint8_t relay_dst[SADB_SOCKADDR_SIZE];
  uint32_t pad2;
  uint64_t pkts_rx;
  uint64_t pkts_dropped;
  uint64_t pkts_lost;
  uint64_t bytes_rx;
};
static_assert(sizeof(sadb_encrypt_row) == 176);
static_assert(offsetof(sadb_encrypt_row, sequence) == 128);
static_assert(offsetof(sadb_encrypt_row, bytes_tx) == 168);
static_assert(sizeof(sadb_decrypt_row) == 184);
static_assert(offsetof(sadb_decrypt_row, relay_dst) == 120);
static_assert(offsetof(sadb_decrypt_row, bytes_rx) == 176);
