#include "testmgr/ManagedDevice.h"

namespace velomar::testmgr {

Json ManagedDevice::ownAttributes() const {
  return Json{{"managed", true}, {"peer_id", peerId}, {"name", "dev-" + uid}};
}

Json ManagedDevice::peerAttributes(bool secondOne) const {
  const Credential& who = secondOne ? *second : *self;
  const long id = secondOne ? secondPeerId : peerId;
  Json attributes{
      {"vantor_uid", secondOne ? secondUid : uid},
      {"hit", who.hitText()},
      // The manager names the LSI each device derives from its own HIT.
      {"lsi", who.lsiText()},
      {"underlay_ips", Json::array({Json{{"ip", "192.0.2." + std::to_string(id)}, {"priority", 1}}})}};
  // A device known by its public key alone has no certificate to name.
  if (who.cert) attributes["cert_digest"] = who.fingerprint();
  return attributes;
}

void ManagedDevice::install(TestManager& mgr) const {
  mgr.setChannel(own("attributes"), ownAttributes());
  mgr.setChannel(own("notify"), Json::object());
  mgr.setChannel(own("publish"), Json::object());
  // Channels the device's capabilities may add; empty ones answer.
  for (const std::string& extra :
       {own("ha"), std::string("wireless::attributes"), std::string("auth_providers::attributes")})
    mgr.setChannel(extra, Json::object());
  mgr.setChannel(own("devices"), Json{{"d1", {{"dg", Json::array({1})}, {"peer_id", peerId}}}});
  mgr.setChannel(own("policy"), Json{{"p1", {{"device_groups", Json::array({1, 2})}}}});
  mgr.setChannel("system::attributes", Json{{"cert_digest", manager->fingerprint()}, {"version", "9.9.9"}});
  mgr.setChannel(group(2), Json{{"m1", {{"peer_id", secondPeerId}}}});
  mgr.setChannel(peer(), peerAttributes(false));
  mgr.setChannel(secondPeer(), peerAttributes(true));
  for (const Credential* who : {self, second}) {
    mgr.setPublicKey(who->hitText(), who->publicKeyPem());
    if (who->cert) mgr.setCertificate(who->fingerprint(), who->certPem());
  }
  mgr.setCertificate(manager->fingerprint(), manager->certPem());
}

}  // namespace velomar::testmgr
