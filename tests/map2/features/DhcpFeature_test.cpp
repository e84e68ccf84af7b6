// The DHCP feature over probe groups: the settings list and its other
// forms, what is started, replaced and stopped (seen as launch jobs and
// files), the pass-through pairs, HA standby and the reload from the
// configuration cache; and calls from several threads at once.
#include "map2/features/DhcpFeature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/features/DhcpTestSupport.h"
#include "map2/platform/NsGroupTestSupport.h"
#include "map2/service/HipService.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using dhcptest::TestHipConfig;
using pgtest::TraceCapture;
using Pairs = std::vector<std::pair<int, int>>;

class TestDhcp : public DhcpFeaturePluggableImpl {
 public:
  bool standby() const override { return standbyNow; }
  bool standbyNow = false;
};

class NamedGroupDhcpFeature : public pgtest::ProbeGroup {
 public:
  explicit NamedGroupDhcpFeature(int id) : ProbeGroup("pg", id) {}
  std::string getNamespace() const override { return "ovl" + std::to_string(getPortGroupID()); }
};

std::unique_ptr<JsonNode> jsonDhcpFeature(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  EXPECT_NE(node, nullptr) << text;
  return node;
}

std::string server(int pg, const std::string& lease = "1h") {
  return R"({"pg_id":)" + std::to_string(pg) +
         R"(,"dhcp_type":"server","range_begin":"10.0.0.10","range_end":"10.0.0.20","netmask":"255.255.255.0",
             "lease_time":")" +
         lease + "\"}";
}

// Inside the private mounts: groups 1 to 3, the feature, its neighbours.
struct World {
  World() {
    DeviceUtils::resetPaths();
    for (int id : {1, 2, 3}) platform.groups[id] = std::make_shared<NamedGroupDhcpFeature>(id);
    QueuedJobs::take(*JobQueue::getInstance());
  }
  ~World() { DeviceUtils::resetPaths(); }

  void apply(const std::string& text) { dhcp.configureDhcp(jsonDhcpFeature(text).get()); }
  // The launch jobs queued since the last call, not run.
  size_t launches() { return QueuedJobs::take(*JobQueue::getInstance()).size(); }
  bool serving(int id) { return std::filesystem::exists(DhcpConfig::configPath("ovl" + std::to_string(id))); }
  std::vector<int> ids() {
    std::vector<int> out;
    for (const auto& [id, c] : dhcp.configs()) out.push_back(id);
    return out;
  }

  velomar::test::TempDir dir{"dhcpfeature"};
  velomar::test::ScopedEnv env{"QVL_CONFIG_DIR", dir.path().c_str()};
  dhcptest::TestPlatform platform;
  TestHipConfig hipConfig;
  TestDhcp dhcp;
};

TEST(DhcpFeature, TheSettingsListAndItsOtherForms) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    World w;
    const std::string both =
        "[" + server(1) + R"(,{"pg_id":2,"dhcp_type":"passthrough","passthrough_pg_id":3},7])";
    w.apply(both);
    EXPECT_EQ(w.launches(), 1u);
    EXPECT_TRUE(w.serving(1));
    EXPECT_FALSE(w.serving(2));
    EXPECT_EQ(w.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(w.hipConfig.sent.back(), (Pairs{{2, 3}}));

    // Unchanged: dnsmasq is left alone; the pairs go again.
    const auto written = std::filesystem::last_write_time(DhcpConfig::configPath("ovl1"));
    w.apply(both);
    EXPECT_EQ(w.launches(), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(DhcpConfig::configPath("ovl1")), written);
    EXPECT_EQ(w.hipConfig.sent.size(), 2u);

    // One field changed: the old instance stops, a new file and launch.
    w.apply("[" + server(1, "2h") + R"(,{"pg_id":2,"dhcp_type":"passthrough","passthrough_pg_id":3}])");
    EXPECT_EQ(w.launches(), 1u);
    EXPECT_NE(pgtest::contains(velomar::test::readFile(DhcpConfig::configPath("ovl1")), ",2h\n"), false);

    // A port group left out is stopped and dropped.
    w.apply(R"([{"pg_id":2,"dhcp_type":"passthrough","passthrough_pg_id":3}])");
    EXPECT_FALSE(w.serving(1));
    EXPECT_EQ(w.ids(), (std::vector<int>{2}));

    // The old object form: logged, everything withdrawn, no pairs sent.
    {
      TraceCapture log;
      const size_t sent = w.hipConfig.sent.size();
      w.apply(server(1));
      EXPECT_TRUE(log.has("2.1 DHCP config is no longer supported"));
      EXPECT_TRUE(w.ids().empty());
      EXPECT_EQ(w.hipConfig.sent.size(), sent);
      EXPECT_EQ(w.launches(), 0u);
    }

    // An empty list and a null withdraw everything and send an empty list.
    for (const char* none : {"[]", "null"}) {
      w.apply("[" + server(1) + "," + server(3) + "]");
      EXPECT_EQ(w.launches(), 2u);
      w.apply(none);
      EXPECT_FALSE(w.serving(1));
      EXPECT_FALSE(w.serving(3));
      EXPECT_TRUE(w.ids().empty()) << none;
      EXPECT_EQ(w.hipConfig.sent.back(), Pairs{}) << none;
    }

    // bridgeUp sends the current pairs.
    w.apply(R"([{"pg_id":3,"dhcp_type":"passthrough","passthrough_pg_id":1}])");
    w.hipConfig.sent.clear();
    w.dhcp.bridgeUp();
    EXPECT_EQ(w.hipConfig.sent, (std::vector<Pairs>{{{3, 1}}}));
  });
}

// A setting with a field not of its kind is refused whole: the running
// instance and its file stay, and the port group stays listed.
TEST(DhcpFeature, ASettingWithAFieldNotOfItsKindKeepsTheRunningInstance) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    World w;
    w.apply("[" + server(1) + "]");
    EXPECT_EQ(w.launches(), 1u);
    const std::string before = velomar::test::readFile(DhcpConfig::configPath("ovl1"));
    TraceCapture log;
    w.apply("[" + server(1, "1h\\ndhcp-script=/tmp/run-as-root") + "]");
    EXPECT_TRUE(pgtest::contains(log.line("Overlay DHCP config refused"), "field=v4.lease_time"))
        << log.line("Overlay DHCP config refused");
    EXPECT_EQ(w.launches(), 0u);
    EXPECT_EQ(velomar::test::readFile(DhcpConfig::configPath("ovl1")), before);
    EXPECT_EQ(w.dhcp.configs().at(1).v4.lease_time, "1h");
    EXPECT_FALSE(log.has("Deconfiguring dnsmasq"));
  });
}

// DHCPv6 name servers are addresses: any other text is refused as the
// other fields are, the running instance and its file kept.
TEST(DhcpFeature, ADhcpv6NameServerThatIsNoAddressKeepsTheRunningInstance) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    World w;
    const auto stateless = [](const std::string& servers) {
      return R"([{"pg_id":1,"dhcp_type":"none","dhcp6":{"mode":"stateless","prefix":"fd00:1::/64","nameservers":)" +
             servers + "}}]";
    };
    w.apply(stateless(R"(["fd00::53"])"));
    EXPECT_EQ(w.launches(), 1u);
    const std::string before = velomar::test::readFile(DhcpConfig::configPath("ovl1"));
    EXPECT_TRUE(pgtest::contains(before, "dhcp-option=option6:dns-server,[fd00::53]\n")) << before;
    for (const char* servers : {R"(["fd00::53\nconf-file=/tmp/x","x"])", R"(["fd00::54","10.0.0.53"])",
                                R"(["fd00::54 "])", R"([""])"}) {
      TraceCapture log;
      w.apply(stateless(servers));
      EXPECT_TRUE(pgtest::contains(log.line("Overlay DHCP config refused"), "field=v6.nameservers"))
          << servers << ": " << log.line("Overlay DHCP config refused");
      EXPECT_EQ(w.launches(), 0u) << servers;
      EXPECT_EQ(velomar::test::readFile(DhcpConfig::configPath("ovl1")), before) << servers;
      EXPECT_FALSE(log.has("Deconfiguring dnsmasq")) << servers;
    }
    // Two good ones are taken.
    w.apply(stateless(R"(["fd00::54","fd00::55"])"));
    EXPECT_EQ(w.launches(), 1u);
    EXPECT_TRUE(pgtest::contains(velomar::test::readFile(DhcpConfig::configPath("ovl1")),
                                 "dhcp-option=option6:dns-server,[fd00::54],[fd00::55]\n"));
  });
}

TEST(DhcpFeature, StandbyServesNothingAndActiveReloadsFromTheCache) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    World w;
    M2Client client{M2Client::ConnectionFactory()};
    M2Client::setInstance(&client);
    std::unique_ptr<JsonNode> attrs(
        JsonUtil::parse(R"({"dhcp_settings":[)" + server(2) +
                        R"(,{"pg_id":3,"dhcp_type":"passthrough","passthrough_pg_id":1}]})"));
    client.getCache()->update(M2Utils::makeVantorChannel("attributes"), *attrs->asObject(), "m1", false);

    w.dhcp.reload();
    EXPECT_EQ(w.ids(), (std::vector<int>{2, 3}));
    EXPECT_EQ(w.launches(), 1u);

    const unsigned single = 0, active = RUN_MODE_HA_PRIMARY | RUN_MODE_HA_ACTIVE,
                   standby = RUN_MODE_HA_PRIMARY;
    // Into standby: everything withdrawn, nothing applied.
    w.dhcp.standbyNow = true;
    TraceCapture log;
    w.dhcp.runModeChanged(active, standby);
    EXPECT_TRUE(log.has("HA configuration added or removed - reloading overlay DHCP config"));
    EXPECT_TRUE(w.ids().empty());
    EXPECT_FALSE(w.serving(2));
    w.apply("[" + server(1) + "]");
    EXPECT_TRUE(w.ids().empty()) << "a standby applies nothing";
    EXPECT_EQ(w.launches(), 0u);

    // Back to active: the cache's settings again.
    w.dhcp.standbyNow = false;
    w.dhcp.runModeChanged(standby, active);
    EXPECT_EQ(w.ids(), (std::vector<int>{2, 3}));
    EXPECT_EQ(w.launches(), 1u);

    // Changes that are no HA change do nothing; HA removed reloads.
    log.clear();
    w.dhcp.runModeChanged(single, single | 0x1);
    w.dhcp.runModeChanged(active, active | 0x1);
    w.dhcp.platformUpdated(QVL_PLATFORM_UNDERLAY_PG_CHANGED, nullptr);
    EXPECT_FALSE(log.has("HA configuration added or removed"));
    EXPECT_EQ(w.launches(), 0u);
    w.dhcp.runModeChanged(active, single);
    EXPECT_EQ(w.launches(), 1u);
    w.dhcp.platformUpdated(QVL_PLATFORM_OVERLAY_PG_CHANGED, nullptr);
    EXPECT_EQ(w.launches(), 1u) << "the overlay groups changed: reloaded";

    w.dhcp.factoryReset();
    EXPECT_TRUE(w.ids().empty());
    EXPECT_FALSE(w.serving(2));
    M2Client::setInstance(nullptr);
  });
}

// The agent's end stops every instance and removes its files.
// The lifecycle events come on other threads than the settings: the map
// stays whole (ThreadSanitizer watches this suite).
TEST(DhcpFeatureConcurrency, CallsFromSeveralThreads) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    World w;
    std::thread settings([&] {
      for (int i = 0; i < 30; ++i)
        w.apply("[" + server(1, std::to_string(100 + i)) + R"(,{"pg_id":2,"dhcp_type":"passthrough"}])");
    });
    std::thread events([&] {
      for (int i = 0; i < 30; ++i) {
        w.dhcp.bridgeUp();
        if (i % 10 == 0) w.dhcp.clearDhcpConfig();
      }
    });
    settings.join();
    events.join();
    // A clear may come after the last settings: the map is whole or empty,
    // never half, and the next settings apply in full.
    const std::vector<int> ids = w.ids();
    EXPECT_TRUE(ids.empty() || ids == (std::vector<int>{1, 2})) << ids.size();
    w.apply("[" + server(1) + R"(,{"pg_id":2,"dhcp_type":"passthrough"}])");
    EXPECT_EQ(w.ids(), (std::vector<int>{1, 2}));
  });
}

}  // namespace
