// The appliance edition's overlay DHCP service and overlay firewall, end to
// end: two appliances (hip-firmware) managed by the test manager
// (TwoDevices.h), a host behind each one's port group. The manager's
// "dhcp_settings" make device a serve its port group through dnsmasq, and
// its "firewall" settings filter what arrives there from the overlay.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DhcpClient.h"
#include "ManagerEvents.h"
#include "Root.h"
#include "TwoDevices.h"

namespace {

namespace fs = std::filesystem;
using namespace velomar::test::e2e;
using velomar::test::DhcpClient;
using velomar::test::eventBatches;
using velomar::test::has;
using velomar::test::lineWith;
using velomar::test::readFile;
using velomar::test::ReceivedEvent;
using velomar::test::waitFor;

// The "lan" link's id names its port group.
constexpr int kLanGroup = 2;
// Device a's own address in its port group, the gateway it offers.
const std::string kLanAddress = "10.99.0.254";

// The namespace of kind `kind` a process is in ("mnt:[...]"), empty once it is gone.
std::string nsOf(int pid, const std::string& kind = "mnt") {
  char target[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The dnsmasq processes in mount namespace `mnt`: those a device started,
// whether or not the device still runs.
std::set<int> dnsmasqsIn(const std::string& mnt) {
  std::set<int> found;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(e.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.ends_with("dnsmasq") && nsOf(std::stoi(name)) == mnt) found.insert(std::stoi(name));
  }
  return found;
}

// Should the test end early, the device stops and no dnsmasq it started
// outlives the test.
struct DnsmasqReaper {
  ~DnsmasqReaper() {
    device.stop(10s);
    for (int pid : dnsmasqsIn(mnt)) ::kill(pid, SIGKILL);
  }
  Device& device;
  std::string mnt;
};

// One server setting for the "lan" port group with the given lease time.
velomar::testmgr::Json serverSettings(const std::string& leaseTime) {
  return velomar::testmgr::Json::array({{{"pg_id", kLanGroup},
                                         {"dhcp_type", "server"},
                                         {"range_begin", "10.99.0.1"},
                                         {"range_end", "10.99.0.1"},
                                         {"netmask", "255.255.255.0"},
                                         {"gateway", kLanAddress},
                                         {"dns1", "10.99.0.53"},
                                         {"domain", "corp.test"},
                                         {"lease_time", leaseTime}}});
}

// Both appliances, each with an /etc of its own, device a's port group
// holding its gateway address; the overlay of configureOverlay.
void startAppliances(Site& site, std::map<Device*, PortGroupNames>& groups) {
  site.configureOverlay();
  site.a.writePlatform(kLanAddress + "/24");
  site.b.writePlatform();
  for (Device* d : {&site.a, &site.b}) {
    d->binary = velomar::test::firmwareHipBinary();
    d->ownEtc = true;
    d->start();
  }
  ASSERT_NO_FATAL_FAILURE(attachedPortGroups(site, groups));
}

TEST(HipApplianceEndToEnd, DnsmasqInThePortGroupLeasesToAHostThatThenReachesThePeerThroughTheOverlay) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    std::map<Device*, PortGroupNames> groups;
    ASSERT_NO_FATAL_FAILURE(startAppliances(site, groups));
    Host hostA("hosta", a, groups[&a], "");
    Host hostB("hostb", site.b, groups[&site.b], "10.99.0.2");
    DhcpClient client(hostA.ns());
    const std::string mnt = nsOf(a.process->pid());
    const DnsmasqReaper reaper{a, mnt};
    const std::string conf = a.profile() + "dnsmasq-" + groups[&a].ns + ".conf";
    const std::string leases = a.profile() + "dhcp-leases." + groups[&a].ns;
    std::set<int> running;
    const auto serving = [&] { return (running = dnsmasqsIn(mnt)).size() == 1; };

    // Served: dnsmasq runs in the port group's namespace, and the host
    // gets the one address of the range with the options.
    site.mgr.pushUpdate(a.managed.own("attributes"), {{"dhcp_settings", serverSettings("1h")}});
    ASSERT_TRUE(waitFor(serving, kLong)) << a.out();
    std::string inode = a.inside({"stat", "-L", "-c", "%i", "/run/netns/" + groups[&a].ns}).out;
    inode.erase(inode.find_last_not_of('\n') + 1);
    // A settings delta and the cache's reload may each start one, the later
    // replacing the earlier: the one that stays runs in the group's namespace.
    EXPECT_TRUE(
        waitFor([&] { return serving() && nsOf(*running.begin(), "net") == "net:[" + inode + "]"; }, kStep))
        << a.out();
    const int first = *running.begin();
    EXPECT_TRUE(has(readFile(conf), "dhcp-range=10.99.0.1,10.99.0.1,255.255.255.0,1h\n")) << readFile(conf);
    std::string lease;
    EXPECT_TRUE(waitFor([&] { return !(lease = client.lease("eth0")).empty(); }, kStep)) << a.out();
    EXPECT_TRUE(has(lease, "ip=10.99.0.1 subnet=255.255.255.0 router=" + kLanAddress +
                               " dns=10.99.0.53 domain=corp.test"))
        << lease;
    EXPECT_TRUE(has(lease, "lease=3600")) << lease;
    EXPECT_TRUE(has(readFile(leases), "10.99.0.1")) << "dnsmasq keeps its lease file";

    // With the leased address the host reaches the other device's host
    // through the tunnel.
    hostA.ns().ip({"addr", "add", "10.99.0.1/24", "dev", "eth0"});
    EXPECT_TRUE(waitFor([&] { return hostA.pings("10.99.0.2"); }, kLong)) << a.out() << site.b.out();

    // Another lease time: the running instance is replaced by one that
    // serves the new settings. The lease file went with the old one, so the
    // host gives the address back: dnsmasq offers no address that answers.
    hostA.ns().ip({"addr", "flush", "dev", "eth0"});
    site.mgr.pushUpdate(a.managed.own("attributes"), {{"dhcp_settings", serverSettings("2h")}});
    EXPECT_TRUE(waitFor([&] { return serving() && *running.begin() != first; }, kStep)) << a.out();
    EXPECT_TRUE(waitFor([&] { return has(lease = client.lease("eth0"), "lease=7200"); }, kStep))
        << lease << a.out();

    // Without settings dnsmasq stops, its files go and no lease comes.
    site.mgr.pushUpdate(a.managed.own("attributes"), {{"dhcp_settings", velomar::testmgr::Json::array()}});
    EXPECT_TRUE(waitFor([&] { return dnsmasqsIn(mnt).empty(); }, kStep)) << a.out();
    // The files go after the process has ended.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(conf) && !fs::exists(leases); }, kStep))
        << fs::exists(conf) << fs::exists(leases) << a.out();
    EXPECT_EQ(client.lease("eth0"), "");

    // Serving again, then the appliance stops. Its dnsmasq may serve on
    // across a restart of the agent, whose settings then replace it; the
    // reaper ends it with the test.
    site.mgr.pushUpdate(a.managed.own("attributes"), {{"dhcp_settings", serverSettings("1h")}});
    ASSERT_TRUE(waitFor(serving, kStep)) << a.out();
    expectCleanEnd(site.mgr, a);
  });
}

// The "overlay_firewall" events device `d` published, as their "misc" texts.
std::vector<std::string> firewallEvents(const Site& site, const Device& d) {
  std::vector<std::string> out;
  for (const ReceivedEvent& e : eventBatches(site.mgr, connectionsOf(site.mgr, d.managed.uid)))
    if (e.subtype == "overlay_firewall") out.push_back(e.misc);
  return out;
}

// Events leave in batches every few minutes and at each new session: once
// device `d` has raised the event with `misc`, it is told to reconnect.
void reconnectOnceRaised(const Device& d, const std::string& misc) {
  EXPECT_TRUE(
      waitFor([&] { return lineWith(d.out(), "handleVelomarEvent", "\"misc\":\"" + misc + "\""); }, kStep))
      << d.out();
  d.ask("map_control", R"({"command":"reconnect"})");
}

TEST(HipApplianceEndToEnd, TheOverlayFirewallRulesFilterWhatArrivesFromTheOverlay) {
  VELOMAR_REQUIRE_ROOT();
  inSite([](Site& site) {
    Device& a = site.a;
    // The manager takes the agent's events.
    velomar::testmgr::SessionPolicy events;
    events.capabilities = {{"public_keys", true}, {"yrd_publish", {{"m2pb", {{"velomar_events", true}}}}}};
    site.mgr.setSessionPolicy(events);
    std::map<Device*, PortGroupNames> groups;
    ASSERT_NO_FATAL_FAILURE(startAppliances(site, groups));
    Host hostA("hosta", a, groups[&a], "10.99.0.1");
    Host hostB("hostb", site.b, groups[&site.b], "10.99.0.2");
    // A ping of 72 bytes of data is an IPv4 packet of 100 bytes; the
    // default one is of 84.
    const auto pingsA = [&](const std::string& size) {
      return hostB.ns().exec({"ping", "-c", "1", "-W", "1", "-s", size, "10.99.0.1"}).exitCode == 0;
    };
    ASSERT_TRUE(waitFor([&] { return pingsA("56"); }, kLong)) << a.out() << site.b.out();

    // Enabled: only what a rule accepts comes in from the overlay.
    const std::string rule = "iptables -A overlay_inbound -p icmp -m length --length 100 -j ACCEPT";
    site.mgr.pushUpdate(
        a.managed.own("attributes"),
        {{"firewall", {{"enabled", true}, {"rules", velomar::testmgr::Json::array({rule})}}}});
    EXPECT_TRUE(waitFor([&] { return !pingsA("56"); }, kStep)) << a.out();
    EXPECT_TRUE(pingsA("72"));
    EXPECT_EQ(a.inside({"cat", "/etc/firewall.overlay"}).out, rule + "\n");
    const std::string chain =
        a.inside({"ip", "netns", "exec", groups[&a].ns, "iptables", "-S", "overlay_inbound"}).out;
    EXPECT_TRUE(has(chain,
                    "-A overlay_inbound -p icmp -m length --length 100 -j ACCEPT\n"
                    "-A overlay_inbound -j DROP\n"))
        << chain;
    reconnectOnceRaised(a, "status=enabled");
    EXPECT_TRUE(
        waitFor([&] { return firewallEvents(site, a) == std::vector<std::string>{"status=enabled"}; }, kStep))
        << a.out();

    // Disabled: the file goes and everything comes in again.
    site.mgr.pushUpdate(a.managed.own("attributes"), {{"firewall", {{"enabled", false}}}});
    EXPECT_TRUE(waitFor([&] { return pingsA("56"); }, kStep)) << a.out();
    EXPECT_NE(a.inside({"test", "-e", "/etc/firewall.overlay"}).exitCode, 0);
    reconnectOnceRaised(a, "status=disabled");
    EXPECT_TRUE(waitFor(
        [&] {
          return firewallEvents(site, a) == std::vector<std::string>{"status=enabled", "status=disabled"};
        },
        kStep))
        << a.out();

    for (Device* d : {&site.a, &site.b}) expectCleanEnd(site.mgr, *d);
  });
}

}  // namespace
