// What the protocol thread asks about peers and relays: who may talk, a
// peer's identity node and key, whom to connect to, which relays to use and
// where, a peer's locators and which peers' relays changed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PluginPeersFixture.h"
#include "hip/hip_addr.h"
#include "hip/hip_identity.h"
#include "util/cfg-qvl/hip_cfg.h"

namespace {

using namespace plugintest;

TEST_F(PeersTest, AllowedPeers) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30"}}));
  // Set by hand, since these tests configure the model without loading an identity. hitPeerAllowed
  // needs it to tell which of the two HITs is the remote one.
  plugin().my_hit = IPAddress("2001:10::12");
  // Flags are set after the configuration because they live on the peers of the model it builds.
  peer(20)->flags = M2Peer::kOverlayPolicy;
  peer(30)->flags = M2Peer::kBlockingPolicy;
  struct Case {
    const char* name;
    const char* hit1;
    const char* hit2;
    bool allowed;
  };
  // The HIT that is not this device's own decides, on whichever side it stands. Equal HITs are
  // refused even though peer 20 has an overlay policy, and a blocking policy alone does not allow
  // a peer.
  const Case cases[] = {
      {"two equal HITs", "2001:10::20", "2001:10::20", false},
      {"own HIT first: the second is tested", "2001:10::12", "2001:10::20", true},
      {"peer first", "2001:10::20", "2001:10::12", true},
      {"own HIT first, blocking-only peer", "2001:10::12", "2001:10::30", false},
      {"own HIT first, unknown peer", "2001:10::12", "2001:10::99", false},
      {"unknown first, own HIT second: the unknown one is tested", "2001:10::99", "2001:10::12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin().hitPeerAllowed(IPAddress(c.hit1), IPAddress(c.hit2)), c.allowed);
  }
  // my_hit stays set, so the pair allowed in the second case is now refused for want of a model
  // alone.
  plugin().overlay_config.reset();
  EXPECT_FALSE(plugin().hitPeerAllowed(IPAddress("2001:10::12"), IPAddress("2001:10::20")))
      << "no model: every peer unknown";
}

TEST_F(PeersTest, PeerNodeTakesAtMost254CharactersOfTheUid) {
  const std::string longUid(300, 'u');
  full(peerChannels({{20, "2001:10::20"}}));
  peer(20)->uid = longUid;
  auto* node = static_cast<_hi_node*>(std::calloc(1, sizeof(_hi_node)));
  // A marker in a field that getPeerNode must not write, checked again below.
  node->update_id = 77;
  ASSERT_EQ(plugin().getPeerNode(node, IPAddress("2001:10::20")), 0);
  EXPECT_EQ(node->name_len, 254);
  EXPECT_EQ(std::string(node->name), longUid.substr(0, 254));
  EXPECT_EQ(IPAddress(node->hit).toString(), "2001:10::20");
  EXPECT_EQ(IPAddress(node->lsi).toString(), "1.0.0.32")
      << "the LSI prefix's first octet, then the HIT's last bytes";
  EXPECT_EQ(node->r1_gen_count, 10u);
  EXPECT_EQ(node->algorithm, 0);
  EXPECT_EQ(node->update_id, 77u) << "no other field touched";

  // Fills the node with a pattern, so a write made before the peer is found missing would show;
  // four bytes of 0x5a read as 0x5a5a5a5a.
  std::memset(node, 0x5a, sizeof *node);
  EXPECT_EQ(plugin().getPeerNode(node, IPAddress("2001:10::99")), -1);
  EXPECT_EQ(node->name_len, 0x5a5a5a5a) << "an unknown peer leaves the node alone";
  std::free(node);
}

TEST_F(PeersTest, PublicKeysFromFilesAndHaBlocks) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  EVP_PKEY* fileKey = crypto_test::sharedKey(0);
  EVP_PKEY* haKey = crypto_test::sharedKey(1);
  writePeerKey("2001:10::20", fileKey);
  writePeerKey("2001:10::3a", fileKey);  // present, but an HA peer's key comes from its block
  // One peer per HIT: which of two peers sharing one answers follows the
  // addresses of their device objects.
  full(
      peerChannels({{20, "2001:10::20"},
                    {30, "2001:10::30",
                     R"(, "ha": {"hit": "2001:10::3a", "lsi": "1.0.0.58", "pubkey": ")" +
                         crypto_test::publicPem(haKey) + R"("})"},
                    {31, "2001:10::31", R"(, "ha": {"hit": "2001:10::3b", "lsi": "1.0.0.59", "pubkey": ""})"},
                    {40, "2001:10::40"}}));
  struct Case {
    const char* name;
    const char* hit;
    EVP_PKEY* key;  // null: none
    const char* warning;
  };
  // HA peers are asked for by the HIT of their HA block, not by the one of their channel. An empty
  // key in the block is a failure even where the peer itself is known, and each kind of failure
  // has its own warning.
  const Case cases[] = {
      {"key file of a peer", "2001:10::20", fileKey, nullptr},
      {"PEM of an HA block", "2001:10::3a", haKey, nullptr},
      {"HA block without a key", "2001:10::3b", nullptr,
       "peerHitToPubKey - HA peer does not have public key"},
      {"no key file", "2001:10::40", nullptr, "peerHitToPubKey - Unable to read public key"},
      {"unknown peer", "2001:10::99", nullptr, "peerHitToPubKey - peer not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture collects over the whole test, so it is emptied to count this case's warnings
    // alone.
    capture.lines.clear();
    const std::shared_ptr<EVP_PKEY> got = plugin().peerHitToPubKey(IPAddress(c.hit));
    if (c.key == nullptr) {
      EXPECT_FALSE(got);
      EXPECT_EQ(countLogged(capture.lines, c.warning), 1);
      // A failed lookup leaves no entry in the cache that could answer the next request for this
      // HIT.
      EXPECT_EQ(plugin().peer_keys.count(IPAddress(c.hit)), 0u) << "nothing kept";
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(EVP_PKEY_eq(got.get(), c.key), 1);
    }
  }
}

TEST_F(PeersTest, KeysAreKeptUntilThePeerLeavesEvenWhenTheirSourceChanged) {
  EVP_PKEY* first = crypto_test::sharedKey(0);
  EVP_PKEY* second = crypto_test::sharedKey(1);
  writePeerKey("2001:10::20", first);
  const std::string ha = R"(, "ha": {"hit": "2001:10::3a", "lsi": "1.0.0.58", "pubkey": ")";
  full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30", ha + crypto_test::publicPem(first) + "\"}"}}));
  // These first lookups read both sources and fill the cache that the rest of the test examines.
  const auto fileKey = plugin().peerHitToPubKey(IPAddress("2001:10::20"));
  const auto haKey = plugin().peerHitToPubKey(IPAddress("2001:10::3a"));
  ASSERT_TRUE(fileKey && haKey);

  // The file and the HA block change; the peers stay.
  writePeerKey("2001:10::20", second);
  full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30", ha + crypto_test::publicPem(second) + "\"}"}}));
  // Compares the pointers, not the key contents: the same object must come back, so even a fresh
  // read of an equal key would fail here.
  EXPECT_EQ(plugin().peerHitToPubKey(IPAddress("2001:10::20")), fileKey);
  EXPECT_EQ(plugin().peerHitToPubKey(IPAddress("2001:10::3a")), haKey);

  // Gone and back: read again.
  full(peerChannels({}));
  // The configuration without peers has dropped both cached keys. Returning under the same HITs,
  // the peers must therefore be read from their sources, which now hold the second key.
  full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30", ha + crypto_test::publicPem(second) + "\"}"}}));
  for (const char* hit : {"2001:10::20", "2001:10::3a"}) {
    SCOPED_TRACE(hit);
    const auto again = plugin().peerHitToPubKey(IPAddress(hit));
    ASSERT_TRUE(again);
    // Compared by content this time, since the keys are new objects.
    EXPECT_EQ(EVP_PKEY_eq(again.get(), second), 1);
  }
}

TEST_F(PeersTest, VerifyPublicKey) {
  EVP_PKEY* configured = crypto_test::sharedKey(0);
  writePeerKey("2001:10::20", configured);
  full(peerChannels({{20, "2001:10::20"}}));
  // The same public key, as a key object of its own.
  const std::string pem = crypto_test::publicPem(configured);
  std::shared_ptr<EVP_PKEY> samePublic = CryptoUtils::getPublicKeyFromPEM(pem);
  crypto_test::KeyPtr ec = ecKey();
  struct Case {
    const char* name;
    const char* hit;
    EVP_PKEY* received;
    bool ok;
    const char* warning;
  };
  // The key type is compared before the key itself, so the EC key gets a warning of its own. For
  // the unknown peer, verifyPublicKey returns false without a warning under its own name.
  const Case cases[] = {
      {"matching", "2001:10::20", samePublic.get(), true, nullptr},
      {"another RSA key", "2001:10::20", crypto_test::sharedKey(1), false,
       "verifyPublicKey - keys do not match"},
      {"another key type", "2001:10::20", ec.get(), false, "verifyPublicKey - key types different"},
      {"unknown peer", "2001:10::99", samePublic.get(), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.lines.clear();
    EXPECT_EQ(plugin().verifyPublicKey(IPAddress(c.hit), c.received), c.ok);
    if (c.warning != nullptr) EXPECT_EQ(countLogged(capture.lines, c.warning), 1);
    // Counts by the common prefix, so a second warning, or one in a case that expects none, is
    // noticed too.
    EXPECT_EQ(countLogged(capture.lines, "verifyPublicKey -"), c.warning != nullptr ? 1 : 0);
  }
}

TEST_F(PeersTest, AutoConnectPeersAndOwnRelays) {
  full(peerChannels(
      {{20, "2001:10::20"},
       {30, "2001:10::30"},
       {40, "2001:10::40"},
       {50, "2001:10::50", R"(, "ha": {"hit": "2001:10::5a", "lsi": "1.0.0.90", "pubkey": ""})"}}));
  // Peer 40 is left out on purpose: it has no policy to connect for, but still serves as a relay
  // below.
  for (int id : {12, 20, 30, 50}) peer(id)->flags = M2Peer::kOverlayPolicy;
  peer(30)->enabled = false;
  // Four ids, of which two count: 12 is this device itself, and no peer 99 exists.
  peer(12)->allowedRelayIds = {12, 20, 40, 99};

  in6_addr* hits = nullptr;
  int count = -1;
  ASSERT_EQ(plugin().getAutoConnectPeers(&hits, &count), 0);
  EXPECT_EQ(hitTexts(hits, count), (std::vector<std::string>{"2001:10::20", "2001:10::5a"}))
      << "not the local, disabled or policy-less peers; HA HITs stand for their peers";
  // The array is a block from the C heap that belongs to the caller, who releases it with free().
  // The same holds for the relays below.
  std::free(hits);

  ASSERT_EQ(plugin().getMyRelays(&hits, &count), 0);
  EXPECT_EQ(hitTexts(hits, count), (std::vector<std::string>{"2001:10::20", "2001:10::40"}))
      << "neither the own id nor a missing peer";
  std::free(hits);

  for (int id : {20, 50}) peer(id)->flags = 0;
  peer(12)->allowedRelayIds = {12};
  // Points the output at something other than null, so the null found afterwards must have been
  // written by the call. An empty result thus leaves nothing to free.
  hits = reinterpret_cast<in6_addr*>(&count);
  ASSERT_EQ(plugin().getAutoConnectPeers(&hits, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hits, nullptr);
  ASSERT_EQ(plugin().getMyRelays(&hits, &count), 0);
  EXPECT_EQ(count, 0);

  // Starts from a value other than 0 to show that the count is cleared even when the call fails
  // for lack of an output pointer.
  count = 5;
  EXPECT_EQ(plugin().getAutoConnectPeers(nullptr, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(plugin().getMyRelays(nullptr, &count), -1);
}

// Sets up one target and two relays with measured round trips, so that permission and speed
// disagree: the relay with the shortest time, 5'000, is the one the target may not use.
class RelayPairs : public PeersTest {
 protected:
  // Target 20 may use relay 40 only; relay 30 answers faster.
  void SetUp() override {
    full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30"}, {40, "2001:10::40"}}));
    peer(20)->allowedRelayIds = {40};
    probe("2001:10::30", "", "192.0.2.30:10500", 5'000);
    probe("2001:10::40", "", "192.0.2.40:10500", 20'000);
    probe("2001:10::40", "10.0.0.1:0", "192.0.2.41:10500", 30'000);
  }
  // Records one answered probe: sent at 1'000'000 and answered rtt later, so the rtt argument is
  // the measured round trip. An empty local text stands for a probe without a local address.
  void probe(const char* hit, const char* local, const char* relay, int64_t rtt) {
    const SockAddr l = *local ? SockAddr(std::string(local)) : SockAddr();
    RelayProbes& p = plugin().relay_probes;
    // The three uses in SetUp each name a different combination of HIT, local and relay address,
    // so this is the first probe of its pair, for which -1 is expected.
    ASSERT_EQ(p.txProbe(1'000'000, IPAddress(hit), l, SockAddr(std::string(relay)), 30), -1);
    ASSERT_EQ(p.rxProbe(1'000'000 + rtt, IPAddress(hit), l, SockAddr(std::string(relay))), 0);
  }
};

TEST_F(RelayPairs, BestPairsOnlyOfAllowedRelaysBestFirst) {
  relay_sockaddr_pair pairs[4];
  std::memset(pairs, 0, sizeof pairs);
  // Three pairs were measured, but relay 30 is not allowed for this target. The two of relay 40
  // remain, ordered by round trip: 20'000 before 30'000.
  ASSERT_EQ(plugin().getBestPeerRelayAddrs(IPAddress("2001:10::20"), pairs, 4), 2);
  EXPECT_EQ(SockAddr(pairs[0].relay).toString(), "192.0.2.40:10500");
  // The local part is not written for a probe without a local address, so a caller has to clear
  // the array before the call to recognise this.
  EXPECT_EQ(pairs[0].local.sin6_family, 0) << "no local address: the caller's zeroes stay";
  EXPECT_EQ(SockAddr(pairs[1].relay).toString(), "192.0.2.41:10500");
  EXPECT_EQ(SockAddr(pairs[1].local).toString(), "10.0.0.1:0");

  std::memset(pairs, 0, sizeof pairs);
  // With room for one pair, the filter must work before the cut: taking the fastest first and
  // filtering afterwards would leave nothing.
  ASSERT_EQ(plugin().getBestPeerRelayAddrs(IPAddress("2001:10::20"), pairs, 1), 1);
  EXPECT_EQ(SockAddr(pairs[0].relay).toString(), "192.0.2.40:10500") << "the fastest relay is not allowed";
  // The entry behind the given capacity keeps the caller's zeroes.
  EXPECT_EQ(pairs[1].relay.sin6_family, 0);

  EXPECT_EQ(plugin().getBestPeerRelayAddrs(IPAddress("2001:10::99"), pairs, 4), -1);
}

TEST_F(RelayPairs, NoRoomMeansNothingWritten) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  relay_sockaddr_pair pair;
  // A pattern other than zero, so that even clearing the output would be noticed.
  std::memset(&pair, 0x5a, sizeof pair);
  EXPECT_EQ(plugin().getBestPeerRelayAddrs(IPAddress("2001:10::20"), &pair, 0), 0);
  sockaddr_in6 locator;
  std::memset(&locator, 0x5a, sizeof locator);
  const std::vector<std::string> underlay{"192.0.2.9"};
  // Gives the peer an address to report, so the zero results come from the missing room and not
  // from an empty list.
  peer(20)->setUnderlayIPs(underlay.begin(), underlay.end());
  EXPECT_EQ(plugin().vantor2Llip(IPAddress("2001:10::20"), &locator, 0, true), 0);
  EXPECT_EQ(plugin().peer2Llip(peer(20), &locator, 0), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&pair);
  // Byte by byte, so a change in padding or in a single field counts too; the index names the
  // first byte that differs.
  for (size_t i = 0; i < sizeof pair; ++i) ASSERT_EQ(bytes[i], 0x5a) << i;
  bytes = reinterpret_cast<const unsigned char*>(&locator);
  for (size_t i = 0; i < sizeof locator; ++i) ASSERT_EQ(bytes[i], 0x5a) << i;
}

TEST_F(RelayPairs, PeerRelayPairsListTheAllowedRelaysLocators) {
  const std::vector<std::string> underlay{"192.0.2.40", "192.0.2.41"};
  peer(40)->setUnderlayIPs(underlay.begin(), underlay.end());
  relay_sockaddr_pair pairs[4];
  std::memset(pairs, 0, sizeof pairs);
  ASSERT_EQ(plugin().getPeerRelayAddrs(IPAddress("2001:10::20"), pairs, 4), 2);
  EXPECT_EQ(IPAddress(reinterpret_cast<const sockaddr*>(&pairs[0].relay)).toString(), "192.0.2.40");
  EXPECT_EQ(IPAddress(reinterpret_cast<const sockaddr*>(&pairs[1].relay)).toString(), "192.0.2.41");
  EXPECT_EQ(plugin().getPeerRelayAddrs(IPAddress("2001:10::20"), pairs, 1), 1);
  // An unknown target gives -1, which a caller can tell from the 0 of a target without pairs.
  EXPECT_EQ(plugin().getPeerRelayAddrs(IPAddress("2001:10::99"), pairs, 4), -1);
}

// Resolves host names from a table and notes whether the plug-in lock was
// free meanwhile: another thread must be able to take it.
class ResolvingPlugin : public DevicePlugin {
 public:
  // Counts the resolutions that found the lock taken; the locator test expects none.
  std::atomic<int> resolvedWhileLocked{0};
  std::atomic<int> resolved{0};
  void resolveHostname(const std::string& name, std::list<IPAddress>& out) override {
    ++resolved;
    bool free = false;
    // The try needs a thread of its own: the lock can be taken again by the thread that holds it,
    // as the tests do when they call full() under it, so trying here would succeed in either case.
    std::thread other([&] {
      if (hipcfgmap_rwlock.try_lock()) {
        free = true;
        hipcfgmap_rwlock.unlock();
      }
    });
    // After the join the flag can be read without a lock or an atomic.
    other.join();
    if (!free) ++resolvedWhileLocked;
    // Other names resolve to nothing. Two addresses for this one let the test see that a single
    // name can fill several places.
    if (name == "relay.example") {
      out.emplace_back("198.51.100.1");
      out.emplace_back("198.51.100.2");
    }
  }
};

TEST_F(PeersTest, LocatorsWebSocketHitFirstWhileUdpProbesFail) {
  ResolvingPlugin p;
  const std::string underlay =
      R"(, "underlay_ips": [{"ip": "192.0.2.1", "priority": 1}, {"ip": "relay.example", "priority": 2},)"
      R"( {"ip": "192.0.2.3", "priority": 3}, {"ip": "192.0.2.4", "priority": 4}, {"ip": "192.0.2.5", "priority": 5}])";
  full(p, peerChannels({{40, "2001:10::40", underlay + R"(, "relay_wss": "wss://relay.example/ws")"}}));
  const IPAddress hit("2001:10::40");
  const SockAddr relay(std::string("192.0.2.1:10500"));
  // The second argument is the vantor2Llip call itself, so the array is filled before the body
  // reads its first n entries.
  auto texts = [](const sockaddr_in6* out, int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back(IPAddress(reinterpret_cast<const sockaddr*>(&out[i])).toString());
    return t;
  };
  sockaddr_in6 out[8];

  // Three probes sent: too young to judge.
  for (int i = 0; i < 3; ++i) p.relay_probes.txProbe(int64_t{i} * 31'000'000 + 1, hit, SockAddr(), relay, 30);
  // Five configured entries become six locators: they keep their priority order, and the name at
  // priority 2 is replaced in place by its two addresses.
  EXPECT_EQ(texts(out, p.vantor2Llip(hit, out, 8, true)),
            (std::vector<std::string>{"192.0.2.1", "198.51.100.1", "198.51.100.2", "192.0.2.3", "192.0.2.4",
                                      "192.0.2.5"}));
  // A fourth, still unanswered: the WebSocket transport's HIT comes first.
  p.relay_probes.txProbe(3 * 31'000'000 + 1, hit, SockAddr(), relay, 30);
  // The fourth probe goes out at 93'000'001, and none of the four has been answered. UDP now
  // counts as failing and the peer has a "relay_wss" address, so its HIT is put in front; the UDP
  // locators stay behind it in unchanged order.
  EXPECT_EQ(texts(out, p.vantor2Llip(hit, out, 8, true)),
            (std::vector<std::string>{"2001:10::40", "192.0.2.1", "198.51.100.1", "198.51.100.2", "192.0.2.3",
                                      "192.0.2.4", "192.0.2.5"}));
  EXPECT_EQ(out[0].sin6_family, AF_INET6);
  EXPECT_EQ(texts(out, p.vantor2Llip(hit, out, 3, true)),
            (std::vector<std::string>{"2001:10::40", "192.0.2.1", "198.51.100.1"}))
      << "at most the capacity, a resolved name's addresses included";
  // Without a resolution the next check would pass without having tested the lock.
  EXPECT_GT(p.resolved.load(), 0);
  EXPECT_EQ(p.resolvedWhileLocked.load(), 0) << "host names are resolved outside the plug-in lock";
  EXPECT_EQ(p.vantor2Llip(IPAddress("2001:10::99"), out, 8, true), 0) << "unknown peer";
}

TEST_F(PeersTest, RelayChangeMarks) {
  struct Model {
    std::vector<PeerSpec> peers;
    // The allowed relays by peer id; a peer that is not listed keeps what the configuration gave
    // it.
    std::map<int, std::set<int64_t>> relays;
    bool relay = false;
    std::vector<std::set<IPAddress>> policy = {};  // one relay policy of these two sets when not empty
  };
  struct Case {
    const char* name;
    Model before;
    Model after;
    // The result of updateRelayConfig. It can be true with no peer marked, when the change
    // concerns the relay policies or this device's own relay role.
    bool changed;
    // The HITs expected in relay_changed_peers, in its order.
    std::vector<std::string> marked;
  };
  const PeerSpec p20{20, "2001:10::20"};
  const PeerSpec p30{30, "2001:10::30"};
  const PeerSpec p40{40, "2001:10::40"};
  const std::set<IPAddress> a{IPAddress("2001:10::20")};
  const std::set<IPAddress> b{IPAddress("2001:10::30")};
  // A peer is marked if it had relays in the old model and they differ or are gone in the new one.
  // A peer that arrives together with its relays is neither marked nor reported, and neither is
  // one removed without having had a relay.
  const Case cases[] = {
      {"nothing changed", {{p20, p40}, {{20, {40}}}}, {{p20, p40}, {{20, {40}}}}, false, {}},
      {"a peer loses its last relay", {{p20, p40}, {{20, {40}}}}, {{p20, p40}, {}}, true, {"2001:10::20"}},
      {"a peer's relay replaced",
       {{p20, p30, p40}, {{20, {40}}}},
       {{p20, p30, p40}, {{20, {30}}}},
       true,
       {"2001:10::20"}},
      {"a peer added with relays is not marked", {{p40}, {}}, {{p20, p40}, {{20, {40}}}}, false, {}},
      {"a peer with relays removed", {{p20, p40}, {{20, {40}}}}, {{p40}, {}}, true, {"2001:10::20"}},
      {"a peer without relays removed", {{p20, p40}, {}}, {{p40}, {}}, false, {}},
      {"relay policy added", {{p20, p30}, {}}, {{p20, p30}, {}, false, {a, b}}, true, {}},
      {"relay policy's side changed",
       {{p20, p30}, {}, false, {a, b}},
       {{p20, p30}, {}, false, {a, a}},
       true,
       {}},
      {"this device became a relay", {{p20}, {}}, {{p20}, {}, true}, true, {}},
  };
  // Makes the member callable from the test, so it can be given two chosen models directly.
  class Exposed : public DevicePlugin {
   public:
    using HipConfigPlugin::updateRelayConfig;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exposed p;
    std::shared_ptr<M2OverlayConfig> models[2];
    for (int i = 0; i < 2; ++i) {
      const Model& m = i == 0 ? c.before : c.after;
      full(p, peerChannels(m.peers));
      qvl::ScopedLock guard(p.hipcfgmap_rwlock);
      // Holding the shared pointer keeps the first model alive when the second configuration
      // replaces it in the plug-in.
      models[i] = p.overlay_config;
      // Relays, role and policies are set on the finished model, after full() has returned, so the
      // plug-in's own comparison during the configuration has not seen them.
      for (const auto& [id, relays] : m.relays) models[i]->lookupPeer(int64_t{id})->allowedRelayIds = relays;
      models[i]->attrs.relay = m.relay;
      if (!m.policy.empty()) models[i]->relayPolicies.insert(M2RelayPolicy(m.policy[0], m.policy[1]));
    }
    qvl::ScopedLock guard(p.hipcfgmap_rwlock);
    // The two configurations above ran through the plug-in and may have left marks, so the set is
    // emptied before the call under test.
    p.relay_changed_peers.clear();
    EXPECT_EQ(p.updateRelayConfig(models[0], models[1]), c.changed);
    std::vector<std::string> marked;
    for (const IPAddress& h : p.relay_changed_peers) marked.push_back(h.toString());
    EXPECT_EQ(marked, c.marked);
  }
}

TEST_F(PeersTest, ChangeMarksAreConsumedOnlyWhenAsked) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  plugin().relay_changed_peers.insert(IPAddress("2001:10::20"));
  const IPAddress hit("2001:10::20");
  // With false the mark is only read, which the next line proves by finding it again. With true it
  // is read and removed, so the third query gives 0.
  EXPECT_EQ(plugin().checkPeerRelayChanges(hit, false), 1);
  EXPECT_EQ(plugin().checkPeerRelayChanges(hit, true), 1);
  EXPECT_EQ(plugin().checkPeerRelayChanges(hit, true), 0);
  EXPECT_EQ(plugin().checkPeerRelayChanges(IPAddress("2001:10::30"), true), 0);
}

// The flat functions on the process's plug-in: HIT arrays come as blocks
// for free(), keys with a reference of the caller's own.
TEST_F(PeersTest, FlatFunctionsOnTheProcessPlugin) {
  qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
  EVP_PKEY* key = crypto_test::sharedKey(0);
  writePeerKey("2001:10::20", key);
  full(peerChannels({{20, "2001:10::20"}, {40, "2001:10::40"}}));
  peer(20)->flags = M2Peer::kOverlayPolicy;
  peer(12)->allowedRelayIds = {40};
  HipConfigPlugin* process = HipConfigPlugin::getInstance();
  {
    qvl::ScopedLock guard(process->hipcfgmap_rwlock);
    // The flat functions use the process's plug-in, a different object from the fixture's. Sharing
    // the model pointer gives it the same peers, flags and relays without a configuration of its
    // own.
    process->overlay_config = plugin().overlay_config;
  }
  in6_addr* hits = nullptr;
  int count = 0;
  ASSERT_EQ(hipcfg_getAutoConnectPeers(&hits, &count), 0);
  EXPECT_EQ(hitTexts(hits, count), (std::vector<std::string>{"2001:10::20"}));
  std::free(hits);
  ASSERT_EQ(hipcfg_getMyRelays(&hits, &count), 0);
  EXPECT_EQ(hitTexts(hits, count), (std::vector<std::string>{"2001:10::40"}));
  std::free(hits);

  in6_addr h20{};
  IPAddress("2001:10::20").copyTo(h20);
  EVP_PKEY* got = hipcfg_peerHitToPubKey(&h20);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(got, key), 1);
  EVP_PKEY_free(got);  // the daemon's reference; the plug-in keeps its own
  // Runs after the caller's reference was released, so it also depends on the plug-in's key still
  // being valid.
  EXPECT_EQ(hipcfg_verifyPublicKey(&h20, key), 1);

  capture.lines.clear();
  // The same HIT on both sides is refused despite the peer's overlay policy. The call must log one
  // line with its name, the result and the HIT.
  EXPECT_EQ(hipcfg_allowed_peers(&h20, &h20), 0);
  EXPECT_EQ(countLogged(capture.lines, "hipcfg_allowed_peers"), 1);
  EXPECT_EQ(countLogged(capture.lines, "rc=false"), 1);
  EXPECT_EQ(countLogged(capture.lines, "hit1=2001:10::20"), 1);

  {
    qvl::ScopedLock guard(process->hipcfgmap_rwlock);
    // The process's plug-in outlives this test. The model and the key kept for 2001:10::20 are
    // dropped so that later tests do not find them.
    process->overlay_config.reset();
    process->peer_keys.clear();
  }
  // With the model gone the peer is unknown, so the call fails although the HIT is a valid one.
  EXPECT_EQ(hipcfg_getPeerNode(nullptr, &h20), -1);
}

}  // namespace
