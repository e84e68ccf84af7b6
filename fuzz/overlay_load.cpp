// Loads the overlay model from arbitrary JSON channels (any member may have
// any shape), then asks every lookup, writes the summaries and policy lists,
// resolves bypass host names, adds the DNS-server policy, carries names over
// into a second load, updates the overlays and resets. Nothing may crash,
// throw or leak.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "M2FuzzFiles.h"
#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Every member name and string value two levels down, as candidate addresses.
void collectTexts(const JsonHash& root, std::set<std::string>& out) {
  // Only members that are themselves objects are searched further. For
  // {"a":{"b":"c","d":{"e":"f"}}} the set gets a, b, c and d, but neither e nor f.
  for (const auto& [name, node] : root.getMap()) {
    out.insert(name);
    const JsonHash* channel = node->asObject();
    if (channel == nullptr) continue;
    for (const auto& [key, value] : channel->getMap()) {
      out.insert(key);
      if (const JsonString* s = value->asStringValue()) out.insert(s->getStr());
    }
  }
}

// Runs again after each change to a model, including a reset, so it must cope with empty maps.
// Most answers are dropped; only the two index checks abort.
void askEverything(M2OverlayConfig& cfg, const std::set<std::string>& texts) {
  std::ostringstream sink;
  for (const std::string& t : texts) {
    // The same text is asked as an address, as a plain string and as a prefix, to reach each
    // overload of lookupPeer.
    const IPAddress a(t);
    (void)cfg.lookupPeer(a);
    (void)cfg.lookupPeer(t);
    try {
      (void)cfg.lookupPeer(IPCidr(t));
    } catch (const std::exception&) {
      // An unreadable prefix length is the parser's, not the model's.
    }
    (void)cfg.hasRelayClient(a);
    (void)cfg.hasRelayPolicy(a, IPAddress::zero6);
  }
  // A lookup by id must give the very object the map holds, not an equal one; the uid index is
  // held to the same rule below.
  for (const auto& [id, peer] : cfg.peersById) {
    if (cfg.lookupPeer(id) != peer) std::abort();
    // One entry is built from a prefix and the other from a uid, so both forms of policy are
    // ordered by the set and written out.
    std::set<M1OverlayPolicy> policies = {M1OverlayPolicy(id, peer->name, IPCidr(peer->getActiveHit())),
                                          M1OverlayPolicy(id, peer->uid, peer->name)};
    peer->basicToJson(sink, policies);
    (void)peer->underlayIPStr();
  }
  for (const auto& [uid, peer] : cfg.peersByUid) {
    if (cfg.lookupPeer(uid) != peer) std::abort();
  }
  for (const auto& entry : cfg.deviceMap) {
    for (const auto& device : entry.second) (void)device->toString();
  }
  for (const auto& [id, overlay] : cfg.overlays) overlay->serialize(sink);
  (void)cfg.lookupDirigon();
  (void)cfg.lookupBypassPeer();

  // The ids collected here are the ones asked back through getIPsWithPolicy, each with a fresh
  // prefix set so results don't mix between peers.
  std::map<long, std::set<M1OverlayPolicy>> lists;
  cfg.getOverlayPolicies(lists);
  for (const auto& [peerId, entries] : lists) {
    for (const M1OverlayPolicy& e : entries) e.toJson(sink);
    std::set<IPCidr> prefixes;
    (void)cfg.getIPsWithPolicy(peerId, prefixes);
  }
  for (const M2RelayPolicy& p : cfg.relayPolicies) p.serialize(sink);
  for (const auto& [id, group] : cfg.deviceGroups) {
    (void)cfg.isLocalDeviceGroup(group.get());
    for (const M2Device* d : group->devices) {
      std::set<IPCidr> prefixes;
      (void)d->collectIPs(prefixes);
      (void)d->toString();
      for (const IPCidr& p : prefixes) {
        // The device is matched against the addresses it reported itself; invalid prefixes are
        // passed over.
        if (p.isValid()) (void)d->matchAddr(p.address());
      }
    }
    for (const M2Policy* p : group->policies) (void)p->overlay->enabled;
  }
  for (const auto& [key, device] : cfg.localDevicesByKey) {
    for (const M2DeviceGroup* g : device->groups) (void)g->flags;
  }
  for (const auto& [id, set] : cfg.l4PolicySets) (void)set->group->devices.size();
}

// Resolves every bypass host name to the candidate addresses, then drops one.
void resolveNames(M2OverlayConfig& cfg, const std::set<std::string>& texts) {
  // Names are copied out first, so the loop below doesn't walk bypassHosts while
  // addRemoveResolvedIP works on the model.
  std::vector<std::string> names;
  for (const auto& [name, host] : cfg.bypassHosts) names.push_back(name);
  names.push_back("unknown.example");
  for (const std::string& name : names) {
    // Only valid addresses are added, but the removal afterwards takes the first text in sorted
    // order, which may be no address at all and so never added. It dereferences texts.begin(), so
    // texts must not be empty.
    for (const std::string& t : texts) {
      const IPAddress a(t);
      if (a.isValid()) (void)cfg.addRemoveResolvedIP(name, a, true);
    }
    (void)cfg.addRemoveResolvedIP(name, IPAddress(*texts.begin()), false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  // A static initialiser runs once per process, so the file is written before the first model is
  // built and not again for each input.
  static const bool files = [] {
    m2FuzzWrite("mapconfig.static",
                "map_uri=hip://[2001:10::1]:8097?underlay_ip=198.51.100.1&relay_ip=192.0.2.1\n"
                "map_uri2=https://mgr.example:8096\n");
    return true;
  }();
  (void)files;
  JsonHash channels;
  if (!JsonUtil::parse(std::string_view(reinterpret_cast<const char*>(data), size), channels)) return 0;
  std::set<std::string> texts;
  collectTexts(channels, texts);

  // Matches the relay_ip written above, and keeps the set non-empty for resolveNames even when the
  // input is {}.
  texts.insert("192.0.2.1");
  M2OverlayConfig cfg("QTF@61937#A1B2C3");
  cfg.load(channels);
  askEverything(cfg, texts);
  resolveNames(cfg, texts);
  {
    // Has the same identity and input as cfg, and takes over the names that resolveNames has just
    // filled in there, so it must come after that call. The block destroys it before cfg is
    // changed further.
    M2OverlayConfig next("QTF@61937#A1B2C3");
    next.load(channels);
    next.loadBypassNameMappings(cfg);
    askEverything(next, texts);
  }
  cfg.injectDNSServerPolicy();
  for (const auto& [id, peer] : cfg.peersById) {
    // Picks ids divisible by three, such as 3 and 6 but not 4, leaving the other peers alone. The
    // call happens inside the walk over peersById, so it must not erase the current entry.
    if (id % 3 == 0) (void)cfg.replaceBypassGateway(id);
  }
  (void)cfg.replaceBypassGateway(123456789);
  askEverything(cfg, texts);
  for (const auto& [id, overlay] : cfg.overlays) {
    // The whole input is applied as well, so each overlay gets an update even when there is no
    // "update" object.
    if (const JsonHash* update = channels.getObjectValue("update")) overlay->updateAttributes(*update);
    overlay->updateAttributes(channels);
  }
  const M2JsonDataSource source(&channels);
  (void)cfg.loadPeerEncapIds(&source);
  cfg.resetConfig();
  askEverything(cfg, texts);

  // The identity form, with the device's texts taken from the input.
  if (const JsonHash* id = channels.getObjectValue("identity")) {
    // Identity texts come straight from the input here, so they may match a configured peer or be
    // malformed, unlike the fixed identity above.
    M2OverlayConfig own(id->getStringValue("uid"), id->getStringValue("hit"), id->getStringValue("lsi"));
    own.load(channels);
    askEverything(own, texts);
    own.resetConfig();
    askEverything(own, texts);
  }
  return 0;
}
