// Cloud auto-configuration of "platform.json" from canned attributes
// documents, against veth interfaces with chosen MAC addresses and a default
// route in a test namespace that stands for the host's own.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/platform/NsGroupTestSupport.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using cacheupdatetest::QueuedMessages;
using pgtest::NsWorld;
using velomar::test::readFile;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

PlatformFeaturePluggableImpl& implPlatformCloud() {
  return PlatformFeaturePluggableImpl_ementation;
}

const char kWanMac[] = "02:00:5e:10:00:01";
const char kLanMac[] = "02:00:5e:10:00:02";
const char kLan2Mac[] = "02:00:5e:10:00:03";

// Three ports: the underlay on cwan0, a device link over both LAN veths.
const char kPlatformPlatformCloud[] = R"({"ports":[
  {"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"cwan0"}]},
  {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"clan0"}]},
  {"label":"p3","type":"wired","num":3,"interfaces":[{"ifname":"clan1"}]}],
 "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["cwan0"]},
          {"id":2,"name":"lan","role":"device","interfaces":["clan0","clan1"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"10.0.1.5/24","gateway":"10.0.1.254","dns":[]}]}]})";

std::string network(const std::string& mac, const std::string& members) {
  return R"({"macaddress":")" + mac + "\"" + members + "}";
}

// The world: veths with the chosen MACs, a default route through cwan0 and
// a configuration folder of the test's own.
class CloudHost {
 public:
  explicit CloudHost(NsWorld& world) {
    DeviceUtils::resetPaths();
    implPlatformCloud().setRegistred();
    M2Client::setInstance(client.get());
    QueuedMessages::take(*M2MsgHandler::getInstance());
    for (const auto& [name, mac, peer] :
         {std::tuple{"cwan0", kWanMac, "cwanp"}, std::tuple{"clan0", kLanMac, "clanp"},
          std::tuple{"clan1", kLan2Mac, "clan1p"}}) {
      world.base.ip({"link", "add", name, "address", mac, "type", "veth", "peer", "name", peer});
      world.base.ip({"link", "set", name, "up"});
      world.base.ip({"link", "set", peer, "up"});
    }
    world.base.ip({"addr", "add", "192.0.2.10/24", "dev", "cwan0"});
    world.base.ip({"route", "add", "default", "via", "192.0.2.1", "dev", "cwan0"});
  }
  ~CloudHost() {
    M2Client::setInstance(nullptr);
    DeviceUtils::resetPaths();
  }
  void write(const std::string& text) {
    dir.write("platform.json", text);
    const std::string path = DeviceUtils::getConfigPath("platform.json");
    const timeval t[2] = {{++mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), t), 0);
  }
  std::unique_ptr<JsonNode> saved() const {
    return std::unique_ptr<JsonNode>(JsonUtil::parse(readFile(DeviceUtils::getConfigPath("platform.json"))));
  }
  // The link whose "interfaces" start with ifname, as JSON text.
  std::string link(const std::string& ifname) const {
    auto doc = saved();
    if (doc == nullptr) return "no file";
    const JsonArray* links = doc->asObject()->getArrayValue("links");
    for (const JsonNode* l : *links) {
      const JsonArray* names = l->asObject()->getArrayValue("interfaces");
      if (names != nullptr && names->size() > 0 && (*names)[0]->asString() == ifname) return l->toString();
    }
    return "none";
  }
  std::string member(const std::string& ifname, const std::string& key) const {
    auto doc = saved();
    const JsonArray* links = doc->asObject()->getArrayValue("links");
    for (const JsonNode* l : *links) {
      const JsonArray* names = l->asObject()->getArrayValue("interfaces");
      if (names == nullptr || names->size() == 0 || (*names)[0]->asString() != ifname) continue;
      const JsonNode* m = l->get(key);
      return m != nullptr ? m->toString() : "absent";
    }
    return "none";
  }

  TempDir dir{"cloud"};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
  pgtest::TraceCapture log;
  std::unique_ptr<M2Client> client = std::make_unique<M2Client>(M2Client::ConnectionFactory());
  long mtime = 1'000;
};

// The whole pass: the two-interface device link split in two, the overlay
// address of the LAN veth (its gateway kept), the NAT and IPv6 underlay of
// the WAN veth, the default route's interface primary, and a rebuild asked
// for. An entry whose MAC is on no host interface, an entry that is no
// object and an overlay entry without an IPv4 address change nothing.
TEST(PlatformCloud, AttributesConfigureThePortGroupsOfTheInterfacesFoundByMac) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld& world) {
    CloudHost host(world);
    host.write(kPlatformPlatformCloud);
    host.dir.write("vantor.conf", "cloud_auto_config_static_underlay_ipv6=yes\n");
    const std::string attributes =
        R"({"networks":[)" +
        network("02:00:5E:10:00:01", R"(,"eip":"203.0.113.7","localip6":"2001:db8::7","subnetcidr6":"64")") +
        "," +
        network(kLanMac,
                R"(,"localip":"10.0.1.5","subnetcidr":"24","localip6":"2001:db8:1::5","subnetcidr6":"64")") +
        "," + network("02:00:5e:99:99:99", R"(,"localip":"10.9.9.9","subnetcidr":"24")") + ",7," +
        network(kLan2Mac, R"(,"localip6":"2001:db8:2::5")") + "]}";
    ASSERT_TRUE(implPlatformCloud().setPlatformFromCloudAttributes(attributes));

    // clan1 got a port group of its own, numbered after the link it left.
    EXPECT_EQ(host.member("clan0", "interfaces"), R"(["clan0"])");
    EXPECT_EQ(host.member("clan1", "name"), R"("Overlay Port Group 2")");
    EXPECT_EQ(host.member("clan1", "id"), "3");
    EXPECT_EQ(host.member("clan1", "ip_configs"), R"([{"addrfam":"ipv4","dns":[],"proto":"dhcp"}])")
        << "no IPv4 address for it: left as made";
    EXPECT_TRUE(host.log.has("setOverlayIpFromCloudAttributes: no address to set"));
    EXPECT_TRUE(host.log.has("setFromCloudAttributes: failed"));

    EXPECT_EQ(
        host.member("clan0", "ip_configs"),
        R"([{"addrfam":"ipv4","dns":[],"gateway":"10.0.1.254","ipaddr":"10.0.1.5/24","proto":"static"},)"
        R"({"addrfam":"ipv6","dns":[],"ipaddr":"2001:db8:1::5/64","proto":"static"}])");
    EXPECT_EQ(host.member("clan0", "routes"), "absent") << "not the Google model";
    EXPECT_EQ(host.member("cwan0", "ip_nat"), R"("203.0.113.7")");
    EXPECT_EQ(host.member("cwan0", "ip_configs"),
              R"([{"addrfam":"ipv4","dns":[],"proto":"dhcp"},)"
              R"({"addrfam":"ipv6","dns":[],"ipaddr":"2001:db8::7/64","proto":"static"}])");
    auto doc = host.saved();
    EXPECT_TRUE(doc->digBoolValue("ports[0]/interfaces[0]/primary")) << doc->toString();
    EXPECT_FALSE(doc->digBoolValue("ports[1]/interfaces[0]/primary"));
    EXPECT_TRUE(host.log.has("setFromCloudAttributes: auto config"));
    EXPECT_TRUE(implPlatformCloud().getPlatformConfig()->isValid());
    // The rebuild is debounced to the dispatch thread.
    EXPECT_EQ(M2MsgHandler::getInstance()->pendingCount(), 1u);
  });
}

// The three switches of "vantor.conf": off leaves everything as it was; the
// IPv6 part off gives the underlay IPv4 by DHCP only; the static IPv6
// underlay off gives IPv6 by DHCP. A value that does not parse keeps its
// default; once read, the switches hold for the feature's life.
TEST(PlatformCloud, TheSwitchesOfTheSettingsFile) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* settings;
    std::string wanConfigs;  // "untouched": the file stays as written
  };
  const Case cases[] = {
      {"cloud_auto_config=off\n", "untouched"},
      {"cloud_auto_config=true\n",
       R"([{"addrfam":"ipv4","dns":[],"proto":"dhcp"},{"addrfam":"ipv6","dns":[],"proto":"dhcp"}])"},
      {"cloud_auto_config_ipv6=0\n", R"([{"addrfam":"ipv4","dns":[],"proto":"dhcp"}])"},
      {"cloud_auto_config_ipv6=maybe\ncloud_auto_config_static_underlay_ipv6=ON\n",
       R"([{"addrfam":"ipv4","dns":[],"proto":"dhcp"},{"addrfam":"ipv6","dns":[],"ipaddr":"2001:db8::7/64","proto":"static"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // A process of its own per case: the switches are read once.
    pgtest::inWorld([&](NsWorld& world) {
      CloudHost host(world);
      host.write(kPlatformPlatformCloud);
      host.dir.write("vantor.conf", c.settings);
      const std::string before = readFile(DeviceUtils::getConfigPath("platform.json"));
      ASSERT_TRUE(implPlatformCloud().setPlatformFromCloudAttributes(
          R"({"networks":[)" +
          network(kWanMac, R"(,"eip":"203.0.113.7","localip6":"2001:db8::7","subnetcidr6":"64")") + "]}"));
      if (c.wanConfigs == "untouched") {
        EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), before);
        EXPECT_TRUE(host.log.has("setFromCloudAttributes: don't auto config"));
        return;
      }
      EXPECT_EQ(host.member("cwan0", "ip_configs"), c.wanConfigs);
      // Read once: a later change of the file is not seen.
      host.dir.write("vantor.conf", "cloud_auto_config=off\n");
      EXPECT_TRUE(implPlatformCloud().setPlatformFromCloudAttributes(R"({"networks":[]})"));
      EXPECT_FALSE(host.log.has("setFromCloudAttributes: don't auto config"));
    });
  }
}

// Google's model: the overlay address as a host prefix and two routes, the
// subnet through its first host and that host itself; a /31 has no host to
// route through. An edit that does not validate is not saved.
TEST(PlatformCloud, GoogleRoutesAndEditsThatDoNotValidate) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld& world) {
    CloudHost host(world);
    host.write(kPlatformPlatformCloud);
    host.dir.write("vantor.conf", "");
    implPlatformCloud().setCloudPlatform("820v-108");
    EXPECT_TRUE(implPlatformCloud().setOverlayIpFromCloudAttributes("clan0", "10.128.0.5/20", ""));
    EXPECT_EQ(host.member("clan0", "ip_configs"),
              R"([{"addrfam":"ipv4","dns":[],"ipaddr":"10.128.0.5/32","proto":"static"}])");
    EXPECT_EQ(host.member("clan0", "routes"),
              R"([{"next_hop":"10.128.0.1","target":"10.128.0.0/20"},{"target":"10.128.0.1/32"}])");

    host.write(kPlatformPlatformCloud);
    EXPECT_TRUE(implPlatformCloud().setOverlayIpFromCloudAttributes("clan0", "10.128.0.4/31", ""));
    EXPECT_EQ(host.log.line("setOverlayIpFromCloudAttributes: No adddresses in range"),
              "setOverlayIpFromCloudAttributes: No adddresses in range: cidr=10.128.0.4/31");
    EXPECT_EQ(host.member("clan0", "routes"), "absent");
    EXPECT_EQ(host.member("clan0", "ip_configs"),
              R"([{"addrfam":"ipv4","dns":[],"ipaddr":"10.128.0.4/32","proto":"static"}])");
    implPlatformCloud().setCloudPlatform("");

    // A NAT address that is no address fails validation: nothing is saved.
    host.write(kPlatformPlatformCloud);
    const std::string before = readFile(DeviceUtils::getConfigPath("platform.json"));
    EXPECT_FALSE(implPlatformCloud().setNatIpFromCloudAttributes("cwan0", "not-an-address"));
    EXPECT_TRUE(host.log.has("setNatIpFromCloudAttributes: Invalid platform config"));
    EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), before);
    EXPECT_TRUE(implPlatformCloud().getPlatformConfig()->isValid());

    // No link of the role with that interface: false, nothing written.
    EXPECT_FALSE(implPlatformCloud().setNatIpFromCloudAttributes("clan0", "203.0.113.7"));
    EXPECT_FALSE(implPlatformCloud().setOverlayIpFromCloudAttributes("", "10.0.0.1/24", ""));
    EXPECT_TRUE(host.log.has("setOverlayIpFromCloudAttributes: no link to match"));
    EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), before);
  });
}

// Documents with nothing to configure: no "networks", "networks" not an
// array, entries that are not objects. Text that is no JSON object fails.
TEST(PlatformCloud, DocumentsWithoutNetworksConfigureNothing) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld& world) {
    CloudHost host(world);
    // One interface per device link already: nothing to split.
    std::string single = kPlatformPlatformCloud;
    single.replace(single.find(R"(["clan0","clan1"])"), 17, R"(["clan0"])");
    host.write(single);
    host.dir.write("vantor.conf", "");
    for (const char* text : {"{}", R"({"networks":{}})", R"({"networks":[1,"x",null,[]]})"}) {
      SCOPED_TRACE(text);
      host.log.clear();
      EXPECT_TRUE(implPlatformCloud().setPlatformFromCloudAttributes(text));
      EXPECT_EQ(
          host.member("clan0", "ip_configs"),
          R"([{"addrfam":"ipv4","dns":[],"gateway":"10.0.1.254","ipaddr":"10.0.1.5/24","proto":"static"}])");
      EXPECT_FALSE(host.log.has("printInterfaceCloudAttributes"));
    }
    for (const char* text : {"", "[1]", "{\"networks\":"}) {
      SCOPED_TRACE(text);
      EXPECT_FALSE(implPlatformCloud().setPlatformFromCloudAttributes(text));
      EXPECT_TRUE(host.log.has("setFromCloudAttributes: JsonUtil::parse failed"));
    }
  });
}

}  // namespace
