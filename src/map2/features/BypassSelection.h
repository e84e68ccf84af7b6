// The choice among bypass gateways that the Bypass feature makes: which
// gateways the device's regions offer, and the rendezvous ranking that
// orders them differently for each device so devices spread over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;

namespace bypass {

// SHA-256 of the text's bytes as 64 lowercase hexadecimal digits.
std::string getSHA256Digest(const std::string& text);

struct Candidate {
  int64_t peerId = 0;
  IPAddress hit;  // the gateway's active HIT
};

// One candidate as the health monitor sees it. The monitor's worker writes
// `status` and `last_data` while the feature copies them into a new
// ranking: both are atomic.
struct gw_status {
  enum Status : int32_t { Unknown = 0, Up = 1, Failed = 2, NeedsProbe = 3, NeedsPing = 4 };

  gw_status(int64_t id, const IPAddress& gatewayHit) : peer_id(id), hit(gatewayHit) {}
  gw_status(const gw_status& o)
      : peer_id(o.peer_id), hit(o.hit), status(o.status.load()), last_data(o.last_data.load()) {}
  gw_status& operator=(const gw_status&) = delete;

  int64_t peer_id;
  IPAddress hit;  // the gateway's active HIT
  std::atomic<int32_t> status{Unknown};
  std::atomic<int64_t> last_data{0};  // monotonic microseconds; 0: unknown
};

// Best first: ascending SHA-256 of the gateway's HIT text followed by the
// device's own HIT text; of equal keys only the larger peer id stays.
std::vector<Candidate> rankGateways(const std::vector<Candidate>& gateways, const std::string& ownHit);

// The gateway ids that the system's regions ("id", "bypass_gateway_ids")
// list for the device's regions, without those `enabled` refuses. Empty
// when either list is missing or the device's list holds a non-number.
std::set<int64_t> regionMatch(const JsonArray* myRegions, const JsonArray* sysRegions,
                              const std::function<bool(int64_t)>& enabled);

}  // namespace bypass
