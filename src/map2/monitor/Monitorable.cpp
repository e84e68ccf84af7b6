/*
 * Keeps the bookkeeping of one link: which monitors check it, what they found per family, and
 * whether the link counts as failed. trackMonitorResults() opens a result set per monitor id, and
 * getScore() and isFailed() judge those sets together with the state bits. updateFailed() writes
 * that verdict back as the FAILED bit and failedTime_, so it has to run again after results or
 * state bits change.
 */
#include "map2/monitor/Monitorable.h"

#include <sstream>

#include "map2/monitor/MonitorLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

MonitorResult::MonitorResult(LMMonitorStatus status) : status_(status), timestamp_(current_time_usec1970()) {}

MonitorResultSet::MonitorResultSet(int32_t groupId, uint32_t flags) : flags_(flags) {
  groups_.insert(groupId);
}

// With FAILED stored at time 100, a FAILED from time 200 is dropped and the stamp stays 100; a
// PASSED from time 300 then replaces the head. Entries behind the head are left alone, so this
// path never grows the list beyond one.
void MonitorResultSet::update(const MonitorResult& r) {
  if (results_.empty()) {
    results_.push_back(r);
  } else if (results_.front().getStatus() != r.getStatus()) {
    results_.front() = r;
  }
}

void MonitorResultSet::toString(std::ostream& out) const {
  out << static_cast<uint32_t>(monStat_);
  if (results_.empty()) return;
  out << " (";
  bool first = true;
  for (const MonitorResult& r : results_) {
    if (!first) out << ",";
    first = false;
    out << static_cast<uint32_t>(r.getStatus());
  }
  out << ")";
}

std::string MonitorResultSet::toString() const {
  std::ostringstream out;
  toString(out);
  return out.str();
}

// During base construction the assignment resolves to Monitorable::operator=, so fields of a
// derived class are not copied here; a subclass has to copy its own.
Monitorable::Monitorable(const Monitorable& other) : state_(0) {
  *this = other;
}

Monitorable::~Monitorable() = default;

bool Monitorable::operator==(const Monitorable& other) const {
  return getDeviceName() == other.getDeviceName();
}

Monitorable& Monitorable::operator=(const Monitorable& other) {
  if (this == &other) return *this;
  state_ = other.state_;
  for (int i = 0; i < 2; i++) {
    results_[i] = other.results_[i];
    addrs_[i] = other.addrs_[i];
    dns_[i] = other.dns_[i];
    gateways_[i] = other.gateways_[i];
    publicIPs_[i] = other.publicIPs_[i];
  }
  failedTime_ = other.failedTime_;
  lastRepair_ = other.lastRepair_;
  groups_ = other.groups_;
  return *this;
}

JsonHash* Monitorable::toJson() const {
  auto* out = new JsonHash;
  out->add("iface", getDeviceName());
  out->add("priority", getPriority());
  auto* groups = new JsonArray;
  for (int32_t id : groups_) groups->push_back(new JsonNum(static_cast<long>(id)));
  out->add("lm_groups", groups);
  return out;
}

// Answers from the state bits, not from the address lists, so code that fills getAddrs() must also
// keep HAS_IPV4 and HAS_IPV6 in step.
bool Monitorable::hasAddress(unsigned short family) const {
  if (family == 2) return (state_ & HAS_IPV4) != 0;
  if (family != 0) return (state_ & HAS_IPV6) != 0;
  return (state_ & (HAS_IPV4 | HAS_IPV6)) != 0;
}

bool Monitorable::IPChanged(unsigned short family) const {
  if (family == 2) return (state_ & IPV4_CHANGED) != 0;
  if (family != 0) return (state_ & IPV6_CHANGED) != 0;
  return (state_ & (IPV4_CHANGED | IPV6_CHANGED)) != 0;
}

void Monitorable::setPublish(bool publish) {
  if (publish) {
    setState(PUBLISH);
  } else {
    unsetState(PUBLISH);
  }
}

// A link with no groups, or with negative group ids only, is not managed.
bool Monitorable::isManaged() const {
  for (int32_t id : groups_) {
    if (id >= 0) return true;
  }
  return false;
}

bool Monitorable::hasIPAddress(const IPAddress& address) const {
  for (const IPCidr& a : getAddrs(address.addressFamily())) {
    if (a.address() == address) return true;
  }
  return false;
}

// A new set starts neutral and without results. For a known monitor the flags are replaced while
// groups accumulate, and its results and status survive, so tracking again does not reset a link's
// score.
void Monitorable::trackMonitorResults(const std::string& monitorId, unsigned short family, int32_t groupId,
                                      uint32_t flags) {
  ResultMap& results = getResults(family);
  auto it = results.find(monitorId);
  if (it == results.end()) {
    results.emplace(monitorId, MonitorResultSet(groupId, flags));
  } else {
    it->second.setFlags(flags);
    it->second.addGroupId(groupId);
  }
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_TRACE, "trackMonitorResults")
      .add("id", monitorId)
      .addInt("group_id", groupId)
      .add("results", log_results(family));
}

// Reads each set's monitor status, not its result list. One failed set decides at once, even after
// a passed one: passed and neutral give 2, passed and failed give 0, neutral alone gives 1.
int Monitorable::getScore(int32_t groupId, unsigned short family) const {
  if (!isViable(family)) return 0;
  int score = 1;
  for (const auto& [id, set] : getResults(family)) {
    if (groupId != 0 && !set.includesGroup(groupId)) continue;
    if (set.getMonStat() == LM_MONITOR_FAILED) return 0;
    if (set.getMonStat() == LM_MONITOR_PASSED) score = 2;
  }
  return score;
}

// The sets stay tracked with their groups, flags and monitor status, so getScore() does not change
// through this call.
void Monitorable::clearResults(unsigned short family) {
  for (auto& [id, set] : getResults(family)) set.clear();
}

// A viable link is cleared by a single family that has an address and either holds no failure
// indicator set or scores 2. Families without an address are skipped, so they can neither clear
// nor fail the link.
bool Monitorable::isFailed() const {
  if (!isViable(0)) return true;
  for (unsigned short family : {static_cast<unsigned short>(2), static_cast<unsigned short>(10)}) {
    if (!hasAddress(family)) continue;
    bool indicatorFailed = false;
    for (const auto& [id, set] : getResults(family)) {
      if (set.isFailureIndicator()) indicatorFailed = true;
    }
    if (!indicatorFailed || getScore(0, family) == 2) return false;
  }
  return true;
}

// Acts only when the verdict flips. While a link stays failed, repeated calls leave failedTime_ at
// the value found on the first one.
void Monitorable::updateFailed() {
  const bool failed = isFailed();
  if (failed && (state_ & FAILED) == 0) {
    int64_t latestStart = 0;
    bool found = false;
    for (const ResultMap& results : results_) {
      for (const auto& [id, set] : results) {
        // The start of the set's current run of non-passing results.
        bool any = false;
        int64_t earliest = 0;
        // Walks from the head and stops at the first pass; neutral results count as part of the
        // run. FAILED at 300, FAILED at 200, PASSED at 100 gives 200.
        for (const MonitorResult& r : set) {
          if (r.getStatus() == LM_MONITOR_PASSED) break;
          if (!any || r.getTimestamp() < earliest) earliest = r.getTimestamp();
          any = true;
        }
        if (!any) continue;
        // Across monitors and both families the latest start wins: runs that began at 200 and 250
        // give 250.
        if (!found || earliest > latestStart) latestStart = earliest;
        found = true;
      }
    }
    // Without any current non-passing result, for example when the link just went down, the
    // failure is dated now.
    failedTime_ = found ? latestStart : current_time_usec1970();
    setState(FAILED);
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LM: link failed")
        .add("link", getDeviceName())
        .addInt("ts", failedTime_);
  } else if (!failed && (state_ & FAILED) != 0) {
    failedTime_ = 0;
    unsetState(FAILED);
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LM: link OK").add("link", getDeviceName());
  }
}

std::string Monitorable::stateStr() const {
  std::ostringstream out;
  // std::dec undoes std::hex, which would otherwise stick to the stream and print the priority in
  // hex.
  out << "0x" << std::hex << state_ << std::dec << ",prio:" << getPriority()
      << ",enabled:" << ((state_ & ENABLED) != 0 ? 1 : 0) << ",up:" << ((state_ & UP) != 0 ? 1 : 0)
      << ",failed:" << ((state_ & FAILED) != 0 ? 1 : 0);
  return out.str();
}

// Each address is followed by a space, the last one too; a link without addresses gives just
// "eth0/".
std::string Monitorable::shortString() const {
  std::ostringstream out;
  out << getDeviceName() << "/";
  for (unsigned short family : {static_cast<unsigned short>(2), static_cast<unsigned short>(10)}) {
    for (const IPCidr& a : getAddrs(family)) out << a << " ";
  }
  return out.str();
}

std::string Monitorable::log_results(unsigned short family) const {
  std::string out;
  for (const auto& [id, set] : getResults(family)) out += id + ",";
  return out;
}
