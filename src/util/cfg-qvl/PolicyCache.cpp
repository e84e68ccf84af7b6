/*
 * Stores policy decisions by flow key and keeps their number and age bounded. Entries arrive
 * through update or _add, are read and counted by lookup, and leave through expire, the remove
 * functions or clear. Lookups share the lock because they write only atomic fields; whatever
 * alters the table or a decision holds it exclusively and tells the listeners while the element
 * still exists. initialize must run before entries are added: until then the limit is 0, and _add
 * would trim away what it has just inserted.
 */
#include "util/cfg-qvl/PolicyCache.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <queue>
#include <shared_mutex>

#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

constexpr int64_t kSlowMicros = 50'000;
constexpr uint64_t kMinEntries = 50;

void logSlow(const char* what, int64_t started, int removed, size_t remaining) {
  // Times are monotonic microseconds, so only work longer than 50 ms is logged. Callers still hold
  // the exclusive lock here, so the figure is time during which lookups were kept waiting.
  const int64_t elapsed = get_monotonic_time() - started;
  if (elapsed <= kSlowMicros) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, what)
      .add("flows_removed", removed)
      .add("remaining_flows", remaining)
      .add("elapsed_s", static_cast<double>(elapsed) / 1e6);
}

}  // namespace

PolicyCache::PolicyCache(std::vector<FlowListener> listeners) : listeners_(std::move(listeners)) {
  entries_.max_load_factor(1.0f);
  // The handler captures this. The binding is the last member declared and so the first destroyed,
  // while the lock and the table it works on still exist.
  set_max_age_binding_ = std::make_unique<JsonRpcDispatcher::Binding>(
      "policy_set_max_age", [this](JsonRpcMessage* request) { set_max_age(request); });
}

PolicyCache::~PolicyCache() = default;

std::string PolicyCache::memAvailableText() {
  std::string out;
  if (!DeviceUtils::runCmdOutput("awk '/^MemAvailable/ { print $2 }' /proc/meminfo", out, false)) return "";
  return out;
}

void PolicyCache::initialize(uint64_t max) {
  qvl::ScopedLock guard(lock);
  // A nonzero limit is final; later calls change nothing.
  if (max_entries_ != 0) return;
  if (max != 0) {
    max_entries_ = max;
    return;
  }
  // Set before the probes, so that the early returns below leave a usable limit when the memory
  // size cannot be read.
  max_entries_ = kMinEntries;
  ConfigUtils::Values values;
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), values, '=');
  const auto configured = values.find("max_policy_cache");
  if (configured != values.end() && !configured->second.empty()) {
    long limit = 0;
    if (parse_decimal64(limit, configured->second) && limit >= 0) {
      max_entries_ = static_cast<uint64_t>(limit);
      return;
    }
    // Not a count: sized from memory, as without the setting.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "max_policy_cache is not a count, ignored")
        .add("value", configured->second);
  }
  const std::string text = memAvailableText();
  if (text.empty()) return;
  const long long kb = std::strtoll(text.c_str(), nullptr, 10);
  if (kb <= 0) return;
  // The shift turns kB into whole MiB: 8,000,000 kB gives 7812 MiB and 78,120 entries. 4096 kB
  // would give 40, which is raised to 50.
  const uint64_t perMemory = (static_cast<uint64_t>(kb) >> 10) * 10;
  max_entries_ = perMemory < kMinEntries ? kMinEntries : perMemory;
}

// On a miss the result is left untouched. On a hit only the target that fits the action is filled
// in, so the caller must look at the action before reading hit or pg_id.
int PolicyCache::lookup(const PolicyKey& key, int64_t now, uint32_t len, policy_check_result& result) {
  qvl::SharedLock guard(lock);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return -1;
  PolicyEntry& e = it->second;
  // The shared lock is enough here: several lookups may update the same entry at once, and these
  // fields are atomic. The new time is what protects the entry from expire.
  e.last_seen.exchange(now);
  e.pkts.fetch_add(1);
  e.bytes.fetch_add(len);
  if (e.action == TX_HIT || e.action == TX_HIT_ROUTED) result.hit = e.hit;
  if (policy_action_to_port_group(e.action)) result.pg_id = e.pg_id;
  result.action = e.action;
  result.cached = true;
  return e.action == DROP ? 0 : 1;
}

// The key holds more than the two addresses, so hashing cannot help and the whole table may be
// scanned. With several matches, the first in table order wins. Counters and last-seen time stay
// as they are, so asking does not keep a flow alive.
int PolicyCache::lookup(const IPAddress& src, const IPAddress& dst, policy_check_result& result) {
  qvl::SharedLock guard(lock);
  for (const Element& element : entries_) {
    const PolicyKey& k = element.first;
    if (k.ip_src == src && k.ip_dst == dst && k.pg_id > 0 &&
        policy_action_to_port_group(element.second.action)) {
      result.pg_id = k.pg_id;
      result.action = element.second.action;
      return 1;
    }
  }
  return -1;
}

void PolicyCache::notify(Element& element, bool evicted) {
  for (const FlowListener& listener : listeners_) listener(element, evicted);
}

bool PolicyCache::_add(const PolicyKey& key, const PolicyEntry& entry) {
  auto [it, inserted] = entries_.try_emplace(key, entry);
  if (!inserted) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "PolicyCache add conflict")
        .add("key", key)
        .add("existing_entry", it->second)
        .add("new_entry", entry);
    return false;
  }
  if (debug) QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "PolicyCache add").add("key", key).add("entry", entry);
  notify(*it, false);
  // Up to 1/16 above the limit before trimming back to it: a trim per
  // max_entries/16 additions, not one per addition.
  if (((max_entries_ * 17) >> 4) < entries_.size())
    expire(entries_.size() - max_entries_, get_monotonic_time() - max_age_);
  return true;
}

bool PolicyCache::update(const PolicyKey& key, const PolicyEntry& entry, bool create) {
  if (debug)
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "PolicyCache::update() called")
        .add("key", key)
        .add("new_entry", entry)
        .add("create", create);
  qvl::ScopedLock guard(lock);
  const auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (debug)
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, " Cache entry found - updating").add("old_entry", it->second);
    // Listeners must see the old decision with its counters before the fields are overwritten,
    // then the new one. Resetting export_count marks the new flow record as not exported yet.
    // Device ids, creation time and counters are kept.
    notify(*it, true);
    it->second.action = entry.action;
    it->second.pg_id = entry.pg_id;
    it->second.hit = entry.hit;
    it->second.export_count = 0;
    notify(*it, false);
    return true;
  }
  if (create) {
    if (debug) QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, " Cache entry not found - creating");
    _add(key, entry);
    return true;
  }
  if (debug) QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, " Cache entry not found - nothing changed");
  return false;
}

void PolicyCache::expire(int64_t now) {
  qvl::ScopedLock guard(lock);
  // A count of 0 means no trimming by number: only age decides, and each surviving entry is
  // reported alive once.
  expire(0, now - max_age_);
}

// Finds the victims in one pass, without sorting the table. The heap holds at most count keys, the
// most recently used on top, so an older entry displaces the top. Example: count 2, cutoff 100,
// times 150, 90, 120, 130. 150 becomes a candidate; 90 is erased and count drops to 1; 120
// displaces 150; 130 is newer and stays. Erasing 120 makes two removals.
void PolicyCache::expire(uint64_t count, int64_t cutoff) {
  const int64_t started = get_monotonic_time();
  // The least recently used entries met so far, the most recent on top.
  using Candidate = std::pair<int64_t, PolicyKey>;
  std::vector<Candidate> store;
  store.reserve(count);
  std::priority_queue<Candidate> candidates(std::less<Candidate>(), std::move(store));
  int removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t seen = it->second.last_seen.load();
    if (seen < cutoff) {
      notify(*it, true);
      it = entries_.erase(it);
      ++removed;
      if (count > 0) {
        // An entry removed for age counts towards the trim, so one candidate fewer is needed; the
        // most recently used one is let off.
        --count;
        if (candidates.size() > count) candidates.pop();
      }
      continue;
    }
    // Survivors are reported before the final choice, so an entry trimmed below is heard of twice:
    // alive, then evicted.
    notify(*it, false);
    if (count > 0) {
      if (candidates.size() < count) {
        candidates.emplace(seen, it->first);
      } else if (seen < candidates.top().first) {
        candidates.pop();
        candidates.emplace(seen, it->first);
      }
    }
    ++it;
  }
  while (!candidates.empty()) {
    const auto it = entries_.find(candidates.top().second);
    candidates.pop();
    if (it == entries_.end()) continue;
    notify(*it, true);
    entries_.erase(it);
    ++removed;
  }
  logSlow("PolicyCache::expire complete", started, removed, entries_.size());
}

int PolicyCache::removeLocked(const Predicate& pred, const char* what) {
  const int64_t started = get_monotonic_time();
  int removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!pred(*it)) {
      ++it;
      continue;
    }
    // The listeners need the element, so they are told before erase destroys it. erase returns the
    // next iterator, which keeps the walk valid.
    notify(*it, true);
    it = entries_.erase(it);
    ++removed;
  }
  logSlow(what, started, removed, entries_.size());
  return removed;
}

// The remove functions below all go through here. The predicate runs under the exclusive lock, so
// it must not call cache methods that take the lock.
int PolicyCache::remove_if(const Predicate& pred) {
  qvl::ScopedLock guard(lock);
  return removeLocked(pred, "PolicyCache::remove_if complete");
}

int PolicyCache::remove(const IPAddress& ip) {
  const int n = remove_if([&](const Element& e) { return e.first.ip_src == ip || e.first.ip_dst == ip; });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "PolicyCache::remove()").add("ip", ip).add("flows_evicted", n);
  return n;
}

bool policy_hit_equals(const in6_addr& hit, const IPAddress& address) {
  // The family test comes first, so 16 bytes are compared only for IPv6; an IPv4 address never
  // matches.
  return address.addressFamily() == AF_INET6 && std::memcmp(hit.s6_addr, address.bytes(), 16) == 0;
}

int PolicyCache::remove_hit(const IPAddress& hit) {
  const int n = remove_if([&](const Element& e) { return policy_hit_equals(e.second.hit, hit); });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "PolicyCache::remove()").add("hit", hit).add("flows_evicted", n);
  return n;
}

int PolicyCache::remove_ip_dst(const IPAddress& ip, const PolicyEntry& match) {
  const int n = remove_if([&](const Element& e) {
    const PolicyEntry& p = e.second;
    return e.first.ip_dst == ip && p.action == match.action && p.pg_id == match.pg_id &&
           std::memcmp(&p.hit, &match.hit, sizeof p.hit) == 0;
  });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "PolicyCache::remove_ip_dst()")
      .add("ip", ip)
      .add("match_entry", match)
      .add("flows_evicted", n);
  return n;
}

int PolicyCache::remove(int pg_id) {
  const int n = remove_if([&](const Element& e) {
    // The entry's pg_id counts only for port-group actions; in other entries it is no destination,
    // and its default 0 would match a request for port group 0.
    return e.first.pg_id == pg_id ||
           (policy_action_to_port_group(e.second.action) && e.second.pg_id == pg_id);
  });
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "PolicyCache::remove()").add("pg_id", pg_id).add("flows_evicted", n);
  return n;
}

void PolicyCache::clear() {
  qvl::ScopedLock guard(lock);
  for (Element& element : entries_) notify(element, true);
  entries_.clear();
}

void PolicyCache::toJson(std::ostream& out) {
  // The exclusive lock keeps lookups out, so counters stand still while the text is written.
  // externalize takes the shared lock, and there they may advance between lines.
  qvl::ScopedLock guard(lock);
  out << "{\"num_entries\":" << entries_.size() << ",\"max_entries\":" << max_entries_ << ",\"entries\":[";
  bool first = true;
  for (const Element& element : entries_) {
    if (!first) out << ',';
    first = false;
    out << '[';
    element.first.log(out, true);
    out << ',';
    element.second.log(out, true);
    out << ']';
  }
  out << "]}";
}

bool PolicyCache::isPlainFileName(const std::string& name) {
  // A slash or ".." could lead out of the folder, and a NUL would cut the name short where it is
  // passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool PolicyCache::externalize(const std::string& name) {
  const std::string file = name.empty() ? std::string("policy_cache") : name;
  if (!isPlainFileName(file)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "PolicyCache::externalize refused file name").add("name", name);
    return false;
  }
  qvl::SharedLock guard(lock);
  std::ofstream out(DeviceUtils::getStatePath(file.c_str()), std::ios::out | std::ios::trunc);
  if (!out) return false;
  out << "Cache entries: " << entries_.size() << " (Max entries: " << max_entries_ << ")" << std::endl;
  out << "[PGID, MACSRC, MACDST, VLANID, ETHERTYPE, IPSRC, IPDST] = {ACTION}" << std::endl;
  for (const Element& element : entries_) out << element.first << " = " << element.second << std::endl;
  // std::endl has flushed each line by now, so a failed write shows in the stream state.
  return static_cast<bool>(out);
}

void PolicyCache::logEntry(const PolicyKey& key, std::ostream& out) {
  qvl::SharedLock guard(lock);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    out << "entry not found";
  } else {
    out << it->second;
  }
}

void PolicyCache::set_max_age(JsonRpcMessage* request) {
  const JsonHash* params = request->getObjectValue("params");
  if (params == nullptr) {
    request->replyError(-32602, "params required");
    return;
  }
  const int seconds = params->getIntValue("max_age");
  if (seconds < 300) {
    request->replyError(-32602, "max_age must be at least 300 (in seconds)");
    return;
  }
  {
    qvl::ScopedLock guard(lock);
    // Widened before multiplying: from 2148 seconds on, the product no longer fits 32 bits. The
    // shortest age, 300, gives 300,000,000 microseconds. Entries already cached are measured
    // against the new age at the next sweep or trim.
    max_age_ = static_cast<int64_t>(seconds) * 1'000'000;
  }
  request->replyResult("{}");
}

size_t PolicyCache::size() {
  qvl::SharedLock guard(lock);
  return entries_.size();
}

uint64_t PolicyCache::maxEntries() {
  qvl::SharedLock guard(lock);
  return max_entries_;
}

int64_t PolicyCache::maxAge() {
  qvl::SharedLock guard(lock);
  return max_age_;
}
