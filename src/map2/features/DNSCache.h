// The agent's "DNSCache" feature: the DNS records the device has seen, from
// the data plane's copies of trusted DNS responses and from its own
// resolutions, answering name questions of other features and telling
// subscribers when the addresses of the names they follow come and go.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/dns/DNSRR.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class JsonRpcMessage;

class DNSCacheFeaturePluggableImpl : public DNSCacheFeaturePluggable {
 public:
  using NameCallback = std::function<void(const std::string&, const std::set<IPAddress>&, bool)>;
  using RRCallback = std::function<void(const DNSRR&, bool)>;
  using Records = std::set<DNSRR>;
  using Subscriptions = std::map<std::string, NameCallback>;

  // The snooping header, a DNS header and at least one byte more.
  static constexpr size_t kSnoopMinimum = DNSSnoop::kHeaderLength + 12 + 1;
  static constexpr size_t kSnoopBuffer = 1000;
  static constexpr unsigned kDepth = 8;
  // No record lives longer than a day, whatever its TTL says.
  static constexpr uint32_t kMaxTtl = 86400;
  // A snooped answer for a name the agent resolves itself lives at most this.
  static constexpr uint32_t kOwnNameTtl = 60;
  // Queries seen leaving that an answer may still come for, and how long.
  static constexpr size_t kPendingQueries = 4096;
  static constexpr long kQueryLifetime = 15000000;

  DNSCacheFeaturePluggableImpl();
  ~DNSCacheFeaturePluggableImpl() override;
  DNSCacheFeaturePluggableImpl(const DNSCacheFeaturePluggableImpl&) = delete;
  DNSCacheFeaturePluggableImpl& operator=(const DNSCacheFeaturePluggableImpl&) = delete;

  // DNSCacheFeatureInterface
  void configure(const JsonHash* config) override;
  bool query(const std::string& name, std::vector<IPAddress>& results, bool resolve, unsigned short family,
             const std::vector<IPAddress>* servers, const std::string& interfaceName,
             const IPAddress* sourceAddress) override;
  void dump(std::ostream& out) override;
  int flush(std::string name) override;
  void subscribe(const std::string& key, const std::string& name, const NameCallback& callback) override;
  void clearSubscriptions(const std::string& key) override;
  void subscribeRR(const std::string& name, const RRCallback& callback) override;
  void unsubscribeRR(const std::string& name) override;
  void inject(const DNSRR& record) override;

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void reload(const Settings& settings, const PlatformConfig* platform) override;
  void destroy() override;

  // The store.
  void insert(const std::vector<DNSRR>& batch, const std::string& questionName);
  // With `ownOnly`, only records the agent's own resolutions gave count.
  bool lookup(const std::string& name, std::vector<IPAddress>& out, long now, unsigned short family,
              unsigned depth, bool ownOnly = false) REQUIRES(storeMutex);
  Records::iterator cache_erase(Records::iterator position, bool notify) REQUIRES(storeMutex);
  void idle();
  void sweep(uint64_t count);
  void save();
  void load();
  void checkResolvConf();
  void reload();

  // The snooper.
  bool open_socket();
  void work();
  // One datagram as received from `from`.
  void processDatagram(const uint8_t* data, size_t length, const sockaddr_in& from);
  // The answer records of a response: those of the question name and of the
  // names its CNAME chain reaches.
  static std::vector<DNSRR> answerRecords(const std::vector<DNSRR>& records, const std::string& questionName);

  // Subscriptions.
  void name_added(const DNSRR& record, const std::string& questionName, bool fromResponse)
      REQUIRES(storeMutex);
  void name_expired(const DNSRR& record) REQUIRES(storeMutex);
  std::set<IPAddress> all_ips(const DNSRR& record, unsigned depth) REQUIRES(storeMutex);
  void all_names(const std::string& name, std::set<std::string>& names, unsigned depth) REQUIRES(storeMutex);
  static Subscriptions::const_iterator match_subscriptions(const std::string& name, const Subscriptions& keys,
                                                           Subscriptions::const_iterator previous);

  // The local methods.
  void handleCacheDump(JsonRpcMessage* message);
  void handleCacheFlush(JsonRpcMessage* message);
  void handleResolveHostname(JsonRpcMessage* message);

  // Views for the shell's status and for checks.
  bool isEnabled() const { return enabled.load(); }
  uint32_t getMinTtl() const { return minTtl.load(); }
  std::shared_ptr<const std::set<IPAddress>> getTrustedServers() const { return trustedServers.load(); }
  size_t size();
  size_t aliasCount();
  // Datagrams refused because they did not come from the data plane.
  uint64_t foreignDatagrams() const { return foreignDropped.load(); }
  // Answers refused because no matching query was seen leaving.
  uint64_t unsolicitedAnswers() const { return unsolicitedDropped.load(); }
  // Records removed to make room in a full store.
  uint64_t evictedRecords() const { return evicted.load(); }
  // The files the store is saved to and flushed from.
  static std::string cacheFile();
  static std::string tempCacheFile();

 private:
  void announceAdded(const DNSRR& record, const std::string& questionName, bool fromResponse)
      REQUIRES(storeMutex);
  void addIndex(const DNSRR& record, bool log) REQUIRES(storeMutex);
  // Adds a new record with its alias entry, or refreshes the stored one;
  // true when it was new.
  bool addRecord(const DNSRR& record, bool logIndex) REQUIRES(storeMutex);
  void insertLocked(const std::vector<DNSRR>& batch, const std::string& questionName, bool snooped)
      REQUIRES(storeMutex);
  // Removes at least `count` records, those nearest their expiry first.
  void makeRoom(size_t count) REQUIRES(storeMutex);
  // A query seen leaving: its answer may be taken until it expires.
  struct PendingQuery {
    IPAddress server;
    IPAddress device;
    uint16_t port = 0;
    uint16_t id = 0;
    std::string name;
    bool operator<(const PendingQuery& o) const;
  };
  void queryLeft(const PendingQuery& query, long now);
  // True, once, for the answer of a query seen leaving.
  bool answerExpected(const PendingQuery& answer, long now);
  void notifyNames(const std::set<std::string>& names, const std::set<IPAddress>& addresses, bool added)
      REQUIRES(storeMutex);
  void stopSnooper();

  // Read per datagram by the snooper while configure writes them.
  std::atomic<bool> enabled{false};
  std::atomic<bool> useHostServers{false};
  std::atomic<uint32_t> minTtl{600};
  std::atomic<int64_t> resolvConfTime{0};
  std::atomic<std::shared_ptr<const std::set<IPAddress>>> trustedServers;

  qvl::Mutex storeMutex;
  bool changed GUARDED_BY(storeMutex) = false;
  Records records GUARDED_BY(storeMutex);
  Records::iterator sweepCursor GUARDED_BY(storeMutex) = records.end();
  std::multimap<std::string, std::string> cname_reverse_index GUARDED_BY(storeMutex);
  // Names the agent resolves itself (lower case): snooped answers for them
  // live only kOwnNameTtl.
  std::set<std::string> ownNames GUARDED_BY(storeMutex);
  // The stored records that an own resolution of the agent gave (compared as
  // `records` compares, so a snooped record that agrees is among them). The
  // agent's own questions are answered from these only: a local device that
  // forges answers for the manager's name cannot steer the agent. Always a
  // subset of `records`.
  Records ownAnswers GUARDED_BY(storeMutex);
  const uint32_t maxEntries = 65536;
  const uint32_t expiryFloor = 10;

  int snoopSocket = -1;
  // Written by stopSnooper to end the thread's wait.
  int wakeFd = -1;
  std::atomic<bool> running{false};
  std::thread snooperThread;
  std::atomic<uint64_t> foreignDropped{0};
  std::atomic<uint64_t> unsolicitedDropped{0};
  std::atomic<uint64_t> evicted{0};
  // Malformed answers since their last warning, and when that was.
  std::atomic<uint64_t> malformedSinceNote{0};
  std::atomic<long> lastMalformedNote{0};

  // The snooper's thread and tests handing datagrams in directly.
  qvl::Mutex pendingMutex;
  std::map<PendingQuery, long> pending GUARDED_BY(pendingMutex);
  std::deque<std::pair<PendingQuery, long>> pendingOrder GUARDED_BY(pendingMutex);

  std::map<std::string, Subscriptions> nameSubscriptions GUARDED_BY(storeMutex);
  std::map<std::string, RRCallback> rrSubscriptions GUARDED_BY(storeMutex);

  JsonRpcDispatcher::Binding dumpBinding;
  JsonRpcDispatcher::Binding flushBinding;
  JsonRpcDispatcher::Binding resolveBinding;
};

// Registered under "DNSCache" before main.
extern DNSCacheFeaturePluggableImpl DNSCacheFeaturePluggableImpl_ementation;
