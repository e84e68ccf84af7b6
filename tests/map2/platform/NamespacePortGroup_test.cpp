// The namespace life cycle both overlay group types share, on a bridged group.
#include "map2/platform/NamespacePortGroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "NsGroupTestSupport.h"
#include "Subprocess.h"
#include "map2/platform/HybridPortGroup.h"
#include "vantor-common/qvl-basic/linux/LinuxNetCapabilities.h"

using pgtest::build;
using pgtest::cidrs;
using pgtest::contains;
using pgtest::inWorld;
using pgtest::NsWorld;
using pgtest::TraceCapture;
using velomar::test::VethPair;

namespace {

// The group goes through configure, configure, teardown, configure, and each stage checks against
// what the one before it left: the second compares its rules with the first, the last needs the
// namespace that teardown keeps.
TEST(NamespacePortGroup, ConfigureCreatesPreparesRepeatsAndTeardownReturnsMembers) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    velomar::test::TestNetns host("pghost");
    VethPair link(nullptr, "m0", &host, "h0");
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace();
    EXPECT_EQ(ns, "ovl" + std::to_string(g->getPortGroupIndex()));
    g->addInterface("m0");
    g->setIpSet(cidrs({"10.9.0.1/24"}), "overlay");
    TraceCapture log;
    g->configure();

    EXPECT_TRUE(pgtest::netnsExists(ns));
    EXPECT_FALSE(w.hereHasLink("m0")) << "the member moved into the group's namespace";
    EXPECT_TRUE(w.hasLink(ns, "m0"));
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", "lo"}), "UP"));
    const linux_net_capabilities caps = detect_linux_net_capabilities();
    // One capable family is enough for the rule, but the route listing shows IPv4 only. With
    // ipv4_transparent false and ipv6_transparent true, the route must be absent and the rule
    // present.
    const bool tproxy = caps.ipv4_transparent || caps.ipv6_transparent;
    const std::string routes = w.out(ns, {"ip", "route", "list", "table", "tproxy"});
    const std::string rules = w.out(ns, {"ip", "rule", "list", "from", "all", "fwmark", "0x1"});
    EXPECT_EQ(contains(routes, "local default dev lo"), caps.ipv4_transparent) << routes;
    EXPECT_EQ(contains(rules, "lookup tproxy"), tproxy) << rules;
    EXPECT_TRUE(log.has("End NamespacePortGroup::configure"));

    // Again: adopted, nothing moved twice, the tproxy pieces left alone.
    log.clear();
    // The log was emptied first, since the bridge line of the first configure would otherwise fail
    // the checks below.
    g->configure();
    EXPECT_FALSE(log.has("Failed to move interface into namespace"));
    EXPECT_FALSE(log.has("HybridPortGroup::inNsConfigure adding bridge"));
    // The rule step is traced on a repeat run too, so the trace can't tell whether a second rule
    // went in; comparing the whole listing does.
    EXPECT_EQ(log.has("NamespacePortGroup::configure tproxy rule"), tproxy);
    const std::string rules2 = w.out(ns, {"ip", "rule", "list", "from", "all", "fwmark", "0x1"});
    EXPECT_EQ(rules2, rules) << "the rule is added only when missing";

    // A process of the namespace gets SIGTERM at teardown.
    pid_t child = velomar::test::forkAlone();
    // Must come before the Reaper takes the pid: fork reports failure as -1, and kill(-1) would
    // signal every process it may reach.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The guard has to outlive the loop, so the child stays in the namespace until a signal ends
      // it and never runs the parent's checks.
      LXNS::ScopedNamespace enter(ns, "child");
      (void)enter;
      for (;;) pause();
    }
    // Ends the child when a failed ASSERT or an exception leaves the lambda early; otherwise it
    // would pause forever.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      }
    } reaper{child};
    // Waits up to 1000 * 10 ms, about 10 s, for the child to enter. Teardown before that would
    // find no process to signal.
    for (int i = 0; i < 1000 && LXNS::namespacePids(ns).empty(); ++i) usleep(10000);
    g->teardown();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child is already reaped and its pid may be reused, so the destructor must not signal it.
    reaper.pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    EXPECT_TRUE(w.hereHasLink("m0")) << "the member is back";
    EXPECT_FALSE(w.hasLink(ns, g->getBridgeInterfaceName()));
    EXPECT_TRUE(pgtest::netnsExists(ns)) << "the namespace stays for the next configure";
    const std::string save = w.out(ns, {"iptables-save"});
    // The policy line also proves that iptables-save printed something; empty output alone would
    // satisfy the next check.
    EXPECT_TRUE(contains(save, ":INPUT ACCEPT")) << save;
    EXPECT_FALSE(contains(save, "-A ")) << save;
    EXPECT_FALSE(contains(w.out(ns, {"ebtables-save"}), "-A ")) << "bridge tables reset";

    log.clear();
    g->configure();
    EXPECT_TRUE(w.hasLink(ns, "m0")) << "adopted namespace, member moved in again";
    // Unlike the repeat run above, teardown removed the bridge, so it is added anew.
    EXPECT_TRUE(log.has("HybridPortGroup::inNsConfigure adding bridge"));
  });
}

TEST(NamespacePortGroup, ContainerWithoutTheContainerFeatureFails) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    g->setDockerContainer("web");
    try {
      g->configure();
      // Records the failure without throwing, so the handler below can't mistake it for the
      // expected error.
      ADD_FAILURE() << "configure succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to create namespace using Docker " + g->getNamespace());
    }
    EXPECT_FALSE(pgtest::netnsExists(g->getNamespace()));
  });
}

// A restart after a crash whose mount namespace died while "/run" stayed:
// the group's namespace file is there but empty. It is no namespace to
// enter; the group is built anew.
TEST(NamespacePortGroup, AStaleNamespaceFileFromACrashIsReplaced) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace();
    const std::string file = "/var/run/netns/" + ns;
    // Braces make this a temporary, which creates the empty file and closes it at once; with
    // parentheses it would declare a variable called file.
    std::ofstream{file};
    ASSERT_TRUE(std::filesystem::exists(file));
    g->configure();
    EXPECT_TRUE(contains(w.out(ns, {"ip", "link", "show", "dev", "lo"}), "UP"));
    g->teardown();
  });
}

// Where the routing-table names lack "tproxy" (a fresh system), set-up
// names it, so the route and rule go in instead of `ip` printing its
// complaint.
TEST(NamespacePortGroup, TheTproxyTableIsNamedWhereMissing) {
  VELOMAR_REQUIRE_ROOT();
  const linux_net_capabilities caps = detect_linux_net_capabilities();
  // Stands outside the lambda because GTEST_SKIP returns only from the function it is in.
  if (!caps.ipv4_transparent && !caps.ipv6_transparent) GTEST_SKIP() << "no transparent proxy in this kernel";
  inWorld([&caps](NsWorld& w) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // configure runs.
    std::ofstream(NsWorld::kRtTables, std::ios::trunc) << "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    const std::string ns = g->getNamespace();
    g->configure();
    std::ifstream in(NsWorld::kRtTables);
    const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Tab and newline pin the whole name, whatever number precedes it.
    EXPECT_TRUE(contains(names, "\ttproxy\n")) << names;
    const std::string routes = w.out(ns, {"ip", "route", "list", "table", "tproxy"});
    EXPECT_EQ(contains(routes, "local default dev lo"), caps.ipv4_transparent) << routes;
    EXPECT_TRUE(contains(w.out(ns, {"ip", "rule", "list", "from", "all", "fwmark", "0x1"}), "lookup tproxy"));
    // Named once, not again at the next set-up.
    g->configure();
    std::ifstream again(NsWorld::kRtTables);
    const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, names);
  });
}

TEST(NamespacePortGroup, AMemberThatCannotMoveIsLoggedAndSkipped) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld& w) {
    velomar::test::TestNetns host("pghost");
    VethPair link(nullptr, "m1", &host, "h1");
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    // The absent member comes first, so m1 arriving shows that the loop went on after a failure.
    g->addInterface("absent0");
    g->addInterface("m1");
    TraceCapture log;
    g->configure();
    EXPECT_TRUE(contains(log.line("Failed to move interface into namespace"), "absent0"));
    EXPECT_TRUE(log.has("HybridPortGroup::inNsConfigure interface not found"));
    EXPECT_TRUE(w.hasLink(g->getNamespace(), "m1"));
  });
}

// Member names are platform configuration text that ends up in rule lines
// and sysctl paths.
TEST(NamespacePortGroup, AddInterfaceRefusesWhatIsNoInterfaceName) {
  VELOMAR_REQUIRE_ROOT();
  inWorld([](NsWorld&) {
    auto g = build<HybridPortGroup>(PortGroup::HYBRID);
    TraceCapture log;
    // The sixteen-byte name is one too long: Linux allows 16 bytes including the terminator, so 15
    // characters.
    for (const char* bad : {"", "a/b", "../../x", "eth 0", "eth0\n-A INPUT", "sixteen-bytes-xx", ".."}) {
      g->addInterface(bad);
      EXPECT_FALSE(g->hasInterface(bad)) << bad;
    }
    EXPECT_EQ(log.count("NamespacePortGroup::addInterface invalid interface name"), 7);
    EXPECT_TRUE(g->getInterfaces().empty());
    // A single dot inside a name is valid, and the interface need not exist to be added.
    g->addInterface("eth0.5");
    EXPECT_TRUE(g->hasInterface("eth0.5"));
  });
}

}  // namespace
