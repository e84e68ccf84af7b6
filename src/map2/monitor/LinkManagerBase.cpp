/*
 * Chooses, per link group and address family, the link that carries traffic, and tells the
 * manager, the daemon and a state file about the choice. Monitor runs enter through the two
 * callbacks and update a link's results under mutex; then selectLink compares scores, notify and
 * publishUnderlayIPs send the outcome and externalize rewrites the file. do_initialize rebuilds
 * groups, links and monitors from scratch and must be called without mutex. Methods ending in
 * Locked, and the helpers they use, expect it to be held. The links map owns the links; groups
 * only point to them.
 */
#include "map2/monitor/LinkManagerBase.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <strings.h>

#include "map2/cache/M2Cache.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/UnderlayIPs.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/HAFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/SystemStatusFeature.h"
#include "map2/monitor/LMRunConfiguration.h"
#include "map2/monitor/Monitorable.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

BasicLog::Source* linkManagerLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// The order is relied on: arrays indexed 0 and 1, such as maps[2] in notifyLocked, hold IPv4 and
// IPv6 by the index into this table.
constexpr unsigned short kFamilies[] = {AF_INET, AF_INET6};
// Flag bits of a MonitorResultSet. Enabled is switched by enableMonitor and enableMonitors, which
// leave passive sets alone; suspended is read when the manager session runs over a selected link
// and then disables that monitor.
constexpr uint32_t kEnabled = 0x1;
constexpr uint32_t kPassive = 0x2;
constexpr uint32_t kSuspended = 0x100;
constexpr const char* kM2Status = "lm_m2status";

// Run-mode bits of the agent.
constexpr unsigned kDiag = 0x10000;
constexpr unsigned kHaRole = 0x80000 | 0x100000;
constexpr unsigned kHaActive = 0x200000;

// Needs the active bit and at least one of the two role bits: 0x280000 is active, while 0x200000
// or 0x80000 alone is not.
bool haActive(unsigned mode) {
  return (mode & kHaRole) != 0 && (mode & kHaActive) != 0;
}

bool familyMatches(unsigned short wanted, unsigned short f) {
  return wanted == 0 || wanted == f;
}

std::string shortOrNull(const Monitorable* link) {
  return link != nullptr ? link->shortString() : "NULL";
}

std::string linkTimestamp(int64_t usec) {
  std::string out;
  standard_timestamp(out, static_cast<long>(usec), false, 'T');
  return out;
}

}  // namespace

// The priority is the position in links, so 0 is preferred most; a link outside the group gives
// -1.
int LinkGroup::getPriority(const Monitorable* link) const {
  for (size_t i = 0; i < links.size(); i++)
    if (links[i] == link) return static_cast<int>(i);
  return -1;
}

// Knows single classes plus 0 and 255; a combination such as 3 gives an empty string, which is why
// trafficTypesStr asks bit by bit.
std::string LinkGroup::TC2String(LMTrafficClass tc) {
  switch (static_cast<uint32_t>(tc)) {
    case 0:
      return "none";
    case 1:
      return "hip";
    case 2:
      return "map";
    case 4:
      return "relay";
    case 8:
      return "bypass";
    case 255:
      return "any";
    default:
      return "";
  }
}

std::string LinkGroup::trafficTypesStr() const {
  if (trafficClasses == LM_TRAFFIC_ANY) return "any";
  if (trafficClasses == 0) return "none";
  std::string out;
  for (uint32_t bit : {1u, 2u, 4u, 8u}) {
    if ((trafficClasses & bit) == 0) continue;
    if (!out.empty()) out += ",";
    out += TC2String(static_cast<LMTrafficClass>(bit));
  }
  return out;
}

LinkManagerBase::LinkManagerBase() = default;

// Frees the cloned configs, the definitions that were queued but not handed over, and last the
// links through clearGroups. No lock is taken, so no other thread may still use the object.
LinkManagerBase::~LinkManagerBase() {
  for (auto& [id, cfg] : groupConfigs) delete cfg;
  groupConfigs.clear();
  delete globalConfig;
  globalConfig = nullptr;
  for (auto& p : pendingMonitors_) delete p.definition;
  clearGroups();
}

// ---- outlets --------------------------------------------------------------

bool LinkManagerBase::currentManagerSession(IPAddress& localAddress, std::string& localInterface) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr || !conn->isConnectedWithSession()) return false;
  conn->getLocalAddress(localAddress, localInterface, false);
  return true;
}

bool LinkManagerBase::managerConnection(IPAddress& localAddress, std::string& localInterface) {
  return currentManagerSession(localAddress, localInterface);
}

void LinkManagerBase::sendSelectUnderlayToManager(const JsonArray& selected) {
  M2MsgHandler::getInstance()->selectUnderlay(&selected);
}

void LinkManagerBase::sendSelectUnderlayToDaemon(const JsonArray& selected) {
  HipConfigFifoWriter::getInstance()->selectUnderlay(selected);
}

void LinkManagerBase::sendUnderlayIPs(const UnderlayIPs& ips) {
  if (M2Client* client = M2Client::getInstance()) client->publishUnderlayIPs(ips);
}

void LinkManagerBase::sendLinkFailover(const std::string& oldLink, const std::string& newLink) {
  if (M2Client* client = M2Client::getInstance()) client->publishLinkFailover(oldLink, newLink);
}

void LinkManagerBase::postToDispatch(const std::string& tag, std::function<void()> job) {
  // The job may run when the link it concerns is already gone, so jobs should carry ids and not
  // Monitorable pointers.
  M2MsgHandler::getInstance()->runAsync(tag, [job = std::move(job)](const JsonHash*) { job(); });
}

std::string LinkManagerBase::statePath() const {
  return DeviceUtils::getStatePath("lm");
}

// ---- selection ------------------------------------------------------------

// The caller says whether it holds `mutex`: a condition the analysis cannot
// follow, so this entry stays outside it and the work is checked below.
void LinkManagerBase::selectLink(bool alreadyLocked) NO_THREAD_SAFETY_ANALYSIS {
  // alreadyLocked must match the facts: true without the mutex leaves the groups unguarded, false
  // while holding it locks the mutex a second time.
  if (alreadyLocked) return selectLinkLocked();
  qvl::ScopedLock lock(mutex);
  selectLinkLocked();
}

// For each group and family the viable link with the highest score wins; a change updates the
// slot, and one common notice follows after all groups are done. While enabled is false the
// selection stays as it is.
void LinkManagerBase::selectLinkLocked() {
  if (debug) QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink");
  if (!enabled) {
    if (debug)
      QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG,
              "LinkManagerBase is disabled - not changing active link selection");
    return;
  }
  bool anyChange = false;
  bool failover = false;
  std::string oldName, newName;
  IPAddress localAddress;
  std::string localInterface;
  if (!managerConnection(localAddress, localInterface)) {
    localAddress = IPAddress();
    localInterface.clear();
  }

  for (LinkGroup& group : groups) {
    for (unsigned short family : kFamilies) {
      Monitorable* best = nullptr;
      // Starting at 0 means a link must score above 0 to be chosen: a score of 0 fails the first
      // test below, and a bestPriority of -1 fails the second.
      int bestScore = 0;
      int bestPriority = -1;
      bool changed = false;
      Monitorable* current = group.selected(family);
      if (debug)
        QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink processing link group")
            .addInt("groupID", group.id)
            .add("family", IPUtils::addrFamStr(family));
      for (Monitorable* link : group.links) {
        if (!link->isViable(family)) {
          if (debug)
            QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink link not viable")
                .add("fam", IPUtils::addrFamStr(family))
                .add("link", link->getDeviceName())
                .addHex("state", link->getState())
                .add("state_name", link->stateStr());
          continue;
        }
        const int priority = group.getPriority(link);
        const int score = link->getScore(group.id, family);
        if (debug)
          QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink checking link score")
              .add("fam", IPUtils::addrFamStr(family))
              .add("link", link->getDeviceName())
              .addHex("state", link->getState())
              .add("state_name", link->stateStr())
              .addInt("score", score);
        // Links are visited in priority order, so with scores 5, 7, 7 the second link wins and the
        // third, equal but later, does not replace it.
        if (score > bestScore) {
          best = link;
          bestScore = score;
          bestPriority = priority;
        } else if (score == bestScore && priority < bestPriority) {
          best = link;
          bestPriority = priority;
        }
      }
      if (debug)
        QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink")
            .add("fam", IPUtils::addrFamStr(family))
            .add("selected", shortOrNull(current))
            .addInt("highest_score", bestScore)
            .addInt("highest_priority", bestPriority)
            .add("best_link", shortOrNull(best));
      if (best != nullptr && best != current) changed = true;
      // The same link can win again and still need a new notice, because its address or state
      // changed or a notice was forced; do_select then runs with the slot unchanged.
      if (best != nullptr && best == current) {
        if (current->IPChanged(0) || current->linkChanged()) {
          changed = true;
          if (debug)
            QVL_LOG(
                linkManagerLog(), QVL_LOGLEVEL_DEBUG,
                "LinkManagerBase::selectLink: IP/link change detected on active link. Will re-select link");
        } else if (current->isForceNotify()) {
          changed = true;
          if (debug)
            QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG,
                    "LinkManagerBase::selectLink: force-notify set on active link. Will re-select link");
        } else if (debug) {
          QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG,
                  "LinkManagerBase::selectLink:  not changing ports (best link is already selected)");
        }
      }
      // The first test also catches a lost link, where best is null and changed stays false.
      if (current != best || changed) anyChange = true;
      if (best != nullptr && changed) {
        if (current != nullptr) {
          failover = true;
          oldName = current->getDeviceName();
          newName = best->getDeviceName();
        }
        do_select(best, group, family);
      } else if (best == nullptr) {
        if (debug)
          QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::selectLink: no viable link")
              .add("fam", IPUtils::addrFamStr(family));
        group.selected(family) = nullptr;
      }
      // Runs after the slot is updated because it compares each link with group.selected, and runs
      // even without a change so that the monitors follow the manager session.
      manageActiveMonitors(group, family, localAddress, localInterface);
    }
    // Reset only after both families were examined; inside the family loop the IPv6 pass would no
    // longer see a change found by the IPv4 pass.
    for (Monitorable* link : group.links) link->resetChangeFlags();
  }

  // The slots are final here, and both calls work under the mutex already held. A failover needs a
  // previous link, so a first selection is announced without one.
  if (anyChange) {
    notifyLocked("");
    publishUnderlayIPs(true);
    if (failover) {
      sendLinkFailover(oldName, newName);
      PBEventBuilder(VelomarEvent_Type_network, "link_selected", VelomarEvent_Severity_info,
                     current_time_usec1970())
          .set(VLEvent::misc, "new=" + newName + ",old=" + oldName);
    }
  }
}

void LinkManagerBase::do_select(Monitorable* link, LinkGroup& group, unsigned short family) {
  Monitorable*& slot = group.selected(family);
  if (slot == nullptr) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_INFO, "LinkManagerBase::do_select switching active port")
        .add("new", link->shortString())
        .add("family", IPUtils::addrFamStr(family));
  } else if (slot == link) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_INFO, "LinkManagerBase::do_select notify active port")
        .add("port", link->shortString())
        .add("family", IPUtils::addrFamStr(family));
  } else {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_INFO, "LinkManagerBase::do_select switching active port")
        .add("prev", slot->shortString())
        .add("new", link->shortString())
        .add("family", IPUtils::addrFamStr(family));
  }
  slot = link;
}

void LinkManagerBase::clearSelected() {
  for (LinkGroup& group : groups) group.clearSelected();
}

// maps points to two maps, IPv4 first. A link selected by several groups appears once with its
// bits joined: a group with 1 and another with 2 under mask 3 give 3. Groups without a matching
// class add nothing.
void LinkManagerBase::collectSelectedLinks(unsigned int trafficMask,
                                           std::map<Monitorable*, unsigned int>* maps) {
  for (LinkGroup& group : groups) {
    if ((group.trafficClasses & trafficMask) == 0) continue;
    for (int i = 0; i < 2; i++) {
      Monitorable* link = group.selected(kFamilies[i]);
      if (link == nullptr) continue;
      maps[i][link] |= group.trafficClasses & trafficMask;
    }
  }
}

void LinkManagerBase::getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass traffic,
                                           unsigned short family) {
  qvl::ScopedLock lock(mutex);
  for (LinkGroup& group : groups) {
    if ((group.trafficClasses & traffic) == 0) continue;
    for (unsigned short f : kFamilies) {
      if (!familyMatches(family, f)) continue;
      Monitorable* link = group.selected(f);
      if (link == nullptr) continue;
      const auto& addrs = link->getAddrs(f);
      out.emplace_back(static_cast<LMTrafficClass>(group.trafficClasses), link->getDeviceName(),
                       addrs.empty() ? IPCidr() : addrs.front());
    }
  }
}

// ---- notices --------------------------------------------------------------

void LinkManagerBase::filterAddrs(std::vector<IPCidr>& addrs, Monitorable*, int) {
  // Keeps the first address only, and leaves an empty list empty. Callers pass their own copy of
  // the link's list, so the link keeps all of its addresses.
  if (addrs.size() > 1) addrs.resize(1);
}

// Outside the analysis as selectLink(bool) is.
void LinkManagerBase::notify(const std::string& target, bool alreadyLocked) NO_THREAD_SAFETY_ANALYSIS {
  if (alreadyLocked) return notifyLocked(target);
  qvl::ScopedLock lock(mutex);
  notifyLocked(target);
}

void LinkManagerBase::notifyLocked(const std::string& target) {
  bool haveMapAddr = false;
  bool haveHipAddr = false;

  // An empty target addresses both receivers and "vnm2" only the manager; "hip" also resends the
  // manager's selection before the daemon's.
  if (target.empty() || target == "vnm2" || target == "hip") {
    std::map<Monitorable*, unsigned int> maps[2];
    collectSelectedLinks(LM_TRAFFIC_MAP, maps);
    if (maps[0].empty() && maps[1].empty()) {
      QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_WARN, "no suitable link found for Dirigon connection");
    } else {
      JsonArray selected;
      for (int i = 0; i < 2; i++) {
        for (auto& [link, bits] : maps[i]) {
          JsonHash* obj = link->toJson();
          std::vector<IPCidr> addrs = link->getAddrs(kFamilies[i]);
          filterAddrs(addrs, link, LM_TRAFFIC_MAP);
          if (!addrs.empty()) obj->add("ip", addrs.front().toString());
          selected.push_back(obj);
          haveMapAddr = true;
        }
      }
      sendSelectUnderlayToManager(selected);
    }
  }

  if (target.empty() || target == "hip") {
    constexpr unsigned kDataPlane = LM_TRAFFIC_HIP | LM_TRAFFIC_RELAY | LM_TRAFFIC_BYPASS;
    std::map<Monitorable*, unsigned int> maps[2];
    collectSelectedLinks(kDataPlane, maps);
    if (maps[0].empty() && maps[1].empty()) {
      QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_WARN, "no suitable link found for dataplane connection");
    } else {
      std::vector<std::pair<int, JsonHash*>> objects;
      for (int i = 0; i < 2; i++) {
        for (auto& [link, bits] : maps[i]) {
          JsonHash* obj = link->toJson();
          std::vector<IPCidr> addrs = link->getAddrs(kFamilies[i]);
          filterAddrs(addrs, link, kDataPlane);
          if (!addrs.empty()) obj->add("ip", addrs.front().address().toString());
          obj->add("traffic", new JsonNum(bits));
          objects.emplace_back(link->getPriority(), obj);
          haveHipAddr = true;
        }
      }
      // The maps are ordered by pointer value, which says nothing about preference, so the list is
      // sorted by link priority, lowest number first. Being stable, the sort keeps IPv4 before
      // IPv6 at equal priority: v4 1, v4 0, v6 0 becomes v4 0, v6 0, v4 1.
      std::stable_sort(objects.begin(), objects.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      JsonArray selected;
      for (auto& o : objects) selected.push_back(o.second);
      sendSelectUnderlayToDaemon(selected);
    }
  }

  if (!haveHipAddr) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_TRACE,
            "LinkManagerBase::notify: Calling SystemStatus::underlayDown")
        .add("have_map_addr", haveMapAddr)
        .add("have_hip_addr", haveHipAddr);
    PluggableFeature<SystemStatusFeatureInterface>::getWrapper (
        &SystemStatusFeatureInterface::underlayDown)();
  } else {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_TRACE, "LinkManagerBase::notify: Calling SystemStatus::underlayUp")
        .add("have_map_addr", haveMapAddr)
        .add("have_hip_addr", haveHipAddr);
    PluggableFeature<SystemStatusFeatureInterface>::getWrapper (&SystemStatusFeatureInterface::underlayUp)();
  }

  if (haveMapAddr || haveHipAddr) {
    // Posted instead of called because the mutex is held here; the service is looked up when the
    // job runs and may be gone by then.
    postToDispatch("underlayPortSelected()", [] {
      if (HipService* service = HipService::getInstance()) service->underlayPortSelected();
    });
  } else if (debug) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LM: no addresses");
  }
}

// Outside the analysis as selectLink(bool) is.
void LinkManagerBase::publishUnderlayIPs(bool alreadyLocked) NO_THREAD_SAFETY_ANALYSIS {
  // Without a manager session nothing is published. Its local address is fetched before locking
  // and later shows which link carries the session.
  IPAddress local;
  std::string localInterface;
  if (!managerConnection(local, localInterface)) return;
  if (alreadyLocked) return publishUnderlayIPsLocked(local);
  qvl::ScopedLock lock(mutex);
  publishUnderlayIPsLocked(local);
}

// Sends the addresses of links selected for hip or map traffic. A link is listed when it may be
// published and carries hip, or when it holds the session's local address; in the second case
// alone its entries are marked NO_PUBLISH.
void LinkManagerBase::publishUnderlayIPsLocked(const IPAddress& local) {
  std::map<Monitorable*, unsigned int> maps[2];
  collectSelectedLinks(LM_TRAFFIC_HIP | LM_TRAFFIC_MAP, maps);
  if (maps[0].empty() && maps[1].empty()) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "publishUnderlayIPs: no links selected");
    return;
  }
  UnderlayIPs ips;
  for (int i = 0; i < 2; i++) {
    const unsigned short family = kFamilies[i];
    for (auto& [selectedLink, selectedBits] : maps[i]) {
      Monitorable* link = selectedLink;
      const unsigned bits = selectedBits;
      bool carrying = false;
      for (const IPCidr& a : link->getAddrs(family))
        if (local.isValid() && a.address() == local) carrying = true;
      const bool hip = (bits & LM_TRAFFIC_HIP) != 0;
      const bool publish = link->getPublish();
      if (!(publish && hip) && !carrying) {
        QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "Not publishing IPs for selected link")
            .add("link", link->toString());
        continue;
      }
      const std::string portType = link->isCellular() ? "cell" : link->isWifi() ? "wifi" : "";
      auto add = [&](const IPAddress& address, uint16_t flags) {
        UnderlayIP ip(address, link->label(), link->getPriority(), flags);
        ip.setPortType(portType);
        ips.addIP(ip);
      };
      // With a public address the two roles split: the link's own address goes out as MAP with
      // NO_PUBLISH, the public one for hip. A published hip link carrying the session thus gives
      // two entries, while without a public address its one entry is flagged MAP.
      if (link->hasPublicIP(family)) {
        if (carrying) {
          std::vector<IPCidr> addrs = link->getAddrs(family);
          filterAddrs(addrs, link, LM_TRAFFIC_MAP);
          for (const IPCidr& a : addrs) add(a.address(), UnderlayIP::MAP | UnderlayIP::NO_PUBLISH);
        }
        if (hip) add(link->getPublicIP(family), publish ? 0 : UnderlayIP::NO_PUBLISH);
      } else {
        std::vector<IPCidr> addrs = link->getAddrs(family);
        filterAddrs(addrs, link, LM_TRAFFIC_HIP | LM_TRAFFIC_MAP);
        uint16_t flags = (publish && hip) ? 0 : UnderlayIP::NO_PUBLISH;
        if (carrying) flags |= UnderlayIP::MAP;
        for (const IPCidr& a : addrs) add(a.address(), flags);
      }
    }
  }
  sendUnderlayIPs(ips);
}

// ---- settings and lifecycle -------------------------------------------------

void LinkManagerBase::clearGroups() {
  // Groups go first because they point to links that the map owns and deletes here. Pointers from
  // lookupLink are invalid afterwards, which is why getPort gives out clones.
  for (LinkGroup& group : groups) group.clear();
  groups.clear();
  for (auto& [name, link] : links) delete link;
  links.clear();
}

void LinkManagerBase::do_initialize(const std::map<std::string, std::string>* settings) {
  // Without `mutex`: the monitor feature delivers results while holding its
  // own lock, and those take `mutex` after it.
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::clearAll)("lm_");
  {
    // The lock ends with this block, since runActiveMonitors and selectLink(false) below take the
    // mutex themselves.
    qvl::ScopedLock lock(mutex);
    clearGroups();
    // The cache is read only while no group config is held, so a list that setM2Config stored
    // survives a rebuild; after an empty list the cache is read again.
    if (groupConfigs.empty()) {
      M2Client* client = M2Client::getInstance();
      for (const char* key : {"lm_configs", "lm_global", "link_manager"}) {
        if (client == nullptr) break;
        std::unique_ptr<JsonNode> copy(
            client->getCache()->get(M2Utils::makeVantorChannel("attributes"), key, ""));
        if (copy) setM2Config(key, copy.get());
      }
    }
    // A null settings pointer, as updateConfig passes, keeps the earlier local settings; a given
    // map replaces them all. debug can be turned on here but not off.
    if (settings != nullptr) {
      localSettings.clear();
      for (const auto& [key, value] : *settings) {
        if (key.rfind("lm.", 0) != 0) continue;
        // "lm.lm_ping.ips" is stored as "lm_ping.ips", the section.key form in which getConfig and
        // getCfg search.
        localSettings[key.substr(3)] = value;
        if (key == "lm.debug" && value == "true") debug = true;
      }
    }
  }
  registerMonitors(settings);
  loadPorts();
  HipService* service = HipService::getInstance();
  if (service != nullptr && service->isDiagMode()) {
    qvl::ScopedLock lock(mutex);
    enabled = false;
    return;
  }
  {
    qvl::ScopedLock lock(mutex);
    enabled = true;
  }
  runPassiveMonitors();
  runActiveMonitors();
  selectLink(false);
}

// Stores clones and leaves value with the caller. Null is ignored, while a value of the wrong type
// still clears the old config: an "lm_configs" that is no array leaves no group configured. Of two
// entries with the same id the first is kept.
void LinkManagerBase::setM2Config(const std::string& key, const JsonNode* value) {
  if (value == nullptr) return;
  if (key == "link_manager") {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_ERROR,
            "Legacy link_manager Dirigon settings are no longer supported");
    return;
  }
  if (key == "lm_configs") {
    for (auto& [id, cfg] : groupConfigs) delete cfg;
    groupConfigs.clear();
    if (value->getType() != 2) return;
    const auto* array = static_cast<const JsonArray*>(value);
    for (unsigned i = 0; i < array->size(); i++) {
      const JsonNode* element = (*array)[i];
      if (element == nullptr || element->getType() != 0) continue;
      const auto* obj = static_cast<const JsonHash*>(element);
      if (obj->dig("id") == nullptr) continue;
      const int id = obj->getIntValue("id");
      if (groupConfigs.count(id) != 0) continue;
      groupConfigs[id] = obj->clone();
    }
    return;
  }
  if (key == "lm_global") {
    delete globalConfig;
    globalConfig = nullptr;
    if (value->getType() == 0) globalConfig = static_cast<const JsonHash*>(value)->clone();
  }
}

void LinkManagerBase::updateConfig(const std::string& key, const JsonNode* value) {
  {
    // Released before do_initialize, which must run without the mutex and rebuilds everything even
    // when value is null.
    qvl::ScopedLock lock(mutex);
    if (value != nullptr) setM2Config(key, value);
  }
  do_initialize(nullptr);
}

void LinkManagerBase::runModeChanged(unsigned int oldMode, unsigned int newMode) {
  // A change of the active role empties the slots first, so that the following selection counts as
  // new and is announced even when the same links win.
  if (haActive(oldMode) != haActive(newMode)) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_INFO, "new run mode - reselecting address");
    qvl::ScopedLock lock(mutex);
    clearSelected();
    selectLink(true);
    return;
  }
  // Only the step into diagnostic mode stops the monitors; the links and their results are kept
  // for the state file. Other changes fall through to a full rebuild.
  if ((newMode & kDiag) != 0 && (oldMode & kDiag) == 0) {
    qvl::ScopedLock lock(mutex);
    enabled = false;
    allFailedSince = 0;
    suspendAllMonitors();
    externalize();
    return;
  }
  do_initialize(nullptr);
}

// Outside the analysis as selectLink(bool) is.
std::string LinkManagerBase::getConfig(int groupId, const std::string& section, const std::string& key,
                                       bool alreadyLocked) NO_THREAD_SAFETY_ANALYSIS {
  if (alreadyLocked) return getConfigLocked(groupId, section, key);
  qvl::ScopedLock lock(mutex);
  return getConfigLocked(groupId, section, key);
}

// For section "lm_ping" and key "count" the group's config is searched at "lm_ping/count", then
// the local settings at "lm_ping.count". An empty value in the first counts as not set.
std::string LinkManagerBase::getConfigLocked(int groupId, const std::string& section,
                                             const std::string& key) const {
  auto it = groupConfigs.find(groupId);
  if (it != groupConfigs.end()) {
    std::string value = it->second->digValue(section + "/" + key);
    if (!value.empty()) return value;
  }
  auto local = localSettings.find(section + "." + key);
  return local != localSettings.end() ? local->second : std::string();
}

JsonHash* LinkManagerBase::m2Config(int groupId, const std::string& section) const {
  auto it = groupConfigs.find(groupId);
  if (it == groupConfigs.end()) return nullptr;
  return it->second->getObjectValue(section);
}

// Looks in config, then in local, then takes the default; the caller owns the returned node. A
// node from config is cloned with whatever type it has, so readers such as the ping run check the
// type. Local text goes through strtol: "20" gives 20, text without leading digits gives 0.
JsonNode* LinkManagerBase::getCfg(const std::string& section, const std::string& key, int defaultValue,
                                  const JsonHash* config, const std::map<std::string, std::string>& local) {
  if (config != nullptr) {
    if (const JsonNode* node = config->dig(key)) return node->clone();
  }
  auto it = local.find(section + "." + key);
  if (it != local.end()) return new JsonNum(std::strtol(it->second.c_str(), nullptr, 10));
  return new JsonNum(defaultValue);
}

// Chosen by the type of the default: a literal false lands here, an int in the overload above.
// Local text is true only for "1" or "true" in any case; "yes" gives false even when the default
// is true.
JsonNode* LinkManagerBase::getCfg(const std::string& section, const std::string& key, bool defaultValue,
                                  const JsonHash* config, const std::map<std::string, std::string>& local) {
  if (config != nullptr) {
    if (const JsonNode* node = config->dig(key)) return node->clone();
  }
  auto it = local.find(section + "." + key);
  if (it != local.end()) {
    const std::string& text = it->second;
    const bool isTrue = text == "1" || (text.size() == 4 && strncasecmp(text.c_str(), "true", 4) == 0);
    return new JsonBool(isTrue);
  }
  return new JsonBool(defaultValue);
}

// ---- link accessors -----------------------------------------------------------

Monitorable* LinkManagerBase::getPort(const std::string& name, bool shallow) {
  // Hands out a clone, full or shallow, that the caller must delete. The caller can work on it
  // without the mutex while clearGroups may delete the original.
  qvl::ScopedLock lock(mutex);
  Monitorable* link = lookupLink(name);
  if (link == nullptr) return nullptr;
  return shallow ? link->shallowClone() : link->clone();
}

void LinkManagerBase::getManagedLinks(std::vector<Monitorable*>& out) {
  qvl::ScopedLock lock(mutex);
  for (auto& [name, link] : links) out.push_back(link->shallowClone());
}

void LinkManagerBase::getInterfaceNames(std::vector<std::string>& out) {
  qvl::ScopedLock lock(mutex);
  for (auto& [name, link] : links) out.push_back(name);
}

Monitorable* LinkManagerBase::lookupLink(const std::string& name) {
  auto it = links.find(name);
  return it != links.end() ? it->second : nullptr;
}

bool LinkManagerBase::hasWirelessLinks() {
  for (auto& [name, link] : links)
    if (link->isWireless()) return true;
  return false;
}

// ---- monitor control ------------------------------------------------------------

void LinkManagerBase::queueMonitor(const std::string& id, JsonNode* definition, bool runNow) {
  // Takes ownership of definition, which is deleted after the hand-over in runActiveMonitors or
  // else by the destructor. Takes no lock itself.
  pendingMonitors_.push_back({id, definition, runNow});
}

void LinkManagerBase::runActiveMonitors() {
  std::vector<PendingMonitor> pending;
  {
    qvl::ScopedLock lock(mutex);
    updateMonitors();
    pending.swap(pendingMonitors_);
  }
  // Handed over without `mutex`: the monitor feature takes its own lock,
  // which ranks before ours.
  for (PendingMonitor& p : pending) {
    if (p.runNow)
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::updateAndRunMonitor)(
          p.id, p.definition);
    else
      PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::updateMonitor)(
          p.id, p.definition);
    delete p.definition;
  }
}

void LinkManagerBase::suspendAllMonitors() {
  // Clears kEnabled on the non-passive monitors of all links; despite the name it does not set
  // kSuspended.
  for (auto& [name, link] : links) enableMonitors(link, false, 0);
}

namespace {

// The flag changes at once in the callers, but the switch in the monitor feature is posted,
// because they hold the link manager's mutex and the feature's own lock ranks before it. A direct
// call could deadlock with a result being delivered.
void postEnable(const std::string& id, bool enable,
                const std::function<void(const std::string&, std::function<void()>)>& post) {
  post((enable ? "enableMonitor: " : "disableMonitor: ") + id, [id, enable] {
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::enableMonitor)(id,
                                                                                                    enable);
  });
}

}  // namespace

// Switches a link's monitors for one family or, with 0, both. Stored results are kept, whereas
// enableMonitor drops them on disabling.
void LinkManagerBase::enableMonitors(Monitorable* link, bool enable, unsigned short family) {
  if (debug)
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::enableMonitors")
        .add("port", link->getDeviceName())
        .add("enable", enable);
  auto post = [this](const std::string& tag, std::function<void()> job) {
    postToDispatch(tag, std::move(job));
  };
  for (unsigned short f : kFamilies) {
    if (!familyMatches(family, f)) continue;
    for (auto& [id, set] : link->getResults(f)) {
      if ((set.getFlags() & kPassive) != 0) continue;
      set.setFlags(enable ? set.getFlags() | kEnabled : set.getFlags() & ~kEnabled);
      postEnable(id, enable, post);
    }
  }
}

void LinkManagerBase::enableMonitor(const std::string& monitorId, Monitorable* link, unsigned short family,
                                    bool enable) {
  if (debug)
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::enableMonitor")
        .add("monitorID", monitorId)
        .add("port", link->shortString())
        .add("enable", enable);
  auto& results = link->getResults(family == AF_INET6 ? AF_INET6 : AF_INET);
  auto it = results.find(monitorId);
  if (it == results.end() || (it->second.getFlags() & kPassive) != 0) return;
  MonitorResultSet& set = it->second;
  set.setFlags(enable ? set.getFlags() | kEnabled : set.getFlags() & ~kEnabled);
  postEnable(monitorId, enable, [this](const std::string& tag, std::function<void()> job) {
    postToDispatch(tag, std::move(job));
  });
  // Old results are dropped so that a monitor enabled again later is not judged by runs from
  // before the pause.
  if (!enable) set.clear();
}

// Brings the monitors in line with the selection and the manager session. An unselected link that
// still has an "lm_m2status" set loses it and gets its monitors back on. A selected link that
// carries the session gets that set with one fresh result and its suspended monitors off. A
// selected link without the session loses the set and has its monitors enabled. Either selected
// case reports a change on every call.
bool LinkManagerBase::manageActiveMonitors(LinkGroup& group, unsigned short family, IPAddress& localAddress,
                                           const std::string&) {
  bool changed = false;
  for (unsigned short f : kFamilies) {
    if (!familyMatches(family, f)) continue;
    for (Monitorable* link : group.links) {
      auto& results = link->getResults(f);
      const bool carrying =
          localAddress.isValid() && localAddress.addressFamily() == f && link->hasIPAddress(localAddress);
      const bool selected = group.selected(f) == link;
      if (!selected) {
        if (results.erase(kM2Status) != 0) {
          enableMonitors(link, true, f);
          changed = true;
        }
      } else if (carrying) {
        LMMonitorStatus status = LM_MONITOR_PASSED;
        if (group.isManaged() && getConfigLocked(group.id, kM2Status, "disable_pings") != "true")
          status = LM_MONITOR_NEUTRAL;
        auto it = results.find(kM2Status);
        if (it != results.end())
          it->second.clear();
        else
          it = results.emplace(kM2Status, MonitorResultSet(group.id, kEnabled)).first;
        it->second.push_front(MonitorResult(status));
        it->second.setMonStat(status);
        // The ids are gathered first so that results is not being walked while enableMonitor looks
        // up and alters the same sets.
        std::vector<std::pair<std::string, bool>> toggles;
        for (auto& [id, set] : results) toggles.emplace_back(id, (set.getFlags() & kSuspended) == 0);
        for (auto& [id, enable] : toggles) enableMonitor(id, link, f, enable);
        changed = true;
      } else {
        results.erase(kM2Status);
        enableMonitors(link, true, f);
        changed = true;
      }
      link->updateFailed();
    }
  }
  if (changed) externalize();
  return changed;
}

void LinkManagerBase::singlePortMonitorCallback(LMRunConfiguration* config, Monitor* monitor) {
  const std::string name = config->getLinkId();
  qvl::ScopedLock lock(mutex);
  // Looked up by name under the lock because the run worked on a clone and a rebuild may have
  // replaced or removed the link since.
  Monitorable* link = lookupLink(name);
  if (link == nullptr) {
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_WARN, "LinkManagerBase::monitorCallback - link not found")
        .add("interface", name);
    return;
  }
  // The order matters: updateFailed refreshes the link's failure state before the selection, and
  // externalize then writes the new selection.
  if (config->updateMonitorResults(link, monitor)) {
    link->updateFailed();
    selectLink(true);
    externalize();
  }
}

void LinkManagerBase::multiPortMonitorCallback(LMRunConfiguration* config, Monitor* monitor) {
  if (debug)
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "multiPortMonitorCallback")
        .add("monitorID", config->getMonitorId());
  const unsigned short fam = config->getAddressFamily();
  qvl::ScopedLock lock(mutex);
  bool changed = false;
  for (auto& [name, link] : links) {
    if (!config->updateMonitorResults(link, monitor)) continue;
    for (unsigned short f : kFamilies) {
      if (!familyMatches(fam, f)) continue;
      // Monitors run only where they can work: in a family without an address, or on an
      // unavailable link, they are switched off.
      enableMonitors(link, link->isAvailable() && link->hasAddress(f), f);
      changed = true;
    }
    link->updateFailed();
  }
  if (changed) {
    selectLink(true);
    externalize();
  }
}

void LinkManagerBase::updateDirigonConnectionStatus(bool connected) {
  if (debug)
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LM: updateDirigonConnectionStatus")
        .add("connected", connected);
  IPAddress address;
  std::string interfaceName;
  // Asked before the mutex is taken; a lost session leaves an invalid address, and
  // manageActiveMonitors then clears the session result from the links.
  if (!managerConnection(address, interfaceName)) {
    address = IPAddress();
    interfaceName.clear();
  }
  qvl::ScopedLock lock(mutex);
  bool changed = false;
  for (LinkGroup& group : groups)
    if (manageActiveMonitors(group, 0, address, interfaceName)) changed = true;
  if (changed) {
    selectLink(true);
    externalize();
  }
}

// Appends clones of the failed managed or cellular links, which the caller deletes, even when
// others still work. since becomes the time from which everything counts as failed, or 0
// otherwise, and allFailedSince remembers it between calls.
void LinkManagerBase::getFailedPorts(std::vector<Monitorable*>& failed, long& since) {
  qvl::ScopedLock lock(mutex);
  bool allFailed = true;
  int managed = 0;
  int bestUnmanaged = 0;
  int64_t latest = 0;
  for (auto& [name, link] : links) {
    if (link->isManaged() || link->isCellular()) {
      managed++;
      if ((link->getState() & Monitorable::FAILED) != 0) {
        failed.push_back(link->shallowClone());
        // The newest failure time counts: with links failed at 100 and 250, all have been down
        // since 250.
        latest = std::max(latest, link->getFailedTime());
      } else {
        allFailed = false;
      }
    } else {
      bestUnmanaged = std::max({bestUnmanaged, link->getScore(0, AF_INET), link->getScore(0, AF_INET6)});
    }
  }
  IPAddress address;
  std::string interfaceName;
  // A manager session is asked for only when an unmanaged link scores above 0; it then shows that
  // a way out exists and cancels the failure.
  const bool session = bestUnmanaged > 0 && managerConnection(address, interfaceName);
  if (managed == 0) {
    const bool ha = PluggableFeature<HAFeatureInterface>::getWrapper(&HAFeatureInterface::isEnabled)();
    // With no managed or cellular link, allFailed would still be true from its start value, so it
    // is decided by high availability and the missing session instead.
    allFailed = ha && !session;
  } else if (session) {
    allFailed = false;
  }
  if (allFailed) {
    // latest is 0 when no failed link gave a time; the earlier stamp is reused so that repeated
    // calls do not move it forward.
    if (latest == 0) latest = allFailedSince != 0 ? allFailedSince : current_time_usec1970();
    if (allFailedSince != latest) {
      allFailedSince = latest;
      externalize();
    }
    since = static_cast<long>(latest);
  } else {
    since = 0;
    if (allFailedSince != 0) {
      allFailedSince = 0;
      externalize();
    }
  }
}

int64_t LinkManagerBase::isFailed() {
  qvl::ScopedLock lock(mutex);
  // The result is a time in microseconds, not a flag; 0 means not failed.
  return allFailedSince;
}

// ---- the "lm" file ----------------------------------------------------------------

void LinkManagerBase::externalize() {
  // Rewrites the whole file from the current state, so the caller holds the mutex. A path that
  // cannot be opened is skipped silently, and the selection does not depend on it.
  const std::string path = statePath();
  if (debug)
    QVL_LOG(linkManagerLog(), QVL_LOGLEVEL_DEBUG, "LinkManagerBase::externalize").add("filename", path);
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) return;
  out << "enabled=" << (enabled ? "true" : "false") << "\n";
  if (allFailedSince != 0) out << "all_failed_since=" << linkTimestamp(allFailedSince) << "\n";
  for (LinkGroup& group : groups) {
    out << "\n";
    out << "link group: " << group.id << "\n";
    out << "traffic_class=" << group.trafficTypesStr() << "\n";
    out << "selected[4]=" << (group.selectedV4 != nullptr ? group.selectedV4->label() : "none") << "\n";
    out << "selected[6]=" << (group.selectedV6 != nullptr ? group.selectedV6->label() : "none") << "\n";
    for (Monitorable* link : group.links) {
      const std::string l = link->label();
      out << l << "=" << link->shortString() << "\n";
      out << l << ".state=" << link->stateStr() << "\n";
      out << l << ".score[4]=" << link->getScore(group.id, AF_INET) << "\n";
      out << l << ".score[6]=" << link->getScore(group.id, AF_INET6) << "\n";
      if (link->hasPublicIP(AF_INET))
        out << l << ".ip_nat[4]=" << link->getPublicIP(AF_INET).toString() << "\n";
      if (link->hasPublicIP(AF_INET6))
        out << l << ".ip_nat[6]=" << link->getPublicIP(AF_INET6).toString() << "\n";
      for (unsigned short f : kFamilies) {
        const char* n = f == AF_INET ? "4" : "6";
        out << l << ".mon_ids[" << n << "]=";
        // An enabled monitor shows as "lm_ping-eth0-1-v4(e)", a disabled and suspended one ends in
        // "(d,s)".
        for (auto& [id, set] : link->getResults(f))
          out << id << "(" << ((set.getFlags() & kEnabled) != 0 ? "e" : "d")
              << ((set.getFlags() & kSuspended) != 0 ? ",s" : "") << ") ";
        out << "\n";
        for (auto& [id, set] : link->getResults(f)) {
          out << l << "." << id << ".score[" << n << "]=";
          set.toString(out);
          out << "\n";
        }
      }
      if ((link->getState() & Monitorable::FAILED) != 0)
        out << l << ".failed_since=" << linkTimestamp(link->getFailedTime()) << "\n";
    }
  }
  out.flush();
}
