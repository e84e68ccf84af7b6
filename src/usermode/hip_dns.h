// DNS snooping: every DNS query and response the data plane forwards is copied, with
// a small header saying where it was seen (vantor-common/qvl-basic/dns/DNSSnoopHeader.h),
// into one datagram to the agent's DNS cache listener on 127.0.0.1:53532. Fire and forget: the snooped packet
// goes on unchanged and nothing waits.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct pkt_buf;

// The snooper socket; -1 until connected (snooping then does nothing).
extern int g_dnssnooper_fd;

// Connects the snooper socket: ten attempts, one second apart; when all
// fail the process ends.
void init_dnssnooper();
// The same towards any IPv4 address and port; 0, or -1 after the last
// failed attempt. `attempts` tries, `pause_us` between them.
int connect_dnssnooper(const sockaddr_in* listener, int attempts, unsigned pause_us);
void close_dnssnooper();

// True for a DNS header's flags word (host order) of a response to a
// standard query without error.
inline bool dns_flags_snoopable(uint16_t flags) {
  return (flags & 0xF80F) == 0x8000;
}
// True for the flags word of a standard query.
inline bool dns_flags_query(uint16_t flags) {
  return (flags & 0xF800) == 0;
}

// Sends one snooping datagram for the UDP packet in `pkt` whose IP header
// is `l3_offset` bytes into the frame and whose UDP header is at `udp`.
// `context` is not used. Returns 1.
int process_dns_pkt(void* context, const pkt_buf* pkt, int l3_offset, const uint8_t* udp);
