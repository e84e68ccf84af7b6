// The learned MAC tables of the plug-in: which source addresses were seen
// behind each local port group and behind each peer.
#include <ostream>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/mac_expire.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

// Enters `key` at `now` or refreshes it; true when it is new.
template <class K>
bool enterMac(std::map<K, int64_t>& table, const K& key, int64_t now) {
  // try_emplace leaves the value of a known key untouched, so one search both inserts and reports;
  // the stamp of a known key is then overwritten.
  auto [it, inserted] = table.try_emplace(key, now);
  if (!inserted) it->second = now;
  return inserted;
}

// Moves a stamp forward, never back, and never adds a key, so an address swept from the table is
// not brought back by an old flow. With a stamp of 500, a last_seen of 300 changes nothing and 700
// makes it 700.
template <class K>
void refreshMac(std::map<K, int64_t>& table, const K& key, int64_t last_seen) {
  auto it = table.find(key);
  if (it != table.end() && it->second < last_seen) it->second = last_seen;
}

}  // namespace

void HipConfigPlugin::learnLocalMac(int pg_id, const MACAddress& mac, const IPAddress& src_ip, int64_t now) {
  {
    qvl::ScopedLock guard(mac_tables_lock);
    // A known address ends here with a fresh stamp; the sweep check and the walk of the policy
    // cache are paid for new addresses only.
    if (!enterMac(local_macs, {pg_id, mac}, now)) return;
    if (policy_debug) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "New MAC source, adding to local_macs")
          .addInt("pg", pg_id)
          .add("mac", mac)
          .add("src_ip", src_ip);
    }
    sweepMacsIfFullLocked(now);
  }
  // Outside the tables' lock: the cache's listeners take it.
  forgetRoutedFlowsTo(src_ip, TX_PG_ROUTED, pg_id, in6_addr{});
}

// The key joins peer and MAC, so one MAC seen behind two peers makes two entries that age apart.
void HipConfigPlugin::learnRemoteMac(const in6_addr& hit, const MACAddress& mac, const IPAddress& src_ip,
                                     int64_t now) {
  {
    qvl::ScopedLock guard(mac_tables_lock);
    if (!enterMac(remote_macs, {hit, mac}, now)) return;
    if (policy_debug) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "New MAC source, adding to remote_macs")
          .add("peer_hit", IPAddress(hit))
          .add("mac", mac)
          .add("src_ip", src_ip);
    }
    sweepMacsIfFullLocked(now);
  }
  // The port group is 0 because the peer's hit picks out these flows; in learnLocalMac it is the
  // other way round.
  forgetRoutedFlowsTo(src_ip, TX_HIT_ROUTED, 0, hit);
}

// Takes the lock itself, so it must not be called with mac_tables_lock held; the learning methods
// reach the Locked variant through sweepMacsIfFullLocked.
void HipConfigPlugin::expireMacAddresses(int64_t now) {
  qvl::ScopedLock guard(mac_tables_lock);
  expireMacAddressesLocked(now);
}

// Past 1/16 over the limit the oldest addresses go in one sweep.
void HipConfigPlugin::sweepMacsIfFullLocked(int64_t now) {
  // The slack avoids a sweep for each new address once the tables are full: with max_macs 1600,
  // 1700 entries pass and the 1701st starts one.
  if (local_macs.size() + remote_macs.size() <= max_macs * 17 / 16) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_NOTICE, "Maximum MAC addresses exceeded, initiating sweep to remove oldest")
      .add("local_macs", local_macs.size())
      .add("remote_macs", remote_macs.size())
      .add("max_macs", max_macs);
  expireMacAddressesLocked(now);
}

void HipConfigPlugin::expireMacAddressesLocked(int64_t now) {
  const size_t local = local_macs.size();
  const size_t remote = remote_macs.size();
  const size_t total = local + remote;
  size_t trimLocal = 0;
  size_t trimRemote = 0;
  // The second test guards the divisions: with max_macs 0 both trim counts stay 0 and the cutoff
  // alone decides.
  if (total > max_macs && max_macs > 0) {
    const size_t excess = total - max_macs;
    // Each table gives in proportion to its size. With max_macs 1000, 900 local and 300 remote,
    // the excess is 200 and the counts are 180 and 60. Dividing by the limit, not the total, asks
    // for more than the excess, which leaves room below the limit.
    trimLocal = local * excess / max_macs;
    trimRemote = remote * excess / max_macs;
  }
  const int64_t cutoff = now - mac_max_age;
  const size_t removed =
      expire_helper(local_macs, trimLocal, cutoff) + expire_helper(remote_macs, trimRemote, cutoff);
  if (removed > 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "MAC address sweep complete")
        .add("local_mac_size", local_macs.size())
        .add("remote_mac_size", remote_macs.size())
        .add("macs_expired", removed);
  }
}

// A pg_id of -1 marks a flow that came from a peer, so hit is the key there and is ignored
// otherwise. This runs as a flow listener under the cache's lock and must not call back into the
// cache.
void HipConfigPlugin::updateMacAddressAge(int pg_id, const in6_addr& hit, const MACAddress& mac_src,
                                          int64_t last_seen) {
  qvl::ScopedLock guard(mac_tables_lock);
  if (pg_id == -1)
    refreshMac(remote_macs, {hit, mac_src}, last_seen);
  else
    refreshMac(local_macs, {pg_id, mac_src}, last_seen);
}

// Frames answered from the cache never reach the learning methods, so the flow's last_seen is what
// keeps the MAC of a busy flow young.
void HipConfigPlugin::updateMacAddressAge(const std::pair<const PolicyKey, PolicyEntry>& element) {
  const PolicyKey& key = element.first;
  updateMacAddressAge(key.pg_id, key.hit, key.mac_src, element.second.last_seen.load());
}

void HipConfigPlugin::macAddressesToJson(std::ostream& out) {
  qvl::ScopedLock guard(mac_tables_lock);
  const int64_t now = get_monotonic_time();
  // Both loops share the separator, so the comma between the tables is right even when local_macs
  // is empty.
  const char* separator = "";
  out << '[';
  for (const auto& [key, seen] : local_macs) {
    out << separator << "{\"mac\":\"" << key.second << "\",\"age\":" << (now - seen) / 1'000'000
        << ",\"pg\":" << key.first << '}';
    separator = ",";
  }
  for (const auto& [key, seen] : remote_macs) {
    out << separator << "{\"mac\":\"" << key.second << "\",\"age\":" << (now - seen) / 1'000'000
        << ",\"peer_hit\":\"" << IPAddress(key.first) << "\"}";
    separator = ",";
  }
  out << ']';
}

void HipConfigPlugin::forgetRoutedFlowsTo(const IPAddress& dst, policy_check_result_action action, int pg_id,
                                          const in6_addr& hit) {
  // A frame without an IP source names no routed flow: no walk of the cache.
  if (!dst.isValid()) return;
  PolicyEntry match;
  match.action = action;
  match.pg_id = pg_id;
  match.hit = hit;
  policy_cache.remove_ip_dst(dst, match);
}

// Tells presence, not freshness: an entry past mac_max_age still counts until a sweep removes it.
bool HipConfigPlugin::isLocalMacKnown(int pg_id, const MACAddress& mac) {
  qvl::ScopedLock guard(mac_tables_lock);
  return local_macs.count({pg_id, mac}) != 0;
}

bool HipConfigPlugin::isRemoteMacKnown(const in6_addr& hit, const MACAddress& mac) {
  qvl::ScopedLock guard(mac_tables_lock);
  return remote_macs.count({hit, mac}) != 0;
}
