// The policy cache: the decision of every flow the data plane has seen,
// found again by one hash lookup under a shared lock. Each entry is also a
// flow with its counters; the flow listeners hear of every entry that is
// added, reported alive by a sweep, re-decided or removed.
//
// Lock order: the plug-in lock, then this cache's lock. Listeners run
// inside the exclusive lock and must not call back into the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/cfg-qvl/PolicyEntry.h"
#include "util/cfg-qvl/PolicyKey.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class JsonRpcMessage;

class PolicyCache {
 public:
  using Table = std::unordered_map<PolicyKey, PolicyEntry, PolicyKeyHash>;
  using Element = Table::value_type;
  // evicted false: the entry is new, or alive at a sweep; true: it leaves,
  // or its decision is about to be replaced.
  using FlowListener = std::function<void(Element&, bool evicted)>;
  using Predicate = std::function<bool(const Element&)>;

  static constexpr int64_t kDefaultMaxAge = 14'400'000'000;  // 4 hours

  explicit PolicyCache(std::vector<FlowListener> listeners);
  virtual ~PolicyCache();
  PolicyCache(const PolicyCache&) = delete;
  PolicyCache& operator=(const PolicyCache&) = delete;

  // Sets the size limit once: `max`, else "max_policy_cache" of
  // "vantor.conf", else ten entries per MiB of available memory (at least 50).
  void initialize(uint64_t max);

  // A cached decision: -1 when the key is not cached, 0 for DROP, 1 for any
  // other action. Advances the entry's counters.
  int lookup(const PolicyKey& key, int64_t now, uint32_t len, policy_check_result& result);
  // A cached port-group flow from `src` to `dst`: 1 with the port group it
  // entered on and its action, else -1.
  int lookup(const IPAddress& src, const IPAddress& dst, policy_check_result& result);

  // The caller holds `lock` exclusively. False, changing nothing, when the
  // key is present.
  bool _add(const PolicyKey& key, const PolicyEntry& entry) REQUIRES(lock);
  // Replaces the decision of an existing entry (its flow record ends and a
  // new one starts, counters continue), or adds it when `create`.
  bool update(const PolicyKey& key, const PolicyEntry& entry, bool create);

  // The periodic sweep: every flow idle longer than the maximum age goes.
  void expire(int64_t now);
  // The caller holds `lock` exclusively. Removes every entry last seen
  // before `cutoff` and, beyond those, up to `count` least recently used.
  void expire(uint64_t count, int64_t cutoff) REQUIRES(lock);

  int remove_if(const Predicate& pred);
  // Flows from or to `ip`.
  int remove(const IPAddress& ip);
  // Flows towards the peer `hit`.
  int remove_hit(const IPAddress& hit);
  // Flows towards `ip` decided as `match` (action, port group, HIT).
  int remove_ip_dst(const IPAddress& ip, const PolicyEntry& match);
  // Flows that entered on port group `pg_id` or are delivered to it.
  int remove(int pg_id);
  void clear();

  void toJson(std::ostream& out);
  // Writes the state file: `name` (a plain file name) in the state folder,
  // "policy_cache" when empty. False when the name is refused or the file
  // cannot be written.
  bool externalize(const std::string& name);
  // A state file name stays in the state folder: one plain name.
  static bool isPlainFileName(const std::string& name);
  void logEntry(const PolicyKey& key, std::ostream& out);

  // The "policy_set_max_age" method.
  void set_max_age(JsonRpcMessage* request);

  size_t size();
  uint64_t maxEntries();
  int64_t maxAge();

  // Writers are preferred, so a stream of cached lookups cannot hold a
  // sweep off for ever. lock() throws std::system_error when the lock
  // cannot be taken (EDEADLK).
  qvl::RwLock lock{qvl::RwLock::Prefer::writers};
  bool debug = false;

 protected:
  // MemAvailable of /proc/meminfo in kB, as the text the probe printed;
  // empty when it could not be read.
  virtual std::string memAvailableText();

 private:
  void notify(Element& element, bool evicted) REQUIRES(lock);
  int removeLocked(const Predicate& pred, const char* what) REQUIRES(lock);

  const std::vector<FlowListener> listeners_;
  int64_t max_age_ GUARDED_BY(lock) = kDefaultMaxAge;
  uint64_t max_entries_ GUARDED_BY(lock) = 0;
  Table entries_ GUARDED_BY(lock);
  std::unique_ptr<JsonRpcDispatcher::Binding> set_max_age_binding_;
};

// Whether the address is this HIT (an IPv6 address of the same bytes).
bool policy_hit_equals(const in6_addr& hit, const IPAddress& address);
