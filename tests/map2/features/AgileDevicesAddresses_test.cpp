// The addresses of the manager's agile and port-group devices, published as
// "agile_ips" and "pg_ips" in the local attributes, and the configuration
// updates their changes ask for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "map2/client/M2Client.h"
#include "map2/conn/ConnTestSupport.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/features/AgileDevicesTestSupport.h"
#include "map2/platform/DHCPClient.h"
#include "support/FakeDockerEngine.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using velomar::test::FakeDockerEngine;
using velomar::test::RegisteredFeature;
using velomar::test::runInPrivateMounts;

using agiletest::feature;
using agiletest::TestPlatform;

// Each group covers one kind of address: 7 and 3 static IPv4, 12 DHCP alone, 13 IPv6 listed ahead
// of IPv4, 14 IPv6 alone, and 15 no configuration at all.
const char* const kPlatform = R"({"links":[
  {"id":7,"role":"device","ip_configs":[{"proto":"static","ipaddr":"10.1.0.1/16"}]},
  {"id":3,"role":"device","ip_configs":[{"proto":"static","ipaddr":"10.2.0.1/16"}]},
  {"id":12,"role":"device","ip_configs":[{"proto":"dhcp"}]},
  {"id":13,"role":"device","ip_configs":[{"proto":"static","ipaddr":"fd00::1/64"},{"proto":"static","ipaddr":"10.8.3.1/24"}]},
  {"id":14,"role":"device","ip_configs":[{"proto":"static","ipaddr":"fd00:14::1/64"}]},
  {"id":15,"role":"device"}]})";

// Looks the client up on each call, because one test below installs its own instance and the
// helpers must follow it.
M2::M2Cache& cacheAgileDevicesAddresses() {
  return *M2Client::getInstance()->getCache();
}

// Replaces the device list in the cache as an update from "m1". A failed parse ends only this
// helper, not the calling test.
void devices(const std::string& json) {
  JsonHash data;
  ASSERT_TRUE(JsonUtil::parse(json, data));
  cacheAgileDevicesAddresses().update(M2Utils::makeVantorChannel("devices"), data, "m1", false);
}

// The cache returns a hash that is owned here. A missing hash and a missing key both read as "".
std::string local(const std::string& key) {
  std::unique_ptr<JsonHash> all(cacheAgileDevicesAddresses().get("local::attributes"));
  const JsonNode* node = all == nullptr ? nullptr : all->get(key);
  return node == nullptr ? "" : node->toString();
}

void withDevice(const std::function<void(TestPlatform&)>& body) {
  agiletest::withDevice(kPlatform, [&](TestPlatform& platform) {
    // Must be set before the body runs, so that a lease given there belongs to group 12.
    platform.leaseGroup = 12;
    body(platform);
  });
}

TEST(AgileDevicesAddresses, PortGroupDevicesGetTheirGroupsAddresses) {
  VELOMAR_REQUIRE_ROOT();
  withDevice([](TestPlatform& platform) {
    EXPECT_FALSE(AgileDevicesFeaturePluggableImpl::fetchIPsFromOverlayPGs());  // no channel
    devices(R"({"1":{"ident":"pg_net:lan","port_group":13},"2":{"ident":"pg_ip:lan","port_group":13},
      "3":{"ident":"pg_ip:v6","port_group":14},"4":{"ident":"pg_ip:dhcp","port_group":12},
      "5":{"ident":"pg_ip:bare","port_group":15},"6":{"ident":"pg_ip:none"},"7":{"ident":"web"}})");
    // Cleared so that the count covers the next fetch alone. Two devices share group 13, which is
    // still looked up once.
    platform.lookups = 0;
    EXPECT_TRUE(AgileDevicesFeaturePluggableImpl::fetchIPsFromOverlayPGs());
    EXPECT_EQ(platform.lookups, 4);  // groups 13, 14, 12, 15: one each
    EXPECT_EQ(local("pg_ips"), R"({"pg_ip:lan":{"ip_priv":"10.8.3.1","pg":13},)"
                               R"("pg_ip:v6":{"ip_priv":"fd00:14::1","pg":14},)"
                               R"("pg_net:lan":{"ip_priv":"10.8.3.0/24","pg":13}})");
    // Nothing changed since the last fetch, so the result is false this time.
    EXPECT_FALSE(AgileDevicesFeaturePluggableImpl::fetchIPsFromOverlayPGs());

    // A lease of the DHCP group changes the attributes and asks for a policy update.
    platform.lease = "10.12.0.9/24";
    const int before = cacheAgileDevicesAddresses().pendingUpdateTypes();
    feature().overlayDHCPEvent(DHCPClient::Binding{});
    EXPECT_NE(local("pg_ips").find(R"("pg_ip:dhcp":{"ip_priv":"10.12.0.9","pg":12})"), std::string::npos);
    // Both bits of 12 (8 and 4) must be pending; a plain non-zero test would accept just one.
    EXPECT_EQ(cacheAgileDevicesAddresses().pendingUpdateTypes() & 12, 12) << before;
    EXPECT_FALSE(AgileDevicesFeaturePluggableImpl::getPortGroupIP(0).isValid());
  });
}

TEST(AgileDevicesAddresses, AgileDevicesGetTheirContainersAddressesAndPorts) {
  VELOMAR_REQUIRE_ROOT();
  withDevice([](TestPlatform&) {
    FakeDockerEngine engine("/var/run/docker.sock");
    engine.setList(200, R"([
      {"Id":"c1","Names":["/web"],"State":"running","NetworkSettings":{"Networks":{"n":{"IPAddress":"10.1.0.5"}}},
       "Ports":[{"IP":"0.0.0.0","PublicPort":8080,"PrivatePort":80,"Type":"tcp"}]},
      {"Id":"c2","Names":["/db"],"State":"running","NetworkSettings":{"Networks":{"n":{"IPAddress":"10.2.0.7"}}}}])");
    // The fetches below match against the containers of this scan, so it has to come first.
    ASSERT_TRUE(feature().scanContainers());

    devices(R"({"1":{"ident":"pg_net:lan","port_group":13}})");
    EXPECT_TRUE(feature().fetchIPsFromContainers());
    EXPECT_EQ(local("agile_ips"), "");

    devices(R"({"10":{"ident":"web"},"11":{"ident":"db","port_group":7},"12":{"ident":"ghost"},
      "13":{"ident":"pg_net:lan","port_group":13},"14":{"ident":"db2","port_group":3}})");
    EXPECT_TRUE(feature().fetchIPsFromContainers());
    EXPECT_EQ(
        local("agile_ips"),
        R"({"web":{"ip_priv":"10.1.0.5","pg":7,"ports":[{"dst":80,"ip":"0.0.0.0","proto":"tcp","src":8080}]}})");
    EXPECT_EQ(cacheAgileDevicesAddresses().pendingUpdateTypes() & 14, 14);

    // With the hint that fits, "db" is found too.
    devices(R"({"10":{"ident":"web"},"11":{"ident":"db","port_group":3}})");
    feature().injectAgileIPs(12);
    EXPECT_NE(local("agile_ips").find(R"("db":{"ip_priv":"10.2.0.7","pg":3,"ports":[]})"), std::string::npos);
  });
}

// The cache runs the feature's hook under its own lock and the periodic run
// reads the cache: the run holds no lock of the feature then. The hook
// takes the cache's lock while the run is reconfiguring the port groups,
// and the run goes on to read the cache while the hook wants the feature.
TEST(AgileDevicesLockOrder, TheCacheHookAndThePeriodicRunNeverWaitOnEachOther) {
  VELOMAR_REQUIRE_ROOT();
  withDevice([](TestPlatform& platform) {
    M2Client client{M2Client::ConnectionFactory()};
    // From here on the cache helpers above work on this client's cache.
    M2Client::setInstance(&client);
    FakeDockerEngine engine("/var/run/docker.sock");
    engine.setList(200, R"([{"Id":"lockorder","Names":["/web"],"State":"running",
      "NetworkSettings":{"Networks":{"n":{"IPAddress":"10.1.0.5"}}}}])");
    devices(R"({"10":{"ident":"web"}})");
    std::promise<void> holding;
    // Signals that the hooks are running, and so that the cache's lock is held. The flag keeps a
    // later run from setting the promise twice.
    cacheAgileDevicesAddresses().registerPreUpdateHook([&holding, first = true](int) mutable {
      if (first) holding.set_value();
      first = false;
    });
    cacheAgileDevicesAddresses().registerPreUpdateHook([](int types) { feature().injectAgileIPs(types); });
    std::future<void> hook;
    std::atomic<bool> fired{false};
    platform.onReconfigure = [&] {
      // Only the first reconfiguration starts the hook; a second one would overwrite the future
      // and wait again on a promise already used.
      if (fired.exchange(true)) return;
      hook = std::async(std::launch::async,
                        [] { cacheAgileDevicesAddresses().runPreUpdateHooks(M2::UPDATE_POLICY); });
      // Holds the periodic run here until the other thread has the cache's lock. This forces the
      // interleaving that could deadlock instead of leaving it to chance. The exit skips
      // destructors, since that of a future from std::async would block on a stuck thread.
      if (holding.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) _exit(4);
    };
    auto periodic = std::async(std::launch::async, [] { feature().doPeriodic(std::string()); });
    // A deadlock leaves nothing to join: the body ends here.
    if (periodic.wait_for(std::chrono::seconds(30)) != std::future_status::ready) _exit(4);
    // An invalid future means the callback never fired, so the lock order would not have been
    // exercised.
    ASSERT_TRUE(hook.valid()) << "the run did not reconfigure";
    if (hook.wait_for(std::chrono::seconds(30)) != std::future_status::ready) _exit(4);
    EXPECT_EQ(local("agile_ips"), R"({"web":{"ip_priv":"10.1.0.5","pg":7,"ports":[]}})");
    // The client is local, so the global pointer is cleared before it goes out of scope.
    M2Client::setInstance(nullptr);
  });
}

}  // namespace
