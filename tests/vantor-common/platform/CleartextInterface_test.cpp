/*
 * Checks which busctl calls an interface's DNS settings turn into, and that unusable values are
 * refused before a call is made. The tests send settings through applySettings while a FakeBusctl,
 * created beforehand, records the argument lists for comparison. The fixture puts the thread into
 * a namespace whose link has a fixed index, because that index is part of the calls.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/os/FakeBusctl.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

using busctl_test::Argv;
using busctl_test::call;
using busctl_test::FakeBusctl;

bool applySettings(const std::string& domain, const std::vector<std::string>& servers) {
  InterfaceDNSSettings settings;
  settings.searchDomain = domain;
  settings.dnsServers = servers;
  return OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), settings);
}

// A namespace of the test's own holding a link "hip1" of index 7, which the
// calling thread enters for the test's lifetime.
class InterfaceDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    ns_ = std::make_unique<velomar::test::TestNetns>("dns");
    // The index is pinned because the expected calls spell it out as "7"; hip1p exists just
    // because a veth link comes as a pair.
    ns_->ip({"link", "add", "hip1", "index", "7", "type", "veth", "peer", "name", "hip1p"});
    in_ = std::make_unique<LXNS::ScopedNamespace>(ns_->name(), "test");
  }
  void TearDown() override {
    // The thread has to leave the namespace before the object that owns it goes.
    in_.reset();
    ns_.reset();
  }

  std::unique_ptr<velomar::test::TestNetns> ns_;
  std::unique_ptr<LXNS::ScopedNamespace> in_;
};

TEST_F(InterfaceDNSTest, RevertThenServersThenDomain) {
  FakeBusctl busctl;
  EXPECT_TRUE(applySettings("corp.example.com", {"10.0.0.1", "10.0.0.2"}));
  const std::vector<Argv> want{
      call({"RevertLink", "i", "7"}),
      call({"SetLinkDNS", "ia(iay)", "7", "2", "2", "4", "10", "0", "0", "1", "2", "4", "10", "0", "0", "2"}),
      call({"SetLinkDomains", "ia(sb)", "7", "1", "corp.example.com", "false"}),
  };
  EXPECT_EQ(busctl.calls(), want);
}

// failOn names the method the fake makes fail, null for none; methods lists what must have been
// tried, the failing one included, since nothing after it may run.
struct PartialCase {
  const char* name;
  const char* domain;
  std::vector<std::string> servers;
  const char* failOn;
  bool result;
  std::vector<std::string> methods;
};

TEST_F(InterfaceDNSTest, WhatRunsForEachSetting) {
  const PartialCase cases[] = {
      {"empty settings only revert", "", {}, nullptr, true, {"RevertLink"}},
      {"servers without domain", "", {"192.168.1.1"}, nullptr, true, {"RevertLink", "SetLinkDNS"}},
      {"domain without servers", "lan", {}, nullptr, true, {"RevertLink", "SetLinkDomains"}},
      {"failed revert stops", "lan", {"10.0.0.1"}, "RevertLink", false, {"RevertLink"}},
      {"failed servers stop", "lan", {"10.0.0.1"}, "SetLinkDNS", false, {"RevertLink", "SetLinkDNS"}},
      {"failed domain",
       "lan",
       {"10.0.0.1"},
       "SetLinkDomains",
       false,
       {"RevertLink", "SetLinkDNS", "SetLinkDomains"}},
  };
  for (const PartialCase& c : cases) {
    FakeBusctl fake;
    fake.failOn(c.failOn);
    EXPECT_EQ(applySettings(c.domain, c.servers), c.result) << c.name;
    std::vector<std::string> methods;
    // The method name is the fifth argument; a shorter call becomes "?" and fails the comparison
    // instead of reading past the end.
    for (const Argv& argv : fake.calls()) methods.push_back(argv.size() > 4 ? argv[4] : "?");
    EXPECT_EQ(methods, c.methods) << c.name;
  }
}

struct RefusedCase {
  std::string domain;
  std::vector<std::string> servers;
};

TEST_F(InterfaceDNSTest, ManagerValuesAreCheckedBeforeAnythingRuns) {
  const RefusedCase cases[] = {
      {"a\" false; touch /tmp/x; echo \"", {}},
      {"$(reboot)", {}},
      {"-x", {}},
      {"a..b", {}},
      {"bad-.example", {}},
      {std::string(64, 'a') + ".example", {}},
      {std::string(254, 'a'), {}},
      {"ok.example", {"10.0.0.1; reboot"}},
      {"ok.example", {"10.0.0.1", "10.0.0"}},
      {"ok.example", {"::1"}},
      {"ok.example", {"10.0.0.256"}},
      {"ok.example", {""}},
  };
  for (const RefusedCase& c : cases) {
    FakeBusctl fake;
    EXPECT_FALSE(applySettings(c.domain, c.servers)) << c.domain;
    EXPECT_TRUE(fake.calls().empty()) << c.domain;
  }
  FakeBusctl fake;
  EXPECT_TRUE(applySettings("example.com.", {}));
  // The two calls are the revert and the domain; with no servers given, SetLinkDNS is left out.
  EXPECT_EQ(fake.calls().size(), 2u) << "a trailing dot is a valid name";
}

// The fresh namespace has no hip1, so even a valid server must fail without a busctl call, and the
// log line must name the interface that was wanted.
TEST(InterfaceDNS, NoCleartextInterface) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("dns");
  LXNS::ScopedNamespace in(ns.name(), "test");
  FakeBusctl fake;
  GlobalCapture capture;
  device_test::traceVncommon();
  EXPECT_FALSE(applySettings("", {"10.0.0.1"}));
  EXPECT_TRUE(fake.calls().empty());
  const CapturedLine* line = device_test::findLine(capture.lines, "OSUtils::setInterfaceDNSSettings bad ");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("hip1"), std::string::npos) << line->content;
}

TEST(InterfaceDNS, CleartextInterfaceIsHip1) {
  EXPECT_EQ(OSUtils::determineCleartextInterface().getName(), "hip1");
}

}  // namespace
