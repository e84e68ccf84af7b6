// The choice among bypass gateways that the Bypass feature makes: which
// gateways the device's regions offer, and the rendezvous ranking that
// orders them differently for each device so devices spread over them.
#pragma once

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

// Best first: ascending SHA-256 of the gateway's HIT text followed by the
// device's own HIT text; of equal keys only the larger peer id stays.
std::vector<Candidate> rankGateways(const std::vector<Candidate>& gateways, const std::string& ownHit);

// The gateway ids that the system's regions ("id", "bypass_gateway_ids")
// list for the device's regions, without those `enabled` refuses. Empty
// when either list is missing or the device's list holds a non-number.
std::set<int64_t> regionMatch(const JsonArray* myRegions, const JsonArray* sysRegions,
                              const std::function<bool(int64_t)>& enabled);

}  // namespace bypass
