/*
 * Chooses the peer that forwards traffic leaving the overlay and passes the choice on to the
 * daemon, the port groups, the manager, the cache and a statistics table. configure reads the
 * cache into a CacheView without the mutex, picks the gateway under it, and collects the follow-up
 * work in an Effects value that apply carries out after unlocking. The health monitor comes in by
 * a second route: it takes the candidate list from getProbes, and activateGateway accepts its
 * choice only while that list is current. initialize sets up the table, the cache hook and the
 * monitor type before the first selection.
 */
#include "map2/features/BypassFeature.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/BypassProbes.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

BypassFeaturePluggableImpl BypassFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* bypassFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

M2::M2Cache* bypassCache() {
  M2Client* client = M2Client::getInstance();
  return client == nullptr ? nullptr : client->getCache();
}

const char kRegionMode[] = "bypass_region";
const char kMonitorType[] = "bypass";
const char kMonitorId[] = "bypass-probes";

// What configure reads from the cache, read before the feature's lock is
// taken (the cache calls configure with its own lock held).
struct CacheView {
  std::unique_ptr<JsonHash> device;
  std::unique_ptr<JsonHash> system;
  int64_t localPeer = 0;
  std::string ownHit;
  std::set<int64_t> matched;
  std::map<int64_t, std::shared_ptr<M2Peer>> peers;  // of `matched`, those the cache has
  std::map<int64_t, IPAddress> hits;                 // HITs of the possible single gateways

  const JsonNode* deviceValue(const char* key) const { return device ? device->get(key) : nullptr; }
};

bool isNumber(const JsonNode* n) {
  return n != nullptr && n->getType() == 4;
}

std::string arrayText(const JsonArray* a) {
  return a == nullptr ? "nullptr" : a->toString();
}

IPAddress peerHit(M2::M2Cache& c, int64_t id) {
  const std::string text = c.getHASafeHIT(M2Utils::makePeerAttributesChannel(std::to_string(id)), AF_INET6);
  return text.empty() ? IPAddress() : IPAddress(text);
}

// `active` is the gateway at the time of the call; its HIT is fetched too, because configure may
// leave the gateway unchanged and still need the address for its table row.
CacheView readCache(int64_t active) {
  CacheView v;
  M2::M2Cache* c = bypassCache();
  if (c == nullptr) return v;
  v.device.reset(c->get(M2Utils::makeVantorChannel("attributes")));
  v.system.reset(c->get("system::attributes"));
  v.localPeer = c->getLocalPeerID();
  v.ownHit = c->getLocalLSI(AF_INET6);

  const JsonArray* mine = v.device ? v.device->getArrayValue("regions") : nullptr;
  const JsonArray* sys = v.system ? v.system->getArrayValue("regions") : nullptr;
  // A gateway whose `enabled` attribute is absent counts as disabled, the same as one set to
  // false.
  v.matched = bypass::regionMatch(mine, sys, [&](int64_t id) {
    const std::string channel = M2Utils::makePeerAttributesChannel(std::to_string(id));
    if (c->keyExists(channel, "enabled") && c->getBoolValue(channel, "enabled")) return true;
    QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_DEBUG, "Bypass gateway is disabled")
        .add("peeer_id", static_cast<long>(id));
    return false;
  });
  if (v.matched.empty())
    QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_DEBUG, "No matching bypass regions found")
        .add("my_regions", arrayText(mine))
        .add("sys_regions", arrayText(sys));
  for (int64_t id : v.matched) {
    // A matched peer whose attributes can't be fetched is left out of `peers` but stays in
    // `matched`, and configure logs it as missing.
    std::unique_ptr<JsonHash> attrs(c->get(M2Utils::makePeerAttributesChannel(std::to_string(id))));
    if (attrs) v.peers.emplace(id, std::make_shared<M2Peer>(id, attrs.get()));
  }

  // The single gateway of the other modes is one of these.
  std::set<int64_t> singles = {v.localPeer, active};
  for (const JsonHash* h : {v.device.get(), v.system.get()}) {
    const JsonNode* n = h == nullptr ? nullptr : h->get("bypass_gateway");
    if (isNumber(n)) singles.insert(n->asLong());
  }
  for (int64_t id : singles)
    if (id != 0) v.hits.emplace(id, peerHit(*c, id));
  return v;
}

// A segment holds a table once: made by the first feature object, kept.
tmstat::table<BypassFeaturePluggableImpl::bypass_gateway_stat>& gatewayTable() {
  // The pointer is static and never deleted, so the table outlives the feature objects, and a
  // second object gets the same table.
  static auto* table = new tmstat::table<BypassFeaturePluggableImpl::bypass_gateway_stat>(
      tmstat::Singleton::getSegment(), "bypass_gateways",
      BypassFeaturePluggableImpl::bypass_gateway_stat::cols());
  return *table;
}

}  // namespace

const tmcol* BypassFeaturePluggableImpl::bypass_gateway_stat::cols() {
  static const tmcol columns[] = {
      {"preferred", 2, offsetof(bypass_gateway_stat, preferred), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"peer_id", 8, offsetof(bypass_gateway_stat, peer_id), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
      {"hit", 16, offsetof(bypass_gateway_stat, hit), TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
      {"active", 2, offsetof(bypass_gateway_stat, active), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"local", 2, offsetof(bypass_gateway_stat, local), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}
// The explicit padding fixes the layout: preferred at 0, peer_id at 8, hit at 16, active at 32,
// local at 34 and pad1 from 36 to 39, 40 bytes in all.
static_assert(sizeof(BypassFeaturePluggableImpl::bypass_gateway_stat) == 40);

BypassFeaturePluggableImpl::~BypassFeaturePluggableImpl() {
  statRows.clear();
}

bool BypassFeaturePluggableImpl::have_local_bypass(const PlatformConfig* config) {
  return config != nullptr && config->asJson().dig("links[role=shared,bypass=true]") != nullptr;
}

void BypassFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig* platform) {
  {
    qvl::ScopedLock lock(mutex);
    if (statTable == nullptr) statTable = &gatewayTable();
    localBypass = have_local_bypass(platform);
  }
  // The cache keeps its hooks for good: one, reaching whichever object the
  // registry holds under "Bypass".
  static std::once_flag hooked;
  // Without a cache the flag stays unused, so a later initialize can still install the hook.
  if (bypassCache() != nullptr)
    std::call_once(hooked, [] {
      bypassCache()->registerPreUpdateHook([](int mask) {
        auto* feature = dynamic_cast<BypassFeaturePluggableImpl*>(FeatureBase::get(getName()));
        if (feature != nullptr) feature->beforePolicyUpdate(mask);
      });
    });
  // The factory captures this object and gives the run configuration a plain pointer to it, so the
  // feature has to outlive its monitors.
  PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::registerMonitor)(
      kMonitorType,
      [this](Monitor* const& monitor) -> RunConfiguration* {
        return new BypassGatewayRunConfiguration(monitor, this);
      },
      [](const std::string& id, const JsonNode* json) -> Monitor* { return new Monitor(id, json); });
  configure(false);
}

// With bit 4 set in the mask the daemon is left out: 0xc & 4 is 4, giving configure(false), while
// 0x8 & 4 is 0, giving configure(true).
void BypassFeaturePluggableImpl::beforePolicyUpdate(int mask) {
  configure((mask & 4) == 0);
}

// Order of choice: local bypass, then the device's mode, then is_bypass_gateway, then the
// configured bypass_gateway. The mutex is taken twice with the cache read between, because the
// cache may call in here holding its own lock, and the two must not be taken in opposite orders.
void BypassFeaturePluggableImpl::configure(bool sendToDaemon) {
  int64_t before;
  {
    qvl::ScopedLock lock(mutex);
    before = activeGateway;
  }
  const CacheView view = readCache(before);

  Effects fx;
  {
    qvl::ScopedLock lock(mutex);
    isBypassGateway = view.device && view.device->getBoolValue("is_bypass_gateway");
    // Starting from the current gateway means that a branch which finds no usable value leaves the
    // selection as it is.
    int64_t candidate = activeGateway;
    const JsonNode* mode = view.deviceValue("bypass_mode");
    bypassMode = mode != nullptr && !mode->isNull() ? mode->getValue() : std::string();

    if (localBypass) {
      candidate = view.localPeer;
    } else if (bypassMode == kRegionMode) {
      std::set<int64_t> keys;
      for (const auto& [id, peer] : gateways) keys.insert(id);
      // Compared with the gateways kept last time, not with the ranking: {3, 7} against {3, 7}
      // ends here, with the probe list and the monitor untouched. If peer 7 was not in the cache
      // then, only {3} was kept, so the next call sees a difference and tries again.
      if (view.matched == keys) {
        QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_TRACE, "BypassFeature::configure() - No BB-gw change");
        return;
      }
      gateways.clear();
      for (int64_t id : view.matched) {
        auto it = view.peers.find(id);
        if (it == view.peers.end()) {
          QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_ERROR, "Peer for BB gateway not found in cache")
              .add("peer_id", static_cast<long>(id));
          continue;
        }
        gateways.emplace(id, it->second);
      }
      rankGatewaysLocked(gateways, view.ownHit);
      QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_DEBUG, "BypassFeature::configure()")
          .add("bbgw_ranked", BasicLog::Summarize(rankedGateways, "items", 3));
      // An active gateway still among the matches is kept even when it isn't ranked first: with
      // ranking 3, 7, 9 and 7 active, 7 stays, and the monitor may move it later. With 5 active, 3
      // is taken.
      if (rankedGateways.empty())
        candidate = 0;
      else if (view.matched.count(activeGateway) == 0)
        candidate = rankedGateways.front();
      fx.startMonitor = rankedGateways.size() > 1;
    } else if (bypassMode == "bypass_use") {
      const JsonNode* gw = view.deviceValue("bypass_gateway");
      if (isNumber(gw)) candidate = gw->asLong();
    } else if (bypassMode == "bypass_gw") {
      candidate = view.localPeer;
    } else if (!bypassMode.empty()) {
      // A mode that is set but matches none of the names above turns the bypass off; 0 stands for
      // no gateway.
      candidate = 0;
    } else if (isBypassGateway) {
      candidate = view.localPeer;
    } else {
      const JsonNode* gw = view.deviceValue("bypass_gateway");
      // The system value fills in only for a missing or null device value, so a number on the
      // device wins.
      if ((gw == nullptr || gw->isNull()) && view.system) gw = view.system->get("bypass_gateway");
      if (isNumber(gw)) candidate = gw->asLong();
    }

    if (candidate != activeGateway) {
      activeGateway = candidate;
      QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_DEBUG, "New active bypass gateway from M2 update")
          .add("active_bbgw", static_cast<long>(candidate));
      fx.changed = true;
      fx.tellDaemon = sendToDaemon;
    }

    // Outside region mode there are no candidates to probe. The fresh list also cuts off a monitor
    // run still in progress: activateGateway compares list pointers and turns down a choice made
    // from the old one.
    if (bypassMode != kRegionMode) {
      fx.clearMonitors = true;
      probes = std::make_shared<ProbeList>();
      gateways.clear();
      rankedGateways.clear();
      statRows.clear();
      if (activeGateway != 0) {
        // activeGateway may have moved between the cache read and this lock; if its HIT was not
        // looked up, the row gets an empty address.
        auto hit = view.hits.find(activeGateway);
        addStatRowLocked(true, activeGateway, hit == view.hits.end() ? IPAddress() : hit->second, true,
                         localBypass);
      }
    } else {
      markActiveRowsLocked(candidate);
    }
    fx.active = activeGateway;
    fx.localBypass = localBypass;
  }
  apply(fx, nullptr);
}

// Builds a new probe list instead of changing the current one, since a monitor run may be holding
// that one through getProbes. The ranked ids, the table rows and the list follow the same order,
// best first.
void BypassFeaturePluggableImpl::rankGatewaysLocked(const std::map<int64_t, std::shared_ptr<M2Peer>>& peers,
                                                    const std::string& ownHit) {
  std::vector<bypass::Candidate> candidates;
  for (const auto& [id, peer] : peers) candidates.push_back({id, peer->getActiveHit()});
  const std::vector<bypass::Candidate> ranked = bypass::rankGateways(candidates, ownHit);

  rankedGateways.clear();
  statRows.clear();
  auto list = std::make_shared<ProbeList>();
  list->reserve(ranked.size());
  for (const bypass::Candidate& c : ranked) {
    rankedGateways.push_back(c.peerId);
    addStatRowLocked(rankedGateways.size() == 1, c.peerId, c.hit, c.peerId == activeGateway, false);
    list->emplace_back(c.peerId, c.hit);
    // A candidate known before keeps its last status; a new one keeps the status it was
    // constructed with.
    for (const gw_status& old : *probes)
      if (old.peer_id == c.peerId) {
        list->back().status.store(old.status.load());
        break;
      }
  }
  probes = std::move(list);
}

void BypassFeaturePluggableImpl::addStatRowLocked(bool preferred, int64_t id, const IPAddress& hit,
                                                  bool active, bool local) {
  if (statTable == nullptr) return;
  // Zeroing the row clears the padding too, and leaves an all-zero hit when the address has no
  // IPv6 form.
  bypass_gateway_stat row{};
  row.preferred = preferred ? 1 : 0;
  row.peer_id = id;
  if (hit.addr6() != nullptr) std::memcpy(row.hit, hit.addr6(), sizeof(row.hit));
  row.active = active ? 1 : 0;
  row.local = local ? 1 : 0;
  statRows.emplace_back(*statTable, &row);
}

void BypassFeaturePluggableImpl::markActiveRowsLocked(int64_t id) {
  for (auto& r : statRows)
    if (r) r->active = r->peer_id == id ? 1 : 0;
}

// A null reason marks the call from configure, a non-null one a switch by the monitor. Only the
// latter reconfigures the port groups here, and it writes the cache before the event and the
// manager message; the configure path writes the cache last, even when the gateway did not change.
// It must be called without the mutex.
void BypassFeaturePluggableImpl::apply(const Effects& fx, const char* reason) {
  if (fx.changed) {
    if (fx.tellDaemon) HipConfigFifoWriter::getInstance()->activateBypassGateway(fx.active);
    if (reason != nullptr)
      PluggableFeature<PlatformFeatureInterface>::getWrapper (
          &PlatformFeatureInterface::reconfigurePortGroups)(false, "bypass gateway changed");
  }
  if (reason != nullptr) updateM2Cache(fx.localBypass, fx.active);
  if (fx.changed) {
    raiseEvent(fx.active, reason);
    doPublishBypassGateway(fx.active);
  }
  if (fx.clearMonitors) clearBypassMonitors();
  if (fx.startMonitor) runBypassMonitor();
  if (reason == nullptr) updateM2Cache(fx.localBypass, fx.active);
}

bool BypassFeaturePluggableImpl::haveLocalBypass() {
  qvl::ScopedLock lock(mutex);
  return localBypass;
}

long BypassFeaturePluggableImpl::getActiveGateway() {
  qvl::ScopedLock lock(mutex);
  return activeGateway;
}

std::shared_ptr<BypassFeaturePluggableImpl::ProbeList> BypassFeaturePluggableImpl::getProbes() {
  qvl::ScopedLock lock(mutex);
  return probes;
}

std::vector<int64_t> BypassFeaturePluggableImpl::getRankedGateways() {
  qvl::ScopedLock lock(mutex);
  return rankedGateways;
}

std::string BypassFeaturePluggableImpl::getBypassMode() {
  qvl::ScopedLock lock(mutex);
  return bypassMode;
}

// `list` is compared by address and never read. The caller has to keep its shared_ptr until this
// returns, so that a new list can't get the old one's address and pass for it.
void BypassFeaturePluggableImpl::activateGateway(int64_t id, ProbeList* list, const char* reason) {
  Effects fx;
  {
    qvl::ScopedLock lock(mutex);
    if (list != probes.get() || id == activeGateway) return;
    activeGateway = id;
    markActiveRowsLocked(id);
    fx.changed = true;
    fx.tellDaemon = true;
    fx.active = id;
    fx.localBypass = localBypass;
  }
  apply(fx, reason);
}

void BypassFeaturePluggableImpl::publishBypassGateway() {
  int64_t id;
  {
    qvl::ScopedLock lock(mutex);
    id = activeGateway;
  }
  doPublishBypassGateway(id);
}

// A new session gets the current gateway at once, because doPublishBypassGateway sends nothing
// while there is no session.
void BypassFeaturePluggableImpl::connected() {
  publishBypassGateway();
}

// Only stores the flag and asks for a cache update; the gateway itself changes when that update
// reaches configure through the pre-update hook. An unchanged flag causes no rebuild.
void BypassFeaturePluggableImpl::platformUpdated(int, const PlatformConfig* platform) {
  const bool now = have_local_bypass(platform);
  {
    qvl::ScopedLock lock(mutex);
    if (now == localBypass) return;
    localBypass = now;
  }
  QVL_LOG(bypassFeatureLog(), QVL_LOGLEVEL_NOTICE, "Local bypass settings changed - will rebuild policy")
      .add("new_local_bypass", now);
  if (bypassCache() != nullptr) bypassCache()->scheduleConfigUpdate(0x6000c, false);
}

void BypassFeaturePluggableImpl::doPublishBypassGateway(int64_t id) {
  M2::ClientLink& link = M2::clientLink();
  if (!link.hasSession() || !link.isDeviceManaged()) return;
  auto status = std::make_unique<JsonHash>();
  // No gateway is sent as an explicit null, so the id 0 does not reach the manager as a peer.
  if (id == 0)
    status->add("gateway_id", static_cast<JsonNode*>(new JsonNull));
  else
    status->add("gateway_id", static_cast<long>(id));
  auto message = std::make_unique<JsonHash>();
  message->add("bypass_status", status.release());
  link.publish(M2Utils::makeVantorChannel("yrd_publish"), std::move(message));
}

void BypassFeaturePluggableImpl::raiseEvent(int64_t id, const char* reason) {
  PBEventBuilder event(VelomarEvent_Type_policy, "bypass_gw_selected", VelomarEvent_Severity_info,
                       static_cast<long>(qvl::currentClock().wallTicks()));
  event.set(VLEvent::dst_peer, static_cast<long>(id));
  if (reason != nullptr) event.set(VLEvent::misc, std::string("reason=") + reason);
}

void BypassFeaturePluggableImpl::updateM2Cache(bool localBypass, int64_t active) {
  if (bypassCache() == nullptr) return;
  JsonHash attributes;
  attributes.add("local_bypass", localBypass);
  attributes.add("bypass_gateway", static_cast<long>(active));
  bypassCache()->updateLocalAttributes(attributes);
}

// Handed to the message handler, because configure can run inside the cache's hook with the cache
// lock held. The ident picks the factory registered in initialize, and freq_s asks for a run every
// 30 seconds.
void BypassFeaturePluggableImpl::runBypassMonitor() {
  M2MsgHandler::getInstance()->runAsync("Monitor::updateAndRunMonitor(bypass-probes)", [](const JsonHash*) {
    JsonHash definition;
    definition.add("ident", kMonitorType);
    definition.add("internal", true);
    auto params = std::make_unique<JsonHash>();
    params->add("freq_s", 30L);
    definition.add("params", params.release());
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::updateAndRunMonitor)(
        kMonitorId, &definition);
  });
}

void BypassFeaturePluggableImpl::clearBypassMonitors() {
  M2MsgHandler::getInstance()->runAsync("Monitor::clearAll(bypass)", [](const JsonHash*) {
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::clearAll)(kMonitorType);
  });
}
