// The agent tunnel's group on a TAP device the test makes in its own namespace.
#include "map2/platform/AppTapPortGroup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "PortGroupTestSupport.h"
#include "support/Netns.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

using pgtest::cidrs;
using pgtest::isolated;
using pgtest::route;
using pgtest::TraceCapture;
using velomar::test::TestNetns;

namespace {

// Runs the group against a real kernel: each test fills named address and route sets, calls
// configure() or teardown(), and reads the outcome from the ip tool, netlink and the trace log.
// withTap() provides the namespace, the group and usually the TAP device, which has to carry the
// name the group chose. configure() works in stages, with addresses before the neighbour entry and
// routes after it, so a run that stops early leaves the earlier stages in place. Running it again
// removes what the sets no longer ask for.
const char* kHit = "2001:17::11:2233:4455";
const int kId = 5;
// Only the last byte differs from the address in the permanent neighbour entry, which ends in 55,
// so the device and that neighbour have different MACs.
const char* kGroupMac = "4a:06:6a:33:44:50";  // the HIT's MAC mixed with id 5

bool containsAppTapPortGroup(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct TapFixture {
  // This refers to a local object of withTap(), so the fixture must not be kept beyond the body.
  TestNetns& ns;
  std::unique_ptr<PortGroup> group;
  std::string tap;

  AppTapPortGroup& g() { return static_cast<AppTapPortGroup&>(*group); }
  std::string addrs() { return ns.ip({"addr", "show", "dev", tap}); }
  std::string routes() { return ns.ip({"route", "show"}) + ns.ip({"-6", "route", "show"}); }
  MACAddress tapMac() {
    Netlink nl;
    Netlink::LinkInfo info;
    // Netlink answers for the namespace the calling thread is in, so this works only inside
    // withTap(). EXPECT is used because ASSERT cannot return from a function that has a value.
    EXPECT_TRUE(nl.getLinkInfo(tap, info));
    return info.mac;
  }
};

// The group and, unless told otherwise, its TAP device, with the thread
// inside the test's namespace.
void withTap(const std::function<void(TapFixture&)>& body, bool makeTap = true) {
  isolated([&] {
    // The order of these locals matters, because they are destroyed in reverse: first the group,
    // then the thread leaves the namespace, and last the namespace itself goes.
    TestNetns ns("pgtap");
    LXNS::ScopedNamespace in(ns.name(), "test");
    TapFixture f{ns, PortGroup::buildPortGroup("agent", kId, PortGroup::APP_TAP), ""};
    ASSERT_NE(f.group, nullptr);
    f.tap = f.group->getTapInterfaceName();
    if (makeTap) ns.ip({"tuntap", "add", "dev", f.tap, "mode", "tap"});
    body(f);
  });
}

TEST(AppTapPortGroup, ConfigureBringsTheTapIntoLine) {
  VELOMAR_REQUIRE_ROOT();
  withTap([](TapFixture& f) {
    PortGroup& g = *f.group;
    g.setPrefixFilter(cidrs({"10.0.0.0/8", "2001:17::/32"}));
    g.setIpSet(cidrs({"5.1.2.3/32", std::string(kHit) + "/128"}), "_lsi");
    g.setIpSet(cidrs({"192.168.1.1/24"}), "overlay");
    // One address is already in the overlay set. The sets have to be merged before adding, since
    // the kernel refuses the same address twice.
    g.setIpSet(cidrs({"192.168.1.1/24", "10.7.0.1/16"}), "extra");
    g.setRouteSet({route("10.8.0.0/16"), route("172.16.0.0/12"), route("2001:17:1::/48")}, "overlay");
    g.setRouteSet({route("10.20.0.0/16"), route("10.20.1.0/24")}, "remote");
    // A stale route of another protocol on the TAP device, and a host route
    // on another device that an overlay route would collide with.
    f.ns.ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    // The kernel accepts a route through a device only while that device is up.
    f.ns.ip({"link", "set", "d0", "up"});
    f.ns.ip({"route", "add", "10.11.0.0/16", "dev", "d0"});
    g.setRouteSet({route("10.11.0.0/16")}, "local");
    TraceCapture log;
    g.configure();

    EXPECT_EQ(f.tapMac().toString(), kGroupMac);
    EXPECT_TRUE(log.has("AppTapPortGroup correcting MAC address"));
    EXPECT_EQ(g.getPrimaryInterface().hwaddr.toString(), kGroupMac);
    EXPECT_EQ(g.getPrimaryInterface().ifname, f.tap);
    const std::string addrs = f.addrs();
    EXPECT_TRUE(containsAppTapPortGroup(addrs, "UP"));
    EXPECT_TRUE(containsAppTapPortGroup(addrs, std::string(kHit) + "/128"))
        << "the filter holds back IPv4 LSIs only";
    EXPECT_FALSE(containsAppTapPortGroup(addrs, "5.1.2.3"));
    EXPECT_TRUE(containsAppTapPortGroup(addrs, "192.168.1.1/24"));
    EXPECT_TRUE(containsAppTapPortGroup(addrs, "10.7.0.1/16"));
    EXPECT_FALSE(log.has("PortGroupImpl::syncInterfaceIPs unable to add IP addresses"))
        << "each address once";

    std::string routes = f.routes();
    // Protocol 139 marks the routes the group installs, and teardown() relies on it to tell them
    // from the rest.
    EXPECT_TRUE(containsAppTapPortGroup(routes, "10.8.0.0/16 dev " + f.tap + " proto 139"));
    EXPECT_TRUE(containsAppTapPortGroup(routes, "2001:17:1::/48 dev " + f.tap + " proto 139"));
    EXPECT_FALSE(containsAppTapPortGroup(routes, "172.16.0.0/12")) << "outside the filter";
    EXPECT_TRUE(containsAppTapPortGroup(routes, "10.20.0.0/16 dev " + f.tap));
    EXPECT_FALSE(containsAppTapPortGroup(routes, "10.20.1.0/24")) << "summarized into its covering route";
    EXPECT_FALSE(containsAppTapPortGroup(routes, "10.11.0.0/16 dev " + f.tap))
        << "a host route holds that target";
    EXPECT_TRUE(log.has("PG routes after summarization (Agent TAP)"));
    const std::string neigh = f.ns.ip({"neigh", "show", "dev", f.tap});
    EXPECT_TRUE(containsAppTapPortGroup(neigh, "127.1.1.1 lladdr 4a:06:6a:33:44:55 PERMANENT")) << neigh;
    EXPECT_TRUE(log.has("End AppTapPortGroup::configure"));

    // Second run: the MAC is right, a stale route of any protocol goes, and
    // what changed in the sets follows.
    f.ns.ip({"route", "add", "10.12.0.0/16", "dev", f.tap, "proto", "static"});
    g.setRouteSet({route("10.30.0.0/16")}, "remote");
    // Same address, shorter host range: the prefix length is part of the comparison, so /16 has to
    // go and /24 has to come.
    g.setIpSet(cidrs({"10.7.0.1/24"}), "extra");
    // Without this, the MAC correction logged by the first run would still be found below.
    log.clear();
    g.configure();
    EXPECT_FALSE(log.has("AppTapPortGroup correcting MAC address"));
    routes = f.routes();
    EXPECT_FALSE(containsAppTapPortGroup(routes, "10.12.0.0/16"))
        << "protocol 0: stale routes of any protocol go";
    EXPECT_FALSE(containsAppTapPortGroup(routes, "10.20.0.0/16"));
    EXPECT_TRUE(containsAppTapPortGroup(routes, "10.30.0.0/16 dev " + f.tap));
    EXPECT_TRUE(containsAppTapPortGroup(routes, "10.8.0.0/16 dev " + f.tap));
    EXPECT_TRUE(containsAppTapPortGroup(f.addrs(), "10.7.0.1/24"));
    EXPECT_FALSE(containsAppTapPortGroup(f.addrs(), "10.7.0.1/16"));
  });
}

TEST(AppTapPortGroup, TeardownLeavesRoutesOfOtherProtocols) {
  VELOMAR_REQUIRE_ROOT();
  withTap([](TapFixture& f) {
    PortGroup& g = *f.group;
    g.setIpSet(cidrs({std::string(kHit) + "/128"}), "_lsi");
    g.setIpSet(cidrs({"192.168.1.1/24", "fd00:1::1/64"}), "overlay");
    g.setRouteSet({route("10.8.0.0/16")}, "overlay");
    g.configure();
    f.ns.ip({"route", "add", "10.13.0.0/16", "dev", f.tap, "proto", "static"});
    // The route must be there before teardown, or its absence afterwards would prove nothing.
    ASSERT_TRUE(containsAppTapPortGroup(f.routes(), "10.8.0.0/16"));

    TraceCapture log;
    g.teardown();
    // Taking the device down makes the kernel drop every route through it,
    // so what teardown itself deleted is read from its records.
    std::vector<std::string> deleted;
    for (const auto& l : log.capture.lines)
      if (containsAppTapPortGroup(l.content, "PortGroupImpl::syncInterfaceRoutes deleting route"))
        deleted.push_back(l.content);
    // Exactly one deletion is expected: the static route on the same device is not the group's to
    // delete. configure() is stricter and removes stale routes of any protocol.
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_TRUE(containsAppTapPortGroup(deleted[0], "10.8.0.0/16"));
    EXPECT_FALSE(containsAppTapPortGroup(f.routes(), "10.8.0.0/16"));
    const std::string addrs = f.addrs();
    EXPECT_FALSE(containsAppTapPortGroup(addrs, "192.168.1.1"));
    EXPECT_FALSE(containsAppTapPortGroup(addrs, "fd00:1::1"));
    EXPECT_FALSE(containsAppTapPortGroup(addrs, kHit));
    // The comma matters: ip also prints LOWER_UP, and a plain "UP" would match that too.
    EXPECT_FALSE(containsAppTapPortGroup(addrs, ",UP")) << addrs;
  });
}

TEST(AppTapPortGroup, WithoutAHitTheMacIsLeftAndTheRunStopsBeforeRoutes) {
  VELOMAR_REQUIRE_ROOT();
  withTap([](TapFixture& f) {
    PortGroup& g = *f.group;
    const MACAddress before = f.tapMac();
    g.setIpSet(cidrs({"192.168.1.1/24"}), "overlay");
    g.setRouteSet({route("10.8.0.0/16")}, "overlay");
    TraceCapture log;
    // The neighbour step needs the provisioned identity, so configure() throws there and does not
    // undo the addresses already set.
    pgtest::provisioning().onboarded = false;
    EXPECT_THROW(g.configure(), unprovisioned_exception);
    EXPECT_EQ(f.tapMac(), before) << "no all-zero MAC";
    EXPECT_FALSE(log.has("AppTapPortGroup correcting MAC address"));
    EXPECT_FALSE(log.has("AppTapPortGroup failed to set MAC address"));
    EXPECT_TRUE(containsAppTapPortGroup(f.addrs(), "192.168.1.1/24"))
        << "addresses come before the neighbour step";
    EXPECT_FALSE(containsAppTapPortGroup(f.routes(), "10.8.0.0/16")) << "routes come after it";
  });
}

TEST(AppTapPortGroup, MissingTapIsNotAnError) {
  VELOMAR_REQUIRE_ROOT();
  withTap(
      [](TapFixture& f) {
        PortGroup& g = *f.group;
        g.setIpSet(cidrs({std::string(kHit) + "/128"}), "_lsi");
        TraceCapture log;
        g.configure();
        EXPECT_TRUE(log.has("AppTapPortGroup::inNsConfigure tap interface not yet available, skipping"));
        // The skipped run returns early without an exception, so the closing record is missing.
        // teardown() has to cope with the absent device as well.
        EXPECT_FALSE(log.has("End AppTapPortGroup::configure"));
        g.teardown();
      },
      false);
}

TEST(AppTapPortGroup, InterfaceAndJson) {
  VELOMAR_REQUIRE_ROOT();
  withTap(
      [](TapFixture& f) {
        PortGroup& g = *f.group;
        TraceCapture log;
        g.addInterface("eth0");
        EXPECT_TRUE(log.has("AppTapPortGroup::addInterface not supported"));
        EXPECT_FALSE(g.hasInterface("eth0"));
        EXPECT_TRUE(g.hasInterface(f.tap));
        EXPECT_EQ(g.getBridgeInterfaceName(), "");
        EXPECT_FALSE(g.getPrimaryInterface().hwaddr.isValid()) << "before any configure";
        std::ostringstream json;
        g.serializeJson(3, json);
        // ovl_id is the number passed to serializeJson(), not the group's id, and the member list
        // stays empty because addInterface() was refused.
        EXPECT_EQ(json.str(), "{\"ovl_id\":3,\"index\":" + std::to_string(g.getPortGroupIndex()) +
                                  ",\"ovl_ns\":\"default\",\"tap_device\":\"" + f.tap +
                                  "\",\"device_ifs\":[]}");
      },
      false);
}

}  // namespace
