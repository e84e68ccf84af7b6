// One SA statistics report of the protocol thread's bandwidth dump: made
// with the HIT-to-peer-id map of the overlay model as it is then, one entry
// appended per association, then encoded and handed to the agent as the
// notification "sa_stats". Seen by the protocol thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "proto/m2_message_pb.pb.h"

struct _hip_bw_stats;

struct In6AddrLess {
  bool operator()(const in6_addr& a, const in6_addr& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
using HitToPeerIdMap = std::map<in6_addr, long, In6AddrLess>;

class SAStatsReport {
 public:
  // `timestamp` in seconds since 1970.
  SAStatsReport(uint64_t timestamp, HitToPeerIdMap map);

  // 1 when added, 0 when either HIT is no peer's (logged, left out).
  int appendSA(const in6_addr& local_hit, const in6_addr& peer_hit, int32_t state, uint32_t seconds_in_state,
               const _hip_bw_stats& in, const _hip_bw_stats& out);
  // Sends the report; true when it was handed on.
  bool finalize();
  // The notification's params for encoded report bytes.
  static std::string notificationText(const std::string& bytes);
  // The daemon's association state as the report carries it.
  static SAStat_State mapState(int32_t state);

  const SAStats& message() const { return message_; }
  const HitToPeerIdMap& hitToPeerId() const { return hitToPeerId_; }

 private:
  SAStats message_;
  HitToPeerIdMap hitToPeerId_;
};
