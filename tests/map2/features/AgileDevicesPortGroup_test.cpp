// A device port group that names a Docker container, built by the platform
// feature's network manager from platform.json: without the AgileDevices
// feature its namespace cannot be made; with it the group lives in the
// container's namespace (one the test made, handed out by the stand-in
// engine) with its member moved in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map2/cache/QueuedMessages.h"
#include "map2/client/ClientTestSupport.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/features/AgileDevicesFeature.h"
#include "map2/features/PlatformFeatureLinuxAgent.h"
#include "map2/platform/NsGroupTestSupport.h"
#include "support/FakeDockerEngine.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using pgtest::NsWorld;
using velomar::test::FakeDockerEngine;
using velomar::test::RegisteredFeature;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using velomar::test::TestNetns;
using velomar::test::uniqueIfName;
using velomar::test::VethPair;

// One global object serves both rounds of the test, so whatever a round sets up in it has to be
// undone before the next.
PlatformFeaturePluggableImpl& platform() {
  return PlatformFeaturePluggableImpl_ementation;
}

TEST(AgileDevicesPortGroup, AGroupNamingAContainerLivesInTheContainersNamespace) {
  VELOMAR_REQUIRE_ROOT();
  // The same configuration is built twice, and only the registration of AgileDevices differs
  // between the rounds.
  for (const bool withFeature : {false, true}) {
    SCOPED_TRACE(withFeature ? "with the feature" : "without it");
    pgtest::inWorld([&](NsWorld& w) {
      velomar::test::useProfile();
      DeviceUtils::resetPaths();
      TempDir dir("agilepg");
      ScopedEnv config("QVL_CONFIG_DIR", dir.path().c_str());
      ScopedEnv state("QVL_STATE_DIR", dir.path().c_str());
      pgtest::TraceCapture log;
      platform().setRegistred();
      clienttest::TestNetworkMonitor monitor;
      monitor.setRegistred();
      RegisteredFeature monitorName("NetworkMonitor", &monitor);
      auto& agile = AgileDevicesFeaturePluggableImpl_ementation;
      agile.setRegistred();
      // In the first round the name is registered with a null feature, so the platform finds
      // nothing to ask for a container's namespace.
      RegisteredFeature agileName("AgileDevices", withFeature ? &agile : nullptr);
      M2Client client{M2Client::ConnectionFactory()};
      M2Client::setInstance(&client);
      cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());

      TestNetns sandbox("sbx");
      TestNetns peer("agpeer");
      const std::string member = uniqueIfName("m");
      // The member starts in the test's own namespace with its peer in agpeer, so its move into
      // the sandbox and its return can both be observed.
      VethPair pair(nullptr, member, &peer, "p0");
      FakeDockerEngine engine("/var/run/docker.sock");
      // Already running, so the group can take over the sandbox without a container being created.
      engine.add({"0c0ffee", "web", "running", "/var/run/netns/" + sandbox.name()});
      // Must be written before initialize(), which builds the groups from it. Link id 2 is the
      // group fetched below, and its `docker_container` matches the engine's container "web".
      dir.write("platform.json",
                R"({"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":")" + member +
                    R"("}]}],
        "links":[{"id":2,"name":"web","role":"device","docker_container":"web","interfaces":[")" +
                    member +
                    R"("],"ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.1.0.1/16"}]}]})");

      platform().initialize();
      std::shared_ptr<PortGroup> group;
      ASSERT_TRUE(platform().getPortGroup(2, group));
      const std::string failed = log.line("Error setting up namespace for device port group");
      if (!withFeature) {
        // The engine is up in this round too. That it got no request shows the failure comes from
        // the absent feature and not from Docker.
        EXPECT_TRUE(pgtest::contains(failed, "Failed to create namespace using Docker")) << failed;
        EXPECT_TRUE(group->isDirty());
        EXPECT_TRUE(engine.requests().empty());
      } else {
        EXPECT_EQ(failed, "");
        EXPECT_FALSE(group->isDirty());
        // The group's namespace is the sandbox itself, so the member and its address are looked up
        // under the sandbox's own name.
        EXPECT_TRUE(LXNS::sameNamespace(group->getNamespace(), "/var/run/netns/" + sandbox.name()));
        EXPECT_TRUE(w.hasLink(sandbox.name(), member));
        EXPECT_TRUE(pgtest::contains(w.out(sandbox.name(), {"ip", "addr", "show"}), "10.1.0.1/16"));
        EXPECT_EQ(agile.getNamespaceContainers().at(group->getNamespace()), "web");
      }
      // Teardown comes before the namespace is deleted because it has to bring the member back out
      // first.
      platform().tearDownPortGroups();
      EXPECT_TRUE(w.hereHasLink(member)) << "the member is back";
      // The name is read from the group, so the group is released only after this.
      LXNS::deleteNamespace(group->getNamespace(),
                            DeviceUtils::getStatePath("ns") + "/" + group->getNamespace());
      group.reset();
      // The platform object outlives this round, so it is taken off the periodic list. The client
      // is a local, and its instance pointer is cleared before it goes out of scope.
      PluggablePeriodical::remove(&platform());
      M2Client::setInstance(nullptr);
      DeviceUtils::resetPaths();
    });
  }
}

}  // namespace
