// A cached policy decision and the flow it stands for. The counters and
// last-seen time change under the cache's shared lock, hence atomic; every
// other field changes only under its exclusive lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "util/cfg-qvl/policy_check_result.h"

struct PolicyEntry {
  policy_check_result_action action = DROP;
  int32_t pg_id = 0;  // TX_PG, TX_PG_ROUTED: the destination port group
  in6_addr hit{};     // actions 1 to 3: the destination peer
  int64_t src_device_id = 0;
  int64_t dst_device_id = 0;
  int64_t created_at = 0;  // monotonic microseconds
  int32_t flow_id = 0;
  int32_t export_count = 0;  // 0: not exported yet
  std::atomic<int64_t> last_seen{0};
  std::atomic<uint64_t> pkts{0};
  std::atomic<uint64_t> bytes{0};

  PolicyEntry() = default;
  PolicyEntry(const PolicyEntry& o) { *this = o; }
  PolicyEntry& operator=(const PolicyEntry& o);

  // "invalid" for a value outside the enumeration.
  static std::string_view result_action_str(policy_check_result_action action);

  // The entry of a decision just made, its first frame counted; with
  // `withTarget` it keeps the port group or peer the action sends to.
  static PolicyEntry decided(const policy_check_result& result, bool withTarget, int64_t srcDevice,
                             int64_t dstDevice, int64_t now, uint32_t length);

  // Text form "{...}"; with `quoted` the bare JSON values. The age is read
  // off the monotonic clock.
  void log(std::ostream& out, bool quoted) const;
};

std::ostream& operator<<(std::ostream& out, const PolicyEntry& entry);

// Shared by the key, the entry and the cache.
std::string policy_hit_text(const in6_addr& hit);  // "" when it cannot be written
bool policy_action_to_peer(policy_check_result_action a);
bool policy_action_to_port_group(policy_check_result_action a);
