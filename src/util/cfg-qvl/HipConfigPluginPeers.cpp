// The state file "peers": the model's peers as the daemon sees them, for
// the shell and diagnostics, and a summary of the remote peers and their
// devices in the global state.
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

// Letters come out in table order, joined by commas: kRelay with kDirigon gives "RS,C". Bits
// without a table row are left out, and 0 gives an empty string.
std::string flagLetters(uint8_t flags) {
  static const std::pair<uint8_t, const char*> letters[] = {
      {M2Peer::kOverlayPolicy, "OP"},
      {M2Peer::kBlockingPolicy, "BP"},
      {M2Peer::kRelay, "RS"},
      {M2Peer::kRelayClient, "RC"},
      {0x40, "RM2"},
      {M2Peer::kBypassGateway, "BG"},
      {M2Peer::kDirigon, "C"},
  };
  std::string out;
  for (const auto& [bit, letter] : letters) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += letter;
  }
  return out;
}

// The active one of a peer's own and HA addresses, when either is set.
const IPAddress* active(const IPAddress& own, const IPAddress& ha) {
  // The HA address wins when both are set; address family 0 counts as unset.
  if (ha.addressFamily() != 0) return &ha;
  if (own.addressFamily() != 0) return &own;
  return nullptr;
}

}  // namespace

// Walks the model once and feeds both outputs. Without a model or a writable file it returns
// before touching the global state.
void HipConfigPlugin::externalizePeers() {
  if (!overlay_config) return;
  std::ofstream out(DeviceUtils::getStatePath("peers"), std::ios::trunc);
  if (!out) return;
  std::map<long, std::set<M1OverlayPolicy>> policies;
  overlay_config->getOverlayPolicies(policies);

  // Both are the number of the next entry, hence the "- 1" in the counts: two remote peers, one
  // with overlays, end at n 3 and d 2 and give counts 2 and 1.
  int n = 1;
  int d = 1;
  for (const auto& [key, peer] : overlay_config->peersByUid) {
    if (!peer || peer->uid.empty()) continue;
    const bool local = peer->uid == my_uid;
    // The file names a peer by its id, as in "peer7", while the global state numbers peers by n,
    // so the two numbers need not agree.
    const std::string prefix = local ? std::string("local") : "peer" + std::to_string(peer->id);
    // Left empty for the local peer, which keeps it out of the global state further down.
    std::string uid = local ? std::string() : peer->uid;
    std::string ip;
    std::string hit;
    std::string lsi;
    out << prefix << ".name=" << peer->name << "\n";
    out << prefix << ".vnuid=" << peer->uid << "\n";
    if (const IPAddress* h = active(peer->hit, peer->getHAHit())) {
      hit = h->toString();
      out << prefix << ".hit=" << hit << "\n";
    }
    if (const IPAddress* l = active(peer->lsi, peer->getHALsi())) {
      lsi = l->toString();
      out << prefix << ".lsi=" << lsi << "\n";
    }
    if (!peer->underlayIPs.empty()) {
      ip = peer->underlayIPStr();
      out << prefix << ".ul_ip=" << ip << "\n";
    }
    out << prefix << ".flags=" << flagLetters(peer->flags) << "\n";

    std::map<int64_t, std::string> items;  // overlay id -> joined items
    bool authenticated = false;
    auto found = policies.find(static_cast<long>(peer->id));
    if (found != policies.end()) {
      for (const M1OverlayPolicy& entry : found->second) {
        // The lookup creates the overlay's item even if no text follows, so an overlay whose
        // entries have neither address nor name still gets its two lines in the file.
        std::string& joined = items[entry.ovlId];
        // One overlay known to the model is enough, and once the flag is set the peer is not asked
        // about again.
        if (!local && !authenticated && overlay_config->overlays.count(entry.ovlId) != 0 &&
            isUAuthOkayForPeer(peer->uid))
          authenticated = true;
        std::string item;
        if (entry.ip.isValid())
          item = entry.deviceName + ":" + entry.ip.toString();
        else if (!entry.name.empty())
          item = entry.deviceName + ":" + entry.name;
        if (!item.empty()) joined += (joined.empty() ? "" : ",") + item;
      }
    }
    if (!local) {
      out << prefix << ".uauth.authenticated=" << (authenticated ? 1 : 0) << "\n";
      out << prefix << ".uauth.enabled=" << (peer->isUAuthEnabled() ? 1 : 0) << "\n";
    }
    int k = 1;
    std::string first;
    for (const auto& [id, joined] : items) {
      out << prefix << ".overlay" << k << ".id='" << id << "'\n";
      out << prefix << ".overlay" << k << ".ol_pols=" << joined << "\n";
      // The map is ordered by overlay id, so this is the text of the lowest id; it alone
      // represents the peer's devices in the global state.
      if (k == 1) first = joined;
      ++k;
    }
    out << "\n";

    // A remote peer without an underlay address appears in the file but takes no number here; hit
    // and lsi may be pushed empty.
    if (!uid.empty() && !ip.empty()) {
      const std::string p = "peers." + std::to_string(n);
      globalstate_push_string((p + ".vnuid").c_str(), uid);
      globalstate_push_string((p + ".ip").c_str(), ip);
      globalstate_push_string((p + ".hit").c_str(), hit);
      globalstate_push_string((p + ".lsi").c_str(), lsi);
      if (!items.empty()) {
        const std::string dev = "devices." + std::to_string(d);
        // Links the device entry to its peer by the number n, so this must come before n is
        // raised.
        globalstate_push_string((dev + ".peer").c_str(), std::to_string(n));
        globalstate_push_string((dev + ".ip").c_str(), first);
        ++d;
      }
      ++n;
    }
  }
  globalstate_push_int("peers.count", n - 1);
  globalstate_push_int("devices.count", d - 1);
  out << "peers.count=" << n - 1 << "\n";
  out << "devices.count=" << d - 1 << "\n";
  out.flush();
}
