// The configuration plug-in's flat functions that the daemon calls, for a
// daemon that runs without the agent: everything comes from
// "test_overlay.conf" in the configuration folder. Linked in place of the
// plug-in library and the daemon's installer of its calls
// (util/hip_cfg_hooks.cpp) into the test build of the daemon, "hip-testcfg".
//
//   key_file=<PEM private key>             the device's host identity
//   port_group=<id> <netns> <bridge|-> <tap>
//   underlay=<local IPv4 or IPv6 address>  one line each
//   peer=<PEM public key> <address>...     one line each
//   underlay_follow=<interface>            later selections follow the
//                                          interface's addresses
//   peer_wss=<relay host> <port> <relay address>...
//                                          the peer above is reached through a
//                                          websocket relay: its address is its
//                                          own HIT, which sends its packets to
//                                          the websocket transport
//
// Policy allows everything between the configured peers (an unknown HIT is
// refused): a frame from the port group goes to the first peer, a frame from
// a tunnel to the port group.
//
// Relays, all optional:
//   relay_server=yes                          this device relays for its clients
//   relay_client=<PEM public key>             a client it relays for; known by
//                                             key, never connected to itself
//   relay_pair=<PEM public key> <PEM public key>   two clients it relays between
//   relay=<PEM public key> <address>          a relay this device probes
//   peer_relay=<PEM public key> <relay address> [<local address>]
//                                             a configured peer reached through
//                                             that relay address
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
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
#include "util/cfg-qvl/hip_cfg.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "util/hip_cfg_hooks.h"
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

// A HIT known by key only: relay clients and the relays this device uses.
struct KnownKey {
  EVP_PKEY* key = nullptr;  // owned by the configuration
  in6_addr hit{};
  std::vector<sockaddr_in6> addresses;
};

struct PeerRelay {
  in6_addr peer{};
  relay_sockaddr_pair pair{};
};

struct TestConfig {
  bool loaded = false;
  bool valid = false;
  std::string keyFile;
  overlay_port_info group{};
  bool hasGroup = false;
  std::vector<sockaddr_in6> underlay;
  std::vector<Peer> peers;
  bool relayServer = false;
  std::vector<KnownKey> relayClients;
  std::vector<std::pair<in6_addr, in6_addr>> relayPairs;
  std::vector<KnownKey> relays;
  std::vector<PeerRelay> peerRelays;
  std::string followInterface;
  std::vector<std::string> handedUnderlay;  // the last selection, as text

  ~TestConfig() {
    for (Peer& p : peers) EVP_PKEY_free(p.key);
    for (KnownKey& k : relayClients) EVP_PKEY_free(k.key);
    for (KnownKey& k : relays) EVP_PKEY_free(k.key);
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

// The key and HIT of a PEM public key file.
bool readKnownKey(const std::string& path, KnownKey& out) {
  out.key = readPublicKey(path);
  if (out.key != nullptr && CryptoUtils::qvl_getHITFromPkey(out.key, out.hit) == 0) return true;
  EVP_PKEY_free(out.key);
  out.key = nullptr;
  return false;
}

// The addresses that end a line; false at the first that does not parse.
bool readAddresses(std::istringstream& in, std::vector<sockaddr_in6>& out) {
  std::string address;
  while (in >> address) {
    sockaddr_in6 a{};
    if (!parseAddress(address, a)) return false;
    out.push_back(a);
  }
  return true;
}

bool hitOfKeyFile(const std::string& path, in6_addr& hit) {
  KnownKey k;
  const bool ok = readKnownKey(path, k);
  hit = k.hit;
  EVP_PKEY_free(k.key);
  return ok;
}

bool parseRelayLine(TestConfig& c, const std::string& key, const std::string& value) {
  std::istringstream in(value);
  if (key == "relay_server") {
    c.relayServer = value == "yes" || value == "1";
    return c.relayServer || value == "no" || value == "0";
  }
  if (key == "relay_client" || key == "relay") {
    KnownKey k;
    std::string path;
    in >> path;
    if (!readKnownKey(path, k)) return false;
    if (!readAddresses(in, k.addresses)) {
      EVP_PKEY_free(k.key);
      return false;
    }
    (key == "relay" ? c.relays : c.relayClients).push_back(k);
    return true;
  }
  if (key == "relay_pair") {
    std::string one, two;
    in >> one >> two;
    std::pair<in6_addr, in6_addr> pair;
    if (!hitOfKeyFile(one, pair.first) || !hitOfKeyFile(two, pair.second)) return false;
    c.relayPairs.push_back(pair);
    return true;
  }
  if (key == "peer_relay") {
    std::string path, relay, local;
    in >> path >> relay >> local;
    PeerRelay r;
    if (!hitOfKeyFile(path, r.peer) || !parseAddress(relay, r.pair.relay)) return false;
    if (!local.empty() && !parseAddress(local, r.pair.local)) return false;
    c.peerRelays.push_back(r);
    return true;
  }
  return false;
}

bool parseLine(TestConfig& c, const std::string& key, const std::string& value) {
  std::istringstream in(value);
  if (key.rfind("relay", 0) == 0 || key == "peer_relay") return parseRelayLine(c, key, value);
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
  if (key == "underlay_follow") {
    if (value.empty() || value.size() >= IFNAMSIZ) return false;
    c.followInterface = value;
    return true;
  }
  if (key == "peer") {
    KnownKey k;
    std::string keyPath;
    in >> keyPath;
    if (!readKnownKey(keyPath, k)) return false;
    Peer p;
    p.key = k.key;
    p.hit = k.hit;
    CryptoUtils::qvl_hit2lsi(p.lsi, p.hit);
    if (!readAddresses(in, p.addresses)) {
      EVP_PKEY_free(p.key);
      return false;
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

const KnownKey* findKnownKey(const std::vector<KnownKey>& list, const in6_addr* hit) {
  if (hit == nullptr) return nullptr;
  for (const KnownKey& k : list)
    if (std::memcmp(&k.hit, hit, sizeof k.hit) == 0) return &k;
  return nullptr;
}

const KnownKey* findRelayClient(const in6_addr* hit) {
  return findKnownKey(loaded().relayClients, hit);
}

// A relay client or a relay: the HIT, its LSI and its key.
int fillKnownNode(_hi_node* node, const KnownKey& k) {
  node->hit = k.hit;
  CryptoUtils::qvl_hit2lsi(node->lsi, k.hit);
  EVP_PKEY_up_ref(k.key);
  node->key = k.key;
  node->algorithm = HI_ALG_RSA;
  return 0;
}

int fillPeerNode(_hi_node* node, const in6_addr* hit) {
  const Peer* p = findPeer(hit);
  if (p == nullptr) {
    if (const KnownKey* k = findRelayClient(hit)) return fillKnownNode(node, *k);
    if (const KnownKey* k = findKnownKey(loaded().relays, hit)) return fillKnownNode(node, *k);
    return -1;
  }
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
  const KnownKey* relay = p == nullptr ? findKnownKey(loaded().relays, hit) : nullptr;
  if (p == nullptr && relay == nullptr) return -1;
  int n = 0;
  for (const sockaddr_in6& a : p != nullptr ? p->addresses : relay->addresses) {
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

// The HITs of the list, in an array the daemon frees.
template <typename Known>
int handHits(const std::vector<Known>& list, in6_addr** hits, int* count) {
  *hits = nullptr;
  *count = 0;
  if (list.empty()) return 0;
  *hits = static_cast<in6_addr*>(std::calloc(list.size(), sizeof(in6_addr)));
  if (*hits == nullptr) return -1;
  for (const Known& k : list) (*hits)[(*count)++] = k.hit;
  return 0;
}

int autoConnectPeers(in6_addr** hits, int* count) {
  return handHits(loaded().peers, hits, count);
}

std::string addressText(const sockaddr_in6& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.sin6_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return text;
}

// The interface's IPv4 and global IPv6 addresses, as a link manager would
// select them; false when the interface cannot be read.
bool interfaceAddresses(const std::string& name, std::vector<sockaddr_in6>& out) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || name != i->ifa_name) continue;
    sockaddr_in6 a{};
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&a, i->ifa_addr, sizeof a);
      if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) continue;
      a.sin6_scope_id = 0;
    } else {
      continue;
    }
    a.sin6_port = 0;
    out.push_back(a);
  }
  ::freeifaddrs(all);
  return true;
}

std::vector<std::string> texts(const std::vector<sockaddr_in6>& addresses) {
  std::vector<std::string> out;
  for (const sockaddr_in6& a : addresses) out.push_back(addressText(a));
  std::sort(out.begin(), out.end());
  return out;
}

// Handed over on the first request; with "underlay_follow" again each time
// the interface's addresses differ from the last selection.
int selectUnderlay(lm_addr_info** records, int* count, int initial) {
  TestConfig& c = loaded();
  *records = nullptr;
  *count = 0;
  if (!initial) {
    std::vector<sockaddr_in6> now;
    if (c.followInterface.empty() || !interfaceAddresses(c.followInterface, now)) return 0;
    std::vector<std::string> shown = texts(now);
    // The daemon applies only a selection with addresses.
    if (now.empty() || shown == c.handedUnderlay) return 0;
    *records = static_cast<lm_addr_info*>(std::calloc(now.size(), sizeof(lm_addr_info)));
    if (*records == nullptr) return 0;
    QVL_LOGF(QVL_LOGLEVEL_INFO, kLogUnit, "underlay of %s changed: %zu address(es)",
             c.followInterface.c_str(), now.size());
    c.handedUnderlay = std::move(shown);
    for (const sockaddr_in6& a : now) {
      lm_addr_info& r = (*records)[(*count)++];
      r.addr = a;
    }
    return 1;
  }
  if (c.underlay.empty()) return 0;
  c.handedUnderlay = texts(c.underlay);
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

int isRelay() {
  return loaded().relayServer ? 1 : 0;
}

int relayClientAllowed(const in6_addr* hit) {
  return findRelayClient(hit) != nullptr ? 1 : 0;
}

int relayAllowed(const in6_addr* one, const in6_addr* two) {
  if (one == nullptr || two == nullptr) return 0;
  for (const auto& [x, y] : loaded().relayPairs) {
    const bool forward = std::memcmp(&x, one, sizeof x) == 0 && std::memcmp(&y, two, sizeof y) == 0;
    const bool backward = std::memcmp(&x, two, sizeof x) == 0 && std::memcmp(&y, one, sizeof y) == 0;
    if (forward || backward) return 1;
  }
  return 0;
}

EVP_PKEY* peerPublicKey(const in6_addr* hit) {
  EVP_PKEY* key = nullptr;
  if (const Peer* p = findPeer(hit))
    key = p->key;
  else if (const KnownKey* k = findRelayClient(hit))
    key = k->key;
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return key;
}

// The file never changes while the daemon runs.
int peerRelayChanges(const in6_addr*, int) {
  return 0;
}

int peerRelayAddrs(const in6_addr* hit, relay_sockaddr_pair* out, int max) {
  if (hit == nullptr) return -1;
  int n = 0;
  for (const PeerRelay& r : loaded().peerRelays)
    if (n < max && std::memcmp(&r.peer, hit, sizeof r.peer) == 0) out[n++] = r.pair;
  return n;
}

int myRelays(in6_addr** hits, int* count) {
  return handHits(loaded().relays, hits, count);
}

void installOutsideCalls() {
  hip_outside_calls& out = hip_outside();
  out.get_peer_node = fillPeerNode;
  out.get_llips = peerAddresses;
  out.allowed_peers = allowAll;
  out.verify_public_key = verifyKey;
  out.hipcfg_getAutoConnectPeers = autoConnectPeers;
  out.hipcfg_selectUnderlay = selectUnderlay;
  out.hipcfg_isRelay = isRelay;
  out.hipcfg_relay_allowed = relayAllowed;
  out.hipcfg_relay_client_allowed = relayClientAllowed;
  out.hipcfg_peerHitToPubKey = peerPublicKey;
  out.hipcfg_checkPeerRelayChanges = peerRelayChanges;
  out.get_peer_relay_addrs = peerRelayAddrs;
  out.get_best_peer_relay_addrs = peerRelayAddrs;
  out.hipcfg_getMyRelays = myRelays;
}

// The device's identity, kept for the process as the plug-in keeps its own;
// the daemon takes a copy.
_hi_node* myHostId = nullptr;
int instanceTag = 0;

_hi_node* loadHostId(const TestConfig& c) {
  EVP_PKEY* key = CryptoUtils::getPrivateKey(c.keyFile, "");
  if (key == nullptr) return nullptr;
  auto* node = static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
  const int type = EVP_PKEY_get_base_id(key);
  if (node == nullptr || CryptoUtils::qvl_getHITFromPkey(key, node->hit) != 0 ||
      (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA)) {
    EVP_PKEY_free(key);
    std::free(node);
    return nullptr;
  }
  node->key = key;
  node->algorithm = type == EVP_PKEY_RSA ? HI_ALG_RSA : HI_ALG_DSA;
  node->r1_gen_count = 10;
  CryptoUtils::qvl_hit2lsi(node->lsi, node->hit);
  std::snprintf(node->name, sizeof node->name, "testcfg-%d", EVP_PKEY_get_size(key));
  node->name_len = static_cast<int32_t>(std::strlen(node->name));
  return node;
}

}  // namespace

void hip_install_plugin_calls() {
  installOutsideCalls();
}

int hipcfg_init(hip_conf* settings, void*) {
  if (settings != nullptr) settings->vantor_heartbeat_time = 10;
  return loaded().valid ? 0 : -1;
}

void hipcfg_start() {
  QVL_LOGF(QVL_LOGLEVEL_INFO, kLogUnit, "test configuration: %zu peer(s), %zu underlay address(es)",
           loaded().peers.size(), loaded().underlay.size());
}

_hi_node* hipcfg_getMyHostId() {
  const TestConfig& c = loaded();
  if (!c.valid) return nullptr;
  std::lock_guard<std::mutex> lock(configMutex);
  if (myHostId == nullptr) myHostId = loadHostId(c);
  return myHostId;
}

int hipcfg_close() {
  return 0;
}

int hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count) {
  const TestConfig& c = loaded();
  *array = nullptr;
  *count = 0;
  if (!c.hasGroup) return 0;
  *array = static_cast<overlay_port_info*>(std::calloc(1, sizeof(overlay_port_info)));
  if (*array == nullptr) return 0;
  **array = c.group;
  *count = 1;
  return 0;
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
