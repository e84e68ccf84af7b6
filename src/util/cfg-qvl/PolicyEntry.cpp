/*
 * Defines how a cached decision is created, copied and printed. decided fills an entry from a
 * fresh check result, and the assignment operator copies it into the table. Two predicates sort
 * actions by target, peer or port group; creation and printing both rely on them, so a new action
 * with a target must be added there as well as to the name switch.
 */
#include "util/cfg-qvl/PolicyEntry.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/time/timeutils.h"

std::string policy_hit_text(const in6_addr& hit) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &hit, text, sizeof text) ? text : "";
}

bool policy_action_to_peer(policy_check_result_action a) {
  // The first of these drops the frame but still names a peer, so its HIT is stored and printed
  // too.
  return a == DROP_AUTH_REQUIRED_HIT || a == TX_HIT || a == TX_HIT_ROUTED;
}

bool policy_action_to_port_group(policy_check_result_action a) {
  return a == TX_PG || a == TX_PG_ROUTED;
}

// Written out because atomics cannot be copied, which rules out the default. The copy constructor
// uses it as well, so a field left out here would be lost in every copy. The atomics are read one
// by one, not as a single snapshot.
PolicyEntry& PolicyEntry::operator=(const PolicyEntry& o) {
  action = o.action;
  pg_id = o.pg_id;
  hit = o.hit;
  src_device_id = o.src_device_id;
  dst_device_id = o.dst_device_id;
  created_at = o.created_at;
  flow_id = o.flow_id;
  export_count = o.export_count;
  last_seen.store(o.last_seen.load());
  pkts.store(o.pkts.load());
  bytes.store(o.bytes.load());
  return *this;
}

std::string_view PolicyEntry::result_action_str(policy_check_result_action action) {
  switch (action) {
    case DROP:
      return "DROP";
    case DROP_AUTH_REQUIRED_HIT:
      return "DROP_AUTH_REQUIRED_HIT";
    case TX_HIT:
      return "TX_HIT";
    case TX_HIT_ROUTED:
      return "TX_HIT_ROUTED";
    case TX_PG:
      return "TX_PG";
    case TX_PG_ROUTED:
      return "TX_PG_ROUTED";
    case TX_FLOOD_LOCAL:
      return "TX_FLOOD_LOCAL";
    case TX_FLOOD_LOCAL_AND_REMOTE:
      return "TX_FLOOD_LOCAL_AND_REMOTE";
  }
  // Reached only by values outside the enumeration. With no default case above, compilers can warn
  // when a new action has no name.
  return "invalid";
}

void PolicyEntry::log(std::ostream& out, bool quoted) const {
  const char* q = quoted ? "\"" : "";
  // std::dec below changes the caller's stream, so its flags are saved here and restored at the
  // end.
  const std::ios_base::fmtflags flags = out.flags();
  // Whole seconds since the last frame: 2,500,000 microseconds print as 2.
  const long age = (get_monotonic_time() - last_seen.load()) / 1'000'000;
  // The quoted form has no brackets of its own, since the cache's toJson puts them around it.
  // Plain, a port-group entry reads like {1, 2, 30, 5, 700, TX_PG, 4}: devices, age, packets,
  // bytes, action, target.
  if (!quoted) out << '{';
  out << std::dec << src_device_id << ", " << dst_device_id << ", " << age << ", " << pkts.load() << ", "
      << bytes.load() << ", " << q << result_action_str(action) << q;
  if (policy_action_to_peer(action)) {
    out << ", " << q << policy_hit_text(hit) << q;
  } else if (policy_action_to_port_group(action)) {
    out << ", " << pg_id;
  }
  if (!quoted) out << '}';
  out.flags(flags);
}

std::ostream& operator<<(std::ostream& out, const PolicyEntry& entry) {
  entry.log(out, false);
  return out;
}

std::ostream& operator<<(std::ostream& out, const policy_check_result& result) {
  out << PolicyEntry::result_action_str(result.action);
  if (policy_action_to_peer(result.action)) return out << ' ' << policy_hit_text(result.hit);
  // "TX_PG" is padded to line up with "TX_PG_ROUTED" in the logs.
  if (policy_action_to_port_group(result.action))
    return out << (result.action == TX_PG ? "  " : " ") << std::dec << result.pg_id;
  return out;
}

PolicyEntry PolicyEntry::decided(const policy_check_result& result, bool withTarget, int64_t srcDevice,
                                 int64_t dstDevice, int64_t now, uint32_t length) {
  PolicyEntry entry;
  entry.action = result.action;
  // Without withTarget, or for an action of the other kind, pg_id and hit keep their zero
  // defaults.
  if (withTarget && policy_action_to_port_group(result.action)) entry.pg_id = result.pg_id;
  if (withTarget && policy_action_to_peer(result.action)) entry.hit = result.hit;
  entry.src_device_id = srcDevice;
  entry.dst_device_id = dstDevice;
  entry.created_at = now;
  // Needed for expiry: left at 0, the entry would look like the oldest in the cache and go first.
  entry.last_seen = now;
  // A length of 0 means no frame came with the decision, so the flow starts with no packets.
  entry.pkts = length != 0 ? 1 : 0;
  entry.bytes = length;
  return entry;
}
