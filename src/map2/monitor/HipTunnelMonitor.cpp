/*
 * Turns new rows of the association event table into JSON events about tunnels going up or down.
 * The monitor keeps what must survive between runs: the highest sequence number handled and a
 * record for each tunnel. A run configuration takes both over when constructed, exec filters the
 * new rows and extends the records, and update gives the state back and asks for publication if an
 * event was built. The calls therefore have to come in that order, with update last. The row
 * source is shared by all runs and guarded by a mutex.
 */
#include "map2/monitor/HipTunnelMonitor.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/monitor/MonitorLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

namespace {

const char kEventsTable[] = "hip_assoc_events";

qvl::Mutex sourceMutex;
HipTunnelRunConfiguration::RowSource& rowSource() REQUIRES(sourceMutex) {
  // Allocated once and never freed, so the function object is not destroyed at exit while
  // something may still use it.
  static auto* source = new HipTunnelRunConfiguration::RowSource;
  return *source;
}
const char kInvalidMonitor[] = "Invalid monitor executing HipTunnelRunConfiguration";

// The copy serves as a map key, because std::array has an ordering and in6_addr has none.
std::array<uint8_t, 16> hitBytes(const in6_addr& a) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), a.s6_addr, 16);
  return out;
}

std::string hitText(const in6_addr& a) {
  return IPAddress(a).toString();
}

std::string wallTime(uint64_t monotonic) {
  std::string out;
  standard_timestamp_from_monotonic(out, static_cast<long>(monotonic), false, 'T');
  return out;
}

void logSkip(const char* why, const hip_assoc_event& row) {
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, why)
      .add("seq", static_cast<long>(row.seq))
      .add("peer_hit", hitText(row.peer_hit))
      .add("event", static_cast<long>(row.event))
      .add("reason", static_cast<long>(row.reason));
}

// The reasons listed under `key`, each the leading whole number of a JSON
// number. One no event can have (negative or past 32 bits) is passed over
// rather than wrapped onto a real reason. True when any number is listed.
bool readReasons(const JsonNode* params, const char* key, std::set<uint32_t>& out) {
  const JsonNode* node = params != nullptr ? params->get(key) : nullptr;
  // Only a node of this type may be cast to JsonArray, so the check has to come before the cast.
  if (node == nullptr || node->getType() != 2) return false;
  const auto* array = static_cast<const JsonArray*>(node);
  bool listed = false;
  for (unsigned i = 0; i < array->size(); i++) {
    const JsonNode* e = (*array)[i];
    if (e == nullptr || e->getType() != 4) continue;
    // Set before the range check, so a list holding only impossible numbers still counts as given.
    // Entries that are not numbers do not count.
    listed = true;
    const std::string text = e->getValue();
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // 4294967296, one more than UINT32_MAX, is refused here; the cast would turn it into reason 0.
    if (end != text.c_str() && errno == 0 && value >= 0 && value <= UINT32_MAX) {
      out.insert(static_cast<uint32_t>(value));
      continue;
    }
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "HipTunnelMonitor passes over a reason no event has")
        .add("list", key)
        .add("reason", text);
  }
  return listed;
}

}  // namespace

HipTunnelMonitor::HipTunnelMonitor(const std::string& id, const JsonNode* definition)
    : Monitor(id, definition), tunnels_(std::make_unique<Tunnels>()) {
  setRepeatSecs(5);
  setEventSecs(0xFFFFFFFF);
}

HipTunnelMonitor::~HipTunnelMonitor() = default;

uint32_t HipTunnelMonitor::getMaxSeq() {
  // The first call takes the highest number already in the table as the starting point, so old
  // events are not reported: with rows 5, 6 and 7 present, reporting starts at 8. The flag is
  // cleared before reading, so the scan is not repeated even if it fails.
  if (initialScan_) {
    initialScan_ = false;
    std::vector<hip_assoc_event> rows;
    HipTunnelRunConfiguration::readRows(rows);
    for (const hip_assoc_event& r : rows)
      if (r.seq > maxSeq_) maxSeq_ = r.seq;
  }
  return maxSeq_;
}

HipTunnelRunConfiguration::HipTunnelRunConfiguration(Monitor* monitor)
    : RunConfiguration(monitor != nullptr ? monitor->getId() : std::string()) {
  // The cast gives null both for a null monitor and for one of another class, and either is
  // refused by the exception.
  auto* tunnel = dynamic_cast<HipTunnelMonitor*>(monitor);
  if (tunnel == nullptr) {
    valid_ = false;
    throw std::invalid_argument(kInvalidMonitor);
  }
  previousMax_ = tunnel->getMaxSeq();
  newMax_ = previousMax_;
  // From here until update the tunnel records belong to this object. A monitor that has none to
  // give is treated as one with no known tunnels.
  tunnels_ = tunnel->takePeerTunnelInfos();
  if (!tunnels_) tunnels_ = std::make_unique<HipTunnelMonitor::Tunnels>();
  const JsonNode* params = tunnel->getConfig().get("params");
  if (params != nullptr) {
    const JsonNode* ids = params->get("hipservice_ids");
    // Cloned because the configuration belongs to the monitor, while this object needs a list of
    // its own.
    if (ids != nullptr && ids->getType() == 2) watched_.reset(static_cast<JsonArray*>(ids->clone()));
    // An inclusion of reasons no event has lets none through.
    includeListed_ = readReasons(params, "include_reasons", included_);
    // The result is not needed: an empty exclusion excludes nothing, whereas an empty inclusion
    // has to be told apart from a missing one.
    readReasons(params, "exclude_reasons", excluded_);
  }
}

HipTunnelRunConfiguration::~HipTunnelRunConfiguration() = default;

void HipTunnelRunConfiguration::setRowSource(RowSource source) {
  qvl::ScopedLock lock(sourceMutex);
  // An empty function brings back reading from the statistics segment.
  rowSource() = std::move(source);
}

bool HipTunnelRunConfiguration::readRows(std::vector<hip_assoc_event>& rows) {
  RowSource source;
  {
    qvl::ScopedLock lock(sourceMutex);
    // Copied under the lock and called after its release, so a slow source does not hold up
    // setRowSource, and a source that calls it does not deadlock.
    source = rowSource();
  }
  if (source) return source(rows);
  try {
    tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
    return view.for_each_row<hip_assoc_event>(kEventsTable,
                                              [&](const hip_assoc_event& r) { rows.push_back(r); });
  } catch (const std::exception& e) {
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "HipTunnelMonitor cannot read the events")
        .add("error", e.what());
    return false;
  }
}

std::string HipTunnelRunConfiguration::hipAssocEventToDirigonStatus(uint32_t event) {
  switch (event) {
    case 1:
      return "tunnel_up";
    case 2:
      return "tunnel_down";
    default:
      // The empty text marks an event with no status to report, and addEventData then builds
      // nothing for it.
      return "";
  }
}

// Maps the address bytes of each peer to its id as text. With a configured list only those peers
// are looked up; otherwise all cached peers that have a "hit" are taken, except the local one.
std::map<std::array<uint8_t, 16>, std::string> HipTunnelRunConfiguration::monitoredPeers() const {
  std::map<std::array<uint8_t, 16>, std::string> peers;
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return peers;
  const M2::M2Cache* cache = client->getCache();
  auto addPeer = [&](const std::string& hit, const std::string& id) {
    if (hit.empty()) return;
    IPAddress address(hit);
    // The key is 16 bytes long, so only an IPv6 address may be copied into it. If two peers share
    // an address, emplace keeps the first.
    if (address.addressFamily() != AF_INET6) return;
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), address.bytes(), 16);
    peers.emplace(key, id);
  };
  if (watched_) {
    for (unsigned i = 0; i < watched_->size(); i++) {
      const JsonNode* id = (*watched_)[i];
      if (id == nullptr) continue;
      const std::string text = id->getValue();
      addPeer(cache->getStringValue(M2Utils::makePeerAttributesChannel(text), "hit"), text);
    }
  } else {
    std::map<std::string, std::unique_ptr<JsonHash>> channels;
    cache->collect("peer:", ":attributes", {"hit"}, channels);
    const int64_t local = cache->getLocalPeerID();
    for (const auto& [name, values] : channels) {
      std::string type, attribute;
      long id = 0;
      // The id exists only within the channel name, so a name that does not parse is dropped, as
      // is this device's own entry.
      if (!M2Utils::parseChannel(name, type, id, attribute) || id == local || !values) continue;
      addPeer(values->getStringValue("hit"), std::to_string(id));
    }
  }
  return peers;
}

void HipTunnelRunConfiguration::exec() {
  std::vector<hip_assoc_event> rows;
  // After a failed read the highest number is unchanged and no event exists, so update publishes
  // nothing and the next run tries the same range again.
  if (!readRows(rows)) return;
  uint32_t lowest = 0xFFFFFFFF;
  std::vector<hip_assoc_event> taken;
  for (const hip_assoc_event& row : rows) {
    // Taken over all rows, including those already handled, because the check for missed events
    // needs the oldest one still in the table.
    if (row.seq < lowest) lowest = row.seq;
    if (row.seq <= previousMax_) continue;
    // Raised before the filters, so a row that is filtered out is also finished with and is not
    // looked at in the next run.
    if (row.seq > newMax_) newMax_ = row.seq;
    // An inclusion list takes precedence: when one is given, the exclusion list is not consulted.
    if (includeListed_) {
      if (included_.count(row.reason) != 0)
        taken.push_back(row);
      else
        logSkip("HipTunnelMonitor skipping event because its reason is not 'included'", row);
    } else if (!excluded_.empty() && excluded_.count(row.reason) != 0) {
      logSkip("HipTunnelMonitor skipping event because its reason is 'excluded'", row);
    } else {
      taken.push_back(row);
    }
  }
  // With 10 handled last and 15 the lowest present, 11 to 14 are gone and the warning is logged;
  // with 11 the lowest there is no gap. The first condition leaves out an empty table.
  if (lowest != 0xFFFFFFFF && previousMax_ + 1 < lowest)
    QVL_LOG(
        monitor_detail::logsrc(), QVL_LOGLEVEL_WARN,
        "HipTunnelMonitor missed some hip_assoc_events because they are changing faster than we process them")
        .add("previous_seq", static_cast<long>(previousMax_))
        .add("next_seen_seq", static_cast<long>(lowest));
  // The peers are collected only when a row passed the filters, which spares the cache lookups on
  // quiet runs.
  if (!taken.empty()) {
    const auto peers = monitoredPeers();
    for (const hip_assoc_event& row : taken) {
      auto peer = peers.find(hitBytes(row.peer_hit));
      if (peer == peers.end()) {
        logSkip("HipTunnelMonitor skipping event because its peer is not monitored", row);
        continue;
      }
      const HipTunnelMonitor::TunnelKey key{hitBytes(row.local_hit), hitBytes(row.peer_hit)};
      auto& record = (*tunnels_)[key];
      // A tunnel seen for the first time gets a record with this row's event, so the comparison
      // below finds them equal and the row becomes the first in its list.
      if (!record) record = std::make_unique<PeerTunnelInfo>(peer->second, row.event, Monitor::genEventUID());
      // Repeats of one event share a UID and gather their rows, while a change starts afresh.
      // Down, down, up gives two events with the same UID, the second listing both reasons, and
      // then one with a new UID and only the last reason.
      if (record->lastEvent == row.event) {
        record->events.push_back(row);
      } else {
        record->lastEvent = row.event;
        record->eventUid = Monitor::genEventUID();
        record->events.assign(1, row);
      }
      addEventData(*record);
    }
  }
  // Keeps a second exec on the same object from taking these rows again.
  previousMax_ = newMax_;
}

void HipTunnelRunConfiguration::addEventData(const PeerTunnelInfo& record) {
  const std::string status = hipAssocEventToDirigonStatus(record.lastEvent);
  if (status.empty()) return;
  auto event = std::make_unique<JsonHash>();
  event->add("event_monitor_id", monitorId_);
  event->add("peer_id", record.peerId);
  event->add("event_uid", record.eventUid);
  event->add("status", status);
  auto* reasons = new JsonArray;
  // The starting values are the opposite extremes, so the first row sets both and the rows need
  // not be in time order: 300, 100 and 200 give 100 and 300.
  uint64_t earliest = UINT64_MAX, latest = 0;
  for (const hip_assoc_event& e : record.events) {
    reasons->push_back(new JsonNum(static_cast<long>(e.reason)));
    if (e.timestamp < earliest) earliest = e.timestamp;
    if (e.timestamp > latest) latest = e.timestamp;
  }
  event->add("reasons", reasons);
  // As in every monitored event: when the problem began, and the latest.
  event->add("initial_time", record.events.empty() ? std::string() : wallTime(earliest));
  event->add("event_time", record.events.empty() ? std::string() : wallTime(latest));
  // The first event of a run becomes the main one and later ones go into its "more_events" array,
  // so three events make one message with two entries there.
  if (!event_) {
    event_ = std::move(event);
    return;
  }
  JsonArray* more = event_->getArrayValue("more_events");
  if (more == nullptr) {
    more = new JsonArray;
    event_->add("more_events", more);
  }
  more->push_back(event.release());
}

void HipTunnelRunConfiguration::update(Monitor* monitor) {
  auto* tunnel = dynamic_cast<HipTunnelMonitor*>(monitor);
  if (tunnel == nullptr) {
    valid_ = false;
    throw std::invalid_argument(kInvalidMonitor);
  }
  // Stored together with the records, so that the next run continues after the last row these
  // records include.
  tunnel->setMaxSeq(newMax_);
  // This leaves the object without records, so exec must not be called again afterwards.
  tunnel->setPeerTunnelInfos(std::move(tunnels_));
  needPublish_ = event_ != nullptr;
}
