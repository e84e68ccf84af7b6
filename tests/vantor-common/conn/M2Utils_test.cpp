/*
 * Checks how manager addresses are collected and how they are written as URIs and channel names. A
 * lookup takes entries from the static and cached config files or from SRV answers, fills one list
 * of MapServerInfo, and leaves traces that the tests read back: the "dirigon.url" entry in
 * GlobalState and the "dns_srv" state file. Folders come from environment variables, so a test
 * sets those first and then calls DeviceUtils::resetPaths before it touches M2Utils. The SRV
 * lookup needs root, because it builds its own mounts and network namespaces; the string, JSON and
 * key checks run without a network.
 */
#include "vantor-common/conn/M2Utils.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "support/DnsTestServer.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/ProductProbe.h"
#include "vantor-common/qvl-basic/crypto/CryptoFixture.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSRR.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

using platform_test::ProductProbe;
using velomar::test::DnsTestServer;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// Configuration and state folders of the test's own, product type "vantor".
class M2UtilsFiles : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so both environment variables already name the
  // temporary folders when the paths are reset.
  void SetUp() override {
    DeviceUtils::resetPaths();
    ProductProbe::setProductType("vantor");
  }
  // Runs before the members are destroyed. The product type is process-wide, so it is put back to
  // empty for tests that do not use this fixture.
  void TearDown() override {
    DeviceUtils::resetPaths();
    ProductProbe::setProductType("");
  }
  // Keeps the order of the list, so comparing the result also checks the order in which the
  // sources were merged.
  std::vector<std::string> uris(const std::list<MapServerInfo>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(s.getUri());
    return out;
  }
  TempDir cfg{"cfg"};
  TempDir state{"state"};
  // Must stay below cfg and state: the initializers read their paths, and destruction in reverse
  // order ends the overrides while the folders still exist.
  ScopedEnv cfgEnv{"QVL_CONFIG_DIR", cfg.path().c_str()};
  ScopedEnv stateEnv{"QVL_STATE_DIR", state.path().c_str()};
};

// Reads process-wide state that outlives a single lookup, so a test has to run the lookup or load
// it means to check just before calling this.
std::string dirigonUrl() {
  std::string v;
  GlobalState::getInstance()->fetch("dirigon.url", v);
  return v;
}

// The expected list shows the order of the classes: shared (d), the numbered managers (a, b),
// standby (c), then the cache (e). A URI under a foreign key such as log_level is ignored.
// map_uri3 and map_uri4 are not taken either: x is missing from the list.
TEST_F(M2UtilsFiles, StaticFileClassesDedupAndCache) {
  cfg.write("mapconfig.static",
            "map_uri=https://a:8096\nmap_uri2=https://b:8096\nmap_standby_uri=https://c\n"
            "map_shared_uri=https://d\nlog_level=https://x\nmap_uri3=https://x\nmap_uri4=https://a:8096\n");
  cfg.write("mapconfig.cached", "map_uri=https://e:1\n");
  std::list<MapServerInfo> servers;
  M2Utils::lookupMapServers(servers, true);
  EXPECT_EQ(uris(servers), (std::vector<std::string>{"https://d", "https://a:8096", "https://b:8096",
                                                     "https://c", "https://e:1"}));
  for (const auto& s : servers) EXPECT_EQ(s.getPriority(), 0);
  // The last "map_uri" key of a file names the manager; the cache's key is one too.
  EXPECT_EQ(dirigonUrl(), "https://e:1");
  servers.clear();
  // Loading the static file alone moves the manager back from e:1 to b:8096, the value of
  // map_uri2. Had map_uri4 counted, it would be a:8096.
  M2Utils::loadConfig(cfg.file("mapconfig.static"), servers);
  EXPECT_EQ(dirigonUrl(), "https://b:8096");

  // A cached URI already listed is not added twice.
  M2Utils::saveConfig(cfg.file("mapconfig.cached"), "https://c");
  // Comparing the whole file shows that saving replaces the earlier e:1 entry instead of appending
  // to it.
  EXPECT_EQ(velomar::test::readFile(cfg.file("mapconfig.cached")), "map_uri=https://c\n");
  servers.clear();
  M2Utils::lookupMapServers(servers, true);
  // d, a, b and c: the cached c coincides with the standby entry, and e:1 went when the cache was
  // overwritten.
  EXPECT_EQ(servers.size(), 4u);
}

// The lookup runs with both values of its flag, because here neither may add anything to the
// single cached entry.
TEST_F(M2UtilsFiles, EmptyStaticFileAndYrdUseOnlyTheCache) {
  cfg.write("mapconfig.static", "");
  cfg.write("mapconfig.cached", "map_uri=https://e:1\n");
  ProductProbe::setProductType("yrd");
  std::list<MapServerInfo> servers;
  M2Utils::lookupMapServers(servers, true);
  EXPECT_EQ(uris(servers), std::vector<std::string>{"https://e:1"});
  servers.clear();
  M2Utils::lookupMapServers(servers, false);
  EXPECT_EQ(uris(servers), std::vector<std::string>{"https://e:1"});
}

TEST_F(M2UtilsFiles, DomainsFromOwnFileAndResolverFile) {
  cfg.write("domain_name", "own.test");
  // The last line has no line end and is read all the same.
  const std::string resolv =
      cfg.write("resolv", "nameserver 1.2.3.4\nsearch a b a\ndomain\tb own.test\nsearch c");
  std::vector<std::string> domains;
  M2Utils::getDefaultDomains(domains, resolv);
  // The file's own domain comes first, then the resolver's in order of appearance. "search a b a"
  // gives a and b, the tab-separated "domain" line only repeats b and own.test, and the
  // unterminated last line adds c. The nameserver line gives nothing.
  EXPECT_EQ(domains, (std::vector<std::string>{"own.test", "a", "b", "c"}));
  domains.clear();
  // A resolver file that cannot be found is no error; the domain from domain_name still counts.
  M2Utils::getDefaultDomains(domains, cfg.file("missing"));
  EXPECT_EQ(domains, std::vector<std::string>{"own.test"});
}

TEST(M2Utils, MalformedSrvRecordIsSkipped) {
  // Strips the record header, since the DNSRR constructor takes type, class and TTL as separate
  // arguments and wants the bare rdata.
  auto srv = [](const velomar::test::DnsBytes& tail) {
    // rdata follows type, class, TTL and RDLENGTH (10 bytes) of the tail.
    return DNSRR::Bytes(tail.begin() + 10, tail.end());
  };
  auto good = srv(velomar::test::dnsSRV(20, 1, 8443, "m1.test", 60));
  auto bad = good;
  bad.push_back(0x01);  // data past the target name
  // The bad record stands between two good ones, so the test also shows that parsing goes on after
  // a skip. Type 33 is SRV.
  std::vector<DNSRR> records = {
      DNSRR("_ifmap._tcp.x", 33, 1, 60, good, 0), DNSRR("_ifmap._tcp.x", 33, 1, 60, bad, 0),
      DNSRR("_ifmap._tcp.x", 33, 1, 60, srv(velomar::test::dnsSRV(10, 1, 9, "m2.test", 60)), 0)};
  std::list<MapServerInfo> servers;
  // The return value counts the records appended, not those passed in: 2 of 3. The list keeps
  // record order, with priority 20 ahead of 10.
  EXPECT_EQ(M2Utils::appendSrvRecords(records, servers), 2u);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.front().getUri(), "https://m1.test:8443");
  EXPECT_EQ(servers.front().getPriority(), 20);
  EXPECT_EQ(servers.back().getUri(), "https://m2.test:9");
}

// SRV discovery against a DNS server in a namespace, through the system
// resolver file (private to the test).
TEST(M2Utils, SrvDiscovery) {
  VELOMAR_REQUIRE_ROOT();
  // The bind mount below replaces the system resolver file, so it has to stay invisible to the
  // rest of the machine.
  velomar::test::runInPrivateMounts([] {
    TempDir cfg("cfg"), state("state");
    ScopedEnv c("QVL_CONFIG_DIR", cfg.path().c_str()), s("QVL_STATE_DIR", state.path().c_str());
    DeviceUtils::resetPaths();
    ProductProbe::setProductType("vantor");
    {
      // The stream is a temporary that is destroyed at the end of the statement, so the file is
      // complete before it is mounted. Its last line has no line end, on purpose.
      std::ofstream("/run/m2-resolv.conf")
          << "nameserver 10.53.0.1\nsearch one.test two.test\ndomain three.test";
    }
    ASSERT_EQ(::mount("/run/m2-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    velomar::test::TestNetns server("m2ds"), client("m2dc");
    const std::string serverIf = velomar::test::uniqueIfName("m2s"),
                      clientIf = velomar::test::uniqueIfName("m2c");
    velomar::test::VethPair link(&server, serverIf, &client, clientIf);
    // This must be the nameserver address written to the resolver file above; the client's address
    // shares its /24 and reaches it directly over the veth pair.
    server.ip({"addr", "add", "10.53.0.1/24", "dev", serverIf});
    client.ip({"addr", "add", "10.53.0.2/24", "dev", clientIf});
    DnsTestServer dns(server.name(), "10.53.0.1");
    LXNS::ScopedNamespace inside(client.name(), "test");

    // Only negative answers: nothing found, the old "dns_srv" goes.
    state.write("dns_srv", "old\n");
    std::list<MapServerInfo> servers;
    M2Utils::lookupMapServers(servers, true);
    EXPECT_TRUE(servers.empty());
    EXPECT_FALSE(FileUtils::fileExists(state.file("dns_srv")));

    // Answers from two domains; a malformed answer for the third costs only itself.
    dns.setRule("_ifmap._tcp.one.test", 33,
                {DnsTestServer::Reply::Answers,
                 {velomar::test::dnsSRV(20, 5, 8443, "a.one.test", 60),
                  velomar::test::dnsSRV(10, 5, 8444, "b.one.test", 60)}});
    dns.setRule("_ifmap._tcp.two.test", 33,
                {DnsTestServer::Reply::Answers, {velomar::test::dnsSRV(5, 5, 8096, "c.two.test", 60)}});
    auto broken = velomar::test::dnsSRV(1, 1, 1, "x.test", 60);
    broken.push_back(0);
    // Byte 9 is the low byte of RDLENGTH, after type (2), class (2), TTL (4) and the high byte.
    // Without the increment the extra byte would fall outside the record and upset the message
    // itself instead of this one record's rdata.
    broken[9] = static_cast<uint8_t>(broken[9] + 1);  // RDLENGTH covers the extra byte
    dns.setRule("_ifmap._tcp.three.test", 33, {DnsTestServer::Reply::Answers, {broken}});
    M2Utils::lookupMapServers(servers, true);
    // Entries keep the resolver's order (names are asked at once), unsorted.
    std::vector<std::string> got;
    // Joins URI and priority into one string, so that a single find checks both.
    for (const auto& e : servers) got.push_back(e.getUri() + "/" + std::to_string(e.getPriority()));
    ASSERT_EQ(got.size(), 3u);
    const auto a = std::find(got.begin(), got.end(), "https://a.one.test:8443/20");
    const auto b = std::find(got.begin(), got.end(), "https://b.one.test:8444/10");
    // Also proves that a was found: a missing entry would be end(), which is not less than b.
    // Priority 20 staying ahead of 10 shows that nothing was sorted.
    EXPECT_LT(a, b);
    EXPECT_NE(b, got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "https://c.two.test:8096/5"), got.end());
    const std::string file = velomar::test::readFile(state.file("dns_srv"));
    // Which server comes first depends on which answer arrives first, so only the numbering of the
    // keys (map_uri, map_uri2, map_uri3) and the closing blank line are checked.
    EXPECT_EQ(file.rfind("map_uri=https://", 0), 0u) << file;
    EXPECT_NE(file.find("\nmap_uri2=https://"), std::string::npos) << file;
    EXPECT_NE(file.find("\nmap_uri3=https://"), std::string::npos) << file;
    EXPECT_EQ(file.substr(file.size() - 2), "\n\n");
    DeviceUtils::resetPaths();
  });
}

// Without a port in the URI, https gives 8096, wss 443 and hip 8097, while a unix socket has 0.
// Brackets and a trailing path are dropped from the name, and a relative unix path gains its
// leading slash.
TEST(MapServerInfo, UrisAndDefaults) {
  struct Case {
    const char* uri;
    M2Proto proto;
    const char* name;
    int port;
    // Numbers of addresses expected from the underlay_ip and relay_ip query parameters, not the
    // addresses themselves.
    size_t underlay, relay;
  } cases[] = {
      {"https://mgr.test", M2PROTO_TLS, "mgr.test", 8096, 0, 0},
      {"https://[fd00::2]:9000/x", M2PROTO_TLS, "fd00::2", 9000, 0, 0},
      {"wss://relay", M2PROTO_WSS, "relay", 443, 0, 0},
      {"hip://[fd00::1]?underlay_ip=10.1.1.1&relay_ip=10.2.2.2", M2PROTO_HIP, "fd00::1", 8097, 1, 1},
      {"hip://[fd00::1]:99", M2PROTO_HIP, "fd00::1", 99, 0, 0},
      {"unix:run/m2.sock", M2PROTO_UNIX, "/run/m2.sock", 0, 0, 0},
      {"unix:///run/m2.sock", M2PROTO_UNIX, "/run/m2.sock", 0, 0, 0},
  };
  for (const auto& c : cases) {
    MapServerInfo info;
    info.setUri(c.uri);
    EXPECT_EQ(info.getProto(), c.proto) << c.uri;
    EXPECT_EQ(info.getName(), c.name) << c.uri;
    EXPECT_EQ(info.getPort(), c.port) << c.uri;
    EXPECT_EQ(info.getUnderlayIPs().size(), c.underlay) << c.uri;
    EXPECT_EQ(info.getRelayIPs().size(), c.relay) << c.uri;
  }
  // An IPv6 literal gets brackets, or its last group would run into the port. With port 0 no URI
  // is made at all.
  EXPECT_EQ(MapServerInfo("fd00::5", 8096, 0).getUri(), "https://[fd00::5]:8096");
  EXPECT_EQ(MapServerInfo("fd00::5", 0, 0).getUri(), "");

  MapServerInfo tls;
  tls.setUri("https://mgr.test:8096");
  // The result takes the given address as its name and the HIP port 8097; the 8096 of the source
  // is not carried over. A wss entry, checked last, comes back unchanged.
  MapServerInfo hip = tls.convertToHIP(IPAddress(std::string("2001:10::1")));
  EXPECT_EQ(hip.getProto(), M2PROTO_HIP);
  EXPECT_EQ(hip.getPort(), 8097);
  EXPECT_EQ(hip.getName(), "2001:10::1");
  EXPECT_EQ(hip.getUri(), "hip://[2001:10::1]:8097");
  MapServerInfo wss;
  wss.setUri("wss://relay");
  EXPECT_EQ(wss.convertToHIP(IPAddress(std::string("2001:10::1"))).getUri(), "wss://relay");
}

TEST(M2Utils, ChannelNames) {
  EXPECT_EQ(M2Utils::makeChannel("peer", 12L, "attributes"), "peer:12:attributes");
  EXPECT_EQ(M2Utils::makePeerAttributesChannel(3), "peer:3:attributes");
  EXPECT_EQ(M2Utils::makeOverlayAttributesChannel("4"), "overlay:4:attributes");
  EXPECT_EQ(M2Utils::makeDeviceGroupAttributesChannel(5), "device_group:5:attributes");

  // "-" marks an output that parseChannel left untouched. "peer:12" fails for want of a second
  // colon, yet its type has already been written, so a caller must not take filled outputs for
  // success. "peer:12:" succeeds with an empty attribute, and "a:b:c:d" keeps everything after the
  // second colon, "c:d".
  struct Split {
    const char* name;
    const char* id;
    bool ok;
    const char* type;
    const char* attribute;
  } splits[] = {{"peer:12:attributes", "12", true, "peer", "attributes"},
                {"peer:12", "12", false, "peer", "-"},
                {"peer", "", false, "-", "-"},
                {"peer:12:", "12", true, "peer", ""},
                {"peer:", "", false, "peer", "-"},
                {"a:b:c:d", "b", true, "a", "c:d"}};
  for (const auto& c : splits) {
    EXPECT_EQ(M2Utils::getChannelID(c.name), c.id) << c.name;
    std::string type = "-", id = "-", attribute = "-";
    EXPECT_EQ(M2Utils::parseChannel(c.name, type, id, attribute), c.ok) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(attribute, c.attribute) << c.name;
  }
  long id = -1;
  std::string type, attribute;
  EXPECT_TRUE(M2Utils::parseChannel("overlay:-3:x", type, id, attribute));
  EXPECT_EQ(id, -3);

  // The whole text has to be a number: "12x" gives 0, not 12. Empty and overflowing input give 0
  // too, while a leading blank and a minus sign are accepted.
  struct Num {
    const char* text;
    long value;
  } nums[] = {{"12x", 0}, {"", 0}, {"-3", -3}, {" 7", 7}, {"99999999999999999999999", 0}};
  for (const auto& n : nums) EXPECT_EQ(M2Utils::parseID(n.text), n.value) << n.text;
  EXPECT_EQ(M2Utils::parseChannelID("peer:42:attributes"), 42);

  // An empty part matches anything; a filled one must equal its whole field, so "55" does not
  // match the 5 in "peer:5:attributes".
  struct Match {
    const char *prefix, *middle, *suffix;
    bool ok;
  } matches[] = {{"peer", "5", "attributes", true}, {"peer", "55", "attributes", false}, {"", "", "", true},
                 {"overlay", "", "", false},        {"", "", "notify", false},           {"", "5", "", true}};
  for (const auto& m : matches)
    EXPECT_EQ(M2Utils::match_channel_name("peer:5:attributes", m.prefix, m.middle, m.suffix), m.ok)
        << m.prefix << "|" << m.middle << "|" << m.suffix;
  EXPECT_TRUE(M2Utils::match_channel_name("peer:5:attributes", "peer", 5L, "attributes"));
  // The suffix is longer than the name itself, which must give a plain mismatch.
  EXPECT_FALSE(M2Utils::match_channel_name("at", "", "", "attributes"));

  std::unique_ptr<JsonNode> doc(
      JsonUtil::parse(R"({"peer:5:attributes":1,"peer:6:attributes":2,"overlay:5:attributes":3})"));
  // Asks once through a const node and once through a mutable one. The first query finds peers 5
  // and 6, the second finds id 5 under both peer and overlay.
  auto found = M2Utils::queryChannels(*static_cast<const JsonNode*>(doc.get()), "peer", "", "attributes");
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(M2Utils::queryChannels(*doc, "", "5", "").size(), 2u);
}

TEST_F(M2UtilsFiles, PeerKeysFingerprintsAndBypass) {
  // The name is the IPv6 address written out as 32 hex digits without colons, so different
  // spellings of an address lead to one file. IPv4 and unreadable text give an empty name, and the
  // path is then just the folder.
  EXPECT_EQ(M2Utils::makePeerPublicKeyFilename("fd00::1"), "fd000000000000000000000000000001");
  EXPECT_EQ(M2Utils::makePeerPublicKeyFilename("10.0.0.1"), "");
  EXPECT_EQ(M2Utils::makePeerPublicKeyFilename("nonsense"), "");
  EXPECT_EQ(M2Utils::makePeerPublicKeyPath("nonsense"), cfg.path() + "/peer_public_keys/");
  ::mkdir(cfg.file("peer_public_keys").c_str(), 0755);
  cfg.write("peer_public_keys/fd000000000000000000000000000001", "KEY\n");
  // The line end of the key file is not part of the key, and a peer without a file yields an empty
  // string.
  EXPECT_EQ(M2Utils::loadPublicKey("fd00::1"), "KEY");
  EXPECT_EQ(M2Utils::loadPublicKey("fd00::2"), "");

  auto cert = crypto_test::makeCert(crypto_test::sharedKey(), "m2");
  const std::string pem = crypto_test::certPem(cert.get());
  std::string expected;
  ASSERT_EQ(CryptoUtils::getFingerprint(pem, expected), 0);
  // Text before the certificate pads the file to the limit and one over it.
  const std::string atLimit = std::string(M2Utils::kMaxPemBytes - pem.size() - 1, 'x') + "\n" + pem;
  // Padding, line end and certificate add up to exactly kMaxPemBytes, which is still accepted; the
  // extra "x" on the next line makes it one byte too many. The line end keeps the PEM header at
  // the start of a line.
  EXPECT_EQ(M2Utils::getFingerprint(cfg.write("limit.pem", atLimit)), expected);
  EXPECT_EQ(M2Utils::getFingerprint(cfg.write("over.pem", "x" + atLimit)), "");
  EXPECT_EQ(M2Utils::getFingerprint(cfg.file("none.pem")), "");
  EXPECT_EQ(M2Utils::getFingerprint(cfg.write("junk.pem", "junk")), "");

  std::unique_ptr<JsonNode> zero(JsonUtil::parse(R"({"peer_id":0})"));
  std::unique_ptr<JsonNode> seven(JsonUtil::parse(R"({"peer_id":7})"));
  std::unique_ptr<JsonNode> none(JsonUtil::parse(R"({})"));
  // Only an explicit peer_id of 0 marks a bypass device. A missing id must not be read as 0, and a
  // null node is answered with false.
  EXPECT_TRUE(M2Utils::isBypassDevice(zero.get()));
  EXPECT_FALSE(M2Utils::isBypassDevice(seven.get()));
  EXPECT_FALSE(M2Utils::isBypassDevice(none.get()));
  EXPECT_FALSE(M2Utils::isBypassDevice(nullptr));
}

}  // namespace
