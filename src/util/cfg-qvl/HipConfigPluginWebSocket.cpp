// How the websocket transport reaches a peer: the relay named by the peer's
// "relay_wss", the relay's addresses as the agent resolves them followed by
// the peer's underlay addresses, and the local links that carry HIP.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/net/ParseURI.h"

WebSocketPeerInfo HipConfigPlugin::getPeerWebSocketAddress(const in6_addr& hit) {
  std::string host;
  int port = 0;
  std::vector<IPAddress> underlay;
  std::vector<LinkInfo> links;
  {
    // Only copies are taken under the lock: resolving the relay's name asks
    // the agent and may take more than a second, which every packet
    // decision would otherwise wait for.
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    if (!overlay_config) return {};
    const std::shared_ptr<M2Peer> peer = overlay_config->lookupPeer(IPCidr(IPAddress(hit), 128));
    if (!peer) return {};
    ParseURI uri;
    if (!uri.doParse(peer->relayWss)) return {};
    host = uri.authority().getHost();
    port = uri.authority().getPort();
    for (const M2UnderlayIP& entry : peer->underlayIPs) underlay.push_back(entry.address);
    for (const LinkInfo& link : lm_status.links)
      if (link.carries(kLinkTrafficHip)) links.push_back(link);
  }

  std::list<IPAddress> resolved;
  resolveHostname(host, resolved);
  std::vector<IPAddress> candidates;
  // The transport takes an invalid address as the end of the candidates:
  // one here (an entry naming a host, or an answer that is no address)
  // would hide every address after it.
  for (const IPAddress& a : resolved)
    if (a.isValid()) candidates.push_back(a);
  for (const IPAddress& a : underlay)
    if (a.isValid() && std::find(candidates.begin(), candidates.end(), a) == candidates.end())
      candidates.push_back(a);
  return WebSocketPeerInfo(std::move(host), port, std::move(candidates), std::move(links));
}
