// The messages the data plane's engines send the protocol thread in a
// packet buffer (PKT_FLAG_ENGINE_MSG): the SPI, the local and peer HITs,
// the message type and, for an idle SA, a reason byte. pkt_path writes them
// and the protocol thread reads them through these offsets.
#pragma once

#include <cstdint>

// An SA idle (with a reason), a base exchange to start, an SA expired.
enum : uint32_t { ENGINE_MSG_IDLE_SA = 0, ENGINE_MSG_START_BEX = 1, ENGINE_MSG_SA_EXPIRED = 2 };
enum : uint8_t {
  ENGINE_IDLE_NO_ICMP6 = 0,
  ENGINE_IDLE_LOST_ICMP6 = 1,
  ENGINE_IDLE_UAL_EXCEEDED = 2,
  ENGINE_IDLE_UAL_RESUMED = 3,
};
enum : int {
  ENGINE_MSG_SPI = 0,
  ENGINE_MSG_LOCAL_HIT = 12,
  ENGINE_MSG_PEER_HIT = 28,
  ENGINE_MSG_TYPE = 44,
  ENGINE_MSG_REASON = 48,
  ENGINE_MSG_LEN = 48,
  ENGINE_MSG_LEN_WITH_REASON = 49,
};
