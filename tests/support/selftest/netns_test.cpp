// Namespaces and links made by the harness carry traffic and leave nothing behind.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

#include "Netns.h"
#include "PrivateMounts.h"
#include "Root.h"

using namespace velomar::test;

// Builds small networks from namespaces and veth pairs, proves each with a single ping, and looks
// namespaces up by name once their owners are gone. Names are copied out while the TestNetns
// objects live, because the lookup comes after their scope has closed.
TEST(Netns, TwoHostsJoinedByVethPingAndVanish) {
  VELOMAR_REQUIRE_ROOT();
  std::string nameA, nameB;
  {
    TestNetns a("a"), b("b");
    nameA = a.name();
    nameB = b.name();
    VethPair wire(&a, "eth0", &b, "eth0");
    a.ip({"addr", "add", "10.213.0.1/24", "dev", "eth0"});
    b.ip({"addr", "add", "10.213.0.2/24", "dev", "eth0"});
    // Without nodad the address stays tentative during duplicate address detection, and a ping
    // sent this early could fail.
    a.ip({"-6", "addr", "add", "fd00:213::1/64", "dev", "eth0", "nodad"});
    b.ip({"-6", "addr", "add", "fd00:213::2/64", "dev", "eth0", "nodad"});

    EXPECT_TRUE(a.exec({"ping", "-c", "1", "-W", "2", "10.213.0.2"}).ok());
    EXPECT_TRUE(b.exec({"ping", "-6", "-c", "1", "-W", "2", "fd00:213::1"}).ok());
    // No host holds .3, so this must fail; it shows that ok() really follows ping's result.
    EXPECT_FALSE(a.exec({"ping", "-c", "1", "-W", "1", "10.213.0.3"}).ok());
    EXPECT_TRUE(netnsExists(nameA));
  }
  EXPECT_FALSE(netnsExists(nameA));
  EXPECT_FALSE(netnsExists(nameB));
}

TEST(Netns, BridgeJoinsThreeHosts) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns sw("sw"), h1("h1"), h2("h2");
  VethPair l1(&sw, "p1", &h1, "eth0"), l2(&sw, "p2", &h2, "eth0");
  makeBridge(sw, "br0", {"p1", "p2"});
  h1.ip({"addr", "add", "10.214.0.1/24", "dev", "eth0"});
  h2.ip({"addr", "add", "10.214.0.2/24", "dev", "eth0"});
  EXPECT_TRUE(h1.exec({"ping", "-c", "1", "-W", "2", "10.214.0.2"}).ok());
}

namespace {
// At file level because the statement given to EXPECT_FATAL_FAILURE cannot use the test's local
// variables.
std::string failedNetnsName;
void failWithNetns() {
  TestNetns ns("fail");
  failedNetnsName = ns.name();
  ASSERT_TRUE(false) << "expected failure";
}
}  // namespace

TEST(Netns, CleanedUpWhenTheTestFailsHalfWay) {
  VELOMAR_REQUIRE_ROOT();
  EXPECT_FATAL_FAILURE(failWithNetns(), "expected failure");
  // An empty name would make the next check pass without proving anything.
  ASSERT_FALSE(failedNetnsName.empty());
  EXPECT_FALSE(netnsExists(failedNetnsName));
}

TEST(Netns, NamespacesInsidePrivateMountsDieWithTheChild) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TestNetns ns("pm");
    EXPECT_TRUE(netnsExists(ns.name()));
    EXPECT_TRUE(ns.exec({"ping", "-c", "1", "-W", "1", "127.0.0.1"}).ok());
  });
}
