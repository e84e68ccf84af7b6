// The overlay firewall rule file: written only when its content changes,
// removed when the firewall is off, each change an event and a reload of
// the port groups, which then hold the rules in their namespace.
#include "map2/features/OverlayFirewallFeature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "map2/features/DhcpTestSupport.h"
#include "map2/platform/HybridPortGroup.h"
#include "map2/platform/NsGroupTestSupport.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using dhcptest::ScopedFeature;
using pgtest::contains;
using pgtest::TraceCapture;
using velomar::test::readFile;

class TestEventsFirewall : public EventLoggingFeaturePluggable {
 public:
  void addEvent(VLEvent::Event* event) override {
    std::unique_ptr<VLEvent::Event> owned(event);
    std::unique_ptr<JsonHash> json(owned->asJson());
    seen.push_back(json->toString());
  }
  std::vector<std::string> seen;

 private:
  ScopedFeature scoped_{"EventLogging", this};
};

void updateOverlayFirewallFeature(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  ASSERT_NE(node, nullptr) << text;
  OverlayFirewallFeaturePluggableImpl_ementation.updateFirewallConfig(node->asObject());
}

// Files next to the rule file that a write left behind.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/etc")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("firewall.overlay.", 0) == 0) out.push_back(name);
  }
  return out;
}

// A hybrid port group, set up, that the platform hands out as group 7, and
// the events the feature records.
struct FirewallWorld {
  static std::unique_ptr<HybridPortGroup> configured() {
    auto group = pgtest::build<HybridPortGroup>(PortGroup::HYBRID);
    group->configure();
    return group;
  }
  FirewallWorld() { platform.groups[7] = std::move(group); }
  // The filter table in force in the group's namespace.
  std::string rules() { return w.out(ns, {"iptables-save", "-t", "filter"}); }

  pgtest::NsWorld w;
  std::unique_ptr<HybridPortGroup> group = configured();
  const std::string ns = group->getNamespace();
  dhcptest::TestPlatform platform;
  TestEventsFirewall events;
};

TEST(OverlayFirewallFeature, TheRuleFileFollowsTheSettingsAndThePortGroupsPutItInForce) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    velomar::test::writableOverlay("/etc");
    FirewallWorld fw;
    const std::string file = OverlayFirewallFeaturePluggableImpl::filepath;

    updateOverlayFirewallFeature(
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT",
                                        "iptables -A overlay_inbound -p tcp --dport 22 -j ACCEPT"]})");
    EXPECT_EQ(readFile(file),
              "iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT\niptables -A overlay_inbound -p tcp --dport "
              "22 -j ACCEPT\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(fw.events.seen.size(), 1u);
    EXPECT_TRUE(contains(fw.events.seen[0], "overlay_firewall")) << fw.events.seen[0];
    EXPECT_TRUE(contains(fw.events.seen[0], "status=enabled")) << fw.events.seen[0];
    EXPECT_EQ(fw.platform.firewallReloads, 1);
    std::string v4 = fw.rules();
    EXPECT_TRUE(
        contains(v4,
                 "-A overlay_inbound -s 10.9.0.2/32 -j ACCEPT\n-A overlay_inbound -p tcp -m tcp --dport 22 "
                 "-j ACCEPT\n-A overlay_inbound -j DROP"))
        << v4;
    EXPECT_TRUE(leftovers().empty());

    // The same rules again: nothing happens.
    updateOverlayFirewallFeature(
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT",
                                        "iptables -A overlay_inbound -p tcp --dport 22 -j ACCEPT"]})");
    EXPECT_EQ(fw.events.seen.size(), 1u);
    EXPECT_EQ(fw.platform.firewallReloads, 1);
    EXPECT_TRUE(leftovers().empty());

    // Another order is another file.
    updateOverlayFirewallFeature(
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -p tcp --dport 22 -j ACCEPT",
                                        "iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT"]})");
    EXPECT_EQ(fw.events.seen.size(), 2u);
    EXPECT_EQ(fw.platform.firewallReloads, 2);

    // A rule with a line break would be two lines: refused, the file kept.
    const std::string before = readFile(file);
    {
      TraceCapture log;
      updateOverlayFirewallFeature(
          R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.9 -j ACCEPT\niptables -A overlay_inbound -j ACCEPT"]})");
      EXPECT_TRUE(log.has("Overlay firewall rule with a line break refused"));
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(fw.events.seen.size(), 2u);
    EXPECT_TRUE(leftovers().empty());

    // Enabled without rules: nothing at all.
    updateOverlayFirewallFeature(R"({"enabled":true})");
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(fw.events.seen.size(), 2u);

    // "enabled" as text reads as off: the file goes, the chain accepts.
    updateOverlayFirewallFeature(R"({"enabled":"true","rules":[]})");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(fw.events.seen.size(), 3u);
    EXPECT_TRUE(contains(fw.events.seen[2], "status=disabled")) << fw.events.seen[2];
    EXPECT_EQ(fw.platform.firewallReloads, 3);
    v4 = fw.rules();
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -j ACCEPT")) << v4;
    EXPECT_FALSE(contains(v4, "10.9.0.2")) << v4;

    // Off while off: nothing.
    updateOverlayFirewallFeature(R"({"enabled":false})");
    EXPECT_EQ(fw.events.seen.size(), 3u);
    EXPECT_EQ(fw.platform.firewallReloads, 3);

    // An empty list is a file too: the chain holds its drop alone.
    updateOverlayFirewallFeature(R"({"enabled":true,"rules":[]})");
    EXPECT_EQ(readFile(file), "");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(fw.events.seen.size(), 4u);
    v4 = fw.rules();
    EXPECT_TRUE(contains(v4, ":overlay_inbound - [0:0]")) << v4;
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -j DROP")) << v4;
  });
}

// One rule iptables will not take: the whole list is refused and the rules
// in force stay; a stored file that holds such a rule (written before the
// check) leaves the group closed at its next start, not open.
TEST(OverlayFirewallFeature, ARuleIptablesRefusesKeepsTheGroupClosed) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    velomar::test::writableOverlay("/etc");
    FirewallWorld fw;
    const std::string file = OverlayFirewallFeaturePluggableImpl::filepath;
    const std::string good =
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT"]})";
    const std::string bad =
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.3 -j ACCEPT",
                                      "iptables -A overlay_inbound -p tcp --dport 22 -j NO_SUCH_CHAIN"]})";
    updateOverlayFirewallFeature(good);
    const std::string stored = readFile(file);
    ASSERT_EQ(fw.events.seen.size(), 1u);

    {
      TraceCapture log;
      updateOverlayFirewallFeature(bad);
      EXPECT_TRUE(log.has("Overlay firewall rules refused by iptables"));
    }
    EXPECT_EQ(readFile(file), stored) << "nothing of the refused list is stored";
    EXPECT_EQ(fw.events.seen.size(), 1u);
    EXPECT_EQ(fw.platform.firewallReloads, 1);
    EXPECT_TRUE(leftovers().empty());
    std::string v4 = fw.rules();
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -s 10.9.0.2/32 -j ACCEPT\n-A overlay_inbound -j DROP"))
        << v4;
    EXPECT_FALSE(contains(v4, "10.9.0.3")) << v4;

    // As an older version stored it; then the group starts again, in a new
    // namespace as at a real start: nothing of the good table is left there
    // to stand in for a rebuild that fails.
    std::ofstream(file) << "iptables -A overlay_inbound -s 10.9.0.3 -j ACCEPT\n"
                           "iptables -A overlay_inbound -p tcp --dport 22 -j NO_SUCH_CHAIN\n";
    fw.platform.groups.clear();
    ASSERT_TRUE(LXNS::deleteNamespace(fw.ns, DeviceUtils::getStatePath("ns") + "/" + fw.ns));
    ASSERT_FALSE(pgtest::netnsExists(fw.ns));
    auto again = pgtest::build<HybridPortGroup>(PortGroup::HYBRID);
    {
      TraceCapture log;
      again->configure();
      EXPECT_TRUE(log.has("Overlay firewall rules refused by iptables: inbound overlay traffic is dropped"));
    }
    v4 = fw.rules();
    EXPECT_TRUE(contains(v4, ":FORWARD DROP")) << v4;
    EXPECT_TRUE(contains(v4, "-j overlay_inbound")) << v4;
    EXPECT_TRUE(contains(v4, ":overlay_inbound - [0:0]\n")) << v4;
    EXPECT_TRUE(contains(v4, "-A overlay_inbound -j DROP")) << v4;
    EXPECT_FALSE(contains(v4, "10.9.0.3")) << v4;
    EXPECT_FALSE(contains(v4, "10.9.0.2")) << "a rule of the earlier list: " << v4;
    EXPECT_FALSE(contains(v4, "-A overlay_inbound -j ACCEPT")) << v4;
    // The chain holds the final DROP alone.
    EXPECT_TRUE(contains(v4, ":overlay_inbound - [0:0]\n")) << v4;
    size_t inChain = 0;
    for (size_t at = v4.find("-A overlay_inbound "); at != std::string::npos;
         at = v4.find("-A overlay_inbound ", at + 1))
      ++inChain;
    EXPECT_EQ(inChain, 1u) << v4;
    ASSERT_EQ(fw.events.seen.size(), 2u);
    EXPECT_TRUE(contains(fw.events.seen[1], "overlay_firewall")) << fw.events.seen[1];
    EXPECT_TRUE(contains(fw.events.seen[1], "status=refused")) << fw.events.seen[1];
  });
}

// Rules that are not a list of texts would store no rule, or leave some out,
// and an empty file closes the group to all inbound overlay traffic: each
// such list is refused with an error, and the rules in force stay.
TEST(OverlayFirewallFeature, RulesThatAreNoListOfTextsAreRefused) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    velomar::test::writableOverlay("/etc");
    FirewallWorld fw;
    const std::string file = OverlayFirewallFeaturePluggableImpl::filepath;
    updateOverlayFirewallFeature(
        R"({"enabled":true,"rules":["iptables -A overlay_inbound -s 10.9.0.2 -j ACCEPT"]})");
    const std::string stored = readFile(file);
    ASSERT_EQ(fw.platform.firewallReloads, 1);

    struct Case {
      const char* rules;
      const char* error;
    };
    const Case cases[] = {
        {"[1,2,3]", "Overlay firewall rule that is no text refused"},
        {R"(["iptables -A overlay_inbound -s 10.9.0.4 -j ACCEPT",5])",
         "Overlay firewall rule that is no text refused"},
        {R"([["iptables -A overlay_inbound -s 10.9.0.4 -j ACCEPT"]])",
         "Overlay firewall rule that is no text refused"},
        {"[null]", "Overlay firewall rule that is no text refused"},
        {R"("iptables -A overlay_inbound -s 10.9.0.4 -j ACCEPT")",
         "Overlay firewall rules that are no list refused"},
        {R"({"0":"iptables -A overlay_inbound -s 10.9.0.4 -j ACCEPT"})",
         "Overlay firewall rules that are no list refused"},
        {"7", "Overlay firewall rules that are no list refused"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rules);
      TraceCapture log;
      updateOverlayFirewallFeature(std::string(R"({"enabled":true,"rules":)") + c.rules + "}");
      int errors = 0;
      for (const auto& l : log.capture.lines)
        errors += l.content.rfind(c.error, 0) == 0 && l.level == QVL_LOGLEVEL_ERROR;
      EXPECT_EQ(errors, 1);
      EXPECT_EQ(readFile(file), stored);
      EXPECT_EQ(fw.platform.firewallReloads, 1);
      EXPECT_EQ(fw.events.seen.size(), 1u);
      EXPECT_TRUE(leftovers().empty());
      const std::string v4 = fw.rules();
      EXPECT_TRUE(contains(v4, "-A overlay_inbound -s 10.9.0.2/32 -j ACCEPT\n-A overlay_inbound -j DROP"))
          << v4;
      EXPECT_FALSE(contains(v4, "10.9.0.4")) << v4;
    }
  });
}

TEST(OverlayFirewallFeature, ARuleFileThatCannotBeWrittenChangesNothing) {
  velomar::test::TempDir dir{"fw"};
  OverlayFirewallFeaturePluggableImpl feature(dir.file("missing/firewall.overlay"),
                                              [](const std::string&, std::string&) { return true; });
  dhcptest::TestPlatform platform;
  TraceCapture log;
  std::unique_ptr<JsonNode> node(
      JsonUtil::parse(R"({"enabled":true,"rules":["iptables -A overlay_inbound -j DROP"]})"));
  feature.updateFirewallConfig(node->asObject());
  EXPECT_TRUE(contains(log.line("failed to open for writing"), "missing/firewall.overlay"));
  EXPECT_EQ(platform.firewallReloads, 0);
}

}  // namespace
