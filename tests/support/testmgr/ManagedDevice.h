// The channels a manager holds for one managed device, and the keys and
// certificates its peers' channels name:
//   - the own attributes with "managed" and "peer_id", and the own
//     "devices" and "policy": a device in group 1 and a policy between
//     groups 1 and 2;
//   - "device_group:2:attributes" whose member is a second peer, so the
//     cache comes to subscribe that peer once the first answers are in;
//   - both peers' channels with "vantor_uid", "hit", "lsi", "cert_digest"
//     and "underlay_ips", "system::attributes" with the manager's
//     "cert_digest";
//   - the own "notify", "publish" and "ha" channels, "wireless::attributes"
//     and "auth_providers::attributes" (empty), so every subscription the
//     device may make is answered.
//
//   ManagedDevice device{.uid = DeviceUtils::getQTF_UID()};
//   device.install(mgr);
#pragma once

#include <string>

#include "testmgr/TestManager.h"
#include "testmgr/TestPki.h"

namespace velomar::testmgr {

struct ManagedDevice {
  std::string uid;
  long peerId = 17;
  long secondPeerId = 18;
  std::string secondUid = "F00D01";
  // Whose keys the two peers and the manager have; a peer's credential
  // without a certificate is known by its public key alone.
  const Credential* self = &TestPki::shared().device();
  const Credential* second = &TestPki::shared().customer();
  const Credential* manager = &TestPki::shared().manager();

  std::string own(const std::string& attribute) const { return "vantor:" + uid + ":" + attribute; }
  std::string peer() const { return "peer:" + std::to_string(peerId) + ":attributes"; }
  std::string secondPeer() const { return "peer:" + std::to_string(secondPeerId) + ":attributes"; }
  static std::string group(int id) { return "device_group:" + std::to_string(id) + ":attributes"; }

  // What install sets on the own attributes and on a peer's channel.
  Json ownAttributes() const;
  Json peerAttributes(bool secondOne) const;

  // Sets every channel, public key and certificate on the manager.
  void install(TestManager& mgr) const;
};

}  // namespace velomar::testmgr
