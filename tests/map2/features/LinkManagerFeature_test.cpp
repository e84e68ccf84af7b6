// The LinkManager feature: the underlay links built from platform.json
// entries, the link groups of both loading modes, and what a burst of the
// network monitor makes the monitor feature run.
#include "map2/features/LinkManagerFeatureLinux.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "map2/feature/DelayedFunction.h"
#include "map2/feature/FeatureBase.h"
#include "map2/feature/interfaces/MonitorFeature.h"
#include "map2/features/MonitoredPlatformLink.h"
#include "map2/platform/LinuxNetManager.h"
#include "support/RegisteredFeature.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// Loads platform.json text into the link manager and checks the result, from whole link groups
// down to a single link's fields and copies. The group tests go through one path: a Probe receives
// its config, load stores the settings and builds the groups, and describe or link reads them back
// under the feature's mutex. The link tests skip the feature and construct a MonitoredPlatformLink
// straight from a parsed entry. The event test puts a recording monitor in the registry first,
// then counts what each network event adds. The configurations built here share the port table
// below, so interface names in the cases must match it unless an unknown port is intended.
const char* const kPorts = R"("ports":[
  {"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":"eth1"}]},
  {"type":"wired","slot":1,"num":3,"interfaces":[{"ifname":"eth3"}]},
  {"type":"wired","slot":2,"num":4,"interfaces":[{"ifname":"eth7"}]},
  {"type":"cell","slot":3,"num":1,"interfaces":[{"ifname":"wwan1"}]},
  {"type":"cell","slot":1,"num":1,"interfaces":[{"ifname":"wwan0"}]},
  {"type":"wifi","slot":0,"num":1,"interfaces":[{"ifname":"wlan0"}]},
  {"type":"wired","slot":1,"num":9,"interfaces":[{"ifname":"eth9"}]}])";

// Expects links to be a complete JSON array, brackets included, because it is pasted unquoted
// after the shared port table.
std::shared_ptr<PlatformConfig> platformLinkManagerFeature(const std::string& links) {
  auto config = std::make_shared<PlatformConfig>();
  config->load(std::string("{") + kPorts + R"(,"links":)" + links + "}");
  return config;
}

// The caller owns the parsed tree, so a raw pointer taken with get() is good only while the
// returned unique_ptr lives.
std::unique_ptr<JsonNode> parse(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// The feature with the platform configuration of the test and its state open.
class Probe : public LinkManagerFeaturePluggableImpl {
 public:
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }

  // An empty string leaves that setting unset, which is not the same as passing "[]" or "{}". Set
  // config before calling this.
  void load(const std::string& lmConfigs, const std::string& lmGlobal) {
    {
      // The lock ends with this inner block, before loadPorts runs. Each parsed tree is a
      // temporary that dies at the end of its own statement, so a pointer to it must not be kept
      // past the setM2Config call.
      qvl::ScopedLock lock(mutex);
      if (!lmConfigs.empty()) setM2Config("lm_configs", parse(lmConfigs).get());
      if (!lmGlobal.empty()) setM2Config("lm_global", parse(lmGlobal).get());
    }
    loadPorts();
  }

  // "2/1:eth7@0,eth3@1 -1/3:eth9@0": per group its id, traffic classes and
  // links with their priorities.
  std::string describe() {
    qvl::ScopedLock lock(mutex);
    std::ostringstream out;
    // Groups and links print in stored order, so the expected strings check ordering too. A group
    // without links still prints its head, as in "4/7:".
    for (const LinkGroup& group : groups) {
      if (out.tellp() > 0) out << " ";
      out << group.id << "/" << group.trafficClasses << ":";
      for (size_t i = 0; i < group.links.size(); i++)
        out << (i > 0 ? "," : "") << group.links[i]->getDeviceName() << "@" << group.links[i]->getPriority();
    }
    return out.str();
  }

  // The lock covers only the lookup. Callers use the pointer afterwards without it, while the
  // Probe is alive, and must not delete it.
  Monitorable* link(const std::string& name) {
    qvl::ScopedLock lock(mutex);
    return lookupLink(name);
  }

  std::shared_ptr<const PlatformConfig> config;
};

// Takes extra as raw JSON members without a leading comma. For example, id 3, "eth3" and "prio":4
// give {"id":3,"role":"shared","interfaces":["eth3"],"prio":4}.
std::string shared(int id, const std::string& ifname, const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"role":"shared","interfaces":[")" + ifname + "\"]" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Empty links select a default-constructed configuration, and empty lmConfigs or lmGlobal leave
// that setting out. The groups member uses the format of describe.
struct LoadCase {
  const char* name;
  std::string links;
  std::string lmConfigs;
  std::string lmGlobal;
  std::string groups;
};

TEST(LinkManagerFeatureLoad, GroupsOfBothModes) {
  // None of these entries has an lm_config_id, so legacy loading numbers their groups -1, -2 and
  // -3.
  const std::string three = "[" + shared(1, "eth1") + "," + shared(3, "eth3") + "," + shared(7, "eth7") + "]";
  // The number after the slash is a bit sum: hip 1, map 2, relay 4, bypass 8. A made-up group
  // starts with hip and map, 3, and a bypass link's group adds 8 to make 11. Groups with relay
  // alone, 4, become 7 once hip and map are restored. In multi mode the position in the group's
  // list replaces the entry's prio: with links [7,3], eth3 gets 1 although its entry says 4.
  // Skipped ids use up no position, so in ["x",8,...] link 8 still gets 0.
  const LoadCase cases[] = {
      {"legacy: a made-up group per link", three, "", "", "-1/3:eth1@0 -2/3:eth3@0 -3/3:eth7@0"},
      {"legacy: one group in file order; disabled and other roles left out",
       "[" + shared(3, "eth3", R"("lm_config_id":5,"prio":9)") + "," +
           shared(1, "eth1", R"("lm_config_id":5)") + "," +
           shared(7, "eth7", R"("lm_config_id":5,"disabled":true)") + "," +
           R"({"id":9,"role":"device","interfaces":["eth9"],"lm_config_id":5})" + "]",
       "", "", "5/3:eth3@9,eth1@0"},
      {"legacy: the group's classes come from its entry",
       "[" + shared(1, "eth1", R"("lm_config_id":5)") + "," + shared(3, "eth3", R"("lm_config_id":6)") + "]",
       R"([{"id":5,"traffic_types":["relay","hip"]},{"id":6}])", "", "5/5:eth1@0 6/0:eth3@0"},
      {"lm_multi false loads as legacy", three, R"([{"id":2,"links":[7]}])", R"({"lm_multi":false})",
       "-1/3:eth1@0 -2/3:eth3@0 -3/3:eth7@0"},
      {"multi: priority by position, the rest stand alone",
       "[" + shared(3, "eth3", R"("prio":4)") + "," + shared(7, "eth7") + "," +
           shared(9, "eth9", R"("bypass":true,"l3_only":true)") + "]",
       R"([{"id":2,"links":[7,3],"traffic_types":["hip"]}])", R"({"lm_multi":true})",
       "2/1:eth7@0,eth3@1 -1/11:eth9@0"},
      {"multi: hip and map restored in every group when no group with links carries them",
       "[" + shared(1, "eth1") + "," + shared(3, "eth3") + "]",
       R"([{"id":2,"links":[1],"traffic_types":["relay"]},{"id":3,"links":[3],"traffic_types":["relay"]},)"
       R"({"id":4,"links":[8],"traffic_types":["relay"]}])",
       R"({"lm_multi":true})", "2/7:eth1@0 3/7:eth3@0 4/7:"},
      {"multi: a missing or non-numeric id is skipped and still counts as placed",
       "[" + shared(1, "eth1") + "," + shared(8, "eth9") + "]",
       R"([{"id":2,"links":["x",8,6,99999999999],"traffic_types":["hip","map"]},{"id":3,"links":[]},{"id":4}])",
       R"({"lm_multi":true})", "2/3:eth9@0 -1/3:eth1@0"},
      {"multi: one link in two groups is one object keeping its first priority",
       "[" + shared(1, "eth1") + "," + shared(3, "eth3") + "]",
       R"([{"id":2,"links":[1,3],"traffic_types":["any"]},{"id":5,"links":[3],"traffic_types":["hip"]}])",
       R"({"lm_multi":true})", "2/255:eth1@0,eth3@1 5/1:eth3@1"},
      {"an invalid platform.json builds nothing", "", "", "", ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Probe for each case keeps groups and settings from leaking into the next one; the
    // made-up ids are expected to start at -1 every time.
    Probe probe;
    probe.config = c.links.empty() ? std::make_shared<PlatformConfig>() : platformLinkManagerFeature(c.links);
    probe.load(c.lmConfigs, c.lmGlobal);
    EXPECT_EQ(probe.describe(), c.groups);
  }
}

TEST(LinkManagerFeatureLoad, SharedLinkIsOneObjectInEveryGroupAndNatAddressIsIPv4Only) {
  Probe probe;
  probe.config = platformLinkManagerFeature("[" + shared(1, "eth1", R"("ip_nat":"198.51.100.7")") + "," +
                                            shared(3, "eth3", R"("ip_nat":"2001:db8::7")") + "]");
  probe.load(R"([{"id":2,"links":[1,3]},{"id":5,"links":[1]}])", R"({"lm_multi":true})");
  Monitorable* eth1 = probe.link("eth1");
  ASSERT_NE(eth1, nullptr);
  EXPECT_TRUE(eth1->isLMGroupMember(2));
  EXPECT_TRUE(eth1->isLMGroupMember(5));
  EXPECT_EQ(eth1->getPublicIP(2), IPAddress("198.51.100.7"));
  Monitorable* eth3 = probe.link("eth3");
  ASSERT_NE(eth3, nullptr);
  // An IPv6 ip_nat does not become a public address: eth3 has none under 2, the argument that
  // returned eth1's IPv4 address, and none under 10 either.
  EXPECT_FALSE(eth3->hasPublicIP(2));
  EXPECT_FALSE(eth3->hasPublicIP(10));
}

TEST(LinkManagerFeatureLoad, MissingTrafficClassesAreWarnedOncePerClass) {
  // The capture has to exist before load, since the warnings are logged while the groups are
  // built.
  GlobalCapture log;
  Probe probe;
  probe.config = platformLinkManagerFeature("[" + shared(1, "eth1") + "]");
  probe.load(R"([{"id":2,"links":[1],"traffic_types":["relay"]}])", R"({"lm_multi":true})");
  std::vector<std::string> warned;
  // A warning naming neither class is kept as its whole text, so a failed comparison shows the
  // unexpected line. The comparison also fixes the order, hip before map, and catches repeats.
  for (const CapturedLine& line : log.snapshot())
    if (line.content.find("LM: No failover group found for traffic type") != std::string::npos)
      warned.push_back(line.content.find("traffic_type=hip") != std::string::npos   ? "hip"
                       : line.content.find("traffic_type=map") != std::string::npos ? "map"
                                                                                    : line.content);
  EXPECT_EQ(warned, (std::vector<std::string>{"hip", "map"}));
}

TEST(LinkManagerFeatureLoad, TrafficClassNames) {
  // Names match by exact case and their bits are combined, so hip 1, bypass 8 and relay 4 give 13.
  // Unknown names and elements that are not strings add nothing, and a nested array is not
  // searched.
  const std::pair<const char*, uint32_t> cases[] = {
      {R"(["any"])", 255},
      {R"(["HIP"])", 0},
      {R"([1,"map"])", 2},
      {"[]", 0},
      {R"(["hip","bypass","relay"])", 13},
      {R"([null,{},["hip"]])", 0},
  };
  for (const auto& [text, bits] : cases) {
    SCOPED_TRACE(text);
    std::unique_ptr<JsonNode> node = parse(text);
    // The cast is unchecked, so every text in the table must parse to a JSON array.
    EXPECT_EQ(LinkManagerFeaturePluggableImpl::trafficClass(static_cast<const JsonArray*>(node.get())), bits);
  }
  EXPECT_EQ(LinkManagerFeaturePluggableImpl::trafficClass(nullptr), 0u);
}

// Every entry uses link id 4, which the test body checks as a constant and which also supplies the
// number in "bridged4".
struct LinkCase {
  const char* name;
  std::string entry;
  std::string device;  // "<bridge>": the link's port-group bridge
  std::string type;
  std::string label;
  int priority;
  bool publish;
};

TEST(MonitoredPlatformLinkTest, BuiltFromTheEntryAndItsPort) {
  // A wired label is the port number alone in slot 1 and slot.number in slot 2, hence wired3 and
  // wired2.4. Cell and wifi labels do not repeat the slot: cell slot 3 reads cell2 and wifi slot 0
  // reads wifi1. Without a matching port, type and label stay empty while the name and priority
  // still come from the entry.
  const LinkCase cases[] = {
      {"wired slot 1", shared(4, "eth3", R"("prio":2)"), "eth3", "wired", "wired3", 2, true},
      {"wired slot 2", shared(4, "eth7"), "eth7", "wired", "wired2.4", 0, true},
      {"cell slot 3", shared(4, "wwan1"), "wwan1", "cell", "cell2", 0, true},
      {"cell slot 1", shared(4, "wwan0"), "wwan0", "cell", "cell1", 0, true},
      {"wifi slot 0", shared(4, "wlan0", R"("publish_ip":false)"), "wlan0", "wifi", "wifi1", 0, false},
      {"negative prio reads 0", shared(4, "eth1", R"("prio":-5)"), "eth1", "wired", "wired1", 0, true},
      {"two interfaces: bridged", R"({"id":4,"role":"shared","interfaces":["eth1","eth3"]})", "<bridge>",
       "wired", "bridged4", 0, true},
      {"bypass: bridged", shared(4, "eth1", R"("bypass":true)"), "<bridge>", "wired", "bridged4", 0, true},
      {"bypass l3_only: not bridged", shared(4, "eth1", R"("bypass":true,"l3_only":true)"), "eth1", "wired",
       "wired1", 0, true},
      {"no port carries it", shared(4, "eth5", R"("prio":3)"), "eth5", "", "", 3, true},
      {"no interface", R"({"id":4,"role":"shared","interfaces":[],"prio":1})", "", "", "", 1, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = platformLinkManagerFeature("[" + c.entry + "]");
    std::vector<LinkConfig> entries;
    config->getLinks(entries);
    // Stops the case here if the entry was not parsed, because entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    MonitoredPlatformLink link(entries[0], *config);
    const std::string device =
        c.device == "<bridge>" ? LinuxNetManager::bridgeInterfaceName(*config, entries[0]) : c.device;
    // The expected bridge name comes from a helper, so an empty result on both sides would
    // otherwise pass as equal.
    if (c.device == "<bridge>") EXPECT_FALSE(device.empty());
    EXPECT_EQ(link.getDeviceName(), device);
    EXPECT_EQ(link.getType(), c.type);
    EXPECT_EQ(link.label(), c.label);
    EXPECT_EQ(link.getPriority(), c.priority);
    EXPECT_EQ(link.getPublish(), c.publish);
    EXPECT_EQ(link.getLinkId(), 4);
    // A new link has no interface index yet; it stays -1 until setIfIndex is called.
    EXPECT_EQ(link.getIfIndex(), -1);
    EXPECT_EQ(link.isCellular(), c.type == "cell");
    EXPECT_EQ(link.isWifi(), c.type == "wifi");
  }
}

TEST(MonitoredPlatformLinkTest, CopiesAndJson) {
  auto config = platformLinkManagerFeature("[" + shared(6, "eth3") + "]");
  std::vector<LinkConfig> entries;
  config->getLinks(entries);
  MonitoredPlatformLink link(entries[0], *config);
  // Everything the copies are compared on must be set before cloning.
  link.addLMGroup(2);
  link.setState(Monitorable::UP | Monitorable::HAS_IPV4);
  link.getAddrs(2).push_back(IPCidr(IPAddress("10.1.0.2"), 24));
  link.trackMonitorResults("lm_linkstat", 2, 2, 3);
  link.setIfIndex(12);

  // Both clone calls hand over a raw pointer that the caller must delete.
  std::unique_ptr<Monitorable> full(link.clone());
  std::unique_ptr<Monitorable> shallow(link.shallowClone());
  for (Monitorable* copy : {full.get(), shallow.get()}) {
    EXPECT_EQ(copy->toString(), "eth3 (wired3)");
    EXPECT_EQ(copy->getState(), link.getState());
    EXPECT_TRUE(copy->isLMGroupMember(2));
    // The cast also checks that a copy keeps its concrete type: a plain Monitorable would give
    // null here.
    EXPECT_EQ(dynamic_cast<MonitoredPlatformLink*>(copy)->getIfIndex(), 12);
  }
  // Addresses and monitor results separate the two copies: the full clone carries them, while the
  // shallow one starts with neither.
  EXPECT_EQ(full->getAddrs(2).size(), 1u);
  EXPECT_EQ(full->getResults(2).size(), 1u);
  EXPECT_TRUE(shallow->getAddrs(2).empty());
  EXPECT_TRUE(shallow->getResults(2).empty());

  std::unique_ptr<JsonHash> json(link.toJson());
  // The JSON carries the link id as pg_id, and leaves out state, addresses and interface index.
  EXPECT_EQ(json->toString(), R"({"iface":"eth3","lm_groups":[2],"pg_id":6,"priority":0})");
}

// Records what the link manager asks of the monitor feature.
class RecordingMonitor : public MonitorFeaturePluggable {
 public:
  // Only notes the id; no monitor is run. The mutex m guards runs here and in taken, which returns
  // a copy.
  void runNow(const std::string& id) override {
    std::lock_guard<std::mutex> lock(m);
    runs.push_back(id);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(m);
    return runs;
  }
  std::mutex m;
  std::vector<std::string> runs;
};

TEST(LinkManagerFeatureEvents, OnlyUnderlayEventsRunTheLinkStatusNowAndTheRepairLater) {
  RecordingMonitor monitor;
  monitor.setRegistred();
  // The monitor is declared before swap and so outlives it, as the registration holds its address.
  velomar::test::RegisteredFeature swap("Monitor", &monitor);
  Probe probe;
  probe.config = platformLinkManagerFeature("[" + shared(1, "eth1") + "]");
  probe.load("", "");

  struct EventCase {
    const char* ifname;
    const char* ns;
    bool runs;
  };
  // An empty namespace and "default" both count as the underlay, and an empty interface name
  // stands for no particular link and still triggers. eth1 in "pg3" is ignored despite its
  // matching name, and eth2 because no link uses it.
  const EventCase cases[] = {
      {"eth1", "pg3", false}, {"eth2", "", false},       {"eth2", "default", false},
      {"eth1", "", true},     {"eth1", "default", true}, {"", "default", true},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(std::string(c.ifname) + " in '" + c.ns + "'");
    // Recorded runs and delayed calls pile up over the cases, so each case compares with counts
    // taken just before its event.
    const size_t runsBefore = monitor.taken().size();
    const size_t delayedBefore = DelayedFunction::pendingCount();
    probe.netlinkEvent(c.ifname, 3, 2, c.ns);
    // Read straight after the event without waiting, so the status run must have been requested
    // before netlinkEvent returned.
    const std::vector<std::string> runs = monitor.taken();
    if (c.runs) {
      ASSERT_EQ(runs.size(), runsBefore + 1);
      EXPECT_EQ(runs.back(), "lm_linkstat");
      EXPECT_EQ(DelayedFunction::pendingCount(), delayedBefore + 1);
    } else {
      EXPECT_EQ(runs.size(), runsBefore);
      EXPECT_EQ(DelayedFunction::pendingCount(), delayedBefore);
    }
  }
}

}  // namespace
