// A plug-in in a device folder configured with a "full" message of the
// local peer 12 (HIT 2001:10::12) and the given peers; the tests then set
// the model facts a query reads (policy flags, allowed relays) on the model
// the plug-in holds.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PluginDeviceFixture.h"
#include "PluginTestSupport.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"

namespace plugintest {

struct PeerSpec {
  int id;
  std::string hit;
  std::string extra = {};  // more members of the peer channel, with a leading comma
};

// The configuration channels of the local peer 12 and `peers`.
inline std::string peerChannels(const std::vector<PeerSpec>& peers, const std::string& ownExtra = "") {
  std::string text =
      std::string("{\"vantor:") + kOwnUid + ":attributes\": {\"peer_id\": 12, \"managed\": true" + ownExtra +
      "}, \"system::attributes\": {}, \"peer:12:attributes\": {\"name\": \"me\", \"vantor_uid\": \"" +
      kOwnUid + "\", \"enabled\": true, \"hit\": \"2001:10::12\", \"lsi\": \"1.0.0.12\"}";
  for (const PeerSpec& p : peers) {
    const std::string id = std::to_string(p.id);
    text += ", \"peer:" + id + ":attributes\": {\"name\": \"p" + id + "\", \"vantor_uid\": \"QTF@61937#P" +
            id + "\", \"enabled\": true, \"hit\": \"" + p.hit + "\", \"lsi\": \"1.0.0." + id + "\"" +
            p.extra + "}";
  }
  return text + "}";
}

// Writes `key`'s public half where the plug-in looks for the peer's key.
inline void writePeerKey(const std::string& hit, EVP_PKEY* key) {
  const std::string path = M2Utils::makePeerPublicKeyPath(hit);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << crypto_test::publicPem(key);
}

inline crypto_test::KeyPtr ecKey() {
  return crypto_test::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

class PeersTest : public PluginDeviceTest {
 protected:
  void full(HipConfigPlugin& p, const std::string& text) {
    std::unique_ptr<JsonHash> config = json(text);
    p.updateM2Config(config.get());
    p.handleDeltaConfig(config.get(), true);
    qvl::ScopedLock pluginLock(p.hipcfgmap_rwlock);
    ASSERT_TRUE(p.overlay_config);
  }
  void full(const std::string& text) { full(plugin(), text); }
  std::shared_ptr<M2Peer> peer(int64_t id) {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    return plugin().overlay_config->lookupPeer(id);
  }
};

inline std::vector<std::string> hitTexts(const in6_addr* hits, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(IPAddress(hits[i]).toString());
  return out;
}

}  // namespace plugintest
