// The underlay: the link manager's selection of links, handed to the
// protocol thread as its local address list, the local peer's underlay
// addresses derived from it, the bypass port group it implies, and the
// underlay and NAT addresses of remote peers from overlay deltas.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hip/hip_addr.h"
#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

constexpr int64_t kUnderlayRequestInterval = 5'999'999;  // microseconds

// A HIP link whose address is no address would end the daemon's address
// list there and announce "invalid" as an underlay address: left out.
bool usableHipLink(const LinkInfo& link, const char* where) {
  if (!link.carries(kLinkTrafficHip)) return false;
  if (link.ip.isValid()) return true;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "selectUnderlay skipping a link without a valid address")
      .add("iface", link.iface)
      .add("for", where);
  return false;
}

// Changed when the sizes differ or a text has no entry with its address.
bool underlayDiffers(const std::set<std::string>& texts, const std::vector<M2UnderlayIP>& list) {
  if (texts.size() != list.size()) return true;
  for (const std::string& text : texts) {
    const IPAddress a(text);
    if (std::none_of(list.begin(), list.end(), [&](const M2UnderlayIP& e) { return e.address == a; }))
      return true;
  }
  return false;
}

}  // namespace

void HipConfigPlugin::selectUnderlay(const JsonArray& selected) {
  if (selected.size() == 0) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "selectUnderlay").add("selected", selected.toString());
  std::string addresses;
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    const int before = lm_status.bypassPortGroup();
    std::vector<LinkInfo> links;
    int bypassPg = -1;
    int bestPriority = -1;
    for (const JsonNode* element : selected) {
      if (element == nullptr) continue;
      links.emplace_back(*element);
      const LinkInfo& link = links.back();
      // The lowest priority wins; the earlier link a tie.
      if (link.carries(kLinkTrafficBypass) && (bestPriority == -1 || link.priority < bestPriority)) {
        bypassPg = link.pg_id;
        bestPriority = link.priority;
      }
    }
    if (links == lm_status.links && bypassPg == lm_status.bypass_pg) return;
    lm_status.links = std::move(links);
    lm_status.new_selection = true;
    lm_status.bypass_pg = bypassPg;
    for (const LinkInfo& link : lm_status.links)
      if (usableHipLink(link, "underlay addresses")) addresses += link.ip.toString() + " ";
    if (before >= 0 && before != lm_status.bypassPortGroup()) policy_cache.remove(before);
  }
  setUnderlayIpAddress(addresses);
  if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onUnderlayChanged();
}

int HipConfigPlugin::selectUnderlay(lm_addr_info** out, int* count, int requestWhenNothingNew) {
  bool handed = false;
  bool ask = false;
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (lm_status.new_selection) {
      std::vector<const LinkInfo*> hip;
      for (const LinkInfo& link : lm_status.links)
        if (usableHipLink(link, "daemon")) hip.push_back(&link);
      // Never a zero-sized request: a selection without HIP links is still
      // handed over, as a non-null array with a count of 0.
      auto* array =
          static_cast<lm_addr_info*>(std::calloc(std::max<size_t>(hip.size(), 1), sizeof(lm_addr_info)));
      if (array == nullptr) {
        *count = 0;
        QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Memory allocation failed!");
      } else {
        for (size_t i = 0; i < hip.size(); ++i) {
          const LinkInfo& link = *hip[i];
          lm_addr_info& e = array[i];
          std::memcpy(e.if_name, link.iface.data(), std::min(link.iface.size(), sizeof e.if_name));
          e.if_index = link.ifindex;
          if (link.ip.addressFamily() == AF_INET) {
            sockaddr_in v4{};
            link.ip.copyTo(v4);
            v4.sin_port = 0;
            std::memcpy(&e.addr, &v4, sizeof v4);
          } else {
            link.ip.copyTo(e.addr);
            e.addr.sin6_port = 0;
          }
          e.lm_grp = link.lm_group;
        }
        *out = array;
        *count = static_cast<int>(hip.size());
        lm_status.new_selection = false;
        handed = true;
      }
    }
    if (!handed && requestWhenNothingNew != 0) {
      const int64_t now = get_monotonic_time();
      if (last_underlay_request == 0 || now - last_underlay_request > kUnderlayRequestInterval) {
        last_underlay_request = now;
        ask = true;
      }
    }
  }
  if (ask) MapClientFifoWriter::getInstance()->getUnderlayInfo();
  return handed ? 1 : 0;
}

int HipConfigPlugin::setUnderlayIpAddress(const std::string& addresses) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Setting local vantor config underlay IPs");
  std::set<std::string> texts;
  size_t start = 0;
  for (;;) {
    const size_t blank = addresses.find(' ', start);
    if (blank == std::string::npos) {
      // What follows the last blank; nothing there adds nothing.
      if (start < addresses.size()) texts.insert(addresses.substr(start));
      break;
    }
    texts.insert(addresses.substr(start, blank - start));
    start = blank + 1;
  }
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (my_uid.empty() || !overlay_config || !overlay_config->localPeer) return 0;
  M2Peer& local = *overlay_config->localPeer;
  if (!underlayDiffers(texts, local.underlayIPs)) return 0;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Underlay IP address change detected");
  local.setUnderlayIPs(texts.begin(), texts.end());
  config_changed = true;
  return 0;
}

bool HipConfigPlugin::underlayIPChangeDetected(const std::set<std::string>& addresses) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (my_uid.empty()) return false;
  static const std::vector<M2UnderlayIP> none;
  const bool haveLocal = overlay_config && overlay_config->localPeer;
  return underlayDiffers(addresses, haveLocal ? overlay_config->localPeer->underlayIPs : none);
}

void HipConfigPlugin::setUnderlayIPs(int64_t peerId, const std::set<std::string>& addresses) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  std::shared_ptr<M2Peer> peer = overlay_config ? overlay_config->lookupPeer(peerId) : nullptr;
  if (!peer) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "setUnderlayIPs - Peer not found").addInt("peer_id", peerId);
    return;
  }
  // Every entry goes, "ip_nat" ones too.
  peer->setUnderlayIPs(addresses.begin(), addresses.end());
  config_changed = true;
}

void HipConfigPlugin::handleUnderlayIPsUpdate(long id, const JsonArray& entries) {
  std::set<std::string> addresses;
  // Element by element: a long list of numbers (no entries) stays its text.
  entries.forEachElement([&](const JsonNode& element) {
    if (const JsonHash* entry = element.asObject()) addresses.insert(entry->getStringValue("ip"));
  });
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    // This device's addresses come from the selection and the daemon only.
    if (overlay_config && id == overlay_config->getPeerID()) return;
  }
  setUnderlayIPs(id, addresses);
}

void HipConfigPlugin::handleIpNatUpdate(long id, const std::string& address) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config || id == overlay_config->getPeerID()) return;
  std::shared_ptr<M2Peer> peer = overlay_config->lookupPeer(static_cast<int64_t>(id));
  if (!peer || peer == overlay_config->localPeer) return;
  auto nat = std::find_if(peer->underlayIPs.begin(), peer->underlayIPs.end(),
                          [](const M2UnderlayIP& e) { return e.role == "ip_nat"; });
  if (nat == peer->underlayIPs.end()) {
    peer->underlayIPs.emplace_back(address, 0, "ip_nat");
    config_changed = true;
    return;
  }
  const IPAddress parsed(address);
  if (parsed == nat->address) return;
  nat->address = parsed;
  config_changed = true;
}

std::string HipConfigPlugin::getLocalUnderlayIP() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config || !overlay_config->localPeer) return std::string();
  return overlay_config->localPeer->underlayIPStr();
}
