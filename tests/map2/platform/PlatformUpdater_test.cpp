// The platform updater: ports and links from a port map, the builders, the
// agent tunnel's address, reconciling "platform.json" with the ports file,
// the IP settings of one port group, and a port group back into a port.
#include "map2/platform/PlatformUpdater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "map2/cache/CacheTestSupport.h"
#include "map2/client/M2Client.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/PlatformConfigTest.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"

namespace {

namespace fs = std::filesystem;
using platform_test::ConfigFolderTest;
using platform_test::object;
using platform_test::sameJson;

using device_test::DeviceProbe;

// Slot 1, bus type "pci" and MTU 1500 are the same for each port made here, so the expected JSON
// below repeats them. The interface name goes in through the constructor; label and port number
// are separate, and a test may let them differ on purpose.
Port makePort(const std::string& label, const std::string& ifname, PortType type, int num,
              const std::string& mode = "shared", int priority = 0) {
  Port port(ifname);
  port.setLabel(label);
  port.setType(type);
  port.setSlotNum(1);
  port.setPortNum(num, 0);
  port.setMode(mode);
  port.setPriority(priority);
  port.setBusType("pci");
  port.setMtu(1500);
  return port;
}

// Matches at position 0 only, so the rest of a log line may vary. Callers expect exactly 1, which
// catches a message logged twice as well as one not logged.
int countLinesPlatformUpdater(const std::vector<CapturedLine>& lines, const std::string& start) {
  int n = 0;
  for (const CapturedLine& l : lines) n += l.content.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// Gives the first link that lists the interface, or null. The result points into cfg, which must
// outlive it. Several tests dereference it unchecked, so a link that is not there ends the run
// with a crash instead of a failed expectation.
const JsonHash* linkWith(const PlatformConfig& cfg, const std::string& ifname) {
  for (const JsonNode* node : *cfg.getLinks()) {
    const JsonArray* names = node->getArrayValue("interfaces");
    if (names == nullptr) continue;
    for (const JsonNode* n : *names)
      if (n->asString() == ifname) return node->asObject();
  }
  return nullptr;
}

// Gives each test a config folder, a virtual product and a client of its own. Tests write
// "platform.json" and "ports" with file(), call the updater and read the result back from disk
// with saved().
class UpdaterTest : public ConfigFolderTest {
 protected:
  // The connection factory returns null, so the client has no connection to work with; what a test
  // needs from it is put into its cache by attributes(). A test that needs another product sets it
  // again in its body.
  UpdaterTest() : client_([](M2Client*) -> M2Connection* { return nullptr; }) {
    DeviceProbe::setProduct("vantor", "820v-101");
    M2Client::setInstance(&client_);
  }
  // A destructor's body runs before the members are destroyed, so the global instance is cleared
  // while client_ still exists.
  ~UpdaterTest() override { M2Client::setInstance(nullptr); }

  // The stream is a temporary: it is flushed and closed at the end of the statement, so the
  // updater can read the whole text in the next one. Earlier content is replaced.
  void file(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::trunc) << text;
  }
  // Loads anew from disk, so a test sees what was really written and not an object still in
  // memory. EXPECT is used because ASSERT cannot leave a function that returns a value.
  PlatformConfig saved() {
    PlatformConfig cfg;
    EXPECT_TRUE(cfg.load());
    return cfg;
  }
  // Writes straight into the client's cache, with no message received. The entry stays for the
  // rest of the test, so a case that needs an empty cache has to come first.
  void attributes(const std::string& json) {
    M2::CacheInternals::store(*client_.getCache())
        .update(M2Utils::makeVantorChannel("attributes"), object(json).get(), "1", false);
  }

  // Declared before the updater, hence destroyed after it.
  M2Client client_;
  PlatformUpdaterNS updater;
};

// ---- doWritePorts and the builders ----

TEST_F(UpdaterTest, LinkIdsFollowLabelOrder) {
  // The map's string order is what the test is about: "port10" and "port11" sort between "port1"
  // and "port2". Labels with two digits are needed to tell this from numeric order.
  std::map<std::string, Port> ports;
  // Labels run one ahead of interface names: i = 9 gives "port10" on eth9 with number 10 and
  // priority 100.
  for (int i = 0; i <= 10; ++i) {
    const std::string label = "port" + std::to_string(i + 1);
    ports[label] = makePort(label, "eth" + std::to_string(i), PORT_TYPE_WIRED, i + 1, "shared", 10 * (i + 1));
  }
  // Set on one port to show that an address is written to "ipaddr" even though the protocol stays
  // "dhcp".
  ports["port1"].setIpAddress("192.0.2.5/24");
  PlatformConfig cfg;
  ASSERT_TRUE(updater.doWritePorts(ports, cfg)) << cfg.getErrors();

  EXPECT_TRUE(sameJson(R"({"label":"port1","type":"wired","num":1,"slot":1,"bus_type":"pci",
                           "interfaces":[{"ifname":"eth0","mtu":1500}]})",
                       (*cfg.getPorts())[0]->toString()));
  EXPECT_TRUE(sameJson(R"({"role":"shared","id":1,"interfaces":["eth0"],"name":"Underlay Port Group 1",
                           "prio":10,"lm_config_id":-1,"publish_ip":true,"routes":[],"stp":true,"snat":false,
                           "ip_configs":[{"addrfam":"ipv4","proto":"dhcp","dns":[],"ipaddr":"192.0.2.5/24"}]})",
                       linkWith(cfg, "eth0")->toString()));
  // port1, port10, port11, port2, ...
  EXPECT_EQ(linkWith(cfg, "eth9")->getIntValue("id"), 2);
  // The number in the name is the port's, 10, while the link's id is 2: the two are counted
  // separately.
  EXPECT_EQ(linkWith(cfg, "eth9")->getStringValue("name"), "Underlay Port Group 10");
  EXPECT_EQ(linkWith(cfg, "eth10")->getIntValue("id"), 3);
  EXPECT_EQ(linkWith(cfg, "eth1")->getIntValue("id"), 4);
  const JsonArray* links = cfg.getLinks();
  // Eleven links for the ports and one for the agent tunnel.
  ASSERT_EQ(links->size(), 12u);
  // The tunnel takes the next free id, 12, and carries it in its name. "ip_configs" is empty
  // because this test puts no attributes into the cache.
  EXPECT_TRUE(sameJson(R"({"role":"device","id":12,"agent_tunnel":true,"name":"Agent Tunnel 12",
                           "interfaces":[],"ip_configs":[]})",
                       (*links)[11]->toString()));
}

TEST_F(UpdaterTest, WirelessAndVlanPorts) {
  std::map<std::string, Port> ports;
  // Upper case sorts before lower case, so "WiFi3" comes ahead of "port1" in the map although its
  // number and priority are higher.
  ports["port1"] = makePort("port1", "eth0", PORT_TYPE_WIRED, 1, "shared", 10);
  ports["WiFi3"] = makePort("WiFi3", "wlan0", PORT_TYPE_WIFI, 2, "shared", 30);
  // This port and the next two are typed as wired; the dot in the interface name is what gets them
  // handled as VLANs.
  ports["port4"] = makePort("port4", "eth0.100", PORT_TYPE_WIRED, 4, "shared", 40);
  ports["port5"] = makePort("port5", "eth0.abc", PORT_TYPE_WIRED, 5, "shared", 50);
  // eth7 is not among the ports, so there is no parent to put this one under. That affects its
  // place in "ports" but not its link, which it shares with eth0.100.
  ports["port6"] = makePort("port6", "eth7.20", PORT_TYPE_WIRED, 3, "shared", 60);
  PlatformConfig cfg;
  // Has to exist before the call, or the line about eth0.abc would not be captured.
  GlobalCapture log;
  ASSERT_TRUE(updater.doWritePorts(ports, cfg)) << cfg.getErrors();

  // WiFi3 sorts first; links of the first pass carry -1, new ones of VLAN
  // ports 1 on a device with a wireless port.
  EXPECT_EQ(linkWith(cfg, "wlan0")->getIntValue("id"), 1);
  EXPECT_EQ(linkWith(cfg, "eth0")->getIntValue("id"), 2);
  EXPECT_EQ(linkWith(cfg, "wlan0")->getIntValue("lm_config_id"), -1);
  const JsonHash* vlanLink = linkWith(cfg, "eth0.100");
  EXPECT_EQ(vlanLink->getIntValue("id"), 3);
  EXPECT_EQ(vlanLink->getIntValue("lm_config_id"), 1);
  // A shared wired VLAN port joins the first such link.
  EXPECT_TRUE(sameJson(R"(["eth0.100","eth7.20"])", vlanLink->getArrayValue("interfaces")->toString()));

  // Under its parent's port; the one without a parent port is a port of its own.
  EXPECT_TRUE(sameJson(R"([{"ifname":"eth0","mtu":1500},
                           {"ifname":"eth0.100","vlan":true,"vlan_tag":100,"vlan_parent":"eth0"}])",
                       cfg.findPortByIfName("eth0")->getArrayValue("interfaces")->toString()));
  ASSERT_NE(cfg.findPortByIfName("eth7.20"), nullptr);
  EXPECT_EQ(cfg.findPortByIfName("eth7.20")->getStringValue("label"), "port6");
  // A tag that is no number is left out, not written as a bad "vlan_tag".
  EXPECT_EQ(cfg.findInterfaceByName("eth0.abc"), nullptr);
  // The bad name is dropped from ports and links alike, yet doWritePorts still returns true: one
  // unusable VLAN name does not spoil the rest.
  EXPECT_EQ(linkWith(cfg, "eth0.abc"), nullptr);
  EXPECT_EQ(
      countLinesPlatformUpdater(log.lines, "PlatformUpdaterNS::doWritePorts VLAN name without a numeric tag"),
      1);
  // wlan0, eth0, the link shared by eth0.100 and eth7.20, and the agent tunnel.
  EXPECT_EQ(cfg.getLinks()->size(), 4u);
}

TEST_F(UpdaterTest, InvalidResultIsReported) {
  std::map<std::string, Port> ports;
  // A valid port beside the bad one, so the failure comes from "vlan9" alone.
  ports["port1"] = makePort("port1", "eth0", PORT_TYPE_WIRED, 1, "shared", 10);
  // A VLAN whose parent is no port becomes a port of type "vlan", which the
  // schema does not allow.
  ports["vlan9"] = makePort("vlan9", "eth5.9", PORT_TYPE_VLAN, 2, "shared", 20);
  PlatformConfig cfg;
  GlobalCapture log;
  // The config is filled in even when the result is false, as the next check shows. A caller has
  // to go by the return value, not by whether cfg has content.
  EXPECT_FALSE(updater.doWritePorts(ports, cfg));
  EXPECT_EQ(cfg.findPortByIfName("eth5.9")->getStringValue("type"), "vlan");
  EXPECT_EQ(
      countLinesPlatformUpdater(log.lines, "PlatformUpdaterNS::doWritePorts invalid platform configuration"),
      1);
}

TEST_F(UpdaterTest, DisabledAndOtherModes) {
  PlatformConfig cfg;
  // Has priority 10, but a disabled link is written without "prio". The link also comes back with
  // no interface names, although the port has one.
  Port modem = makePort("Cellular1", "wwan0", PORT_TYPE_CELL, 1, "disabled", 10);
  EXPECT_TRUE(sameJson(R"({"role":"disabled","id":1,"interfaces":[],"name":"Disabled Port Group 1",
                           "ip_configs":[{"addrfam":"ipv4","proto":"dhcp","dns":[]}]})",
                       updater.addLink(cfg, modem, -1)->toString()));
  // A "device" link gets neither a name nor IP settings. Its id is 2 because the link before it
  // was added to the same config.
  Port lan = makePort("port2", "eth1", PORT_TYPE_WIRED, 2, "device", 10);
  EXPECT_TRUE(
      sameJson(R"({"role":"device","id":2,"interfaces":[]})", updater.addLink(cfg, lan, -1)->toString()));

  // A veth port is written as "wired". The ids are written in decimal: 0x10 becomes 16 and 0x8086
  // becomes 32902.
  Port full = makePort("port3", "eth2", PORT_TYPE_VETH, 3);
  full.setMedia("copper");
  full.setDeviceId(0x10);
  full.setVendorId(0x8086);
  EXPECT_TRUE(sameJson(R"({"label":"port3","type":"wired","num":3,"slot":1,"media":"copper","dev_id":16,
                           "vendor_id":32902,"bus_type":"pci","interfaces":[{"ifname":"eth2","mtu":1500}]})",
                       updater.addPort(cfg, full)->toString()));
}

TEST_F(UpdaterTest, AgentTunnelAddressFromTheCache) {
  struct Case {
    const char* what;
    const char* attributes;  // null: no entry
    const char* ipConfigs;
  };
  const Case cases[] = {
      {"no entry", nullptr, "[]"},
      {"assigned", R"({"devices_basic":{"device_ip":"100.64.0.9","device_netmask":"255.255.0.0"}})",
       R"([{"addrfam":"ipv4","proto":"static","dns":[],"ipaddr":"100.64.0.9/16"}])"},
      {"bad netmask", R"({"devices_basic":{"device_ip":"100.64.0.9","device_netmask":"nope"}})",
       R"([{"addrfam":"ipv4","proto":"static","dns":[],"ipaddr":""}])"},
      {"empty address", R"({"devices_basic":{"device_ip":"","device_netmask":"255.255.0.0"}})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.attributes != nullptr) attributes(c.attributes);
    // A new config each time, so the tunnel is the first link and is named with 1 in each case.
    PlatformConfig cfg;
    const JsonHash* link = updater.addLinkAgentTunnel(cfg);
    EXPECT_TRUE(sameJson(c.ipConfigs, link->getArrayValue("ip_configs")->toString()));
    EXPECT_EQ(link->getStringValue("name"), "Agent Tunnel 1");
  }
}

TEST_F(UpdaterTest, WirelessLinkNames) {
  PlatformConfig cfg = platform_test::loaded(R"({"ports":[
      {"label":"WiFi1","type":"wifi","slot":1,"num":1,"interfaces":[{"ifname":"wlan0"}]},
      {"label":"WiFi2","type":"wifi","slot":1,"num":2,"interfaces":[{"ifname":"wlan1"}]}],
    "links":[{"id":7,"name":"Underlay Port Group 2","role":"shared","prio":1,"interfaces":["wlan0"]}]})");
  // The one existing link has id 7 and already uses the name with number 2. The new id follows the
  // 7, giving 8, and does not come from the number of links.
  Port wifi = makePort("WiFi2", "wlan1", PORT_TYPE_WIFI, 2, "shared", 20);
  const JsonHash* link = updater.addWirelessLink(cfg, wifi);
  ASSERT_NE(link, nullptr);
  // Second shared Wi-Fi link: index 2, taken, so 3.
  EXPECT_TRUE(sameJson(R"({"id":8,"role":"shared","interfaces":["wlan1"],"prio":20,"lm_config_id":-1,
                           "name":"Underlay Port Group 3"})",
                       link->toString()));
  // Neither a disabled wireless port nor a wired one gets a link here. Null is a normal answer,
  // and the config is left as it was, which the count of 2 confirms.
  EXPECT_EQ(updater.addWirelessLink(cfg, makePort("WiFi3", "wlan2", PORT_TYPE_WIFI, 3, "disabled")), nullptr);
  EXPECT_EQ(updater.addWirelessLink(cfg, makePort("port4", "eth4", PORT_TYPE_WIRED, 4)), nullptr);
  EXPECT_EQ(cfg.getLinks()->size(), 2u);
}

TEST(PlatformUpdaterBase, DefaultsAndSingleton) {
  PlatformUpdater base;
  std::string error;
  // The base class refuses without looking at the request, so null will do here.
  EXPECT_FALSE(base.configureIP(nullptr, error));
  EXPECT_EQ(error, "Not implemented");
  PlatformConfig cfg;
  Port port;
  std::map<std::string, Port> ports;
  // The chain stops at the first true, so it is false only when each of the five calls was made
  // and returned false.
  EXPECT_FALSE(base.generatePlatformConfig() || base.applyPlatform(true) || base.updatePlatform(true) ||
               base.doWritePorts(ports, cfg) || base.nodeToPort(cfg, nullptr, port));
  ASSERT_NE(PlatformUpdater::getInstance(), nullptr);
  EXPECT_EQ(PlatformUpdater::getInstance(), PlatformUpdater::getInstance());
  // Callers of getInstance() get the working subclass, not the base whose methods just refuse.
  EXPECT_NE(dynamic_cast<PlatformUpdaterNS*>(PlatformUpdater::getInstance()), nullptr);
  PlatformUpdaterNS updater;
  EXPECT_TRUE(updater.looksLikeVLAN("eth0.100"));
  EXPECT_FALSE(updater.looksLikeVLAN("eth0"));
}

TEST_F(UpdaterTest, VirtualGenerationNeedsThePortsFile) {
  GlobalCapture log;
  // A failed generation must leave no "platform.json" behind, since an existing file makes the
  // next call succeed without generating anything.
  EXPECT_FALSE(updater.generatePlatformConfig());
  EXPECT_EQ(countLinesPlatformUpdater(log.lines, "Error loading ports file"), 1);
  EXPECT_FALSE(fs::exists(path("platform.json")));
  file("platform.json", "{}");
  // The ports file is still absent: an existing "platform.json" is enough for true, and its
  // content, even "{}", is kept.
  EXPECT_TRUE(updater.generatePlatformConfig());
  EXPECT_EQ(saved().toString(), "{}");
}

// ---- updatePlatform ----

const char* const kInstalled = R"({"ports":[
  {"label":"port1","type":"wired","slot":1,"num":1,"enabled":true,"failed":false,"interfaces":[{"ifname":"eth0"}]},
  {"label":"port2","type":"wired","slot":1,"num":2,"enabled":true,"failed":false,"interfaces":[{"ifname":"eth1"}]},
  {"label":"port2.1","type":"wired","slot":2,"num":1,"enabled":true,"failed":false,
   "interfaces":[{"ifname":"eth5"},{"ifname":"eth5.7","vlan":true,"vlan_tag":7,"vlan_parent":"eth5"}]}],
 "links":[
  {"id":1,"name":"wan","role":"shared","prio":10,"interfaces":["eth0"]},
  {"id":2,"name":"lan","role":"device","interfaces":["eth5","eth1"]},
  {"id":3,"name":"vlan","role":"device","interfaces":["eth5.7"]},
  {"id":4,"name":"Agent Tunnel 4","role":"device","agent_tunnel":true,"interfaces":[]}]})";

TEST_F(UpdaterTest, UpdateRemovesMissingPortsAndWhatOnlyTheyHeld) {
  file("platform.json", kInstalled);
  // Lines read label=interface,mode. "port2.1" is left out, so its interfaces eth5 and eth5.7 have
  // to go from the links as well.
  file("ports", "port1=eth0,shared\nport2=eth1,device\n");
  EXPECT_TRUE(updater.updatePlatform(false));
  PlatformConfig cfg = saved();
  // The slot-2 port goes with its names; the link it emptied goes too; the
  // agent tunnel link, which never had interfaces, stays.
  EXPECT_EQ(cfg.findPortByIfName("eth5"), nullptr);
  // Was eth5 and eth1. The link survives because one name is left; "vlan" held nothing but eth5.7
  // and is removed.
  EXPECT_TRUE(sameJson(R"(["eth1"])", linkWith(cfg, "eth1")->getArrayValue("interfaces")->toString()));
  std::vector<std::string> names;
  for (const JsonNode* l : *cfg.getLinks()) names.push_back(l->getStringValue("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"wan", "lan", "Agent Tunnel 4"}));
}

TEST_F(UpdaterTest, UpdateKeepsSlotOnePorts) {
  struct Case {
    const char* what;
    const char* platform;
    bool unassigned;  // no link lists eth1
    bool removed;
  };
  // port2, in slot 1, is absent from the ports file in all four cases. An appliance keeps it
  // regardless; a virtual device keeps it only while a link lists its interface.
  const Case cases[] = {
      {"appliance, assigned", "820-101", false, false},
      {"appliance, unassigned", "820-101", true, false},
      {"virtual, assigned", "820v-101", false, false},
      {"virtual, unassigned", "820v-101", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceProbe::setProduct("vantor", c.platform);
    std::string json = kInstalled;
    // 15 is the length of the text being replaced. If kInstalled changes so that the text is not
    // found, replace() throws instead of quietly testing the wrong input.
    if (c.unassigned) json.replace(json.find(R"(["eth5","eth1"])"), 15, R"(["eth5"])");
    file("platform.json", json);
    // Lists port2.1 so that port2 is the one port in question.
    file("ports", "port1=eth0,shared\nport2.1=eth5,device\n");
    EXPECT_EQ(updater.updatePlatform(false), c.removed);
    EXPECT_EQ(saved().findPortByIfName("eth1") == nullptr, c.removed);
  }
}

TEST_F(UpdaterTest, UpdateAddsNewPorts) {
  file("platform.json", kInstalled);
  file("ports",
       "port1=eth0,shared\nport2=eth1,device\nport2.1=eth5,device\n"
       "port3=eth2,shared,prio:30\nWiFi4=wlan0,shared,prio:40\nvlan1.9=eth0.9,shared\n");
  EXPECT_TRUE(updater.updatePlatform(false));
  PlatformConfig cfg = saved();
  ASSERT_NE(cfg.findPortByIfName("eth2"), nullptr);
  // A new wired port is added without a link, unlike the wireless one below, which gets its link
  // at once.
  EXPECT_EQ(linkWith(cfg, "eth2"), nullptr);
  const JsonHash* wifi = linkWith(cfg, "wlan0");
  ASSERT_NE(wifi, nullptr);
  // Number 1 because it is the first shared Wi-Fi link; the shared wired link "wan" does not
  // count. The id follows the highest one present, 4.
  EXPECT_EQ(wifi->getStringValue("name"), "Underlay Port Group 1");
  EXPECT_EQ(wifi->getIntValue("id"), 5);
  // A VLAN in the ports file is not added as a new port.
  EXPECT_EQ(cfg.findPortByIfName("eth0.9"), nullptr);
}

TEST_F(UpdaterTest, UpdateNormalizingAloneIsSavedNotReported) {
  std::string json = kInstalled;
  // A port without its defaults: normalising adds them.
  json.replace(json.find(R"("enabled":true,"failed":false,)"), 30, "");
  file("platform.json", json);
  file("ports", "port1=eth0,shared\nport2=eth1,device\nport2.1=eth5,device\n");
  // The result tells whether ports were added or removed, not whether the file was written: here
  // it is false and the file has changed.
  EXPECT_FALSE(updater.updatePlatform(false));
  EXPECT_TRUE((*saved().getPorts())[0]->getBoolValue("enabled"));
}

TEST_F(UpdaterTest, UpdateWithoutReadablePortsFile) {
  struct Case {
    const char* what;
    bool makeFolder;  // "ports" exists but is no readable file
    bool changed;
  };
  for (const Case& c : {Case{"missing: every port counts as gone", false, true},
                        Case{"unreadable: nothing changes", true, false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("ports"));
    // A folder under the file's name exists but cannot be read as a file, and this holds for root
    // too, unlike removing permissions.
    if (c.makeFolder) fs::create_directories(path("ports"));
    file("platform.json", kInstalled);
    // Both texts go through the same load and toString(), so differences in layout do not count as
    // a change.
    const std::string before = saved().toString();
    EXPECT_EQ(updater.updatePlatform(false), c.changed);
    EXPECT_EQ(saved().toString() == before, !c.changed);
  }
  fs::remove_all(path("platform.json"));
  EXPECT_FALSE(updater.updatePlatform(false));
  file("platform.json", "{broken");
  // Started after the call without "platform.json", so the count covers the broken file alone.
  GlobalCapture log;
  EXPECT_FALSE(updater.updatePlatform(false));
  EXPECT_EQ(countLinesPlatformUpdater(log.lines, "problem loading platform configuration"), 1);
}

// ---- configureIP ----

const char* const kTwoFamilies = R"({"ports":[
  {"label":"port1","type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"eth0"}]},
  {"label":"port2","type":"wired","slot":1,"num":2,"interfaces":[{"ifname":"eth1"}]}],
 "links":[
  {"id":1,"name":"wan","role":"shared","prio":10,"interfaces":["eth0"],
   "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"192.0.2.2/24","gateway":"192.0.2.1","dns":["192.0.2.53"]},
                 {"addrfam":"ipv6","proto":"dhcp"}]},
  {"id":2,"name":"lan","role":"device","interfaces":["eth1"],"ip_configs":[{"addrfam":"ipv4","proto":"dhcp"}]}]})";

TEST_F(UpdaterTest, ConfigureIPChanges) {
  struct Case {
    const char* what;
    const char* request;
    int link;
    const char* ipConfigs;
  };
  const Case cases[] = {
      {"IPv6 replaces the IPv6 entry",
       R"({"pg_id":1,"proto":"static","addrfam":"ipv6","ipaddr":"2001:db8::2/64"})", 1,
       R"([{"addrfam":"ipv4","proto":"static","ipaddr":"192.0.2.2/24","gateway":"192.0.2.1","dns":["192.0.2.53"]},
           {"addrfam":"ipv6","proto":"static","ipaddr":"2001:db8::2/64"}])"},
      {"IPv6 appended", R"({"pg_id":2,"proto":"dhcp","addrfam":"ipv6"})", 2,
       R"([{"addrfam":"ipv4","proto":"dhcp"},{"addrfam":"ipv6","proto":"dhcp"}])"},
      {"DHCP drops the static settings", R"({"pg_id":1,"proto":"dhcp"})", 1,
       R"([{"addrfam":"ipv4","proto":"dhcp"},{"addrfam":"ipv6","proto":"dhcp"}])"},
      {"netmask gives the prefix length",
       R"({"pg_id":2,"proto":"static","ipaddr":"10.1.2.3","netmask":"255.255.255.0","gateway":"10.1.2.1",
           "dns":"10.1.2.53,10.1.2.54"})",
       2,
       R"([{"addrfam":"ipv4","proto":"static","ipaddr":"10.1.2.3/24","gateway":"10.1.2.1",
            "dns":["10.1.2.53","10.1.2.54"]}])"},
      {"without netmask the text stays", R"({"pg_id":2,"proto":"static","ipaddr":"10.1.2.3/16"})", 2,
       R"([{"addrfam":"ipv4","proto":"static","ipaddr":"10.1.2.3/16"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so no case builds on the change made by the one before.
    file("platform.json", kTwoFamilies);
    std::string error = "untouched";
    EXPECT_TRUE(updater.configureIP(object(c.request).get(), error));
    // On success the error text is left alone, so a caller cannot rely on it being cleared.
    EXPECT_EQ(error, "untouched");
    PlatformConfig cfg = saved();
    // Link ids in kTwoFamilies start at 1 and follow array order, so id minus one is the index.
    EXPECT_TRUE(
        sameJson(c.ipConfigs, (*cfg.getLinks())[c.link - 1]->getArrayValue("ip_configs")->toString()));
  }
}

TEST_F(UpdaterTest, ConfigureIPErrors) {
  struct Case {
    const char* platform;  // null: no file
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, R"({"pg_id":1,"proto":"dhcp"})", "Error loading platform.json"},
      {"{broken", R"({"pg_id":1,"proto":"dhcp"})", "Error loading platform.json"},
      {kTwoFamilies, R"({"proto":"dhcp"})", "Missing pg_id value"},
      {kTwoFamilies, R"({"pg_id":1})", "Missing proto value"},
      {R"({"ports":[]})", R"({"pg_id":1,"proto":"dhcp"})", "No port groups found"},
      {kTwoFamilies, R"({"pg_id":9,"proto":"dhcp"})", "Port group not found"},
      {kTwoFamilies, R"({"pg_id":1,"proto":"static","ipaddr":"192.0.2.0/24"})",
       "Invalid platform configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fs::remove_all(path("platform.json"));
    if (c.platform != nullptr) file("platform.json", c.platform);
    // Read as raw text, because the broken file could not be compared through saved(). A refused
    // request must leave the file byte for byte as it was.
    const std::string before = c.platform == nullptr ? "" : velomar::test::readFile(path("platform.json"));
    std::string error;
    GlobalCapture log;
    EXPECT_FALSE(updater.configureIP(object(c.request).get(), error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(countLinesPlatformUpdater(log.lines, c.error), 1);
    if (c.platform != nullptr) EXPECT_EQ(velomar::test::readFile(path("platform.json")), before);
  }
}

// ---- nodeToPort ----

TEST_F(UpdaterTest, NodeToPort) {
  // "links" is empty on purpose: the link is handed over separately, and the config serves to look
  // up its interfaces.
  PlatformConfig cfg = platform_test::loaded(R"({"ports":[
      {"label":"port1","type":"wired","slot":1,"num":3,"interfaces":[{"ifname":"nx0","mtu":1400,
        "macaddr":"02:00:00:00:00:07"},{"ifname":"nx0.5","vlan":true,"vlan_tag":5,"vlan_parent":"nx0"}]}],
    "links":[]})");
  std::unique_ptr<JsonHash> link = object(R"({"id":4,"name":"wan","prio":20,"interfaces":["nx0"],
      "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"192.0.2.9/24","gateway":"192.0.2.1",
                     "dns":["192.0.2.53","192.0.2.54"]}]})");
  Port port;
  ASSERT_TRUE(updater.nodeToPort(cfg, link.get(), port));
  EXPECT_EQ(port.getName(), "wan");
  EXPECT_EQ(port.getType(), PORT_TYPE_WIRED);  // no such host interface: "unknown", read as wired
  EXPECT_EQ(port.getPriority(), 20);
  // The link has no "role", and that reads as disabled.
  EXPECT_EQ(port.getMode(), "disabled");
  EXPECT_EQ(port.getMtu(), 1400);
  EXPECT_EQ(port.getMacAddress().toString(), "02:00:00:00:00:07");
  EXPECT_EQ(port.getSlotNum(), 1);
  // The link's id, 4, and not the "num" 3 of the port that holds the interface.
  EXPECT_EQ(port.getPortNum(), 4);
  EXPECT_EQ(port.getProto(), PROTO_STATIC);
  EXPECT_EQ(port.getAddressFamily(), ADDRESS_FAMILY_IPV4);
  EXPECT_EQ(port.getAddress().toString(), "192.0.2.9/24");
  EXPECT_EQ(port.getGateway(), "192.0.2.1");
  EXPECT_EQ(port.getResolvers(), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));

  // Two interfaces, one IP configuration: the last one converted has none
  // at its position and carries no address settings.
  link = object(R"({"id":6,"name":"lan","interfaces":["nx0.5","nx0"],
      "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"192.0.2.9/24","gateway":"192.0.2.1"}]})");
  Port two;
  ASSERT_TRUE(updater.nodeToPort(cfg, link.get(), two));
  // The same Port receives each interface in turn, so what remains is from the last one. nx0 is
  // converted first and nx0.5 second, at position 1, where "ip_configs" has no entry.
  EXPECT_EQ(two.getPortNum(), 6);
  EXPECT_EQ(two.getVlanID(), 5);  // the VLAN comes after its parent
  EXPECT_EQ(two.getProto(), PROTO_DHCP);
  EXPECT_FALSE(two.getAddress().isValid());
  EXPECT_EQ(two.getGateway(), "");
  EXPECT_EQ(two.getAddressFamily(), ADDRESS_FAMILY_UNSPEC);
}

TEST_F(UpdaterTest, NodeToPortEdges) {
  PlatformConfig cfg = platform_test::loaded(platform_test::kSample);
  Port port("untouched");
  // True does not mean the port was filled: a null node or one that is no object is passed over,
  // and the port keeps its earlier values.
  EXPECT_TRUE(updater.nodeToPort(cfg, nullptr, port));
  std::unique_ptr<JsonNode> text(JsonUtil::parse(R"("a string")"));
  EXPECT_TRUE(updater.nodeToPort(cfg, text.get(), port));
  EXPECT_EQ(port.getName(), "untouched");
  std::unique_ptr<JsonHash> noId = object(R"({"name":"x","interfaces":["eth0"]})");
  GlobalCapture log;
  EXPECT_FALSE(updater.nodeToPort(cfg, noId.get(), port));
  EXPECT_EQ(countLinesPlatformUpdater(log.lines, "Missing pg_id value"), 1);
}

}  // namespace
