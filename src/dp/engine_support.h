// What the data-plane engines make for the rest of the daemon: engine
// messages for the protocol thread, and the L3 domain that answers for the
// local LSI and HIT.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "engine_msg.h"
#include "pktbuf.h"

class l3_domain;

// An L3 domain answering for the LSI (/8) and the HIT (/28) with the TAP
// MAC; null, logged, when it cannot be made.
l3_domain* setup_lsi_l3_domain();

// Writes an engine message into a buffer: flags, offset 64, no addresses.
// `reason` < 0 leaves the reason byte out. HITs may be null (zero).
void build_engine_msg(pkt_buf* pkt, uint32_t type, uint32_t spi, const in6_addr* local_hit,
                      const in6_addr* peer_hit, int reason);
