// The policy decision the data plane receives for one frame.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <iosfwd>

enum policy_check_result_action : int32_t {
  DROP = 0,
  DROP_AUTH_REQUIRED_HIT = 1,
  TX_HIT = 2,
  TX_HIT_ROUTED = 3,
  TX_PG = 4,
  TX_PG_ROUTED = 5,
  TX_FLOOD_LOCAL = 6,
  TX_FLOOD_LOCAL_AND_REMOTE = 7,
};

struct policy_check_result {
  policy_check_result_action action;
  bool cached;  // the decision came from the policy cache
  union {
    in6_addr hit;   // actions 1 to 3: the destination peer
    int32_t pg_id;  // actions 4 and 5: the destination port group
  };
};

// "TX_HIT 2001:db8::1", "TX_PG  3" (two blanks), "invalid" for an action
// outside the enumeration.
std::ostream& operator<<(std::ostream& out, const policy_check_result& result);
