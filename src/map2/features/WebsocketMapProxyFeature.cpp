/*
 * Keeps the relay table and three nested cursors into it: relay, underlay, and address of the
 * relay. Manager notices and settings change the table; getProxy() returns what the cursors point
 * at, and nextProxy() moves them on by a scan that resolves names as it goes. The same mutex,
 * proxyMutex, also guards the ring of session rows. The service thread is started and joined under
 * threadMutex, which is taken before proxyMutex where both are held. Since that thread takes
 * proxyMutex itself, code holding it only notes that a start or stop is wanted and acts after
 * letting go.
 */
#include "map2/features/WebsocketMapProxyFeature.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "map2/client/M2Client.h"
#include "map2/feature/interfaces/DNSCacheFeature.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/ParseURI.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

WebsocketMapProxyFeaturePluggableImpl WebsocketMapProxyFeaturePluggableImpl_ementation;

// The parts follow the order of ProxyChoice. The empty host is what the getActive... methods test
// to tell that there is no choice.
const WebsocketMapProxyFeaturePluggableImpl::ProxyChoice WebsocketMapProxyFeaturePluggableImpl::NOPROXY{
    std::string(), 0, IPAddress(), std::string(), IPAddress(), std::string()};

namespace {

// The static pointer is made at the first call and keeps the source alive, so the raw pointer
// handed out stays good for later calls.
BasicLog::Source* websocketMapProxyFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Nothing is kept between calls: each one asks for the configuration again, so a scan works with
// the setting as it is then.
std::string confValue(const char* key) {
  ConfigUtils::Values conf;
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), conf, '=');
  return conf[key];
}

// False also without a client or when the attribute is not cached, so a device that has not yet
// learned its role counts as no relay.
bool ownRelayFlag() {
  M2Client* client = M2Client::getInstance();
  bool relay = false;
  return client != nullptr &&
         client->cacheBool(M2Utils::makeVantorChannel("attributes"), "websocket_relay", relay) && relay;
}

bool dnsQuery(const std::string& name, std::vector<IPAddress>& out, unsigned short family,
              const std::string& iface, const IPAddress* source) {
  return PluggableFeature<DNSCacheFeatureInterface>::getWrapper(&DNSCacheFeatureInterface::query)(
      name, out, true, family, nullptr, iface, source);
}

// Rows are read in place by other threads: written a word at a time.
void copyText(char* column, size_t width, const std::string& text) {
  // Longer text is cut to the column, and the rest is zeroed so that nothing of an earlier value
  // remains. Text that fills the column has no closing zero: a 16-character name takes all of
  // `iface`, so readers must go by the width.
  const size_t n = std::min(width, text.size());
  tm_row_write(column, text.data(), n);
  tm_row_write(column + n, nullptr, width - n);
}

// Gives "iface/address" pairs joined by commas, for log lines; an empty list gives an empty
// string.
std::string listText(const std::vector<std::pair<std::string, IPAddress>>& uls) {
  std::string out;
  for (const auto& [iface, ip] : uls) {
    if (!out.empty()) out += ',';
    out += iface + "/" + ip.toString();
  }
  return out;
}

std::string proxiesText(const WebsocketMapProxyFeaturePluggableImpl::Proxies& proxies) {
  std::string out;
  for (const auto& [key, proxy] : proxies) {
    if (!out.empty()) out += ',';
    out += proxy.url;
  }
  return out;
}

// The clock's wall ticks are microseconds; the rows' connected_at is kept in whole seconds.
int64_t wallSeconds() {
  return qvl::currentClock().wallTicks() / 1'000'000;
}

}  // namespace

// A relay without a peer (id 0) comes from a setting or a server list and starts with one
// anonymous reference; a peer's relay starts with none. The two kinds of holder are counted apart
// because add_remove_proxy() drops an entry only when both are gone.
WebsocketMapProxyFeaturePluggableImpl::Proxy::Proxy(const std::string& url_, int64_t peer)
    : url(url_), peer_id(peer), anonymous_refs(peer == 0 ? 1 : 0) {
  ParseURI uri;
  // A URL that does not parse still makes an entry, with an empty host and the default port.
  if (uri.doParse(url)) {
    host = uri.authority().getHost();
    const int p = uri.authority().getPort();
    // A port that is absent or out of range becomes 443: 0 and 70000 both do, while 8443 stays.
    port = p <= 0 || p > 65535 ? 443 : p;
  }
}

WebsocketMapProxyFeaturePluggableImpl::Session::Stats::Stats() {
  setState("NEW");
}

void WebsocketMapProxyFeaturePluggableImpl::Session::Stats::setState(const std::string& text) {
  copyText(state, sizeof(state), text);
}

void WebsocketMapProxyFeaturePluggableImpl::Session::Stats::setProxyName(const std::string& text) {
  copyText(relay_name, sizeof(relay_name), text);
}

void WebsocketMapProxyFeaturePluggableImpl::Session::Stats::setLocalInterface(const std::string& text) {
  copyText(iface, sizeof(iface), text);
}

void WebsocketMapProxyFeaturePluggableImpl::Session::Stats::clearTail() {
  // closed_at lies at offset 16 of the 464-byte row, so 448 bytes are zeroed while pid, seq and
  // connected_at stay. A column added before closed_at would survive the clearing, one added after
  // it is wiped.
  auto* bytes = reinterpret_cast<uint8_t*>(this);
  tm_row_write(bytes + offsetof(Stats, closed_at), nullptr, sizeof(Stats) - offsetof(Stats, closed_at));
}

const tmcol* WebsocketMapProxyFeaturePluggableImpl::Session::Stats::cols() {
  using S = Stats;
  // Each width and offset must match the field in Stats, since readers find the columns through
  // this table. pid and seq together are the key of a row; the entry without a name ends the list.
  static const tmcol columns[] = {
      {"pid", 4, offsetof(S, pid), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"seq", 4, offsetof(S, seq), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"connected_at", 8, offsetof(S, connected_at), TMCOL_TYPE_TIME, TMCOL_RULE_OR},
      {"closed_at", 8, offsetof(S, closed_at), TMCOL_TYPE_TIME, TMCOL_RULE_OR},
      {"state", 80, offsetof(S, state), TMCOL_TYPE_TEXT, TMCOL_RULE_OR},
      {"iface", 16, offsetof(S, iface), TMCOL_TYPE_TEXT, TMCOL_RULE_OR},
      {"client_addr", 28, offsetof(S, client_addr), TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR},
      {"relay_name", 256, offsetof(S, relay_name), TMCOL_TYPE_TEXT, TMCOL_RULE_OR},
      {"relay_addr", 28, offsetof(S, relay_addr), TMCOL_TYPE_SOCKADDR, TMCOL_RULE_OR},
      {"bytes_tx", 8, offsetof(S, bytes_tx), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR},
      {"bytes_rx", 8, offsetof(S, bytes_rx), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_OR},
      {"last_tx", 8, offsetof(S, last_tx), TMCOL_TYPE_USEC, TMCOL_RULE_OR},
      {"last_rx", 8, offsetof(S, last_rx), TMCOL_TYPE_USEC, TMCOL_RULE_OR},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}

WebsocketMapProxyFeaturePluggableImpl::WebsocketMapProxyFeaturePluggableImpl()
    : env{dnsQuery, confValue, ownRelayFlag}, proxy_it(proxies.end()), ring_it(ring.end()) {}

WebsocketMapProxyFeaturePluggableImpl::~WebsocketMapProxyFeaturePluggableImpl() {
  // Destroying a std::thread that is still joinable terminates the process, so the thread is
  // joined here even if destroy() was not called.
  stop();
}

void WebsocketMapProxyFeaturePluggableImpl::setEnvironment(Environment e) {
  // The lock does not cover readers such as initialize() and changeHTTPProxy(), which use env
  // without it; set the environment before the feature starts.
  qvl::ScopedLock lock(proxyMutex);
  env = std::move(e);
}

bool WebsocketMapProxyFeaturePluggableImpl::isRunning() {
  return running.load();
}

std::string WebsocketMapProxyFeaturePluggableImpl::getActiveProxy() {
  // This is not a plain read: getProxy() may have to scan first, which resolves names while
  // holding proxyMutex.
  return std::get<0>(getProxy("getActiveProxy"));
}

std::string WebsocketMapProxyFeaturePluggableImpl::getActiveProxyURI() {
  const ProxyChoice choice = getProxy("getActiveProxyURI");
  if (std::get<0>(choice).empty()) return {};
  // Built from the relay's host name and port, not from the address chosen for it; any path in the
  // configured URL is left out.
  return "wss://" + std::get<0>(choice) + ":" + std::to_string(std::get<1>(choice));
}

std::pair<std::string, IPAddress> WebsocketMapProxyFeaturePluggableImpl::getActiveProxySourceAddr() {
  const ProxyChoice choice = getProxy("getActiveProxySourceAddr");
  if (std::get<0>(choice).empty()) return {std::string(), IPAddress()};
  return {std::get<3>(choice), std::get<4>(choice)};
}

void WebsocketMapProxyFeaturePluggableImpl::addProxyAddress(const std::string& url) {
  bool wantStart = false;
  {
    qvl::ScopedLock lock(proxyMutex);
    // Id 0 marks an anonymous reference. Adding the same URL twice raises its count and wants no
    // second start.
    add_remove_proxy(url, 0, true, wantStart);
  }
  if (wantStart) start();
}

// Returns the table's entry, or null when it was erased, not found, or belongs to another peer.
// The pointer holds only while the caller keeps proxyMutex, as another thread may erase the entry
// afterwards.
WebsocketMapProxyFeaturePluggableImpl::Proxy* WebsocketMapProxyFeaturePluggableImpl::add_remove_proxy(
    const std::string& rawUrl, int64_t peer_id, bool add, bool& wantStart) {
  std::string url;
  // The lower-case URL is the key, so spellings that differ only in case share one entry.
  string_tolower(url, rawUrl);
  if (add) {
    auto found = proxies.find(url);
    if (found == proxies.end()) {
      found = proxies.emplace(url, Proxy(url, peer_id)).first;
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_DEBUG, "WebsocketMapProxy proxy adding proxy")
          .add("url", url)
          .add("peer_id", peer_id);
      // The entry is kept even when this device is a relay itself, so that m2Updated() can start
      // the service from the table once that role ends.
      if (env.isRelay && env.isRelay()) {
        QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE,
                "WebsocketMapProxyFeature: not starting localhost:8096 proxy since we are a websocket proxy");
      } else {
        wantStart = true;
      }
      return &found->second;
    }
    Proxy& proxy = found->second;
    if (peer_id == 0) {
      ++proxy.anonymous_refs;
    } else if (proxy.peer_id == 0) {
      // A relay first known from a setting is taken over by the peer that announces it, and its
      // anonymous references stay.
      proxy.peer_id = peer_id;
    } else if (proxy.peer_id != peer_id) {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_WARN,
              "WebsocketMapProxy multiple peers with same WebSocket URL")
          .add("url", url)
          .add("peer_a", peer_id)
          .add("peer_b", proxy.peer_id);
      // The first peer keeps the entry. Null keeps the caller from replacing that peer's addresses
      // with those of the second one.
      return nullptr;
    }
    return &proxy;
  }

  Proxies::iterator found = proxies.end();
  // A peer that withdraws its relay sends no URL, so its entry is found by peer id. Id 0 is not
  // searched for, as it would match any anonymous entry.
  if (url.empty()) {
    if (peer_id != 0)
      found = std::find_if(proxies.begin(), proxies.end(),
                           [peer_id](const auto& entry) { return entry.second.peer_id == peer_id; });
  } else {
    found = proxies.find(url);
  }
  if (found == proxies.end()) return nullptr;
  Proxy* result = &found->second;
  found->second.peer_id = 0;
  // The peer's hold is gone, but an entry with anonymous references stays usable. With
  // anonymous_refs at 1 it remains and is returned; at 0 it is erased.
  if (found->second.anonymous_refs == 0) {
    const bool wasCurrent = found == proxy_it;
    auto next = proxies.erase(found);
    // Erasing from a map invalidates only the iterator to that element, so the cursor needs moving
    // only if it stood there. It may become end(), which makes the next getProxy() start from the
    // first relay.
    if (wasCurrent) proxy_it = next;
    result = nullptr;
  }
  if (proxies.empty()) {
    QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_DEBUG, "Last WebSocket proxy removed, stopping.")
        .add("url", url);
    // The loop ends on its next wake-up; the next start() or stop() joins it.
    running = false;
  }
  return result;
}

void WebsocketMapProxyFeaturePluggableImpl::m2Updated(const std::string& channel, const JsonHash* data) {
  if (data == nullptr) return;
  // The device's own channel carries its UID as id, not a number.
  std::string type;
  std::string idText;
  std::string attribute;
  // Beyond this point two kinds of channel matter: a peer with a numeric id, and this device's own
  // channel. Others fall through without effect.
  if (!M2Utils::parseChannel(channel, type, idText, attribute)) return;
  bool wantStart = false;
  bool wantStop = false;
  const long id = type == "peer" ? M2Utils::parseID(idText) : 0;
  if (type == "peer" && id != 0) {
    const JsonNode* relayNode = data->get("relay_wss");
    // A missing or non-string value becomes empty, which is handled as a removal of the peer's
    // relay.
    const std::string relay_wss =
        relayNode != nullptr && relayNode->asStringValue() != nullptr ? relayNode->asString() : std::string();
    const JsonArray* underlay = data->getArrayValue("underlay_ips");
    // Held to the end of the branch, because `entry` points into the table.
    qvl::ScopedLock lock(proxyMutex);
    Proxy* entry = add_remove_proxy(relay_wss, id, !relay_wss.empty(), wantStart);
    // The last relay gone: the loop ends now, not at its next wake-up.
    wantStop = proxies.empty();
    // Without an "underlay_ips" array the addresses known so far stay; with one they are replaced
    // as a whole, and elements without a valid "ip" are left out.
    if (underlay != nullptr && entry != nullptr) {
      entry->peer_ips.clear();
      // Element by element: a long list of numbers (no entries) stays its text.
      underlay->forEachElement([&](const JsonNode& element) {
        const JsonHash* item = element.asObject();
        if (item == nullptr) return;
        const IPAddress ip(item->getStringValue("ip"));
        if (ip.isValid()) entry->peer_ips.push_back(ip);
      });
    }
  } else if (type == "vantor" && !idText.empty() && idText == DeviceUtils::getQTF_UID()) {
    const bool relay = data->getBoolValue("websocket_relay");
    qvl::ScopedLock lock(proxyMutex);
    // Becoming a relay stops the service but leaves the table filled, which is what the branch
    // below needs to start again later.
    if (relay && running) {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO,
              "WebsocketMapProxyFeature: stopping since we are a now WebsocketProxy");
      wantStop = true;
    } else if (!relay && !proxies.empty()) {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO,
              "WebsocketMapProxyFeature: starting since we are no longer a WebsocketProxy");
      // Also set when the service already runs; start() then finds its thread and returns.
      wantStart = true;
    }
  }
  // Never under the proxy mutex: the service thread takes it while it ends.
  if (wantStart) start();
  if (wantStop) stop();
}

void WebsocketMapProxyFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig*) {
  // The configured relay is entered before the subscriptions, as an anonymous entry that no peer's
  // withdrawal can erase.
  const std::string configured = env.setting ? env.setting("ws_proxy") : std::string();
  if (!configured.empty()) addProxyAddress(configured);
  M2Listener::subscribe(this, "vantor", "", "attributes", "websocket_relay");
  // Notices for either peer attribute end in the same branch of m2Updated(), which reads both.
  M2Listener::subscribe(this, "peer", "", "attributes", "relay_wss");
  M2Listener::subscribe(this, "peer", "", "attributes", "underlay_ips");
}

// Replaces the list of underlays while keeping the current one if it is still offered, so that a
// change elsewhere in the list does not disturb the current choice.
void WebsocketMapProxyFeaturePluggableImpl::selectUnderlay(const JsonArray& selected) {
  qvl::ScopedLock lock(proxyMutex);
  const bool hadCurrent = ul_iface_ips_it < ul_iface_ips.size();
  // Copied by value, because the list is cleared next and the position alone means nothing in the
  // new one.
  const std::pair<std::string, IPAddress> current =
      hadCurrent ? ul_iface_ips[ul_iface_ips_it] : std::pair<std::string, IPAddress>();
  ul_iface_ips.clear();
  for (const JsonNode* element : selected) {
    const JsonHash* item = element != nullptr ? element->asObject() : nullptr;
    if (item == nullptr) continue;
    std::string ip = item->getStringValue("ip");
    const size_t slash = ip.find('/');
    // A prefix length after the slash is cut off, leaving the bare address to parse.
    if (slash != std::string::npos) ip.resize(slash);
    ul_iface_ips.emplace_back(item->getStringValue("iface"), IPAddress(ip));
  }
  auto same = hadCurrent ? std::find(ul_iface_ips.begin(), ul_iface_ips.end(), current) : ul_iface_ips.end();
  if (same != ul_iface_ips.end()) {
    ul_iface_ips_it = static_cast<size_t>(same - ul_iface_ips.begin());
  } else {
    ul_iface_ips_it = 0;
    if (proxy_it != proxies.end()) {
      // The addresses were resolved for an underlay that is gone. With none left and the index at
      // 0, the next getProxy() scans again, for the same relay but from the first underlay.
      proxy_it->second.ips.clear();
      proxy_it->second.ip_it = 0;
    }
  }
  QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO, "WebsocketMapProxy received LM change")
      .add("current_ul", hadCurrent ? current.first + "/" + current.second.toString() : std::string())
      .add("uls", listText(ul_iface_ips));
}

WebsocketMapProxyFeaturePluggableImpl::ProxyChoice WebsocketMapProxyFeaturePluggableImpl::choiceLocked() {
  // Needs proxy_it at an entry and ip_it inside its addresses; getProxy() checks both first.
  // Without an underlay the interface name and local address are left empty.
  const Proxy& proxy = proxy_it->second;
  const bool haveUl = ul_iface_ips_it < ul_iface_ips.size();
  return ProxyChoice(proxy.host, proxy.port, proxy.ips[proxy.ip_it],
                     haveUl ? ul_iface_ips[ul_iface_ips_it].first : std::string(),
                     haveUl ? ul_iface_ips[ul_iface_ips_it].second : IPAddress(), proxy.resolved_http_proxy);
}

// Repeated calls give the same choice until nextProxy(), an underlay change or a removal moves the
// cursors. `whence` serves the log only.
WebsocketMapProxyFeaturePluggableImpl::ProxyChoice WebsocketMapProxyFeaturePluggableImpl::getProxy(
    const char* whence) {
  qvl::ScopedLock lock(proxyMutex);
  // Without a current address (a scan that found nothing, or an underlay
  // change) scan first: never read past the end of the addresses.
  const int64_t now = qvl::currentClock().monotonicTicks();
  if (proxy_it == proxies.end() || proxy_it->second.ip_it >= proxy_it->second.ips.size()) scanLocked(now);
  // Checked again because a scan may end without an address, for example when no relay is known or
  // no name resolves.
  if (proxy_it == proxies.end() || proxy_it->second.ip_it >= proxy_it->second.ips.size()) {
    QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO,
            "WebsocketMapProxy::getProxy no interface and proxy available")
        .add("whence", whence)
        .add("ifaces", listText(ul_iface_ips))
        .add("proxies", proxiesText(proxies));
    return NOPROXY;
  }
  return choiceLocked();
}

void WebsocketMapProxyFeaturePluggableImpl::nextProxy(const char* whence) {
  qvl::ScopedLock lock(proxyMutex);
  QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE, "WebsocketMapProxy::nextProxy called by")
      .add("whence", whence);
  scanLocked(qvl::currentClock().monotonicTicks());
}

// Moves to the next usable combination: first the next address of the relay, then the next
// underlay, then the next relay. With one underlay and relays A (two addresses) and B, calls go
// from A's first address to its second, then resolve B. `now` must be later than that of the
// previous scan, or relays stamped then look already tried.
void WebsocketMapProxyFeaturePluggableImpl::scanLocked(int64_t now) {
  bool advance = false;
  if (proxy_it == proxies.end()) {
    proxy_it = proxies.begin();
    ul_iface_ips_it = 0;
    if (proxies.empty()) {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE, "WebsocketMapProxy::nextProxy no proxies");
      return;
    }
  }
  {
    Proxy& proxy = proxy_it->second;
    // A current address has just been given up. If there was none, `advance` stays false and the
    // loop resolves the current relay on the current underlay instead of skipping it.
    if (proxy.ip_it < proxy.ips.size()) {
      ++proxy.ip_it;
      if (proxy.ip_it < proxy.ips.size()) return;
      advance = true;
    }
  }
  for (;;) {
    if (advance) {
      if (ul_iface_ips_it < ul_iface_ips.size()) ++ul_iface_ips_it;
      // The underlays are used up, or there are none, in which case a relay gets a single try. The
      // relay is stamped with this scan's time and the cursor wraps to the next one.
      if (ul_iface_ips_it >= ul_iface_ips.size()) {
        ul_iface_ips_it = 0;
        proxy_it->second.resolved_at = now;
        ++proxy_it;
        if (proxy_it == proxies.end()) proxy_it = proxies.begin();
      }
    }
    // A stamp of `now` means the scan came back to a relay it has finished, which is what ends the
    // loop. If A and B both fail, both are stamped, the cursor returns to A and the scan stops
    // there with no current address.
    if (proxy_it == proxies.end() || proxy_it->second.resolved_at >= now) {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_NOTICE,
              "WebsocketMapProxy::nextProxy scanned the whole proxy list, no usable proxy")
          .add("uls", listText(ul_iface_ips))
          .add("proxies", proxiesText(proxies))
          .add("time_at_entry", now)
          .add("resolved_at", proxy_it == proxies.end() ? 0 : proxy_it->second.resolved_at);
      return;
    }
    Proxy& proxy = proxy_it->second;
    const bool haveUl = ul_iface_ips_it < ul_iface_ips.size();
    const std::string iface = haveUl ? ul_iface_ips[ul_iface_ips_it].first : std::string();
    const IPAddress local = haveUl ? ul_iface_ips[ul_iface_ips_it].second : IPAddress();
    // Both results belong to the underlay they were resolved on, so they are dropped before trying
    // another.
    proxy.resolved_http_proxy.clear();
    proxy.ips.clear();
    // The query is tied to the underlay's interface, address family and source address, to get
    // addresses meant for the path that will be used.
    const bool resolved = env.resolve && env.resolve(proxy.host, proxy.ips, local.addressFamily(), iface,
                                                     local.isValid() ? &local : nullptr);
    if (resolved) {
      const std::string http_proxy = env.setting ? env.setting("http_proxy") : std::string();
      if (!http_proxy.empty()) proxy.resolved_http_proxy = resolveHttpProxyUrl(http_proxy, iface, local);
    } else {
      QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO,
              "WebsocketMapProxy::nextProxy failed to resolve hostname")
          .add("iface", iface)
          .add("local_ip", local.toString())
          .add("address", proxy.host);
    }
    // Addresses the peer announced come after the resolved ones and are added even if the query
    // failed, so a relay stays reachable without DNS. Those of another family than the local
    // address are left out, as are duplicates.
    for (const IPAddress& ip : proxy.peer_ips) {
      if (local.isValid() && ip.addressFamily() != local.addressFamily()) continue;
      if (std::find(proxy.ips.begin(), proxy.ips.end(), ip) == proxy.ips.end()) proxy.ips.push_back(ip);
    }
    proxy.ip_it = 0;
    if (!proxy.ips.empty()) return;
    QVL_LOG(
        websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE,
        "WebsocketMapProxy::nextProxy DNS resolution didn't return any addresses AND no addresses available "
        "in peer::attributes");
    advance = true;
  }
}

// Replaces the host in the HTTP proxy's URL by its first address as resolved on the given
// underlay, keeping the rest of the URL. Empty when the URL does not parse, the host already is an
// address, or nothing was found.
std::string WebsocketMapProxyFeaturePluggableImpl::resolveHttpProxyUrl(const std::string& url,
                                                                       const std::string& iface,
                                                                       const IPAddress& local) {
  ParseURI uri;
  if (!uri.doParse(url)) return {};
  const std::string host = uri.authority().getHost();
  if (IPAddress(host).isValid()) return {};
  std::vector<IPAddress> ips;
  if (env.resolve &&
      env.resolve(host, ips, local.addressFamily(), iface, local.isValid() ? &local : nullptr) &&
      !ips.empty()) {
    uri.authority().setHost(ips.front().toString());
    std::string resolved;
    uri.renderURI(resolved);
    QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE,
            "WebsocketMapProxy::resolveHttpProxyUrl resolved hostname for proxy")
        .add("resolved_url", resolved);
    return resolved;
  }
  QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_TRACE,
          "WebsocketMapProxy::resolveHttpProxyUrl did not resolve hostname for proxy")
      .add("http_proxy", url);
  return {};
}

// Gives the row for a new session or attempt. The ring is ordered in time around ring_it, the
// newest row, so the one after it, wrapping at the end, is the oldest and the one to reuse.
WebsocketMapProxyFeaturePluggableImpl::StatsRow WebsocketMapProxyFeaturePluggableImpl::next_session_stats() {
  qvl::ScopedLock lock(proxyMutex);
  // One table for the process, made on first use; its rows are made under
  // a lock of its own, as each proxy object has its own service thread.
  static qvl::Mutex tableMutex;
  qvl::ScopedLock tableLock(tableMutex);
  // Allocated and not freed, so the table outlasts the rows held by objects that are destroyed at
  // exit.
  static tmstat::table<Session::Stats>* const statsTable = new tmstat::table<Session::Stats>(
      tmstat::Singleton::getSegment(), "wsmapproxy_sessions", Session::Stats::cols());
  const int64_t now = wallSeconds();
  if (ring.empty()) {
    Session::Stats initial;
    initial.pid = static_cast<uint32_t>(getpid());
    initial.seq = 1;
    initial.connected_at = now;
    ring.emplace_back(*statsTable, &initial);
    ring_it = ring.begin();
    return *ring_it;
  }
  // The sequence number goes on from the newest row, so a reused row gets a new key instead of its
  // old one.
  const uint32_t seq = tm_load(&(*ring_it)->seq) + 1;
  const uint32_t pid = tm_load(&(*ring_it)->pid);
  auto after = std::next(ring_it);
  if (after == ring.end()) after = ring.begin();
  // The oldest row is kept if its session began at most 3599 seconds ago and the ring has fewer
  // than 128 rows; a new row then goes in before it. At 3600 seconds, or with 128 rows, the oldest
  // is overwritten. The number of rows thus stays bounded, however often sessions reconnect.
  if (tm_load(&(*after)->connected_at) + 3599 >= now && ring.size() < kRingSize) {
    Session::Stats initial;
    initial.pid = pid;
    initial.clearTail();
    // Inserting before the oldest row puts the new one right behind the newest, also when the
    // position wrapped to the beginning. This keeps the ring's order.
    after = ring.emplace(after, *statsTable, &initial);
  }
  ring_it = after;
  Session::Stats* stats = ring_it->operator->();
  tm_store(&stats->seq, seq);
  tm_store(&stats->connected_at, now);
  // A reused row still holds its old session's state, addresses and counters.
  stats->clearTail();
  return *ring_it;
}

size_t WebsocketMapProxyFeaturePluggableImpl::ringSize() {
  qvl::ScopedLock lock(proxyMutex);
  return ring.size();
}

std::vector<WebsocketMapProxyFeaturePluggableImpl::Session::Stats>
WebsocketMapProxyFeaturePluggableImpl::sessionRows() {
  qvl::ScopedLock lock(proxyMutex);
  std::vector<Session::Stats> out;
  if (ring.empty()) return out;
  // The row after the cursor is the oldest.
  auto it = std::next(ring_it);
  for (size_t i = 0; i < ring.size(); ++i, ++it) {
    // Wraps before the row is read, which also covers a cursor on the last row, where the starting
    // position is end(). Counting to ring.size() visits each row once and finishes with the
    // newest.
    if (it == ring.end()) it = ring.begin();
    Session::Stats copy;
    // Copied through tm_row_read because the rows may be written while this runs.
    tm_row_read(&copy, it->operator->(), sizeof(copy));
    out.push_back(copy);
  }
  return out;
}

std::vector<WebsocketMapProxyFeaturePluggableImpl::Proxy>
WebsocketMapProxyFeaturePluggableImpl::proxiesSnapshot() {
  qvl::ScopedLock lock(proxyMutex);
  std::vector<Proxy> out;
  for (const auto& [key, proxy] : proxies) out.push_back(proxy);
  return out;
}

void WebsocketMapProxyFeaturePluggableImpl::changeHTTPProxy() {
  if (!running) return;
  // A relay keeps its service stopped, so a restart must not bring it up here.
  if (env.isRelay && env.isRelay()) return;
  QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_INFO,
          "Restarting WebsocketMapProxy to load new HTTP proxy setting");
  // stop() has joined the thread when it returns; without that, start() would find one still there
  // and do nothing.
  stop();
  start();
}

void WebsocketMapProxyFeaturePluggableImpl::factoryReset() {
  if (running) stop();
  // Holding threadMutex keeps another thread from starting the service while the table is being
  // emptied.
  qvl::ScopedLock threadLock(threadMutex);
  qvl::ScopedLock lock(proxyMutex);
  proxies.clear();
  // Clearing the map leaves the old iterator invalid; end() marks that no relay is current.
  proxy_it = proxies.end();
}

void WebsocketMapProxyFeaturePluggableImpl::destroy() {
  stop();
}

// Does nothing if the service runs. Callers must not hold proxyMutex, since the join below may
// wait for a thread that needs it.
void WebsocketMapProxyFeaturePluggableImpl::start() {
  qvl::ScopedLock lock(threadMutex);
  // Removing the last relay clears `running` without joining. Such a thread is joined first,
  // because assigning to a joinable std::thread terminates the process.
  if (!running && thread.joinable()) thread.join();
  if (thread.joinable()) return;
  QVL_LOG(websocketMapProxyFeatureLog(), QVL_LOGLEVEL_DEBUG, "WebsocketMapProxy starting up");
  // Set before the thread exists, so that its loop does not find the flag still false.
  running = true;
  thread = std::thread([this] { run(); });
}

// Ends the loop and waits for it; without a thread it returns at once, so repeated calls do no
// harm. Not to be called from the service thread, which would join itself, nor while holding
// proxyMutex.
void WebsocketMapProxyFeaturePluggableImpl::stop() {
  qvl::ScopedLock lock(threadMutex);
  if (!thread.joinable()) return;
  // Cleared before the wake-up: a loop woken earlier could still see true and go back to waiting.
  running = false;
  {
    // Wake the loop now rather than at its next heartbeat.
    qvl::ScopedLock contextLock(contextMutex);
    if (context != nullptr) lws_cancel_service(context);
  }
  // contextMutex is released by now, as the ending loop may need it to change the context pointer.
  // threadMutex stays held, so a start() from elsewhere waits until the old thread is gone.
  thread.join();
}
