// The configuration plug-in's flat functions for a daemon that runs without
// the agent: everything comes from "test_overlay.conf" in the configuration
// folder. Linked in place of the product's stand-in (util/cfg-qvl/hipcfg.cpp)
// into the test build of the daemon, "hip-testcfg".
//
//   key_file=<PEM private key>             the device's host identity
//   port_group=<id> <netns> <bridge|-> <tap>
//   underlay=<local IPv4 or IPv6 address>  one line each
//   peer=<PEM public key> <address>...     one line each
//   peer_wss=<relay host> <port> <relay address>...
//                                          the peer above is reached through a
//                                          websocket relay: its address is its
//                                          own HIT, which sends its packets to
//                                          the websocket transport
//
// Policy allows everything between the configured peers (an unknown HIT is
// refused): a frame from the port group goes to the first peer, a frame from
// a tunnel to the port group.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "hip/hip_addr.h"
#include "hip/hip_identity.h"
#include "hip/hip_outside.h"
#include "pktbuf.h"
#include "util/cfg-qvl/HipdRequestQueue.h"
#include "util/cfg-qvl/hipcfg.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

constexpr const char* kLogUnit = "testcfg";

namespace {

struct Peer {
  EVP_PKEY* key = nullptr;  // owned by the configuration
  in6_addr hit{};
  in_addr lsi{};
  std::vector<sockaddr_in6> addresses;  // family AF_INET or AF_INET6 in the storage
  std::string name;
  // Its websocket relay, when it has one.
  std::string wsHost;
  int wsPort = 0;
  std::vector<IPAddress> wsAddresses;
};

struct TestConfig {
  bool loaded = false;
  bool valid = false;
  std::string keyFile;
  overlay_port_info group{};
  bool hasGroup = false;
  std::vector<sockaddr_in6> underlay;
  std::vector<Peer> peers;

  ~TestConfig() {
    for (Peer& p : peers) EVP_PKEY_free(p.key);
  }
};

std::mutex configMutex;
TestConfig config;

bool parseAddress(const std::string& text, sockaddr_in6& out) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out.sin6_addr) == 1) {
    out.sin6_family = AF_INET6;
    return true;
  }
  return false;
}

bool copyName(char (&out)[16], const std::string& name) {
  if (name.empty() || name.size() >= sizeof out || name.find('/') != std::string::npos) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

EVP_PKEY* readPublicKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

bool parseLine(TestConfig& c, const std::string& key, const std::string& value) {
  std::istringstream in(value);
  if (key == "key_file") {
    c.keyFile = value;
    return !value.empty();
  }
  if (key == "port_group") {
    long id = -1;
    std::string netns, bridge, tap;
    in >> id >> netns >> bridge >> tap;
    if (id < 0 || id > long{UINT32_MAX} || !copyName(c.group.netns, netns) || !copyName(c.group.tap, tap))
      return false;
    if (bridge == "-")
      c.group.bridge[0] = '\0';
    else if (!copyName(c.group.bridge, bridge))
      return false;
    c.group.link_id = static_cast<uint32_t>(id);
    c.hasGroup = true;
    return true;
  }
  if (key == "underlay") {
    sockaddr_in6 a{};
    if (!parseAddress(value, a)) return false;
    c.underlay.push_back(a);
    return true;
  }
  if (key == "peer") {
    Peer p;
    std::string keyPath, address;
    in >> keyPath;
    p.key = readPublicKey(keyPath);
    if (p.key == nullptr || CryptoUtils::qvl_getHITFromPkey(p.key, p.hit) != 0) {
      if (p.key) EVP_PKEY_free(p.key);
      return false;
    }
    CryptoUtils::qvl_hit2lsi(p.lsi, p.hit);
    while (in >> address) {
      sockaddr_in6 a{};
      if (!parseAddress(address, a)) {
        EVP_PKEY_free(p.key);
        return false;
      }
      p.addresses.push_back(a);
    }
    p.name = "peer" + std::to_string(c.peers.size());
    c.peers.push_back(std::move(p));
    return true;
  }
  if (key == "peer_wss") {
    if (c.peers.empty()) return false;
    Peer& p = c.peers.back();
    long port = 0;
    std::string address;
    in >> p.wsHost >> port;
    if (p.wsHost.empty() || port <= 0 || port > 65535) return false;
    p.wsPort = static_cast<int>(port);
    while (in >> address) {
      IPAddress a(address);
      if (!a.isValid()) return false;
      p.wsAddresses.push_back(a);
    }
    if (p.wsAddresses.empty()) return false;
    // The daemon sends packets addressed to a HIT to the websocket transport.
    sockaddr_in6 hit{};
    hit.sin6_family = AF_INET6;
    hit.sin6_addr = p.hit;
    p.addresses.assign(1, hit);
    return true;
  }
  return false;
}

// Loaded once; a file that does not parse leaves the daemon without a host
// identity, so start-up ends with a clear error rather than half configured.
TestConfig& loaded() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (config.loaded) return config;
  config.loaded = true;
  const std::string path = DeviceUtils::getConfigPath("test_overlay.conf");
  std::ifstream file(path);
  if (!file) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kLogUnit, "cannot read %s", path.c_str());
    return config;
  }
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || !parseLine(config, line.substr(0, eq), line.substr(eq + 1))) {
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kLogUnit, "%s line %d not understood: %s", path.c_str(), number,
               line.c_str());
      ok = false;
    }
  }
  config.valid = ok && !config.keyFile.empty();
  return config;
}

const Peer* findPeer(const in6_addr* hit) {
  if (hit == nullptr) return nullptr;
  for (const Peer& p : loaded().peers)
    if (std::memcmp(&p.hit, hit, sizeof p.hit) == 0) return &p;
  return nullptr;
}

int fillPeerNode(_hi_node* node, const in6_addr* hit) {
  const Peer* p = findPeer(hit);
  if (p == nullptr) return -1;
  node->hit = p->hit;
  node->lsi = p->lsi;
  EVP_PKEY_up_ref(p->key);
  node->key = p->key;
  node->algorithm = HI_ALG_RSA;
  if (!p->addresses.empty()) node->addrs.addr = p->addresses.front();
  std::snprintf(node->name, sizeof node->name, "%s", p->name.c_str());
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  return 0;
}

int peerAddresses(const in6_addr* hit, sockaddr_in6* out, int max, bool) {
  const Peer* p = findPeer(hit);
  if (p == nullptr) return -1;
  int n = 0;
  for (const sockaddr_in6& a : p->addresses) {
    if (n >= max) break;
    out[n++] = a;
  }
  return n;
}

int allowAll(const in6_addr* local, const in6_addr* peer) {
  return findPeer(peer) != nullptr || findPeer(local) != nullptr ? 1 : 0;
}

int verifyKey(const in6_addr* hit, EVP_PKEY* key) {
  const Peer* p = findPeer(hit);
  return p != nullptr && key != nullptr && EVP_PKEY_eq(p->key, key) == 1 ? 1 : 0;
}

int autoConnectPeers(in6_addr** hits, int* count) {
  const TestConfig& c = loaded();
  *hits = nullptr;
  *count = 0;
  if (c.peers.empty()) return 0;
  *hits = static_cast<in6_addr*>(std::calloc(c.peers.size(), sizeof(in6_addr)));
  if (*hits == nullptr) return -1;
  for (const Peer& p : c.peers) (*hits)[(*count)++] = p.hit;
  return 0;
}

// The underlay never changes: it is handed over once, on the first request.
int selectUnderlay(lm_addr_info** records, int* count, int initial) {
  const TestConfig& c = loaded();
  *records = nullptr;
  *count = 0;
  if (!initial || c.underlay.empty()) return 0;
  *records = static_cast<lm_addr_info*>(std::calloc(c.underlay.size(), sizeof(lm_addr_info)));
  if (*records == nullptr) return 0;
  for (const sockaddr_in6& a : c.underlay) {
    lm_addr_info& r = (*records)[(*count)++];
    r.addr = a;
    r.if_index = 0;
    r.lm_grp = 0;
  }
  return 1;
}

void installOutsideCalls() {
  hip_outside_calls& out = hip_outside();
  out.get_peer_node = fillPeerNode;
  out.get_llips = peerAddresses;
  out.allowed_peers = allowAll;
  out.verify_public_key = verifyKey;
  out.hipcfg_getAutoConnectPeers = autoConnectPeers;
  out.hipcfg_selectUnderlay = selectUnderlay;
}

hip_conf* settingsRecord = nullptr;
int instanceTag = 0;

}  // namespace

int hipcfg_init(hip_conf* settings, const hipcfg_callbacks*) {
  settingsRecord = settings;
  if (settingsRecord != nullptr) settingsRecord->vantor_heartbeat_time = 10;
  installOutsideCalls();
  return loaded().valid ? 0 : -1;
}

int hipcfg_start() {
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLogUnit, "test configuration: %zu peer(s), %zu underlay address(es)",
           loaded().peers.size(), loaded().underlay.size());
  return 0;
}

hipcfg_host_id* hipcfg_getMyHostId() {
  const TestConfig& c = loaded();
  if (!c.valid) return nullptr;
  EVP_PKEY* key = CryptoUtils::getPrivateKey(c.keyFile, "");
  if (key == nullptr) return nullptr;
  auto* id = static_cast<hipcfg_host_id*>(std::calloc(1, sizeof(hipcfg_host_id)));
  if (id == nullptr || CryptoUtils::qvl_getHITFromPkey(key, id->hit) != 0) {
    EVP_PKEY_free(key);
    std::free(id);
    return nullptr;
  }
  id->key = key;
  CryptoUtils::qvl_hit2lsi(id->lsi, id->hit);
  return id;
}

void hipcfg_freeHostId(hipcfg_host_id* id) {
  if (id == nullptr) return;
  EVP_PKEY_free(id->key);
  std::free(id);
}

void hipcfg_close() {
  settingsRecord = nullptr;
}

int hipcfg_parsePortGroups(const char*, overlay_port_info** array) {
  *array = nullptr;
  return 0;
}

void hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count) {
  const TestConfig& c = loaded();
  *array = nullptr;
  *count = 0;
  if (!c.hasGroup) return;
  *array = static_cast<overlay_port_info*>(std::calloc(1, sizeof(overlay_port_info)));
  if (*array == nullptr) return;
  **array = c.group;
  *count = 1;
}

HipdRequestQueue* hipcfg_getHipdRequestQueue() {
  static HipdRequestQueue* const queue = new HipdRequestQueue;
  return queue;
}

void* hipcfg_get_instance() {
  return &instanceTag;
}

policy_check_result hipcfg_checkPacketPolicy2(void*, pkt_buf* frame, uint64_t) {
  policy_check_result result;
  std::memset(&result, 0, sizeof result);
  const TestConfig& c = loaded();
  if (frame == nullptr) return result;
  // A decrypted frame came in from the underlay (port group -1).
  if (frame->in.port_group_id < 0) {
    result.action = TX_PG;
    result.pg_id = static_cast<int32_t>(c.group.link_id);
  } else if (!c.peers.empty()) {
    result.action = TX_HIT;
    result.hit = c.peers.front().hit;
  }
  return result;
}

WebSocketPeerInfo hipcfg_getPeerWebSocketAddress(const in6_addr& hit) {
  const Peer* p = findPeer(&hit);
  if (p == nullptr || p->wsHost.empty()) return {};
  return WebSocketPeerInfo(p->wsHost, p->wsPort, p->wsAddresses, {});
}
