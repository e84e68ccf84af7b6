/*
 * Builds a peer from the manager's JSON and writes it back as a one-line summary. The constructor
 * reads the channel once, sorts the underlay addresses and creates the HA and user-authentication
 * parts only when the channel has them, so that a null pointer means "not set". The summary takes
 * its addresses through getActiveHit and getActiveLsi, so an HA partner shows in place of the
 * peer. Overlay policies are not stored in the peer and have to be passed in by the caller.
 */
#include "vantor-common/overlay/M2Peer.h"

#include <algorithm>
#include <tuple>

#include "vantor-common/overlay/M1OverlayPolicy.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

using overlay_detail::logsrc;

namespace {

// Only objects are entries, as the daemon's own reading of a change has it:
// a list of anything else names no address (and a long one would make an
// empty entry per element).
void readUnderlay(const JsonArray* array, std::vector<M2UnderlayIP>& out) {
  if (array == nullptr) return;
  array->forEachElement([&](const JsonNode& node) {
    const JsonHash* h = node.asObject();
    if (h == nullptr) return;
    // An absent priority (-1) reads as the largest unsigned value: last.
    out.emplace_back(h->getStringValue("ip"), static_cast<uint32_t>(h->getIntValue("priority")),
                     h->getStringValue("ip_role"));
  });
  std::stable_sort(out.begin(), out.end(), [](const M2UnderlayIP& a, const M2UnderlayIP& b) {
    const std::string ta = a.toString();
    const std::string tb = b.toString();
    return std::tie(a.priority, ta) < std::tie(b.priority, tb);
  });
}

}  // namespace

// The host initializer reads address, which works because address is declared before host in the
// class; swapping the two members would read an address not yet built.
M2UnderlayIP::M2UnderlayIP(const std::string& text, uint32_t prio, const std::string& ipRole)
    : address(text), host(address.isValid() ? std::string() : text), priority(prio), role(ipRole) {}

M2Peer::M2Peer(int64_t peerId, const JsonNode* json) : id(peerId) {
  const JsonHash* h = overlay_detail::asObject(json);
  if (h == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "NULL m2_json for peer attributes").addInt("peer_id", peerId);
    // Leaves a peer that has only its id, with the other members at their defaults.
    return;
  }
  name = h->getSharedText("name");
  uid = h->getStringValue("vantor_uid");
  enabled = h->getBoolValue("enabled");
  hit = IPAddress(h->getStringValue("hit"));
  lsi = IPAddress(h->getStringValue("lsi"));
  certDigest = h->getStringValue("cert_digest");
  relayWss = h->getStringValue("relay_wss");
  readUnderlay(h->getArrayValue("underlay_ips"), underlayIPs);
  // The object exists only when authentication is enabled, since isUAuthEnabled tests nothing but
  // the pointer.
  if (const JsonHash* ua = h->getObjectValue("user_auth"); ua != nullptr && ua->getBoolValue("enabled")) {
    userAuth = std::make_unique<M2UserAuth>();
    if (const JsonArray* providers = ua->getArrayValue("providers")) {
      for (const JsonNode* p : *providers) {
        if (const JsonString* s = p->asStringValue()) userAuth->providers.push_back(s->getStr());
      }
    }
    userAuth->storage = ua->getBoolValue("storage");
  }
  if (h->getBoolValue("dirigon")) flags |= kDirigon;
  if (const JsonHash* partner = h->getObjectValue("ha")) {
    // Created even if the partner's addresses are unusable. The active getters check each address
    // on its own, so a partner with a valid hit and no valid lsi replaces only the hit.
    ha = std::make_unique<M2PeerHA>();
    ha->lsi = IPAddress(partner->getStringValue("lsi"));
    ha->hit = IPAddress(partner->getStringValue("hit"));
    ha->pubkey = partner->getStringValue("pubkey");
  }
}

M2Peer::M2Peer(const std::string& peerUid, const std::string& hitText, const std::string& lsiText)
    : uid(peerUid), hit(hitText), lsi(lsiText) {}

void M2Peer::reset() {
  name = qvl::SharedText();
  enabled = true;
  ha.reset();
  userAuth.reset();
  allowedRelayIds.clear();
}

std::string M2Peer::underlayIPStr() const {
  std::string out;
  for (const M2UnderlayIP& u : underlayIPs) {
    if (!out.empty()) out += ' ';
    out += u.toString();
  }
  return out;
}

std::ostream& M2Peer::basicToJson(std::ostream& out, const std::set<M1OverlayPolicy>& policies) const {
  // Every text goes through the encoder: the manager's data may hold quotes.
  out << "{ \"qtf_uid\": ";
  JsonUtil::encodeString(uid, out, true);
  out << ", \"hit\": ";
  JsonUtil::encodeString(getActiveHit().toString(), out, true);
  out << ", \"ul_ip\": ";
  JsonUtil::encodeString(underlayIPStr(), out, true);
  out << ", \"ip_nat\": \"\", \"lsi\": ";
  JsonUtil::encodeString(getActiveLsi().toString(), out, true);
  // Written as the quoted text "true" or "false", not as a JSON boolean, so readers of the summary
  // get a string.
  out << ", \"uauth_enabled\": \"" << (isUAuthEnabled() ? "true" : "false") << "\", \"velomar_name\": ";
  JsonUtil::encodeString(name, out, true);
  out << ", \"ul_policies\": [], \"ol_policies\": [";
  bool first = true;
  for (const M1OverlayPolicy& p : policies) {
    if (!first) out << ',';
    first = false;
    p.toJson(out);
  }
  // The "allowed_relays" list is always empty; the relays are given by id in "allowed_relay_ids",
  // as bare numbers in ascending order.
  out << "], \"allowed_relays\": [], \"allowed_relay_ids\": [";
  first = true;
  for (int64_t relay : allowedRelayIds) {
    if (!first) out << ',';
    first = false;
    out << relay;
  }
  out << "]}";
  return out;
}
