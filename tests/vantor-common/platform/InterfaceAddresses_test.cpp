/*
 * Checks the route and address helpers of OSUtils against a real kernel, by comparing their
 * results with what the ip tool shows for the same link. Test bodies run through inNamespace,
 * which builds private mounts, a configuration folder and a veth pair, then enters the first
 * namespace. The helpers act on the calling thread's namespace, while a.ip sets up or inspects
 * that same namespace from outside the code under test. The route tests also pin down which calls
 * protect the LSI range and which don't.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

using velomar::test::runInPrivateMounts;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;
using velomar::test::TestNetns;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs body with the calling thread in a fresh namespace holding "va"
// (10.9.0.1/24, fd00:9::1/64) and its peer "vb" in a second one, and the
// configuration folder a fresh one with the given "hip.conf".
void inNamespace(const std::string& hipConf,
                 const std::function<void(TestNetns& a, const TempDir& conf)>& body) {
  runInPrivateMounts([&] {
    TempDir conf("osnl");
    if (!hipConf.empty()) conf.write("hip.conf", hipConf);
    ScopedEnv configDir("QVL_CONFIG_DIR", conf.path().c_str());
    ScopedEnv stateDir("QVL_STATE_DIR", conf.path().c_str());
    // Must follow the two folder variables, so that values cached under earlier settings are
    // dropped and the new hip.conf counts.
    DeviceUtils::resetCachedVars();
    TestNetns a("osa");
    TestNetns b("osb");
    velomar::test::VethPair veth(&a, "va", &b, "vb");
    a.ip({"addr", "add", "10.9.0.1/24", "dev", "va"});
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    a.ip({"-6", "addr", "add", "fd00:9::1/64", "dev", "va", "nodad"});
    // Declared last and so destroyed first: the thread is out again before the link and the
    // namespaces are torn down.
    LXNS::ScopedNamespace in(a.name(), "test");
    body(a, conf);
  });
}

TEST(OSUtilsRoutes, IPv4RoutesRefuseDefaultAndLsiTargets) {
  VELOMAR_REQUIRE_ROOT();
  inNamespace("lsi_prefix=5.0.0.0\n", [](TestNetns& a, const TempDir&) {
    const NetInterface va("va");
    struct Case {
      const char* target;
      bool added;
    };
    const Case cases[] = {
        {"10.20.0.0/16", true}, {"0.0.0.0/0", false}, {"0.0.0.0/8", false},
        {"5.6.7.0/24", false},  {"5.0.0.0/8", false}, {"1.2.3.0/24", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      EXPECT_EQ(OSUtils::addIPv4Route(va, Route(c.target, "")), c.added);
      // The return value and the kernel's table must agree: a refused target may not have been
      // added anyway.
      EXPECT_EQ(contains(a.ip({"route", "show", "dev", "va"}), c.target), c.added);
    }
    EXPECT_FALSE(OSUtils::addIPv4Route(va, Route()));
    EXPECT_TRUE(OSUtils::addRoute("va", Route("5.6.7.0/24", ""))) << "only the IPv4 form guards";
  });
}

TEST(OSUtilsRoutes, RemovalLeavesLsiRoutesAlone) {
  VELOMAR_REQUIRE_ROOT();
  inNamespace("", [](TestNetns& a, const TempDir&) {
    const NetInterface va("va");
    // Protocol 139: the system's own routes, as removal asks for.
    for (const char* t : {"1.0.0.0/8", "1.2.0.0/16", "10.30.0.0/16"})
      a.ip({"route", "add", t, "dev", "va", "proto", "139"});
    OSUtils::removeRoute("va", Route("1.0.0.0/8", ""));
    OSUtils::removeIPv4Route(va, Route("1.2.0.0/16", ""));
    OSUtils::removeIPv4Route(va, Route());
    std::string kernel = a.ip({"route", "show", "dev", "va"});
    EXPECT_TRUE(contains(kernel, "1.0.0.0/8")) << kernel;
    EXPECT_TRUE(contains(kernel, "1.2.0.0/16")) << kernel;
    OSUtils::removeRoute("va", Route("1.2.0.0/16", ""));
    OSUtils::removeIPv4Route(va, Route("10.30.0.0/16", ""));
    kernel = a.ip({"route", "show", "dev", "va"});
    EXPECT_FALSE(contains(kernel, "1.2.0.0/16")) << kernel;
    EXPECT_FALSE(contains(kernel, "10.30.0.0/16")) << kernel;
  });
}

TEST(OSUtilsRoutes, RoutesAndDefaultGateways) {
  VELOMAR_REQUIRE_ROOT();
  inNamespace("", [](TestNetns& a, const TempDir&) {
    const NetInterface va("va");
    // Starts from an address that no route here uses, so a failed lookup that wrote to its output
    // would show.
    IPAddress gw("192.0.2.1");
    EXPECT_FALSE(OSUtils::getDefaultGateway("va", AF_INET, gw, ""));
    EXPECT_EQ(gw.toString(), "192.0.2.1") << "unchanged without a default route";
    a.ip({"route", "add", "default", "via", "10.9.0.2", "dev", "va"});
    a.ip({"-6", "route", "add", "default", "via", "fd00:9::2", "dev", "va"});
    ASSERT_TRUE(OSUtils::getDefaultGateway("va", AF_INET, gw, ""));
    EXPECT_EQ(gw.toString(), "10.9.0.2");
    ASSERT_TRUE(OSUtils::getDefaultGateway("va", AF_INET6, gw, ""));
    EXPECT_EQ(gw.toString(), "fd00:9::2");
    // The lookup is per interface: va has a default route by now, but lo must still report none.
    EXPECT_FALSE(OSUtils::getDefaultGateway("lo", AF_INET, gw, ""));

    std::map<std::string, Route> routes{{"keep", Route()}};
    OSUtils::getRoutes("va", routes, 0, "", 0);
    for (const char* key : {"keep", "0.0.0.0/0", "10.9.0.0/24", "::/0", "fd00:9::/64"})
      EXPECT_EQ(routes.count(key), 1u) << key;
    routes.clear();
    OSUtils::getIPv4Routes(va, routes, "", 0);
    EXPECT_EQ(routes.count("::/0"), 0u);
    EXPECT_EQ(routes.count("0.0.0.0/0"), 1u);
  });
}

TEST(OSUtilsRoutes, Addresses) {
  VELOMAR_REQUIRE_ROOT();
  inNamespace("", [](TestNetns& a, const TempDir&) {
    const NetInterface va("va");
    OSUtils::addIPv4Addr(va, "10.9.1.7", "255.255.0.0", true);
    std::vector<std::pair<std::string, std::string>> v4{{"x", "y"}};
    OSUtils::getIPv4Addrs(va, v4);
    // getIPv4Addrs appends, so the seeded pair stays first; sorting only what follows it makes the
    // check independent of the order the kernel reports.
    std::sort(v4.begin() + 1, v4.end());
    EXPECT_EQ(v4, (std::vector<std::pair<std::string, std::string>>{
                      {"x", "y"}, {"10.9.0.1", "255.255.255.0"}, {"10.9.1.7", "255.255.0.0"}}));
    std::vector<IPCidr> addrs{IPCidr("1.1.1.1/32")};
    OSUtils::getAddrs("va", addrs, AF_INET6);
    EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(),
                            [](const IPCidr& c) { return c.toString() == "fd00:9::1/64"; }));
    EXPECT_TRUE(std::none_of(addrs.begin(), addrs.end(),
                             [](const IPCidr& c) { return c.addressFamily() == AF_INET; }));
    OSUtils::removeIPv4Addr(va, "10.9.1.7", "255.255.0.0");
    OSUtils::addAddr("va", IPCidr("fd00:9::7/64"), false);
    const std::string kernel = a.ip({"addr", "show", "dev", "va"});
    EXPECT_FALSE(contains(kernel, "10.9.1.7"));
    EXPECT_TRUE(contains(kernel, "fd00:9::7/64"));
    OSUtils::removeAddr("va", IPCidr("fd00:9::7/64"));
    EXPECT_FALSE(contains(a.ip({"addr", "show", "dev", "va"}), "fd00:9::7"));
    v4.clear();
    OSUtils::getIPv4Addrs(NetInterface("nosuch0"), v4);
    EXPECT_TRUE(v4.empty());
  });
}

}  // namespace
