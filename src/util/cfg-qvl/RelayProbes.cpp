/*
 * Keeps a smoothed answer time for each probed relay path and mirrors it into a statistics row.
 * Sending a probe creates the path or charges it for an unanswered predecessor, and the matching
 * answer blends in the measured time; `last_tx` links the two and is zero when nothing is
 * outstanding. Ranking, failure detection and the JSON output only read these scores. Times are in
 * microseconds inside and in milliseconds in rows and JSON, so a score must be converted before it
 * is published.
 */
#include "util/cfg-qvl/RelayProbes.h"

#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using plugin_detail::logsrc;

// Sizes and offsets repeat the layout of `relay_stat`: 16 bytes at 0, 28 at 16, 28 at 44 and 4 at
// 72, 76 in all. A change to the struct must be made here too.
const tmcol kRelayCols[] = {
    {"relay_hit", 16, 0, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
    {"local_addr", 28, 16, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY},
    {"relay_addr", 28, 44, TMCOL_TYPE_SOCKADDR, TMCOL_RULE_KEY},
    {"score", 4, 72, TMCOL_TYPE_FLOAT, TMCOL_RULE_KEY},
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};

// One table for the process: a segment holds a table name once, and every
// history of the process (the plug-in's, and those tests make) writes there.
tmstat::table<RelayProbes::relay_stat>* processTable() {
  // Allocated once and never deleted, so the table outlives histories that are destroyed late in
  // process exit.
  static auto* const table = new tmstat::table<RelayProbes::relay_stat>(
      tmstat::Singleton::getSegment(), "relay_probes", RelayProbes::relay_stat::cols());
  return table;
}

float toRow(float score) {
  return static_cast<float>(score * 0.001);
}

float interval_us(int interval) {
  return static_cast<float>(interval) * 1000000.0f;
}

}  // namespace

const tmcol* RelayProbes::relay_stat::cols() {
  return kRelayCols;
}

// Orders by relay HIT, then local address, then relay address. With the HIT first, all paths of
// one relay are neighbours in the map, which isUdpRelayFailing needs for its walk.
bool RelayProbes::Key::operator<(const Key& other) const {
  if (hit != other.hit) return hit < other.hit;
  if (local_addr < other.local_addr) return true;
  if (other.local_addr < local_addr) return false;
  return relay_addr < other.relay_addr;
}

RelayProbes::RelayProbes() : table_(processTable()) {}

RelayProbes::RelayProbes(tmstat::table<relay_stat>* table) : table_(table) {}

// The score is 0.4 of the new sample plus 0.6 of the old score. With an interval of 5 seconds a
// new path starts at 2,000,000; an unanswered probe then gives 2,000,000 + 0.6 * 2,000,000 =
// 3,200,000, and repeated silence approaches 5,000,000.
int RelayProbes::txProbe(int64_t now, const IPAddress& hit, const SockAddr& local, const SockAddr& relay,
                         int interval) {
  const Key key{hit, local, relay};
  const float full = interval_us(interval);
  auto it = paths_.find(key);
  int result = 0;
  if (it == paths_.end()) {
    relay_stat init{};
    in6_addr h{};
    hit.copyTo(h);
    std::memcpy(init.relay_hit, &h, sizeof init.relay_hit);
    sockaddr_in6 a{};
    local.copyTo(a);
    std::memcpy(init.local_addr, &a, sizeof init.local_addr);
    // Cleared again so that no bytes of the local address can remain in the relay's.
    a = sockaddr_in6{};
    relay.copyTo(a);
    std::memcpy(init.relay_addr, &a, sizeof init.relay_addr);
    // As if a first sample of the whole interval had been averaged into 0.
    const float score = 0.4f * full;
    init.score = toRow(score);
    // The row first: when the table refuses it, no path is kept without one.
    tmstat::row<relay_stat> row(*table_, &init);
    auto [inserted, ok] = paths_.emplace(key, relay_data{});
    if (!ok) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "RelayProbes::txProbe failed to insert key").add("key", key);
      return -1;
    }
    it = inserted;
    it->second.score = score;
    it->second.row = std::move(row);
    // -1 reports the new path here and is no failure; the probe is still counted and timed below.
    result = -1;
  } else if (it->second.last_tx != 0 && now - it->second.last_tx >= static_cast<int64_t>(full)) {
    relay_data& d = it->second;
    d.score = 0.4f * full + 0.6f * d.score;
    if (d.row) d.row->score = toRow(d.score);
    result = 1;
  }
  it->second.tx_count += 1;
  // Overwrites the time of a probe still outstanding, so an answer is measured from the latest
  // send.
  it->second.last_tx = now;
  return result;
}

// An answer on a path never probed is refused and creates no entry.
int RelayProbes::rxProbe(int64_t now, const IPAddress& hit, const SockAddr& local, const SockAddr& relay) {
  const Key key{hit, local, relay};
  auto it = paths_.find(key);
  if (it == paths_.end()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "received unexpected probe response").add("key", key);
    return -1;
  }
  relay_data& d = it->second;
  if (d.last_tx == 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "rxProbe duplicate probe received").add("key", key);
    return -1;
  }
  const int64_t elapsed = now - d.last_tx;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "rxProbe").add("key", key).addInt("elapsed", elapsed);
  // Marks the probe as answered: a second answer is then a duplicate, and the next txProbe adds no
  // penalty. An answer after 50,000 microseconds moves a score of 2,000,000 to 20,000 + 1,200,000
  // = 1,220,000.
  d.last_tx = 0;
  d.score = 0.4f * static_cast<float>(elapsed) + 0.6f * d.score;
  if (d.row) d.row->score = toRow(d.score);
  return 0;
}

std::multimap<float, RelayProbes::Key> RelayProbes::getRankedRelays() const {
  std::multimap<float, Key> ranked;
  // Walking in key order and inserting at the end of each equal range keeps
  // equal scores in key order.
  for (const auto& [key, data] : paths_) ranked.emplace(data.score, key);
  return ranked;
}

bool RelayProbes::isUdpRelayFailing(const IPAddress& hit, int interval) const {
  // Equals the starting score of a new path, and the test below is strict, so a path must have
  // been answered to count as healthy.
  const float healthyBelow = 0.4f * interval_us(interval);
  bool udp = false;
  for (auto it = paths_.lower_bound(Key{hit, SockAddr(), SockAddr()});
       it != paths_.end() && it->first.hit == hit && it->second.tx_count > 3; ++it) {
    // A relay address that is itself a HIT belongs to the WebSocket transport and says nothing
    // about UDP. Without any UDP path the result is false.
    if (it->first.relay_addr.getIP().isHIT()) continue;
    udp = true;
    if (healthyBelow > it->second.score) return false;
  }
  return udp;
}

void RelayProbes::clear() {
  paths_.clear();
}

void RelayProbes::serialize(std::ostream& out) const {
  out << "[";
  bool first = true;
  // Five significant digits, so 1,234,567 microseconds prints as 1234.6. The caller's precision is
  // restored after the loop.
  const std::streamsize precision = out.precision(5);
  for (const auto& [key, data] : paths_) {
    if (!first) out << ",";
    first = false;
    out << "{\"hit\":\"" << key.hit << "\",\"laddr\":\"" << key.local_addr << "\",\"addr\":\""
        << key.relay_addr << "\",\"avg\":" << data.score / 1000.0f << "}" << std::endl;
  }
  out.precision(precision);
  out << "]";
}

std::string RelayProbes::toString() const {
  std::ostringstream out;
  serialize(out);
  return out.str();
}

// If the file cannot be opened nothing is reported; the probe history itself is unaffected.
void RelayProbes::externalize() const {
  std::ofstream out(DeviceUtils::getStatePath("relays"), std::ios::trunc);
  if (!out) return;
  serialize(out);
  out << "\n";
}

std::ostream& operator<<(std::ostream& out, const RelayProbes::Key& key) {
  return out << "HIT " << key.hit << " l " << key.local_addr << " r " << key.relay_addr;
}

std::ostream& operator<<(std::ostream& out, const RelayProbes& probes) {
  probes.serialize(out);
  return out;
}
