// The platform feature with real port groups, each test in private mounts
// around a namespace that stands for the host's own: start-up with and
// without "platform.json", "get_port_groups" over the real "velomar.sock",
// the overlay configuration's paths, platform changes by their flags,
// network events on real links and the agent tunnel's address in its port
// group. The dispatch thread does not run: the test runs its idle passes on
// its own clock.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/QueuedMessages.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/feature/interfaces/NetworkMonitorFeature.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/platform/NsGroupTestSupport.h"
#include "support/Listening.h"
#include "support/ManualClock.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

using cacheupdatetest::QueuedMessages;
using pgtest::NsWorld;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::ScopedClock;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using velomar::test::TestNetns;

constexpr int64_t kSecondPlatformFeatureHost = 1'000'000;

PlatformFeaturePluggableImpl& implPlatformFeatureHost() {
  return PlatformFeaturePluggableImpl_ementation;
}

// Records the subscriptions the platform feature makes.
class TestNetworkMonitor : public NetworkMonitorFeaturePluggable {
 public:
  void reloadMonitors() override {}
  void clearMonitors() override {}
  void subscribe(const std::string& key,
                 const std::function<void(const std::string&, int, unsigned int, const std::string&)>&,
                 unsigned int mask) override {
    calls.push_back("subscribe " + key + " " + std::to_string(mask));
  }
  void unsubscribe(const std::string& key) override { calls.push_back("unsubscribe " + key); }
  void publishStatus() override {}
  void doPeriodic(const std::string&) override {}
  std::vector<std::string> taken() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

TestNetworkMonitor& networkMonitor() {
  static TestNetworkMonitor* feature = [] {
    auto* f = new TestNetworkMonitor;  // features live to exit
    f->setRegistred();
    // The agent's own network monitor holds the name in this program.
    FeatureBase::getFeatureList()["NetworkMonitor"] = f;
    return f;
  }();
  return *feature;
}

std::unique_ptr<JsonHash> objectPlatformFeatureHost(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr || node->asObject() == nullptr) return std::make_unique<JsonHash>();
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

// A device link with a bridge and no members, and the agent tunnel.
const char kPlatformPlatformFeatureHost[] =
    R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth9"}]}],
  "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["eth9"]},
           {"id":2,"name":"lan","role":"device","interfaces":[]},
           {"id":7,"name":"agent","role":"device","agent_tunnel":true,"interfaces":[]}]})";

// Everything a test needs inside its private mounts: its folders, the
// current profile, its clock, a cache-only client and the log.
class Host {
 public:
  Host() {
    velomar::test::useProfile();
    DeviceUtils::resetPaths();
    implPlatformFeatureHost().setRegistred();
    networkMonitor();
    M2Client::setInstance(client.get());
    QueuedMessages::take(handler());
  }
  ~Host() {
    PluggablePeriodical::remove(&implPlatformFeatureHost());
    M2Client::setInstance(nullptr);
    DeviceUtils::resetPaths();
  }

  static M2MsgHandler& handler() { return *M2MsgHandler::getInstance(); }
  void write(const std::string& text) {
    dir.write("platform.json", text);
    // Each file its own time, however fast the test writes them.
    const std::string path = DeviceUtils::getConfigPath("platform.json");
    const timeval t[2] = {{++mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), t), 0);
  }
  // The jobs waiting for the dispatch thread, run; their tags.
  std::vector<std::string> runJobs() {
    std::vector<std::string> tags;
    for (auto& m : QueuedMessages::take(handler())) {
      if (m->getMessageName() != "run_async") continue;
      tags.push_back(m->getStringValue("tag"));
      handler().handle(m.get());
    }
    return tags;
  }
  // The debounced jobs that came due within `seconds`, not run; their tags.
  // Other queued jobs are dropped.
  std::vector<std::string> dueWithin(int seconds) {
    clock.advance(seconds * kSecondPlatformFeatureHost);
    handler().idle();
    std::vector<std::string> tags;
    for (auto& m : QueuedMessages::take(handler())) {
      const std::string tag = m->getStringValue("tag");
      if (tag.rfind("debounce::", 0) == 0) tags.push_back(tag);
    }
    std::sort(tags.begin(), tags.end());
    return tags;
  }
  void newClient() {
    M2Client::setInstance(nullptr);
    client = std::make_unique<M2Client>(M2Client::ConnectionFactory());
    M2Client::setInstance(client.get());
  }
  std::string settings(const char* key) {
    return ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), key);
  }

  TempDir dir{"platform"};
  ScopedEnv config{"QVL_CONFIG_DIR", dir.path().c_str()};
  ScopedEnv state{"QVL_STATE_DIR", dir.path().c_str()};
  ManualClock clock;
  ScopedClock scoped{clock};
  pgtest::TraceCapture log;
  std::unique_ptr<M2Client> client = std::make_unique<M2Client>(M2Client::ConnectionFactory());
  long mtime = 1'000;
};

// The result member of a reply exactly as it came over the socket: from
// "result": to its closing brace.
std::string askPortGroups(JsonRpcClient& rpc) {
  const int id = rpc.sendRequest("get_port_groups", "{}");
  EXPECT_GT(id, 0);
  std::unique_ptr<JsonRpcMessage> reply(rpc.receiveResult(id, 10 * kSecondPlatformFeatureHost));
  if (reply == nullptr) return "no reply";
  const std::string raw = reply->toString();
  size_t at = raw.find("\"result\":");
  if (at == std::string::npos || reply->get("result") == nullptr) return raw;
  at += 9;
  int depth = 0;
  bool quoted = false;
  for (size_t i = at; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return raw.substr(at, i + 1 - at);
    }
  }
  return raw;
}

// A file as the device keeps it: checked, with its defaults, ports in order.
std::string normalized(const std::string& text) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(text));
  EXPECT_TRUE(cfg.validate()) << cfg.getErrors();
  cfg.normalize();
  cfg.sortPorts();
  return cfg.toString();
}

std::string expectedReply(const std::vector<int>& ids) {
  std::ostringstream out;
  out << R"({"ready":true,"port_groups":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    std::shared_ptr<PortGroup> group;
    EXPECT_TRUE(implPlatformFeatureHost().getPortGroup(ids[i], group));
    if (!group) continue;
    if (i > 0) out << ',';
    group->serializeJson(ids[i], out);
  }
  out << "]}";
  return out.str();
}

TEST(PlatformFeatureHost, GetPortGroupsAndTheGreetingWaitForStartUpToBuildTheGroups) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    host.write(kPlatformPlatformFeatureHost);
    std::string path;
    ASSERT_TRUE(ProfileUtils::file_in_current(path, "velomar.sock"));
    JsonRpcServer server(path);
    ASSERT_TRUE(server.listen());
    JsonRpcClient rpc(path);
    ASSERT_TRUE(velomar::test::connectOnceListening(rpc));
    EXPECT_EQ(askPortGroups(rpc), R"({"ready":false})");
    // The daemon's greeting gets the port group mapping once there are groups.
    cacheupdatetest::PluginQueue plugin;
    implPlatformFeatureHost().notify("hip");
    EXPECT_TRUE(QueuedMessages::names(plugin).empty());

    implPlatformFeatureHost().initialize();
    implPlatformFeatureHost().notify("hip");
    EXPECT_EQ(QueuedMessages::names(plugin), std::vector<std::string>{"port_group_mapping"});
    ASSERT_TRUE(implPlatformFeatureHost().isConfigured());
    EXPECT_EQ(implPlatformFeatureHost().getAllOverlayPortGroups(true), (std::vector<int>{2, 7}));
    const std::string expected = expectedReply({2, 7});
    EXPECT_EQ(askPortGroups(rpc), expected);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(expected));
    ASSERT_NE(parsed, nullptr) << expected;
    EXPECT_TRUE(parsed->digBoolValue("ready"));

    // Start-up asked for the overlay configuration and armed the timer.
    EXPECT_EQ(host.dueWithin(3), std::vector<std::string>{"debounce::reconfigure_policy"});
    rpc.disconnect();
    server.shutdownAndWait();
  });
}

TEST(PlatformFeatureHost, StartUpWithoutPlatformJsonGeneratesOne) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    host.dir.write("hip.conf", "master_interface=eth0\n");
    EXPECT_FALSE(DeviceUtils::havePlatformConfig());
    implPlatformFeatureHost().initialize();
    EXPECT_TRUE(host.log.has("PlatformFeatureLinuxAgent::initialize creating initial platform.json"));
    EXPECT_TRUE(DeviceUtils::havePlatformConfig());
    EXPECT_TRUE(implPlatformFeatureHost().getPlatformConfig()->isValid());
    EXPECT_TRUE(implPlatformFeatureHost().isConfigured());
    EXPECT_GT(implPlatformFeatureHost().getDefaultOverlayPortGroup(), 0);
  });
}

TEST(PlatformFeatureHost, OverlayConfigurationPathsAndTheSubscription) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    host.write(kPlatformPlatformFeatureHost);
    implPlatformFeatureHost().initialize();
    ASSERT_TRUE(implPlatformFeatureHost().isConfigured());
    networkMonitor().taken();
    const std::string managed = "{\"" + M2Utils::makeVantorChannel("attributes") + "\":{\"managed\":true}}";

    implPlatformFeatureHost().configurePortGroups(objectPlatformFeatureHost(R"({"other":{}})").get());
    EXPECT_TRUE(host.log.has("Velomar is unmanaged - will not set up policy"));
    implPlatformFeatureHost().configurePortGroups(objectPlatformFeatureHost(managed).get());
    EXPECT_TRUE(host.log.has("configurePortGroups: M2 configuration not set"));
    EXPECT_TRUE(networkMonitor().taken().empty());

    // A model from an empty cache has problems: warned about, applied anyway.
    host.client->getCache()->updateM2OverlayConfig();
    implPlatformFeatureHost().configurePortGroups(objectPlatformFeatureHost(managed).get());
    EXPECT_EQ(host.log.count("configurePortGroups: M2 configuration invalid or incomplete"),
              host.client->getCache()->getM2OverlayConfig()->isValid() ? 0 : 1);
    EXPECT_EQ(networkMonitor().taken(), std::vector<std::string>{"subscribe platform 5"});

    host.write("{");
    implPlatformFeatureHost().configurePortGroups(objectPlatformFeatureHost(managed).get());
    EXPECT_TRUE(host.log.has("configurePortGroups() aborted (invalid platform.json)"));

    // Torn down: the subscription goes and the groups are built again.
    host.write(kPlatformPlatformFeatureHost);
    implPlatformFeatureHost().tearDownPortGroups();
    EXPECT_FALSE(implPlatformFeatureHost().isConfigured());
    networkMonitor().taken();
    implPlatformFeatureHost().configurePortGroups(objectPlatformFeatureHost(managed).get());
    EXPECT_TRUE(implPlatformFeatureHost().isConfigured());
    EXPECT_EQ(networkMonitor().taken(),
              (std::vector<std::string>{"unsubscribe platform", "subscribe platform 5"}));
  });
}

// Which steps a change runs, by its flags: teardown for 1 and 4, the host's
// network configuration (and a reconnection) for 1, 2 and 8, a rebuild with
// the overlay configuration sent again for 1 and 4 or missing groups; the
// features are told in every case.
TEST(PlatformFeatureHost, APlatformChangeRunsWhatItsFlagsAskFor) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    const std::string same = kPlatformPlatformFeatureHost;
    std::string device = same;
    device.replace(device.find(R"("name":"lan",)"), 13, R"("name":"lan2",)");
    std::string bypass = same;
    bypass.replace(bypass.find(R"("name":"wan",)"), 13, R"("name":"wan","bypass":true,)");
    std::string ports = same;
    ports.replace(ports.find(R"(}]}],)"), 5,
                  R"(}]},{"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth8"}]}],)");
    struct Case {
      const char* name;
      std::string fresh;
      int flags;
      bool teardown, apply, rebuild;
    };
    const Case cases[] = {
        {"same", same, 0, false, false, false},
        {"device link", device, 4, true, false, true},
        {"bypass", bypass, 6, true, true, true},
        {"ports", ports, 1, true, true, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host.write(normalized(kPlatformPlatformFeatureHost));
      implPlatformFeatureHost().tearDownPortGroups();
      implPlatformFeatureHost().initialize();
      ASSERT_TRUE(implPlatformFeatureHost().isConfigured());
      host.dueWithin(3);
      host.newClient();
      host.log.clear();

      auto message = std::make_unique<JsonHash>();
      message->add("config", c.fresh);
      PlatformFeaturePluggableImpl::PlatformChange change;
      ASSERT_TRUE(implPlatformFeatureHost().applyPlatformChange(*message, change)) << change.error;
      EXPECT_EQ(change.flags, c.flags);
      EXPECT_EQ(change.reconnect, c.apply);
      EXPECT_EQ(host.log.has("PlatformFeatureLinuxAgent::configurePlatform: destroy overlay config"),
                c.teardown);
      EXPECT_EQ(host.log.has("PlatformFeatureLinuxAgent::configurePlatform: apply platform"), c.apply);
      EXPECT_EQ(host.log.has("PlatformFeatureLinuxAgent::configurePlatform: schedule config update"),
                c.rebuild);
      EXPECT_EQ(host.client->getCache()->pendingUpdateTypes(), c.rebuild ? 8 : 0);
      EXPECT_TRUE(implPlatformFeatureHost().isConfigured());
      const std::vector<std::string> jobs = host.runJobs();
      EXPECT_EQ(std::count(jobs.begin(), jobs.end(), "HipService::platformUpdated"), 1);
      // The new file is the one in force.
      EXPECT_EQ(implPlatformFeatureHost().getPlatformConfig()->toString(), [&] {
        PlatformConfig saved;
        saved.load();
        return saved.toString();
      }());
    }

    // Without port groups even an unchanged file builds them.
    host.write(normalized(kPlatformPlatformFeatureHost));
    implPlatformFeatureHost().tearDownPortGroups();
    auto message = std::make_unique<JsonHash>();
    message->add("config", same);
    PlatformFeaturePluggableImpl::PlatformChange change;
    ASSERT_TRUE(implPlatformFeatureHost().applyPlatformChange(*message, change));
    EXPECT_EQ(change.flags, 0);
    EXPECT_TRUE(implPlatformFeatureHost().isConfigured());
  });
}

// Only a "hip" link that is operationally up (its veth peer up too) brings
// the overlay configuration back.
TEST(PlatformFeatureHost, NetworkEventsActOnlyForHipLinksThatAreUp) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    TestNetns ns("pfev");
    ns.ip({"link", "add", "hipt0", "type", "veth", "peer", "name", "hipbr0"});
    ns.ip({"link", "set", "hipt0", "up"});

    implPlatformFeatureHost().networkChanged("hipt0", 1, 1, ns.name());
    EXPECT_TRUE(host.dueWithin(3).empty()) << "carrier down: not operationally up";

    ns.ip({"link", "set", "hipbr0", "up"});
    implPlatformFeatureHost().networkChanged("hipbr0", 1, 1, ns.name());
    EXPECT_TRUE(host.dueWithin(3).empty()) << "a bridge name";
    implPlatformFeatureHost().networkChanged("hipt0", 1, 2, ns.name());
    EXPECT_TRUE(host.dueWithin(3).empty()) << "neither bit 1 nor 4";

    for (unsigned bits : {1u, 4u}) {
      implPlatformFeatureHost().networkChanged("hipt0", 1, bits, ns.name());
      EXPECT_EQ(host.dueWithin(3), std::vector<std::string>{"debounce::reconfigure_policy"});
    }
    EXPECT_EQ(host.log.line("re-applying overlay M2 config because of network event"),
              "re-applying overlay M2 config because of network event: ns=" + ns.name() + " ifname=hipt0");
  });
}

TEST(PlatformFeatureHost, TheAgentTunnelAddressReachesItsPortGroup) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::inWorld([](NsWorld&) {
    Host host;
    host.write(kPlatformPlatformFeatureHost);
    implPlatformFeatureHost().initialize();
    ASSERT_TRUE(implPlatformFeatureHost().isConfigured());
    host.dueWithin(3);
    std::shared_ptr<PortGroup> group;
    ASSERT_TRUE(implPlatformFeatureHost().getPortGroup(7, group));
    const std::vector<IPCidr> prefix{IPCidr(std::string("10.1.2.3/24"))};

    EXPECT_TRUE(implPlatformFeatureHost().setAgentTunnelOverlayIP("10.1.2.3", "255.255.255.0"));
    EXPECT_EQ(host.settings("device_ip"), "10.1.2.3");
    EXPECT_EQ(host.settings("device_mask"), "255.255.255.0");
    EXPECT_FALSE(group->setIpSet(prefix, "overlay")) << "the group already has exactly that set";
    EXPECT_EQ(host.dueWithin(3), std::vector<std::string>{"debounce::reconfigure_policy"});

    // The same again: the same file saved, nothing changed, nothing asked.
    const std::string saved = readFile(DeviceUtils::getConfigPath("platform.json"));
    EXPECT_TRUE(implPlatformFeatureHost().setAgentTunnelOverlayIP("10.1.2.3", "255.255.255.0"));
    EXPECT_EQ(readFile(DeviceUtils::getConfigPath("platform.json")), saved);
    EXPECT_TRUE(host.dueWithin(3).empty());

    // Cleared: the set is emptied.
    EXPECT_TRUE(implPlatformFeatureHost().setAgentTunnelOverlayIP("", ""));
    EXPECT_FALSE(group->setIpSet({}, "overlay"));
    EXPECT_EQ(host.dueWithin(3), std::vector<std::string>{"debounce::reconfigure_policy"});
  });
}

}  // namespace
