/*
 * Checks the calls that set or revert a link's DNS servers and domains in systemd-resolved by
 * running busctl. A fake busctl records the argument lists, so the tests can compare exactly what
 * would be run, and log lines are captured where the message matters. Bad input must be refused
 * with -1 before any command starts, while a command that did run hands back its own exit status.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/os/FakeBusctl.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

using busctl_test::Argv;
using busctl_test::FakeBusctl;
using velomar::test::ScopedEnv;

TEST(ResolvedLink, MethodsRefuseNothingToSet) {
  FakeBusctl fake;
  GlobalCapture capture;
  device_test::traceVncommon();
  EXPECT_EQ(dbus_systemd_resolve1_set_link_domains(7, nullptr), -1);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_domains(7, ""), -1);
  EXPECT_EQ(countPrefix(capture.lines, "dbus_systemd_resolve1_set_link_domains no addresses to add"), 2);
  // The text lists, for each server, the address family, the byte count and the bytes: 2 4 10 0 0
  // 1 is IPv4 10.0.0.1. The count argument must agree with it.
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 0, "2 4 10 0 0 1 "), -1);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 1, ""), -1);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 1, nullptr), -1);
  EXPECT_NE(device_test::findLine(capture.lines,
                                  "dbus_systemd_resolve1_set_link_dns no addresses to add to interface"),
            nullptr);
  // Text that is not a list of address bytes, or does not match the count.
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 1, "2 4 10 0 0 1 ; reboot"), -1);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 2, "2 4 10 0 0 1 "), -1);
  // 300 is not a byte value.
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(7, 1, "2 4 10 0 0 300 "), -1);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_domains(7, "x y"), -1);
  // None of the refused calls may have reached busctl.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ResolvedLink, MethodsRunBusctlAndReportItsStatus) {
  FakeBusctl fake;
  EXPECT_EQ(dbus_systemd_resolve1_revert_link(12), 0);
  EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(12, 1, "2 4 1 2 3 4 "), 0);
  fake.failOn("SetLinkDomains");
  GlobalCapture capture;
  device_test::traceVncommon();
  // A failing busctl passes its status through, here 3, which keeps it apart from the -1 for
  // refused input.
  EXPECT_EQ(dbus_systemd_resolve1_set_link_domains(12, "example.org"), 3);
  const CapturedLine* line = device_test::findLine(
      capture.lines, "dbus_systemd_resolve1_set_link_domains DeviceUtils::runCmd busctl");
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->content.find("SetLinkDomains ia(sb) 12 1 example.org false"), std::string::npos)
      << line->content;
  // Each number of the DNS text becomes an argument of its own. The failed call is recorded like
  // the others.
  const std::vector<Argv> want{
      busctl_test::call({"RevertLink", "i", "12"}),
      busctl_test::call({"SetLinkDNS", "ia(iay)", "12", "1", "2", "4", "1", "2", "3", "4"}),
      busctl_test::call({"SetLinkDomains", "ia(sb)", "12", "1", "example.org", "false"})};
  EXPECT_EQ(fake.calls(), want);
}

TEST(ResolvedLink, MissingBusctl) {
  velomar::test::TempDir empty("nobusctl");
  // The empty directory replaces the whole search path, so no busctl can be found and the result
  // is -1.
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(dbus_systemd_resolve1_revert_link(3), -1);
}

}  // namespace
