/*
 * Checks what NetInterface and DeviceUtils learn about links from the kernel: kind, MTU,
 * addresses, flags and index. The tests build links in a namespace from the parent process, then
 * run their checks in a child that has entered it through inNamespaceInterfaceKind. The wireless
 * query is state shared by NetInterface objects, so the test that installs one also removes it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using velomar::test::TestNetns;
using velomar::test::VethPair;

// Runs body in a child process that has entered the namespace.
void inNamespaceInterfaceKind(const TestNetns& ns, const std::function<void()>& body) {
  // setns changes the namespace of the calling thread; doing it in a child leaves the test process
  // where it was. A failed assertion returns from the lambda before body, which therefore can't
  // run in the wrong namespace.
  device_test::inChild([&] {
    int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  });
}

class InterfaceKindTest : public ::testing::Test {
 protected:
  void SetUp() override { VELOMAR_REQUIRE_ROOT(); }
};

TEST_F(InterfaceKindTest, KindAndMtuFromTheKernel) {
  TestNetns ns("kind");
  VethPair veth(&ns, "va", &ns, "vb");
  ns.ip({"link", "set", "va", "mtu", "1400"});
  velomar::test::makeBridge(ns, "br0", {"vb"});
  ns.ip({"tuntap", "add", "dev", "tp1", "mode", "tap"});
  // The result is kept instead of required, because a kernel may lack VLAN support; the va.5 case
  // is added only if the link was made.
  const bool vlan =
      ns.exec({"ip", "link", "add", "link", "va", "name", "va.5", "type", "vlan", "id", "5"}).ok();

  inNamespaceInterfaceKind(ns, [&] {
    struct Case {
      const char* name;
      int result;
      const char* kind;
      int mtu;
    };
    // lo has no recognised kind, yet its real MTU of 65536 is read, whereas a missing link gets
    // 1500. The last name exceeds the 15 characters Linux allows for an interface. va.5 takes its
    // 1400 from va, the link below it.
    std::vector<Case> cases = {
        {"va", 0, "veth", 1400},         {"br0", 0, "bridge", 1500},
        {"tp1", 0, "taptun", 1500},      {"lo", -1, "unknown", 65536},
        {"nosuch", -1, "unknown", 1500}, {"va-but-longer-than-fifteen", -1, "unknown", 1500}};
    if (vlan) cases.push_back({"va.5", 0, "vlan", 1400});
    for (const Case& c : cases) {
      NetInterface i;
      EXPECT_EQ(i.setDriver(c.name), c.result) << c.name;
      EXPECT_EQ(i.getDriver(), c.kind) << c.name;
      EXPECT_EQ(i.getMtu(), c.mtu) << c.name;
    }
    NetInterface i;
    i.setMtu(9000);
    // This failure leaves the MTU at 9000, where the failed lookup of nosuch above gives 1500.
    EXPECT_EQ(i.setDriver(""), -1);
    EXPECT_EQ(i.getMtu(), 9000);
    EXPECT_EQ(i.getDriver(), "");
  });
}

TEST_F(InterfaceKindTest, WirelessQueryComesFirst) {
  TestNetns ns("wifi");
  VethPair veth(&ns, "wa", &ns, "wb");
  inNamespaceInterfaceKind(ns, [] {
    std::vector<std::string> asked;
    NetInterface::setWirelessQuery([&](const std::string& name, std::unique_ptr<JsonHash>& info) {
      asked.push_back(name);
      // Only wa gets an info object. The query returns true for both names, so it is the object,
      // not the return value, that marks a link as wireless.
      if (name == "wa") info = std::make_unique<JsonHash>();
      return true;
    });
    NetInterface a;
    EXPECT_EQ(a.setDriver("wa"), 0);
    EXPECT_EQ(a.getDriver(), "wifi");
    EXPECT_EQ(a.getMtu(), 1500);
    NetInterface b;
    EXPECT_EQ(b.setDriver("wb"), 0);
    EXPECT_EQ(b.getDriver(), "veth") << "an answer without information is not wireless";
    EXPECT_EQ(asked, (std::vector<std::string>{"wa", "wb"}));
    // The query captures the local list by reference, so it must be removed before this body ends.
    // Without it the same wa is classed by its kernel kind.
    NetInterface::setWirelessQuery(nullptr);
    EXPECT_EQ(a.setDriver("wa"), 0);
    EXPECT_EQ(a.getDriver(), "veth");
  });
}

TEST_F(InterfaceKindTest, HostInterfaceList) {
  TestNetns ns("list");
  VethPair veth(&ns, "la", &ns, "lb");
  ns.ip({"link", "set", "la", "address", "02:00:00:00:00:0a"});
  ns.ip({"addr", "add", "10.9.0.1/24", "dev", "la"});
  ns.ip({"addr", "add", "10.9.1.1/16", "dev", "la"});
  ns.ip({"link", "set", "lo", "up"});
  inNamespaceInterfaceKind(ns, [] {
    // The seeded entry shows that the call appends to the list instead of clearing it.
    std::vector<NetInterface> perInterface{NetInterface("kept")};
    DeviceUtils::getInterfaces(perInterface, false);
    ASSERT_EQ(perInterface.front().getName(), "kept");
    auto la = std::find_if(perInterface.begin(), perInterface.end(),
                           [](const NetInterface& i) { return i.getName() == "la"; });
    ASSERT_NE(la, perInterface.end());
    EXPECT_EQ(std::count_if(perInterface.begin(), perInterface.end(),
                            [](const NetInterface& i) { return i.getName() == "la"; }),
              1);
    EXPECT_EQ(la->getAddress().toString(), "10.9.1.1/16");
    EXPECT_EQ(la->getMacAddress().toString(), "02:00:00:00:00:0a");
    EXPECT_GT(la->getIndex(), 0);
    EXPECT_EQ(la->getDriver(), "veth");
    EXPECT_EQ(la->getMtu(), 1500);
    EXPECT_NE(la->getFlags() & 1u, 0u);  // IFF_UP
    auto lb = std::find_if(perInterface.begin(), perInterface.end(),
                           [](const NetInterface& i) { return i.getName() == "lb"; });
    ASSERT_NE(lb, perInterface.end());
    EXPECT_FALSE(lb->getAddress().isValid());

    std::vector<NetInterface> perAddress;
    DeviceUtils::getInterfaces(perAddress, true);
    std::vector<std::string> addresses;
    for (const auto& i : perAddress) {
      // Entries made per address carry no index, so callers can't identify the link by it; the
      // per-interface entry for la has one above 0.
      EXPECT_EQ(i.getIndex(), 0) << i.getName();
      if (i.getName() == "la") addresses.push_back(i.getAddress().toString());
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.9.0.1/24", "10.9.1.1/16"}));
    // lb was given no address, so it is missing here although the per-interface list includes it.
    EXPECT_EQ(std::count_if(perAddress.begin(), perAddress.end(),
                            [](const NetInterface& i) { return i.getName() == "lb"; }),
              0);
  });
}

}  // namespace
