/*
 * Collects kernel network events on the netlink monitor's thread and passes them on in bursts. The
 * link, address and route handlers merge event bits per namespace and interface under eventMutex;
 * doPeriodic takes the batch once it is old enough, and invokeCallbacks serves the subscribers and
 * the delta status without that lock. Beside this, route and neighbour events maintain a picture
 * of the host's tables, which underlayNeighborChange joins with the peer addresses from m2Updated
 * to log the peers a change may touch. initialize fills these tables and installs the handlers
 * before watchNamespaces subscribes, and destroy ends the thread.
 */
#include "map2/features/NetworkMonitorFeatureLinux.h"

#include <net/if.h>
#include <sys/socket.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkMonitor.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Summarize.h"
#include "vantor-common/qvl-basic/time/Clock.h"

NetworkMonitorFeaturePluggableImpl NetworkMonitorFeaturePluggableImpl_ementation;

std::string NetworkMonitorFeaturePluggableImpl::rtTablesPath = "/etc/iproute2/rt_tables";

namespace {

BasicLog::Source* networkMonitorFeatureLinuxLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Length of a burst, compared with monotonic ticks and counted from the first event, so steady
// traffic cannot keep putting off the dispatch.
constexpr uint64_t kBurstMicros = 2'000'000;
// Reachable, stale, delay, probe, no-ARP, permanent.
constexpr unsigned kValidNeighborStates = 0xde;
// Ends the next-hop walk when routes point at each other in a loop.
constexpr int kMaxNextHops = 10;
constexpr const char* kHostNamespace = "default";

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The leading decimal number of the text; false when there is none or it
// does not fit an int.
bool leadingInt(const std::string& text, int& value) {
  // from_chars skips no blanks and takes no plus sign, so the text must be trimmed first; 12abc
  // gives 12, and a number too large for an int fails.
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr != text.data();
}

uint64_t monotonicNow() {
  return static_cast<uint64_t>(qvl::currentClock().monotonicTicks());
}

bool validState(unsigned state) {
  return (state & kValidNeighborStates) != 0;
}

}  // namespace

NetworkMonitorFeaturePluggableImpl::NetworkMonitorFeaturePluggableImpl() = default;

// The monitor's thread calls into the stores: it stops before any of them
// goes away.
NetworkMonitorFeaturePluggableImpl::~NetworkMonitorFeaturePluggableImpl() {
  qvl::ScopedLock lock(monitorMutex);
  netlinkMonitor.reset();
}

// ---- subscriptions ----

void NetworkMonitorFeaturePluggableImpl::subscribe(const std::string& name, const Callback& callback,
                                                   unsigned events) {
  qvl::ScopedLock lock(subscriptionMutex);
  // An empty mask is a request to unsubscribe. Otherwise the name is the key, so a second call
  // with it replaces both mask and callback.
  if (events == 0) {
    subscriptions.erase(name);
    return;
  }
  Subscription& entry = subscriptions[name];
  entry.events = events;
  entry.callback = callback;
}

// Called from another thread, this waits out callbacks under way, since invokeCallbacks runs them
// under the same mutex; after it returns, the named callback is no longer called.
void NetworkMonitorFeaturePluggableImpl::unsubscribe(const std::string& name) {
  qvl::ScopedLock lock(subscriptionMutex);
  subscriptions.erase(name);
}

// Posted by the network manager after each port-group set-up: namespaces made
// since the last look are watched from now on.
void NetworkMonitorFeaturePluggableImpl::reloadMonitors() {
  watchNamespaces();
}

void NetworkMonitorFeaturePluggableImpl::clearMonitors() {}

// Brings the monitor's subscriptions in line with the current namespaces: names that vanished are
// dropped, then new ones are added. A name already watched is not subscribed twice, so this can be
// called after each port-group set-up. Without a monitor, before initialize or after destroy, it
// returns at once.
void NetworkMonitorFeaturePluggableImpl::watchNamespaces() {
  qvl::ScopedLock lock(monitorMutex);
  if (!netlinkMonitor) return;
  std::vector<std::string> names;
  LXNS::getNamespaces(names);
  const std::set<std::string> listed(names.begin(), names.end());
  // With no namespace listed and none watched, one unnamed subscription stands in. The removal
  // loop below spares the unnamed entry even when names turn up later.
  if (listed.empty() && watchedNamespaces.empty()) {
    netlinkMonitor->subscribeNetns("");
    watchedNamespaces.insert("");
    return;
  }
  // A name that went away may come back as another namespace: forget it.
  for (auto it = watchedNamespaces.begin(); it != watchedNamespaces.end();) {
    if (!it->empty() && listed.count(*it) == 0) {
      netlinkMonitor->unsubscribeNetns(*it);
      it = watchedNamespaces.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& name : names) {
    if (watchedNamespaces.count(name) != 0) continue;
    try {
      netlinkMonitor->subscribeNetns(name);
      // Recorded only after the subscription succeeded; a name that threw is not in the set and is
      // tried again at the next call.
      watchedNamespaces.insert(name);
    } catch (const std::exception& e) {
      QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_WARN, "NetworkMonitor: cannot watch namespace")
          .add("ns", name)
          .add("error", e.what());
    }
  }
}

// ---- lifecycle ----

void NetworkMonitorFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig*) {
  {
    qvl::ScopedLock lock(eventMutex);
    pendingEvents = std::make_unique<std::map<std::string, NSEvents>>();
  }
  reloadPGTables();
  // Subscribed before the cache is read, so that an update arriving between the two steps already
  // has a listener. Seeing the same list twice is harmless, because m2Updated applies only the
  // difference.
  M2Listener::subscribe(this, "peer", "", "attributes", "underlay_ips");
  const auto setting = settings.find("nm.debug");
  debug = setting != settings.end() && setting->second == "true";

  if (M2Client* client = M2Client::getInstance()) {
    std::map<std::string, std::unique_ptr<JsonHash>> peers;
    client->getCache()->collect("peer", "attributes", {"underlay_ips"}, peers);
    for (const auto& [channel, data] : peers) m2Updated(channel, data.get());
  }

  // The host's neighbours and the routes of the port-group tables, filed by
  // their kernel table number as the route events file them.
  Netlink netlink;
  // Gathered without eventMutex and filed in one go afterwards, so the lock is not held during the
  // kernel dump. Entries without a valid IP address have no key in the table and are left out.
  std::vector<Neighbor> neighbors;
  netlink.readNeighbors(
      [&neighbors](const Neighbor& neighbor) {
        if (neighbor.getDestinationIP().isValid()) neighbors.push_back(neighbor);
      },
      Neighbor::FAMILY_ALL, Neighbor::STATE_NONE, std::string(), false);
  std::map<int, std::string> tables;
  {
    qvl::ScopedLock lock(eventMutex);
    for (const Neighbor& neighbor : neighbors)
      underlay.neighbors.emplace(neighbor.getDestinationIP(), neighbor);
    tables = pgTables;
  }
  for (const auto& [id, table] : tables) {
    if (table.empty()) continue;
    for (const int family : {AF_INET, AF_INET6}) {
      std::vector<Route> routes;
      if (!netlink.readRoutes([&routes](const Route& route) { routes.push_back(route); }, family,
                              std::string(), table, 0))
        continue;
      qvl::ScopedLock lock(eventMutex);
      for (const Route& route : routes) {
        if (!route.getTarget().isValid()) continue;
        // The first route of a prefix stays.
        underlay.routesByTable[route.getTableID()].insert(
            IPTrie<Route>::value_type(route.getTarget(), route));
      }
    }
  }

  {
    qvl::ScopedLock lock(eventMutex);
    lsiPrefix = IPCidr(DeviceUtils::getLSIPrefix(), 8);
  }

  {
    qvl::ScopedLock lock(monitorMutex);
    netlinkMonitor = std::make_unique<Netlink::Monitor>();
    // The new monitor has no subscriptions yet. Names left over from an earlier one would make
    // watchNamespaces skip them.
    watchedNamespaces.clear();
    netlinkMonitor
        ->linkHandler([this](const std::string& ns, const Netlink::LinkInfo& link, bool present) {
          linkCallback(ns, link, present);
        })
        .addressHandler([this](const std::string& ns, const Netlink::LinkInfo& link, const IPCidr& address,
                               bool present) { addressCallback(ns, link, address, present); })
        .routeHandler([this](const std::string& ns, const Route& route, bool present) {
          routeCallback(ns, route, present);
        })
        .neighborHandler([this](const std::string& ns, const Neighbor& neighbor, bool present) {
          neighborCallback(ns, neighbor, present);
        });
  }
  // Comes after the block above because it takes monitorMutex itself, and after the handlers so
  // that the first events find them in place.
  watchNamespaces();
  PluggablePeriodical::add(this, 1, std::string(), 0);
}

void NetworkMonitorFeaturePluggableImpl::reload(const Settings& settings, const PlatformConfig*) {
  qvl::ScopedLock lock(eventMutex);
  const auto setting = settings.find("nm.debug");
  debug = setting != settings.end() && setting->second == "true";
  lsiPrefix = IPCidr(DeviceUtils::getLSIPrefix(), 8);
}

void NetworkMonitorFeaturePluggableImpl::platformUpdated(int flags, const PlatformConfig*) {
  if ((flags & QVL_PLATFORM_UNDERLAY_PG_CHANGED) != 0) reloadPGTables();
}

// The monitor's thread reads process-wide tables the exit handlers free:
// it ends here, before the process exits.
void NetworkMonitorFeaturePluggableImpl::destroy() {
  // Resetting under the mutex keeps watchNamespaces from using a monitor that is being torn down;
  // later calls find none and return.
  qvl::ScopedLock lock(monitorMutex);
  netlinkMonitor.reset();
  watchedNamespaces.clear();
}

// ---- port-group routing tables ----

void NetworkMonitorFeaturePluggableImpl::reloadPGTables() {
  std::map<int, std::string> read;
  makePGmap(read);
  qvl::ScopedLock lock(eventMutex);
  pgTables.insert(read.begin(), read.end());  // an id already known keeps its name
}

// Pairs each marker line with the table line after it. A marker "# pgid=7" followed by a line with
// 100, a tab and blue gives 7 -> blue; the number 100 is not used. Table lines without a marker
// are ignored, and the first entry for an id wins.
void NetworkMonitorFeaturePluggableImpl::makePGmap(std::map<int, std::string>& tables) {
  std::ifstream in(rtTablesPath);
  std::string line;
  std::string pendingId;
  bool markerPending = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    const size_t hash = line.find('#');
    if (eq != std::string::npos && hash < eq) {
      // In "# pgid=7" the equals sign is at index 6; six characters from index 1 are " pgid=",
      // which trims to the key with its sign. This needs the # in the first column.
      if (trim(line.substr(1, eq)) == "pgid=") {
        pendingId = trim(line.substr(eq + 1));
        markerPending = true;
      }
      continue;
    }
    if (!markerPending) continue;
    // Cleared before the number is checked, so a bad marker uses up its table line and cannot
    // attach to a later one.
    markerPending = false;
    const size_t tab = line.find('\t');
    const std::string name = trim(tab == std::string::npos ? line : line.substr(tab + 1));
    int id = 0;
    if (!leadingInt(pendingId, id)) {
      QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_WARN,
              "NetworkMonitor::makePGmap: port group id is not a number")
          .add("pgid", pendingId)
          .add("table", name);
      continue;
    }
    tables.emplace(id, name);
  }
}

// ---- events ----

void NetworkMonitorFeaturePluggableImpl::recordEvent(const std::string& ns, unsigned ifindex,
                                                     const std::string& ifname, unsigned event) {
  if (!pendingEvents) pendingEvents = std::make_unique<std::map<std::string, NSEvents>>();
  NSEvents& pending = (*pendingEvents)[ns];
  if (!ifname.empty()) pending.ifNames[ifindex] = ifname;
  // Bits add up until dispatch: LinkUp (1) and then AddressChanged (16) leave 17, so subscribers
  // learn what happened but not how often or in which order.
  pending.events[ifindex] |= event;
  // Zero means that no burst is open. Later events leave the start time alone.
  if (firstEventTime == 0) firstEventTime = monotonicNow();
}

void NetworkMonitorFeaturePluggableImpl::linkCallback(const std::string& ns, const Netlink::LinkInfo& link,
                                                      bool present) {
  // An interface that is gone and one that is administratively down both count as LinkDown; the
  // operational state is only logged.
  const unsigned event = present && link.up ? LinkUp : LinkDown;
  if (debug)
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE, "NetworkMonitorFeatureLinux linkCallback")
        .addHex("eventType", event)
        .add("ns", ns)
        .addInt("ifindex", link.ifindex)
        .add("iface", link.ifname)
        .add("admin", link.up)
        .add("oper", link.running && link.up);
  qvl::ScopedLock lock(eventMutex);
  recordEvent(ns, link.ifindex, link.ifname, event);
}

void NetworkMonitorFeaturePluggableImpl::addressCallback(const std::string& ns, const Netlink::LinkInfo& link,
                                                         const IPCidr& address, bool added) {
  const unsigned event = added ? AddressChanged : AddressRemoved;
  if (debug)
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE, "NetworkMonitorFeatureLinux addressCallback")
        .addHex("eventType", event)
        .add("ns", ns)
        .addInt("ifindex", link.ifindex)
        .add("iface", link.ifname)
        .add("addr", address);
  qvl::ScopedLock lock(eventMutex);
  recordEvent(ns, link.ifindex, link.ifname, event);
  if (added) return;
  // A selected underlay address that goes away: the link manager re-checks
  // its links now rather than at the next burst.
  std::vector<UnderlayAddressInfo> selected;
  PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
      &LinkManagerFeatureInterface::getSelectedAddresses)(selected, static_cast<LMTrafficClass>(255),
                                                          address.addressFamily());
  for (const UnderlayAddressInfo& info : selected) {
    // Name and address must both match, as the same address may sit on another link. One match is
    // enough to ask for the run, so the loop stops there.
    if (info.linkName != link.ifname || info.address != address) continue;
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE,
            "NetworkMonitorFeatureLinux addressCallback: selected underlay address deleted")
        .addInt("ifindex", link.ifindex)
        .add("iface", link.ifname)
        .add("addr", address);
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::runNow)("lm_linkstat");
    break;
  }
}

void NetworkMonitorFeaturePluggableImpl::routeCallback(const std::string& ns, const Route& route,
                                                       bool added) {
  const unsigned event = added ? RouteChanged : RouteRemoved;
  if (debug)
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE, "NetworkMonitorFeatureLinux routeCallback")
        .addHex("eventType", event)
        .add("ns", ns)
        .add("route", route.toString());
  qvl::ScopedLock lock(eventMutex);
  const unsigned ifindex = route.getIfindex();
  recordEvent(ns, ifindex, ifindex != 0 ? route.getInterface() : std::string(), event);
  // Route events of other namespaces still join the burst above, but the stored route tables
  // mirror the host namespace alone, like the neighbours they are joined with.
  if (ns != kHostNamespace || !route.getTarget().isValid()) return;
  IPTrie<Route>& tree = underlay.routesByTable[route.getTableID()];
  if (added) {
    tree.insert(route.getTarget(), route);
    return;
  }
  auto found = tree.find_exact(route.getTarget());
  if (found != tree.end()) tree.erase(found);
}

// Works on the stored neighbour table and adds nothing to the burst. The first sight of an address
// is stored without a report, and a removal erases it without one; a report needs an older entry
// to compare with.
void NetworkMonitorFeaturePluggableImpl::neighborCallback(const std::string& ns, const Neighbor& neighbor,
                                                          bool added) {
  const IPAddress& ip = neighbor.getDestinationIP();
  if (debug) {
    const unsigned event = added ? NeighborChanged : NeighborRemoved;
    if (ip.isValid())
      QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE,
              "NetworkMonitorFeatureLinux neighborCallback")
          .addHex("eventType", event)
          .add("ns", ns)
          .add("iface", neighbor.getIfname())
          .add("ip", ip)
          .add("mac", neighbor.getLLaddrMAC())
          .addHex("state", static_cast<uint16_t>(neighbor.getState()));
    else
      QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE,
              "NetworkMonitorFeatureLinux neighborCallback")
          .addHex("eventType", event)
          .add("ns", ns)
          .add("iface", neighbor.getIfname())
          .add("mac", neighbor.getLLaddrMAC())
          .add("br_port", neighbor.getBridgeIfname())
          .addHex("state", static_cast<uint16_t>(neighbor.getState()));
  }
  if (ns != kHostNamespace || !ip.isValid()) return;
  qvl::ScopedLock lock(eventMutex);
  auto stored = underlay.neighbors.find(ip);
  if (!added) {
    if (stored != underlay.neighbors.end()) underlay.neighbors.erase(stored);
    return;
  }
  if (stored == underlay.neighbors.end()) {
    underlay.neighbors.emplace(ip, neighbor);
    return;
  }
  const unsigned oldState = stored->second.getState();
  const unsigned newState = neighbor.getState();
  const MACAddress oldMac = stored->second.getLLaddrMAC();
  // Loss is tested first. Stale (0x04) to failed (0x20) leaves 0x20 outside the mask and passes
  // the zero address as the new MAC; reachable to stale with the same MAC reports nothing.
  if (validState(oldState) && (newState & ~kValidNeighborStates) != 0)
    underlayNeighborChange(neighbor.getIfname(), ip, oldMac, MACAddress::ZERO);
  else if (neighbor.getLLaddrMAC() != oldMac)
    underlayNeighborChange(neighbor.getIfname(), ip, oldMac, neighbor.getLLaddrMAC());
  stored->second = neighbor;
}

// Finds the affected peers by following routes from each peer address towards the host's
// neighbours: if peer address P is routed via gateway G, a change at G names that peer. eventMutex
// must be held throughout, because the route and peer maps are walked in place.
void NetworkMonitorFeaturePluggableImpl::underlayNeighborChange(const std::string& ifname,
                                                                const IPAddress& ip, const MACAddress& oldMac,
                                                                const MACAddress& newMac) {
  std::set<IPAddress> peers;
  const auto& entries = underlay.peerUnderlayIps;
  // Several peers can share one address; upper_bound moves on to the next distinct address, so
  // each one is walked only once.
  for (auto it = entries.begin(); it != entries.end(); it = entries.upper_bound(it->first)) {
    const IPAddress& target = it->first;
    bool reached = false;
    for (const auto& [table, tree] : underlay.routesByTable) {
      IPAddress hop = target;
      for (int step = 0; step < kMaxNextHops; ++step) {
        auto route = tree.find(hop);
        // The walk ends where no further next hop is known, and the last hop reached is compared
        // with the neighbour. A peer address that is itself the neighbour matches without any hop.
        if (route == tree.end() || !route->second.getNextHop().isValid()) break;
        hop = route->second.getNextHop();
      }
      if (hop == ip) {
        reached = true;
        break;
      }
    }
    if (!reached) continue;
    const auto range = entries.equal_range(target);
    for (auto peer = range.first; peer != range.second; ++peer) peers.insert(peer->second);
  }
  if (peers.empty()) return;
  const std::vector<std::string> shown = [&peers] {
    std::vector<std::string> texts;
    for (const IPAddress& peer : peers) texts.push_back(peer.toString());
    return texts;
  }();
  const std::string noun = "peers";
  if (newMac.isValid())
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_INFO,
            "NetworkMonitor: neighbor MAC address changed")
        .add("interface", ifname)
        .add("ip", ip)
        .add("old_mac", oldMac)
        .add("new_mac", newMac)
        .add("potentially_affected_peers", BasicLog::Summarize(shown, noun, 3));
  else
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_INFO,
            "NetworkMonitor: neighbor no longer reachable")
        .add("interface", ifname)
        .add("ip", ip)
        .add("old_mac", oldMac)
        .add("potentially_affected_peers", BasicLog::Summarize(shown, noun, 3));
}

// ---- dispatch ----

void NetworkMonitorFeaturePluggableImpl::doPeriodic(const std::string&) {
  std::map<std::string, NSEvents> due;
  {
    qvl::ScopedLock lock(eventMutex);
    if (firstEventTime == 0) return;
    const uint64_t now = monotonicNow();
    // The clock went back: the wait starts again from here.
    if (now < firstEventTime) firstEventTime = now;
    if (now >= firstEventTime + kBurstMicros) {
      // Swapping hands over the batch and leaves an empty map, so the handlers can go on recording
      // while the callbacks run without eventMutex.
      if (pendingEvents) due.swap(*pendingEvents);
      firstEventTime = 0;
    }
  }
  for (auto& [ns, events] : due) invokeCallbacks(ns, events);
}

void NetworkMonitorFeaturePluggableImpl::invokeCallbacks(const std::string& ns, NSEvents& events) {
  if (events.events.empty()) return;
  PlatformConfig config;
  const bool loaded = config.load();
  M2Connection* conn = M2Client::currentConnection();
  const bool online = conn != nullptr && conn->isConnectedWithSession();
  for (const auto& [ifindex, mask] : events.events) {
    const auto named = events.ifNames.find(ifindex);
    const std::string ifname = named != events.ifNames.end() ? named->second : std::string();
    {
      // Callbacks run with subscriptionMutex held, so a callback should not call subscribe or
      // unsubscribe. The mask handed over is the full one, including bits the subscriber did not
      // ask for: a mask of 17 matches a subscriber to 16 and is passed as 17.
      qvl::ScopedLock lock(subscriptionMutex);
      for (const auto& [name, subscription] : subscriptions)
        if ((subscription.events & mask) != 0 && subscription.callback)
          subscription.callback(ifname, static_cast<int>(ifindex), mask, ns);
    }
    // Without a session or a loaded configuration no delta is published now; the flag marks a
    // report as still pending.
    if (online && loaded)
      publishDeltaStatus(ns, ifname, config);
    else
      publishPending = true;
  }
  events.events.clear();
}

// ---- peers' underlay addresses ----

void NetworkMonitorFeaturePluggableImpl::m2Updated(const std::string& channel, const JsonHash* data) {
  if (data == nullptr) return;
  const JsonArray* list = data->getArrayValue("underlay_ips");
  // A missing list leaves the stored addresses alone, whereas an empty one removes those of this
  // peer.
  if (list == nullptr) return;
  std::set<IPAddress> fresh;
  // Element by element: a long list of numbers (no entries) stays its text.
  list->forEachElement([&](const JsonNode& element) {
    const JsonHash* entry = element.asObject();
    if (entry == nullptr || entry->getStringValue("ip_role") != "underlay_ip") return;
    const IPAddress ip(entry->getStringValue("ip"));
    if (ip.isValid()) fresh.insert(ip);
  });
  M2Client* client = M2Client::getInstance();
  const std::string hitText =
      client != nullptr ? client->getCache()->getHASafeHIT(channel, AF_INET6) : std::string();
  const IPAddress hit(hitText);
  // The HIT identifies the peer in the map, so without a valid one neither additions nor removals
  // can be attributed.
  if (!hit.isValid()) {
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_WARN,
            "NetworkMonitor::m2Updated: unknown or invalid HIT for peer")
        .add("channel", channel)
        .add("hit", hitText);
    return;
  }
  qvl::ScopedLock lock(eventMutex);
  auto& entries = underlay.peerUnderlayIps;
  // Brings this peer's entries in line with the list. If A and B are stored and B and C arrive, A
  // is erased, B is struck from fresh, and C remains there to be added below. Entries of other
  // peers are passed over, even for the same address.
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second != hit) {
      ++it;
      continue;
    }
    if (fresh.count(it->first) == 0) {
      QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE,
              "NetworkMonitor::m2Updated removing peer underlay IP")
          .add("channel", channel)
          .add("peer_hit", hit)
          .add("ip", it->first);
      it = entries.erase(it);
    } else {
      fresh.erase(it->first);
      ++it;
    }
  }
  for (const IPAddress& ip : fresh) {
    QVL_LOG(networkMonitorFeatureLinuxLog(), QVL_LOGLEVEL_TRACE,
            "NetworkMonitor::m2Updated adding peer underlay IP")
        .add("channel", channel)
        .add("peer_hit", hit)
        .add("ip", ip);
    entries.emplace(ip, hit);
  }
}
