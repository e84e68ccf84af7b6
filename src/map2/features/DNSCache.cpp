/*
 * Keeps DNS records in a store ordered by reversed name and answers address look-ups from it.
 * Records come from the agent's own resolver, from inject(), from the saved file and from DNS
 * packets that the snooper thread reads on a loopback socket; a snooped answer has to match a
 * query seen before. A reverse CNAME index leads from a target to its aliases, so a changed
 * address reaches subscribers of the aliases. storeMutex guards the store, its indexes and the
 * subscriptions, pendingMutex the queries awaiting answers. While no packets come, the thread
 * removes expired records and saves changes.
 */
#include "map2/features/DNSCache.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "pkt_wire.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

DNSCacheFeaturePluggableImpl DNSCacheFeaturePluggableImpl_ementation;

namespace {

// Clock values here are in microseconds and TTLs in seconds, so a TTL is multiplied by this before
// it is added to a time.
constexpr long kMicros = 1000000;
constexpr const char* kCacheFile = "dns_cache.json";
constexpr const char* kResolvConf = "/etc/resolv.conf";
// A chain of at most this many CNAMEs leads from the question to answers.
constexpr size_t kChainNames = DNSCacheFeaturePluggableImpl::kDepth + 1;
// Tested after a name is added: the 51st name still enters the set, but its own aliases are no
// longer followed.
constexpr size_t kMaxAliases = 50;
// The manager, relays and monitor targets: far fewer than this.
constexpr size_t kMaxOwnNames = 1024;
// How much of a bad line of the cache file its warning shows.
constexpr size_t kShownLine = 80;

std::string lowered(const std::string& name) {
  return downcased(name);
}

// The CNAME target, or false for data that does not hold a name.
bool cnameOf(const DNSRR& record, std::string& out) {
  // getCNAME() throws on data it cannot decode. Turning that into false lets code that holds
  // storeMutex skip one bad record instead of leaving a half-done change to the store.
  try {
    out = record.getCNAME();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The record's address when it holds one of its type's size.
bool addressOf(const DNSRR& record, IPAddress& out) {
  // The size is checked before the data is read as an address: 4 bytes for A, 16 for AAAA. On
  // false, out keeps its old value.
  const size_t size = record.getData().size();
  if (record.getType() == DNSRR::RR_A && size == 4) {
    out = record.getA();
    return true;
  }
  if (record.getType() == DNSRR::RR_AAAA && size == 16) {
    out = record.getAAAA();
    return true;
  }
  return false;
}

// "45", "90m", "3h", "2d": false when the text does not start with a number
// or the seconds do not fit 32 bits.
bool parseMinTtl(const std::string& text, uint32_t& out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so n stays below 2^32 before the next step and n * 10 + 9 cannot
    // overflow 64 bits.
    if (n > std::numeric_limits<uint32_t>::max()) return false;
  }
  if (i == digits) return false;
  // Zero and negative values are valid and mean no minimum; a unit letter after them has no
  // effect.
  if (negative || n < 1) {
    out = 0;
    return true;
  }
  uint64_t unit = 1;
  // Just the last character picks the unit, and what stands between it and the digits is ignored.
  // "3h" gives 3 * 3600 = 10800 seconds; a last character other than d, h or m means seconds.
  switch (text.back()) {
    case 'd':
      unit = 86400;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    default:
      break;
  }
  // The product is formed in 64 bits, so the test sees its true value: "50000d" is 4320000000
  // seconds, above 4294967295, and is refused.
  if (n * unit > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(n * unit);
  return true;
}

// RFC 2181: a TTL with its top bit set counts as 0; none lives past a day.
uint32_t boundedTtl(uint32_t ttl) {
  // 2147483647 passes this test and is then cut to kMaxTtl, while 2147483648 becomes 0.
  if (ttl > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return 0;
  return std::min(ttl, DNSCacheFeaturePluggableImpl::kMaxTtl);
}

// The copy keeps the old receive time, so a changed TTL still counts from when the record arrived,
// not from now.
DNSRR withTtl(const DNSRR& record, uint32_t ttl) {
  if (ttl == record.getTTL()) return record;
  return DNSRR(record.getName(), record.getType(), record.getClass(), ttl, record.getData(),
               record.getReceiveTime());
}

std::string joined(const std::vector<IPAddress>& addresses) {
  std::string out;
  for (const IPAddress& a : addresses) {
    if (!out.empty()) out += ',';
    out += a.toString();
  }
  return out;
}

}  // namespace

// The handlers capture this object, so the bindings must not outlive it.
DNSCacheFeaturePluggableImpl::DNSCacheFeaturePluggableImpl()
    : dumpBinding("dns_cache_dump", [this](JsonRpcMessage* m) { handleCacheDump(m); }),
      flushBinding("dns_cache_flush", [this](JsonRpcMessage* m) { handleCacheFlush(m); }),
      resolveBinding("resolve_hostname", [this](JsonRpcMessage* m) { handleResolveHostname(m); }) {}

DNSCacheFeaturePluggableImpl::~DNSCacheFeaturePluggableImpl() {
  stopSnooper();
}

void DNSCacheFeaturePluggableImpl::stopSnooper() {
  // Cleared before the wake-up write: work() tests this flag after waking, and in the other order
  // it could find it still set and go on.
  running = false;
  if (snooperThread.joinable()) {
    // The wait for a datagram ends at once, whatever the process clock does.
    const uint64_t one = 1;
    (void)::write(wakeFd, &one, sizeof one);
    snooperThread.join();
  }
  // Closed after the join because work() polls this descriptor until it ends. The -1 and the
  // joinable() test let destroy() and the destructor both call this method.
  if (wakeFd >= 0) ::close(wakeFd);
  wakeFd = -1;
}

std::string DNSCacheFeaturePluggableImpl::cacheFile() {
  return DeviceUtils::getConfigPath(kCacheFile);
}

std::string DNSCacheFeaturePluggableImpl::tempCacheFile() {
  std::string folder;
  FileUtils::tempdir_path(folder);
  FileUtils::trailing_dirsep(folder);
  return folder + kCacheFile;
}

// ---- settings ---------------------------------------------------------------

void DNSCacheFeaturePluggableImpl::configure(const JsonHash* config) {
  if (config == nullptr) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNS Cache - bypass_dns is not an object (ignored)");
    return;
  }
  // Switching off leaves the TTL floor and the trusted servers as they are; processDatagram()
  // tests the flag before it uses either.
  if (!config->getBoolValue("enabled")) {
    enabled = false;
    return;
  }
  enabled = true;
  const std::string& ttl = config->getStringValue("min_ttl");
  // Text of fewer than two characters leaves the current minTtl in force, as does text that
  // parseMinTtl() refuses.
  if (ttl.size() >= 2) {
    uint32_t seconds = 0;
    if (parseMinTtl(ttl, seconds)) {
      minTtl = seconds;
    } else {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNS Cache - invalid min_ttl (ignored)")
          .add("min_ttl", ttl);
    }
  }
  // A new set is filled aside while the snooper thread goes on reading the old one. Servers from
  // the setting and from the host add up; with neither, the set is empty and no server is trusted.
  auto trusted = std::make_shared<std::set<IPAddress>>();
  if (const JsonNode* servers = config->get("servers"); servers != nullptr && servers->asStringValue()) {
    std::vector<std::string> items;
    const std::string text = servers->asString();
    if (!text.empty()) split_string(text, ',', items);
    for (std::string& item : items) trusted->insert(IPAddress(string_trim(item)));
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "DNS Cache - Updating trusted bypass DNS server list")
        .add("new_list", join_string(',', items));
  }
  useHostServers = config->getBoolValue("ip_config");
  if (useHostServers) {
    std::vector<IPAddress> host;
    PluggableFeature<SystemFeatureInterface>::getWrapper (&SystemFeatureInterface::getDNSServers)(host);
    trusted->insert(host.begin(), host.end());
    // Remembered so that checkResolvConf() can tell a later edit of the file from the state read
    // here.
    resolvConfTime = FileUtils::getFileModifiedDate(kResolvConf);
  }
  // Swapped in whole: a reader gets the old or the new set, not a half-filled one, and a reader
  // still holding the old set keeps it alive through its shared_ptr.
  trustedServers.store(std::move(trusted));
}

void DNSCacheFeaturePluggableImpl::checkResolvConf() {
  if (!enabled || !useHostServers) return;
  // Any difference counts, an older time too, since a restored file may carry one. configure()
  // then stores the new time, which ends the reloading.
  if (FileUtils::getFileModifiedDate(kResolvConf) != resolvConfTime.load()) reload();
}

void DNSCacheFeaturePluggableImpl::reload() {
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return;
  // The node from get() is owned here and freed on return, so configure() must copy what it keeps.
  // A missing setting leaves the present configuration alone; a setting that is no object reaches
  // configure() as null.
  std::unique_ptr<JsonNode> settings(client->getCache()->get("system::attributes", "bypass_dns", ""));
  if (!settings) return;
  configure(settings->asObject());
}

void DNSCacheFeaturePluggableImpl::reload(const Settings&, const PlatformConfig*) {
  reload();
}

// ---- lifecycle --------------------------------------------------------------

void DNSCacheFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig*) {
  // The saved records are loaded before the thread starts, so snooped answers meet the restored
  // store and its marks for the agent's own answers.
  load();
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache: starting snooper_thread...");
  // Set before the thread is created, because work() leaves its loop as soon as it reads false.
  running = true;
  if (snooperThread.joinable()) return;
  // Without the socket there is no thread, and so no periodic sweep or save. Look-ups still work
  // and drop expired records as they meet them, and destroy() still saves.
  if (!open_socket()) return;
  // If this fails, wakeFd is -1 and work() polls the socket alone; a stop then waits for the
  // one-second poll to end.
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  snooperThread = std::thread([this] { work(); });
}

void DNSCacheFeaturePluggableImpl::destroy() {
  bool dirty = false;
  {
    // The lock covers just the flag, as save() takes storeMutex itself.
    qvl::ScopedLock lock(storeMutex);
    dirty = changed;
  }
  if (dirty) save();
  stopSnooper();
}

// ---- the store --------------------------------------------------------------

void DNSCacheFeaturePluggableImpl::addIndex(const DNSRR& record, bool log) {
  if (record.getType() != DNSRR::RR_CNAME) return;
  std::string target;
  if (!cnameOf(record, target)) return;
  const std::string name = record.getName();
  if (log)
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache::insert adding cname_reverse_index entry")
        .add("cname", target)
        .add("name", name);
  cname_reverse_index.emplace(target, name);
}

bool DNSCacheFeaturePluggableImpl::addRecord(const DNSRR& record, bool logIndex) {
  // An equal record is already stored, so its TTL is refreshed in place; the order of the store
  // must therefore not depend on the TTL. Returning false keeps callers from telling subscribers
  // of it again, and a refresh alone does not mark the store for saving.
  auto [it, added] = records.insert(record);
  if (!added) {
    it->refresh_ttl(record);
    return false;
  }
  addIndex(record, logIndex);
  changed = true;
  return true;
}

void DNSCacheFeaturePluggableImpl::insert(const std::vector<DNSRR>& batch, const std::string& questionName) {
  qvl::ScopedLock lock(storeMutex);
  // Answers to the agent's own look-ups are passed as not snooped, which puts them into ownAnswers
  // and spares them the kOwnNameTtl cap.
  insertLocked(batch, questionName, false);
}

void DNSCacheFeaturePluggableImpl::insertLocked(const std::vector<DNSRR>& batch,
                                                const std::string& questionName, bool snooped) {
  // More than the store holds cannot be kept whole.
  if (batch.size() > maxEntries) return;
  // When the agent itself asks for the question's name, the cap applies to the whole answer,
  // including addresses that stand under a CNAME target's name.
  const bool ownQuestion = snooped && ownNames.count(lowered(questionName)) > 0;
  // Records already stored need no room. With maxEntries 1000 and 990 stored, a batch of 20 with 5
  // new ones fits; with 15 new ones the total would be 1005, so makeRoom(5) is called. Room is
  // made before the first insert, so the batch's new records are not candidates for removal.
  size_t fresh = 0;
  for (const DNSRR& record : batch)
    if (records.find(record) == records.end()) ++fresh;
  if (records.size() + fresh > maxEntries) makeRoom(records.size() + fresh - maxEntries);
  for (const DNSRR& record : batch) {
    uint32_t ttl = boundedTtl(record.getTTL());
    // Snooped data about names the agent looks up lives at most kOwnNameTtl seconds, even if the
    // record or the minTtl floor asks for more.
    if (ownQuestion || (snooped && ownNames.count(record.getName()) > 0)) ttl = std::min(ttl, kOwnNameTtl);
    const DNSRR kept = withTtl(record, ttl);
    // How long the agent's own answer lives is for its own lookups to say: a
    // snooped copy, forged or not, does not renew it.
    if (snooped && ownAnswers.count(kept) > 0) continue;
    // Subscribers are told after the record is in the store and index, because name_added() walks
    // both.
    if (addRecord(kept, true)) name_added(kept, questionName, true);
    // Done for a record already stored as well: one that was first snooped becomes the agent's own
    // here and can answer query() from now on.
    if (!snooped) ownAnswers.insert(kept);
  }
}

void DNSCacheFeaturePluggableImpl::makeRoom(size_t count) {
  // Removes at least a 64th of the capacity, so that a full store is not scanned again for each
  // new record. With maxEntries 6400, a request for 1 removes 100; the outer min() keeps the count
  // within what is stored.
  count = std::min(records.size(), std::max<size_t>(count, maxEntries / 64));
  // Iterators are kept so that records can be erased without a search. This relies on the erasure
  // of one record leaving iterators to the others valid.
  std::vector<std::pair<long, Records::iterator>> byExpiry;
  byExpiry.reserve(records.size());
  for (auto it = records.begin(); it != records.end(); ++it)
    byExpiry.emplace_back(
        it->getReceiveTime() + static_cast<long>(std::max(it->getTTL(), expiryFloor)) * kMicros, it);
  const auto cmp = [](const auto& x, const auto& y) { return x.first < y.first; };
  // A partial order is enough: the first count entries are the ones expiring soonest, in no
  // particular order among themselves, without the cost of a full sort.
  std::nth_element(byExpiry.begin(), byExpiry.begin() + static_cast<long>(count), byExpiry.end(), cmp);
  for (size_t i = 0; i < count; ++i) cache_erase(byExpiry[i].second, true);
  evicted += count;
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
          "DNSCache full: removed the records nearest their expiry")
      .addInt("removed", static_cast<long>(count));
}

void DNSCacheFeaturePluggableImpl::inject(const DNSRR& record) {
  qvl::ScopedLock lock(storeMutex);
  const DNSRR kept = withTtl(record, boundedTtl(record.getTTL()));
  // Room is made for a record that is really new; refreshing a stored one does not remove others.
  if (records.size() >= maxEntries && records.find(kept) == records.end()) makeRoom(1);
  // The record's own name stands in for the question. Passing false keeps this addition from the
  // record subscribers, while name subscribers are told.
  if (addRecord(kept, false)) name_added(kept, kept.getName(), false);
  // Not snooped: the agent's own.
  ownAnswers.insert(kept);
}

DNSCacheFeaturePluggableImpl::Records::iterator DNSCacheFeaturePluggableImpl::cache_erase(
    Records::iterator position, bool notify) {
  // Told before anything is removed, because name_expired() follows CNAMEs through the store and
  // finds aliases through the index.
  if (notify) name_expired(*position);
  std::string target;
  if (position->getType() == DNSRR::RR_CNAME && cnameOf(*position, target)) {
    const std::string name = position->getName();
    // The target may have other aliases, so just the pairs that carry this record's name go.
    auto [from, to] = cname_reverse_index.equal_range(target);
    while (from != to) {
      if (from->second == name) {
        QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE,
                "DNSCache::cache_erase removing cname_reverse_index entry")
            .add("cname", target)
            .add("name", name);
        from = cname_reverse_index.erase(from);
      } else {
        ++from;
      }
    }
  }
  // Must come before records.erase(), after which position no longer refers to a record.
  ownAnswers.erase(*position);
  // sweepCursor may stand on this very record. The comparison is made while position is valid, and
  // the cursor then moves to the next record, so sweep() does not resume from an erased one.
  const bool atCursor = position == sweepCursor;
  auto next = records.erase(position);
  if (atCursor) sweepCursor = next;
  return next;
}

bool DNSCacheFeaturePluggableImpl::lookup(const std::string& name, std::vector<IPAddress>& out, long now,
                                          unsigned short family, unsigned depth, bool ownOnly) {
  // The caller holds storeMutex. Addresses are appended to out, so it has to be empty on entry; on
  // a miss it is cleared. Expired records met on the way are erased and their subscribers told, so
  // even a look-up can change the store.
  const std::string key = DNSRR::reversed(name);
  bool seen4 = false;
  bool seen6 = false;
  bool followed = false;
  // Records of one name stand together. A probe built from the name alone finds the first of them,
  // and the loop ends where the name changes.
  auto it = records.lower_bound(DNSRR(key));
  while (it != records.end() && it->getNameReversed() == key) {
    if (it->expired(now, expiryFloor)) {
      it = cache_erase(it, true);
      continue;
    }
    const DNSRR& r = *it;
    IPAddress address;
    // Tested after expiry, so expired snooped records are removed even by a look-up that ignores
    // them.
    if (ownOnly && ownAnswers.count(r) == 0) {
      ++it;
      continue;
    }
    if (r.getClass() == DNSRR::RR_IN) {
      if (r.getType() == DNSRR::RR_A) {
        if ((family == 0 || family == AF_INET) && addressOf(r, address)) out.push_back(address);
        // Marks that the type is known for this name even when the family filter or a wrong size
        // kept the address out; an empty out is still turned into a miss below.
        seen4 = true;
      } else if (r.getType() == DNSRR::RR_AAAA) {
        if ((family == 0 || family == AF_INET6) && addressOf(r, address)) out.push_back(address);
        seen6 = true;
      } else if (r.getType() == DNSRR::RR_CNAME) {
        std::string target;
        // Each CNAME costs one level, so aliases that lead back to themselves end here instead of
        // recursing forever.
        if (depth == 0) {
          QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_INFO, "DNSCache::get recursion limit reached")
              .add("host", name);
        } else if (cnameOf(r, target)) {
          // The target answers on a list of its own: its miss must not take
          // away what this name holds itself.
          std::vector<IPAddress> via;
          followed = lookup(target, via, now, family, depth - 1, ownOnly);
          out.insert(out.end(), via.begin(), via.end());
        }
      }
    }
    ++it;
  }
  bool result = followed;
  if (!result) {
    // Without a CNAME hit, family 0 needs both types. A name with just an A record stored is a
    // miss, so that query() goes on and asks for AAAA too; the same name is a hit for AF_INET.
    result = family == 0 ? seen4 && seen6 : family == AF_INET ? seen4 : family == AF_INET6 ? seen6 : false;
  }
  // Callers use the first address of a hit.
  if (!result || out.empty()) {
    out.clear();
    return false;
  }
  return true;
}

bool DNSCacheFeaturePluggableImpl::query(const std::string& name, std::vector<IPAddress>& out, bool resolve,
                                         unsigned short family, const std::vector<IPAddress>* servers,
                                         const std::string& interfaceName, const IPAddress* sourceAddress) {
  out.clear();
  // A literal address needs neither store nor resolver. If its family is not the one asked for,
  // the result is empty and false.
  if (DeviceUtils::isIpAddress(name)) {
    const IPAddress literal(name);
    if (family == 0 || family == literal.addressFamily()) out.push_back(literal);
    return !out.empty();
  }
  {
    qvl::ScopedLock lock(storeMutex);
    // Noted before the look-up and even when resolve is false, so that later snooped answers for
    // this name get the short TTL. Once kMaxOwnNames names are held, further ones are not noted.
    if (ownNames.size() < kMaxOwnNames) ownNames.insert(lowered(name));
    // The agent resolves these over the underlay: what local devices were
    // told on the overlay does not answer it.
    if (lookup(name, out, get_monotonic_time(), family, kDepth, true)) return true;
  }
  if (!resolve) return false;
  // The lock's scope has ended: while the resolver waits for the network, the snooper and other
  // look-ups can use the store.
  std::unique_ptr<DNSResolv> resolver = DNSResolv::createResolver();
  if (!resolver) return false;
  if (servers != nullptr && !servers->empty()) resolver->setNameservers(*servers);
  if (!interfaceName.empty()) resolver->setLocalInterface(interfaceName);
  if (sourceAddress != nullptr) resolver->setLocalIP(*sourceAddress);
  std::vector<int> types;
  if (family == 0 || family == AF_INET) types.push_back(DNSRR::RR_A);
  if (family == 0 || family == AF_INET6) types.push_back(DNSRR::RR_AAAA);
  const std::vector<DNSRR> answer = resolver->query(name, types, 3 * kMicros);
  if (answer.empty()) return false;
  // Stored for later look-ups. The addresses returned below come from the answer itself, so this
  // caller gets them even if the store does not keep the batch.
  insert(answer, name);
  // Hides the member of the same name: from here on it says whether a valid record was seen.
  bool records = false;
  for (const DNSRR& r : answer) {
    IPAddress address;
    if (addressOf(r, address)) out.push_back(address);
    records = records || r.isValid();
  }
  // The resolver tells of answers without records; records that name no
  // address (an alias alone) are this look-up's to tell.
  if (out.empty() && records) DNSResolv::noteFailure("no address in the answer");
  return !out.empty();
}

void DNSCacheFeaturePluggableImpl::idle() {
  // A slice of the store per call, so the lock is held briefly. With maxEntries 3000 it is 11
  // records, and a full store is gone through in about 273 idle turns of roughly a second.
  sweep(maxEntries / 300 + 1);
  checkResolvConf();
  bool dirty = false;
  {
    qvl::ScopedLock lock(storeMutex);
    // Read under the lock and acted on outside it, since save() locks for itself.
    dirty = changed;
  }
  if (dirty) save();
}

void DNSCacheFeaturePluggableImpl::sweep(uint64_t count) {
  const long now = get_monotonic_time();
  qvl::ScopedLock lock(storeMutex);
  // No more steps than records, so one call does not visit a record twice, however large the
  // count.
  count = std::min<uint64_t>(count, records.size());
  for (uint64_t i = 0; i < count; ++i) {
    // The cursor keeps its place between calls and starts over at the end. If it is still at the
    // end after that, the store is empty.
    if (sweepCursor == records.end()) sweepCursor = records.begin();
    if (sweepCursor == records.end()) return;
    // cache_erase() moves the cursor on when it removes the record under it, so the cursor is
    // advanced here just for a record that stays.
    if (sweepCursor->expired(now, expiryFloor))
      cache_erase(sweepCursor, true);
    else
      ++sweepCursor;
  }
}

void DNSCacheFeaturePluggableImpl::save() {
  const std::string path = cacheFile();
  std::string temp;
  // The store is written to a file of its own and then moved over the old one, so a failure while
  // writing leaves the last good cache file in place.
  FILE* made = FileUtils::makeUniqueFile(path, temp, 0644);
  if (made == nullptr) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error creating temporary file for DNSCache")
        .addErrno();
    return;
  }
  // Just the unique name is needed; the stream below opens the file again.
  safe_fclose(made);
  std::ofstream out(temp, std::ios::out | std::ios::trunc);
  if (!out.good()) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error saving DNSCache (write)").addErrno();
    // Saving is retried every idle second: no file may be left per try.
    FileUtils::removeFile(temp);
    return;
  }
  // Held until the function returns, so no record can be added between the writing of the lines
  // and the clearing of changed.
  qvl::ScopedLock lock(storeMutex);
  for (auto it = records.begin(); it != records.end();) {
    std::ostringstream line;
    // A record that cannot be written is also dropped from the store, and its subscribers are
    // told.
    if (!it->serialize(line)) {
      it = cache_erase(it, true);
      continue;
    }
    // An answer to the agent's own lookup stays one across a restart: the
    // manager's name then resolves from the file, as before, while records
    // snooped off the overlay never answer the agent.
    std::string text = line.str();
    // The mark goes in before the closing brace: {"a":1} becomes {"a":1,"own":true}. load() reads
    // it back into ownAnswers.
    if (ownAnswers.count(*it) > 0 && !text.empty() && text.back() == '}')
      text.insert(text.size() - 1, ",\"own\":true");
    out << text << '\n';
    ++it;
  }
  // Closing flushes what is still buffered, so a full disk may show up just now; the stream is
  // therefore tested after this call.
  out.close();
  if (!out) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error saving DNSCache (write)").addErrno();
    FileUtils::removeFile(temp);
    return;
  }
  changed = false;
  if (!FileUtils::moveFile(temp, path, true).is_success()) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error saving DNSCache (move)").addErrno();
    FileUtils::removeFile(temp);
  }
}

void DNSCacheFeaturePluggableImpl::load() {
  const std::string path = cacheFile();
  std::ifstream in(path);
  if (!in.is_open()) return;
  qvl::ScopedLock lock(storeMutex);
  // The file's age stands for the time the records spent on disk. A clock set back would give a
  // negative age, which counts as 0.
  long delta = (current_time_usec1970() - FileUtils::getFileModifiedDate(path)) / kMicros;
  if (delta < 0) delta = 0;
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSCache::load() - Adjusting TTLs")
      .addInt("delta_secs", delta);
  // Clamped because the record constructor takes an int. A file saved ten minutes ago gives 600.
  const int age = static_cast<int>(std::min<long>(delta, std::numeric_limits<int>::max()));
  std::string line;
  long number = 0;
  long bad = 0;
  long firstBad = 0;
  std::string firstBadText;
  bool full = false;
  // A last line without a line feed was cut short while being written.
  while (std::getline(in, line) && !in.eof()) {
    // Counts empty lines as well, so the numbers in the warnings match the file.
    ++number;
    if (line.empty()) continue;
    // Stops reading instead of making room: records from the front of the file are kept, and the
    // line reached here is not loaded.
    if (records.size() >= maxEntries) {
      full = true;
      break;
    }
    std::unique_ptr<JsonNode> node(JsonUtil::parse(line));
    const JsonHash* object = node ? node->asObject() : nullptr;
    std::optional<DNSRR> record;
    if (object != nullptr) record.emplace(object, age);
    // A bad line is skipped and the rest still loads. The count and the first bad line go into one
    // warning after the loop, so a damaged file does not flood the log.
    if (!record || record->getNameReversed().empty() || !record->isValid()) {
      if (bad++ == 0) {
        firstBad = number;
        firstBadText = line.substr(0, kShownLine);
      }
      continue;
    }
    // Restored CNAMEs are indexed as added ones are, so aliases of what they
    // lead to are told of its changes.
    auto [it, added] = records.insert(withTtl(*record, boundedTtl(record->getTTL())));
    // Restored records go in without name_added(): name subscribers present at this time are not
    // told, while a later subscribe() finds the records in the store.
    if (added) addIndex(*it, false);
    if (added && object->getBoolValue("own")) ownAnswers.insert(*it);
  }
  if (bad > 0)
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNSCache::load(): invalid lines skipped")
        .addInt("count", bad)
        .addInt("first_line", firstBad)
        .add("line", firstBadText);
  if (full)
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "DNSCache::load(): the file holds more records than the cache")
        .addInt("loaded", static_cast<long>(records.size()))
        .addInt("stopped_at_line", number);
  // sweep() takes the end as a signal to start from the first record.
  sweepCursor = records.end();
}

int DNSCacheFeaturePluggableImpl::flush(std::string pattern) {
  bool wildcard = false;
  if (pattern.size() >= 2 && pattern.compare(0, 2, "*.") == 0) {
    // The dot stays: "*.example.com" becomes ".example.com". The match below therefore takes names
    // under example.com but not example.com itself.
    pattern.erase(0, 1);
    wildcard = true;
  }
  const std::string key = DNSRR::reversed(pattern);
  qvl::ScopedLock lock(storeMutex);
  // An empty pattern and "*" both clear the whole store, without telling subscribers.
  if (key.empty() || key == "*") {
    const int count = static_cast<int>(records.size());
    records.clear();
    ownAnswers.clear();
    // Nothing is left for an alias to lead to.
    cname_reverse_index.clear();
    // Clearing invalidates a cursor that stood on a record, so it is set to the end again.
    sweepCursor = records.end();
    FileUtils::removeFile(tempCacheFile());
    // The saved file goes too, or the next load() would bring the records back.
    FileUtils::removeFile(cacheFile());
    // Nothing is left to save, so the next idle turn does not write an empty file in place of the
    // one just removed.
    changed = false;
    return count;
  }
  int count = 0;
  for (auto it = records.begin(); it != records.end();) {
    const std::string& stored = it->getNameReversed();
    const bool match =
        stored.size() >= key.size() && (wildcard ? stored.compare(0, key.size(), key) == 0 : stored == key);
    if (match) {
      // Subscribers are not told of flushed records; index, own-answer mark and sweep cursor are
      // still kept in step.
      it = cache_erase(it, false);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

void DNSCacheFeaturePluggableImpl::dump(std::ostream& out) {
  qvl::ScopedLock lock(storeMutex);
  // One time for the whole dump, so its lines can be compared with each other.
  const long now = get_monotonic_time();
  for (const DNSRR& r : records) out << r.toString(now) << '\n';
}

size_t DNSCacheFeaturePluggableImpl::size() {
  qvl::ScopedLock lock(storeMutex);
  return records.size();
}

size_t DNSCacheFeaturePluggableImpl::aliasCount() {
  qvl::ScopedLock lock(storeMutex);
  return cname_reverse_index.size();
}

// ---- the snooper ------------------------------------------------------------

bool DNSCacheFeaturePluggableImpl::open_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSCache snooper_thread_main failed to open socket")
        .addErrno();
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(DNSSnoop::kPort);
  // Bound to loopback, so just processes on this host can send here; processDatagram() checks the
  // sender further.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSCache snooper_thread_main failed to bind socket")
        .addErrno();
    ::close(fd);
    return false;
  }
  // Set after a successful bind, so a value of 0 or more means a socket ready to read.
  snoopSocket = fd;
  return true;
}

void DNSCacheFeaturePluggableImpl::work() {
  thread_setname("dnssnooper");
  uint8_t buffer[kSnoopBuffer];
  while (running && snoopSocket >= 0) {
    pollfd fds[2] = {{snoopSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Returns after a second at the latest, which is what gives idle() its turns when no packets
    // come.
    const int ready = qvl::waitReadable({fds, wakeFd >= 0 ? 2u : 1u}, get_monotonic_time() + kMicros);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSCache snooper_thread_main select failed")
          .addErrno();
      break;
    }
    // The wake-up is not read, so the descriptor stays readable; the loop ends because running was
    // cleared before the write. If wakeFd was not polled, this entry keeps its initial 0.
    if (fds[1].revents != 0) continue;
    if (ready == 0 || (fds[0].revents & POLLIN) == 0) {
      idle();
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Linux may report a datagram and then discard it, for example on a bad checksum. A blocking
    // read would then hang and miss the stop signal.
    const ssize_t n = ::recvfrom(snoopSocket, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_ERROR, "DNSCache snooper_thread_main recv failed")
          .addErrno();
      break;
    }
    processDatagram(buffer, static_cast<size_t>(n), from);
  }
  ::close(snoopSocket);
  // The snooper thread closes its own socket; stopSnooper() closes just the wake-up descriptor.
  snoopSocket = -1;
}

std::vector<DNSRR> DNSCacheFeaturePluggableImpl::answerRecords(const std::vector<DNSRR>& records,
                                                               const std::string& questionName) {
  // Starts from the question and grows along CNAMEs; a record whose owner is not reached this way
  // is left out, so an answer cannot bring in data about unrelated names.
  std::set<std::string> names{lowered(questionName)};
  std::vector<bool> kept(records.size(), false);
  // CNAMEs may stand in any order: go over the answer until no name is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < records.size(); ++i) {
      // Say the question is "a" and the answer lists "b A", then "a CNAME b". The first pass skips
      // the A record, keeps the CNAME and adds "b"; the second keeps the A record, adds no name
      // and ends the loop.
      if (kept[i] || names.count(records[i].getName()) == 0) continue;
      kept[i] = true;
      std::string target;
      // The set holds the question and at most kDepth targets. A CNAME beyond that is kept itself,
      // but its target is not followed, which also bounds the passes.
      if (records[i].getType() == DNSRR::RR_CNAME && names.size() < kChainNames &&
          cnameOf(records[i], target))
        grew |= names.insert(lowered(target)).second;
    }
  }
  std::vector<DNSRR> out;
  // Kept records leave in the order of the answer, not in the order they were found.
  for (size_t i = 0; i < records.size(); ++i)
    if (kept[i]) out.push_back(records[i]);
  return out;
}

void DNSCacheFeaturePluggableImpl::processDatagram(const uint8_t* data, size_t length,
                                                   const sockaddr_in& from) {
  // Checked before the content is looked at, because the port can be reached by other local
  // processes.
  if (!DNSSnoopSender::matches(from)) {
    foreignDropped++;
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "DNSCache snooper dropped datagram not sent by the data plane")
        .add("from", IPAddress(from.sin_addr).toString())
        .addInt("port", ntohs(from.sin_port));
    return;
  }
  // kSnoopMinimum has to cover the snoop header and the 12-byte DNS header: the flag byte and the
  // id are read below without a further length check.
  if (length < kSnoopMinimum) return;
  DNSSnoop::Header header;
  // Copied because the byte buffer need not be aligned for the header's type.
  std::memcpy(&header, data, sizeof header);
  const unsigned family = pkt_rd16(header.family);
  const uint16_t port = pkt_rd16(header.devicePort);
  uint32_t pg = 0;
  std::memcpy(&pg, header.portGroup, 4);
  const uint8_t* message = data + sizeof header;
  const uint8_t* end = data + length;
  // The data plane copies the queries leaving for a server too.
  const bool isQuery = (message[2] & 0x80) == 0;
  const bool knownFamily = family == AF_INET || family == AF_INET6;
  const IPAddress source = knownFamily ? IPAddress(family, header.source) : IPAddress();
  const IPAddress other = knownFamily ? IPAddress(family, header.destination) : IPAddress();
  // A query travels from device to server and its answer the other way. Naming the two ends by
  // role gives both packets the same key below.
  const IPAddress& server = isQuery ? other : source;
  const IPAddress& destination = isQuery ? source : other;
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Received DNS packet")
      .add("server", server.toString())
      .addInt("fam", family)
      .addInt("pgid", ntohl(pg));
  if (!enabled) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNS is disabled for Bypass policy (ignoring DNS RR)");
    return;
  }
  // Taken once, so the set stays alive and unchanged during the check even if configure() stores a
  // new one meanwhile.
  const std::shared_ptr<const std::set<IPAddress>> trusted = trustedServers.load();
  if (!knownFamily || trusted == nullptr || trusted->count(server) == 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNS server not allowed")
        .add("server", server.toString());
    return;
  }
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNS server is allowed").add("server", server.toString());
  if (M2Client* client = M2Client::getInstance()) {
    // With an overlay configuration at hand, just traffic of devices in its local trie is used.
    // This comes before parsing, so other devices' packets cost little.
    const std::shared_ptr<M2OverlayConfig> overlay = client->getCache()->getM2OverlayConfig();
    if (overlay && overlay->localDeviceTrie.find(destination) == overlay->localDeviceTrie.end()) {
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "DNSCache snooper received DNS response for non-local device (dropped)")
          .add("srv_ip", server.toString())
          .add("dst_ip", destination.toString());
      return;
    }
  }
  std::vector<DNSRR> batch;
  std::string question;
  try {
    // The question's name starts right after the 12-byte DNS header. For a query nothing more is
    // parsed, since just its name is needed.
    const uint8_t* p = message + 12;
    question = DNSRR::getDname(message, end, p);
    int count = 0;
    const uint8_t* at = isQuery ? nullptr : DNSRR::find_rr(message, end, count, 0);
    // Throws on a record that cannot be parsed. The whole packet is then dropped; nothing has been
    // stored yet, and the query it might answer stays pending.
    for (int i = 0; at != nullptr && i < count; ++i) batch.push_back(DNSRR::parse_rr(message, end, at, 0));
  } catch (const std::exception& e) {
    // Anyone may send a local device a broken answer: a line a minute at most.
    const uint64_t count = ++malformedSinceNote;
    const long now = get_monotonic_time();
    const long last = lastMalformedNote.load();
    if (last == 0 || now - last >= 60 * kMicros) {
      lastMalformedNote = now;
      // Subtracts what this warning reports instead of setting 0, so a count added in between is
      // not lost.
      malformedSinceNote -= count;
      QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNSCache snooper received malformed DNS packet")
          .addInt("len", static_cast<long>(length))
          .add("error", e.what())
          .addInt("count", static_cast<long>(count));
    }
    return;
  }
  // Server, device, port, DNS id and question name together identify a query. The name is
  // lowercased because DNS ignores case and an answer may spell it differently.
  const PendingQuery key{server, destination, port, pkt_rd16(message), lowered(question)};
  const long now = get_monotonic_time();
  if (isQuery) {
    // A query just leaves its key behind. Since the data plane passes both directions, it normally
    // gets here before its answer.
    queryLeft(key, now);
    return;
  }
  // This also uses up the pending entry, so a second copy of the same answer is dropped here.
  if (!answerExpected(key, now)) {
    unsolicitedDropped++;
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSCache snooper dropped an answer to no query seen")
        .add("srv_ip", server.toString())
        .add("dst_ip", destination.toString())
        .addInt("id", key.id)
        .add("qname", question);
    return;
  }
  // Read once, so that all records of one answer get the same floor even if the setting changes
  // meanwhile.
  const uint32_t floor = minTtl;
  for (DNSRR& record : batch) {
    uint32_t ttl = record.getTTL();
    // RFC 2181: a TTL with its top bit set counts as 0.
    if (ttl > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) ttl = 0;
    // Raised to the floor here and capped in insertLocked(): with a floor of 600, a TTL of 30
    // becomes 600, and for a name the agent looks up it is then cut to kOwnNameTtl if that is
    // less.
    record = withTtl(record, std::max(ttl, floor));
  }
  const std::vector<DNSRR> answer = answerRecords(batch, question);
  // Taken after parsing and filtering, so look-ups are not held up by packets that end up dropped.
  qvl::ScopedLock lock(storeMutex);
  insertLocked(answer, question, true);
}

bool DNSCacheFeaturePluggableImpl::PendingQuery::operator<(const PendingQuery& o) const {
  // Comparing all five fields makes an answer with one differing field miss its query.
  return std::tie(server, device, port, id, name) < std::tie(o.server, o.device, o.port, o.id, o.name);
}

void DNSCacheFeaturePluggableImpl::queryLeft(const PendingQuery& query, long now) {
  qvl::ScopedLock lock(pendingMutex);
  // Oldest out first; the order may hold queries already answered, so it
  // is bounded too.
  while (!pendingOrder.empty() && (pendingOrder.front().second <= now || pending.size() >= kPendingQueries ||
                                   pendingOrder.size() >= 2 * kPendingQueries)) {
    const auto& [oldest, expiry] = pendingOrder.front();
    auto it = pending.find(oldest);
    // A repeated query has two entries in the order but one in the map, with the later expiry.
    // Removing the older order entry must leave the map's newer one alone, hence the comparison.
    if (it != pending.end() && it->second == expiry) pending.erase(it);
    // Removed last, because oldest and expiry refer into this element.
    pendingOrder.pop_front();
  }
  // The lifetime is constant and the clock monotonic, so appending keeps the order sorted by
  // expiry and looking at the front is enough. For a repeated query the map's expiry is renewed.
  const long expiry = now + kQueryLifetime;
  pending[query] = expiry;
  pendingOrder.emplace_back(query, expiry);
}

bool DNSCacheFeaturePluggableImpl::answerExpected(const PendingQuery& answer, long now) {
  qvl::ScopedLock lock(pendingMutex);
  auto it = pending.find(answer);
  if (it == pending.end()) return false;
  // At the exact expiry time the query is already dead, matching the test in queryLeft(). An
  // expired entry is removed as well.
  const bool live = it->second > now;
  // One answer per query.
  pending.erase(it);
  return live;
}

// ---- subscriptions ----------------------------------------------------------

DNSCacheFeaturePluggableImpl::Subscriptions::const_iterator DNSCacheFeaturePluggableImpl::match_subscriptions(
    const std::string& name, const Subscriptions& keys, Subscriptions::const_iterator previous) {
  // Walks from the name to its parents. For "a.b.example" with keys "b.example" and "example", the
  // first call returns "b.example", the next, given that one, "example", and the third the end.
  std::string text = name;
  if (previous == keys.end()) {
    auto it = keys.find(name);
    if (it != keys.end()) return it;
  } else {
    // Goes on from the last match. The text gets shorter with each match, so the caller's loop
    // ends.
    text = previous->first;
  }
  for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
    auto it = keys.find(text.substr(dot + 1));
    if (it != keys.end()) return it;
  }
  return keys.end();
}

std::set<IPAddress> DNSCacheFeaturePluggableImpl::all_ips(const DNSRR& record, unsigned depth) {
  // The caller holds storeMutex. An empty set means the record leads to no address in the store,
  // be it of another class, badly formed or a CNAME whose target is not known yet.
  std::set<IPAddress> out;
  if (!record.isValid() || record.getClass() != DNSRR::RR_IN) return out;
  IPAddress address;
  if (record.getType() != DNSRR::RR_CNAME) {
    if (addressOf(record, address)) out.insert(address);
    return out;
  }
  std::string target;
  if (!cnameOf(record, target)) return out;
  // Stops CNAME loops and overlong chains; what lies beyond counts as no address.
  if (depth == 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_INFO, "DNSCache::get recursion limit reached")
        .add("host", target);
    return out;
  }
  const std::string key = DNSRR::reversed(target);
  for (auto it = records.lower_bound(DNSRR(key)); it != records.end() && it->getNameReversed() == key; ++it) {
    if (!it->isValid() || it->getClass() != DNSRR::RR_IN) continue;
    if (it->getType() == DNSRR::RR_CNAME) {
      if (!out.empty())
        QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
                "DNSCache::all_ips name contains both CNAME and A/AAAA records, ignoring A/AAAA records.")
            .add("name", target);
      // A CNAME decides for its target name: addresses gathered so far are dropped and the first
      // CNAME met is followed.
      return all_ips(*it, depth - 1);
    }
    if (addressOf(*it, address)) out.insert(address);
  }
  return out;
}

void DNSCacheFeaturePluggableImpl::all_names(const std::string& name, std::set<std::string>& names,
                                             unsigned depth) {
  // Adds to the caller's set and walks the index backwards: for an address of "cdn" with www ->
  // cdn stored, the set ends up with both names. The depth limit ends alias loops.
  names.insert(lowered(name));
  if (depth == 0) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "DNSCache::all_names CNAME depth limit reached")
        .add("name", name);
    return;
  }
  // Ends the walk from this name. Aliases found beside it are still added, so the set can grow
  // somewhat past kMaxAliases.
  if (names.size() > kMaxAliases) {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_NOTICE, "DNSCache::all_names maximum name limit reached")
        .add("name", name);
    return;
  }
  auto [from, to] = cname_reverse_index.equal_range(name);
  for (; from != to; ++from) all_names(from->second, names, depth - 1);
}

void DNSCacheFeaturePluggableImpl::notifyNames(const std::set<std::string>& names,
                                               const std::set<IPAddress>& addresses, bool added) {
  const std::string noun = "addresses";
  for (const auto& [tag, keys] : nameSubscriptions) {
    for (const std::string& name : names) {
      // One name can match several keys of a client, and several names the same key: with
      // "a.example" and "b.example" changed, a subscriber of "example" is called twice.
      for (auto it = match_subscriptions(name, keys, keys.end()); it != keys.end();
           it = match_subscriptions(name, keys, it)) {
        QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE,
                added ? "DNSCache::name_added notifying subscriber for"
                      : "DNSCache::name_expired notifying subscriber for")
            .add("name", it->first)
            .add(added ? "client_tag" : "client", tag)
            .add("ips", BasicLog::Summarize(addresses, noun, 3));
        // Runs while storeMutex is held, so a slow callback delays look-ups and the snooper. It
        // gets the subscribed key, not the name that changed, and must not alter the subscriptions
        // being walked here.
        it->second(it->first, addresses, added);
      }
    }
  }
}

void DNSCacheFeaturePluggableImpl::name_added(const DNSRR& record, const std::string& questionName,
                                              bool fromResponse) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache::name_added")
      .add("qname", questionName)
      .add("rr", record.toString(0));
  if (!record.isValid()) return;
  if (fromResponse)
    for (const auto& [client, callback] : rrSubscriptions) callback(record, true);
  if (record.getClass() != DNSRR::RR_IN) return;
  const std::set<IPAddress> addresses = all_ips(record, kDepth);
  // A CNAME stored before its target's address stops here. When the address arrives, all_names()
  // finds the alias through the index and its subscribers are told then.
  if (addresses.empty()) return;
  // The question is put in by hand: if the answer lists an address before the CNAME leading to it,
  // the index cannot lead back to the question yet.
  std::set<std::string> names{lowered(questionName)};
  all_names(record.getName(), names, kDepth);
  notifyNames(names, addresses, true);
}

void DNSCacheFeaturePluggableImpl::name_expired(const DNSRR& record) {
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache::name_expired()").add("rr", record.toString(0));
  if (!record.isValid()) return;
  // Record subscribers hear of the end of injected records too, though inject() does not announce
  // them.
  for (const auto& [client, callback] : rrSubscriptions) callback(record, false);
  if (record.getClass() != DNSRR::RR_IN) return;
  // The record is still stored at this point. For an expiring CNAME these are the addresses it
  // leads to, reported as gone for the alias though the target may keep them.
  const std::set<IPAddress> addresses = all_ips(record, kDepth);
  if (addresses.empty()) return;
  std::set<std::string> names;
  all_names(record.getName(), names, kDepth);
  notifyNames(names, addresses, false);
}

void DNSCacheFeaturePluggableImpl::subscribe(const std::string& tag, const std::string& name,
                                             const NameCallback& callback) {
  const std::string key = lowered(name);
  qvl::ScopedLock lock(storeMutex);
  // Registered and answered from the store under one lock, so no change falls between the first
  // report and later ones.
  nameSubscriptions[tag].emplace(key, callback);
  std::set<IPAddress> addresses;
  const std::string stored = DNSRR::reversed(key);
  for (auto it = records.lower_bound(DNSRR(stored)); it != records.end() && it->getNameReversed() == stored;
       ++it) {
    const std::set<IPAddress> found = all_ips(*it, kDepth);
    addresses.insert(found.begin(), found.end());
  }
  // A second range is needed: a name that goes on with a byte below '.', such as '-', sorts
  // between the name itself and the names under it. The dot also keeps such names from matching.
  const std::string below = stored + ".";
  for (auto it = records.lower_bound(DNSRR(below));
       it != records.end() && it->getNameReversed().compare(0, below.size(), below) == 0; ++it) {
    const std::set<IPAddress> found = all_ips(*it, kDepth);
    addresses.insert(found.begin(), found.end());
  }
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache::subscribe()")
      .add("client_tag", tag)
      .add("name", key)
      .addInt("addresses", static_cast<long>(addresses.size()));
  for (const IPAddress& a : addresses)
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_TRACE, "DNSCache::name_added notifying subscriber for")
        .add("name", key)
        .add("ip", a.toString());
  // The present addresses come in one call, without duplicates; with none known, the callback
  // waits for the first change.
  if (!addresses.empty()) callback(key, addresses, true);
}

void DNSCacheFeaturePluggableImpl::clearSubscriptions(const std::string& tag) {
  qvl::ScopedLock lock(storeMutex);
  nameSubscriptions.erase(tag);
}

void DNSCacheFeaturePluggableImpl::subscribeRR(const std::string& client, const RRCallback& callback) {
  qvl::ScopedLock lock(storeMutex);
  // A client has one record callback; a new one replaces the old.
  rrSubscriptions[client] = callback;
  // Replays the store as additions, injected records and expired ones not yet swept included, so
  // the client starts from the full state. It runs under the lock.
  for (const DNSRR& r : records) callback(r, true);
}

void DNSCacheFeaturePluggableImpl::unsubscribeRR(const std::string& client) {
  qvl::ScopedLock lock(storeMutex);
  rrSubscriptions.erase(client);
}

// ---- local methods ----------------------------------------------------------

void DNSCacheFeaturePluggableImpl::handleCacheDump(JsonRpcMessage* message) {
  if (message == nullptr) return;
  std::ostringstream text;
  dump(text);
  std::ostringstream result;
  result << "{\"cache\":";
  // The dump has line feeds between records; encoding makes it one valid JSON string.
  JsonUtil::encodeString(text.str(), result, true);
  result << '}';
  message->replyResult(result.str());
}

void DNSCacheFeaturePluggableImpl::handleCacheFlush(JsonRpcMessage* message) {
  if (message == nullptr) return;
  const JsonHash* params = message->getObjectValue("params");
  if (params == nullptr) {
    message->replyError(-32602, "missing params");
    return;
  }
  // The reply gives the number of records removed from memory; a pattern that matches nothing
  // gives 0, not an error.
  const int removed = flush(params->getStringValue("pattern"));
  message->replyResult("{\"records_removed\":" + std::to_string(removed) + "}");
}

void DNSCacheFeaturePluggableImpl::handleResolveHostname(JsonRpcMessage* message) {
  if (message == nullptr) return;
  const std::string& name = message->digStringValue("params/name");
  if (name.empty()) {
    message->replyError(-32602, "missing name");
    return;
  }
  const std::string& trafficText = message->digStringValue("params/traffic_class");
  const LMTrafficClass traffic = trafficText.empty() ? static_cast<LMTrafficClass>(255)
                                                     : UnderlayAddressInfo::stringToTrafficType(trafficText);
  const std::string& familyText = message->digStringValue("params/address_family");
  // No text means both families; text other than "AF_INET6" means IPv4.
  const unsigned short family = familyText.empty() ? 0 : familyText == "AF_INET6" ? AF_INET6 : AF_INET;
  std::vector<IPAddress> addresses;
  bool found = false;
  {
    // Tried first, so a cached answer does not need the link manager. The lock ends with this
    // block, before any network query.
    qvl::ScopedLock lock(storeMutex);
    // The daemon asks for relays it reaches over the underlay.
    found = lookup(name, addresses, get_monotonic_time(), family, kDepth, true);
  }
  if (!found) {
    std::vector<UnderlayAddressInfo> underlay;
    PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
        &LinkManagerFeatureInterface::getSelectedAddresses)(underlay, traffic, 0);
    if (underlay.empty()) {
      query(name, addresses, true, family, nullptr, std::string(), nullptr);
    } else {
      // Asks over one link after another until one gives an address. query() clears the list at
      // its start, so a failed try leaves nothing behind.
      for (const UnderlayAddressInfo& info : underlay)
        if (query(name, addresses, true, family, nullptr, info.linkName, nullptr)) break;
    }
  }
  // A name that could not be resolved gets an empty list, not an error, so the caller has to check
  // for that.
  std::ostringstream result;
  result << "{\"ips\":[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) result << ',';
    JsonUtil::encodeString(addresses[i].toString(), result, true);
  }
  result << "]}";
  QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DNSCache resolve_hostname")
      .add("name", name)
      .add("ips", joined(addresses));
  message->replyResult(result.str());
}
