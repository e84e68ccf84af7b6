// The link ping monitor: its definition, its targets, its result window and
// real pings over a veth underlay to a host namespace, bound to the link.
#include "map2/monitor/LMPingConfiguration.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/features/DNSCache.h"
#include "map2/features/LinkManagerFeatureLinux.h"
#include "map2/monitor/Monitor.h"
#include "support/Netns.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

// The caller owns the parsed tree. Used inline, as in the cache updates below, the temporary keeps
// the tree alive until the full statement ends, so a reference taken from it there must not be
// kept longer.
std::unique_ptr<JsonNode> parseLinkPingMonitor(const std::string& text) {
  return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// One managed group (5) holding one link on `ifname`.
class OneLink : public LinkManagerFeaturePluggableImpl {
 public:
  // `ifname` is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
  explicit OneLink(const std::string& ifname) : ifname(ifname) {
    auto made = std::make_shared<PlatformConfig>();
    made->load(R"({"ports":[{"type":"wired","slot":1,"num":1,"interfaces":[{"ifname":")" + ifname +
               R"("}]}],"links":[{"id":1,"role":"shared","interfaces":[")" + ifname +
               R"("],"lm_config_id":5}]})");
    // Stored before loadPorts(), so that currentPlatformConfig() already returns this
    // configuration if it is asked for while the ports load. The override is in effect here
    // because the constructor body is OneLink's own.
    config = made;
    loadPorts();
  }
  std::shared_ptr<const PlatformConfig> currentPlatformConfig() override { return config; }
  // The link itself, to be set up by the test (no run is under way).
  Monitorable& link() {
    // The lock covers only the lookup. The reference goes on being used after it is released,
    // which holds up only while nothing else works on the links.
    qvl::ScopedLock lock(mutex);
    return *lookupLink(ifname);
  }
  std::string ifname;
  std::shared_ptr<const PlatformConfig> config;
};

// The run with the manager session and its renewals played by the test.
class PingRun : public LMPingConfiguration {
 public:
  using LMPingConfiguration::LMPingConfiguration;
  using LMPingConfiguration::parseIPs;

  // Puts a result straight into the run, so updateMonitorResults() can be tested without exec()
  // sending a ping.
  void setStatus(LMMonitorStatus s) { status = s; }
  bool managerSession(IPAddress& address, std::string& ifname) override {
    // Without a session both output arguments stay as the caller passed them.
    if (!session) return false;
    address = sessionAddress;
    ifname = sessionInterface;
    return true;
  }
  // Only counts the request. The count belongs to this one run object, so a test that makes a new
  // PingRun for each run sees 0 or 1 per run, not a running total.
  void renewManagerSession() override { renewals++; }
  std::vector<std::string> managerServers() override { return servers; }

  bool session = false;
  IPAddress sessionAddress;
  std::string sessionInterface;
  int renewals = 0;
  std::vector<std::string> servers;
};

// A monitor of the link's ping definition for one family, with `params`
// merged over the defaults.
std::unique_ptr<Monitor> pingMonitor(OneLink& lm, unsigned short family, const std::string& params = "{}") {
  // No section and no local settings are passed, so the definition starts from plain defaults,
  // such as "min_fail" 2 and "count" 3.
  std::unique_ptr<JsonHash> cfg(LMPingConfiguration::createConfig(&lm.link(), nullptr, {}));
  std::unique_ptr<JsonNode> extra = parseLinkPingMonitor(params);
  // The parameters are laid over the defaults key by key: {"min_fail":3} replaces the 2 and leaves
  // the rest. Each value is cloned because `extra` owns the originals and frees them on return.
  for (const auto& [key, value] : static_cast<JsonHash*>(extra.get())->getMap())
    cfg->getObjectValue("params")->add(key, value->clone());
  // Only IPv6 is written into the definition; for AF_INET the key stays absent. The 5 in the
  // monitor's id matches the "lm_config_id" that OneLink gives its link.
  if (family == AF_INET6) cfg->add("addrfam", "ipv6");
  return std::make_unique<Monitor>(LMPingConfiguration::monitorID(&lm.link(), 5, family), cfg.get());
}

TEST(LinkPingDefinition, DefaultsSectionAndLocalSettings) {
  OneLink lm("lpd0");
  // The link has not been set up yet, which is why this definition carries "enabled":false.
  std::unique_ptr<JsonHash> plain(LMPingConfiguration::createConfig(&lm.link(), nullptr, {}));
  EXPECT_EQ(
      plain->toString(),
      R"({"enabled":false,"ident":"lm_ping","internal":true,"params":{"count":3,"freq_s":30,"iface":"lpd0",)"
      R"("ips":"","min_fail":2,"require_all":false,"timeout":10,"ttl":255}})");

  // With the link up the "enabled" key disappears from the definition instead of turning to true,
  // as the second expected string shows.
  lm.link().setState(Monitorable::UP);
  std::unique_ptr<JsonNode> section = parseLinkPingMonitor(R"({"count":"5","ips":7,"min_fail":4})");
  // Three sources meet here. "count" is in the section and in the local settings, and the
  // section's "5" beats the "9", keeping its string type. "ttl" is only in the local settings and
  // arrives as the number 12, "TRUE" becomes a boolean, and "freq_s" is in neither, so the default
  // 30 stays. "required_ips" has no default and appears only because it was set.
  std::unique_ptr<JsonHash> mixed(LMPingConfiguration::createConfig(&lm.link(), section.get(),
                                                                    {{"lm_ping.count", "9"},
                                                                     {"lm_ping.ttl", "12"},
                                                                     {"lm_ping.require_all", "TRUE"},
                                                                     {"lm_ping.ips", "dns"},
                                                                     {"lm_ping.required_ips", "a,b"},
                                                                     {"debug", "true"}}));
  // The section wins whatever its type; a non-string "ips" there is empty.
  EXPECT_EQ(
      mixed->toString(),
      R"({"debug":true,"ident":"lm_ping","internal":true,"params":{"count":"5","freq_s":30,"iface":"lpd0",)"
      R"("ips":"","min_fail":4,"require_all":true,"required_ips":"a,b","timeout":10,"ttl":12}})");
  EXPECT_EQ(LMPingConfiguration::monitorID(&lm.link(), 5, AF_INET), "lm_ping-lpd0-5-v4");
  // A negative group number keeps its sign after the separator, hence the two hyphens in a row.
  EXPECT_EQ(LMPingConfiguration::monitorID(&lm.link(), -2, AF_INET6), "lm_ping-lpd0--2-v6");
}

TEST(LinkPingTargets, NamedTargetsExpandPerFamily) {
  OneLink lm("lpt0");
  Monitorable& link = lm.link();
  // IPv4 gets name servers but no gateway, while IPv6 gets both. "gateway" therefore adds nothing
  // in the first case below and adds 2001:db8::1 in the second.
  link.getDnsServers(AF_INET) = {IPAddress("192.0.2.53"), IPAddress("192.0.2.54")};
  link.getDnsServers(AF_INET6) = {IPAddress("2001:db8::53")};
  link.setGateway(IPAddress("2001:db8::1"), AF_INET6);
  M2Client::getInstance()->getCache()->update(
      "peer:44:attributes",
      *static_cast<JsonHash*>(
          parseLinkPingMonitor(
              R"({"underlay_ips":[{"ip":"198.51.100.4","ipv6":false},{"ip":"2001:db8::4","ipv6":true},)"
              R"({"ip":"198.51.100.5"}]})")
              .get()),
      "m1", false);
  // Here "underlay_ips" is a string instead of a list, so this peer must yield no target. The
  // cases pair it with peer:46, which this test never puts in the cache.
  M2Client::getInstance()->getCache()->update(
      "peer:45:attributes",
      *static_cast<JsonHash*>(parseLinkPingMonitor(R"({"underlay_ips":"198.51.100.9"})").get()), "m1", false);

  struct Case {
    const char* ips;
    unsigned short family;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {" Gateway , DNS,Host.Example ", AF_INET, {"192.0.2.53", "192.0.2.54", "host.example"}},
      {"gateway,dns", AF_INET6, {"2001:db8::1", "2001:db8::53"}},
      {"peer:44", AF_INET, {"198.51.100.4", "198.51.100.5"}},
      {"PEER:44", AF_INET6, {"2001:db8::4"}},
      {"peer:45,peer:46", AF_INET, {}},
      {"dirigon,10.9.9.9", AF_INET, {"a.mgr.test", "b.mgr.test", "10.9.9.9"}},
      {",, ,", AF_INET, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ips);
    std::unique_ptr<Monitor> monitor = pingMonitor(lm, c.family);
    PingRun run(monitor.get(), &lm);
    // Deliberately unsorted and with a duplicate: the expected targets hold each server once, in
    // sorted order.
    run.servers = {"b.mgr.test", "a.mgr.test", "b.mgr.test"};
    std::vector<std::string> out;
    run.parseIPs(c.ips, &link, out);
    EXPECT_EQ(out, c.targets);
  }
}

TEST(LinkPingConfiguration, BadDefinitionsMakeTheRunInvalidAndCountAsNoSuccess) {
  OneLink lm("lpc0");
  struct Case {
    const char* params;
    bool valid;
  };
  // Numeric parameters must really be numbers, so "3" as a string is refused, while "require_all"
  // tolerates a string. That last case also leaves "ips" empty, which does not make a definition
  // invalid.
  const Case cases[] = {
      {R"({"ips":"10.0.0.1"})", true}, {R"({"count":"3"})", false}, {R"({"timeout":true})", false},
      {R"({"ttl":[1]})", false},       {R"({"iface":""})", false},  {R"({"require_all":"yes"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::unique_ptr<Monitor> monitor = pingMonitor(lm, AF_INET, c.params);
    PingRun run(monitor.get(), &lm);
    EXPECT_EQ(run.isValid(), c.valid);
    // exec() is never called, so even a valid run reports neutral: success has to be earned by
    // replies.
    EXPECT_EQ(run.getRunStatus(), LM_MONITOR_NEUTRAL);
  }
}

// Statuses of successive runs and what the set shows after each.
struct WindowCase {
  const char* name;
  const char* params;
  std::vector<LMMonitorStatus> before;  // runs made first, unchecked
  std::vector<LMMonitorStatus> runs;
  // `setStatus` and `changed` are read at the same index as `runs`, so the three must have equal
  // length; a shorter one would be read past its end.
  std::vector<LMMonitorStatus> setStatus;
  std::vector<bool> changed;
};

TEST(LinkPingResults, TheSetPassesWhileOneRunOfTheWindowSucceeded) {
  using S = LMMonitorStatus;
  const S ok = LM_MONITOR_PASSED, no = LM_MONITOR_NEUTRAL;
  // While the window is filling, the set follows the newest run: ok, no shows passed, then
  // neutral. Once full, one success is enough. After ok, ok with a window of 2, the first failure
  // leaves one success and the set passes; the second leaves none and it turns neutral. `changed`
  // is about the window's contents, not just the set's status: with "min_fail" 3 the second
  // failure still reports a change though the set stays passed, while a third failure in a window
  // of 2 replaces like with like and reports none.
  const WindowCase cases[] = {
      {"window not yet full", "{}", {}, {ok, no}, {ok, no}, {true, true}},
      {"after two successes", "{}", {ok, ok}, {no, no, no, ok}, {ok, no, no, ok}, {true, true, false, true}},
      {"min_fail 0 works as 1", R"({"min_fail":0})", {ok}, {no, ok, ok}, {no, ok, ok}, {true, true, false}},
      {"min_fail -3 works as 1", R"({"min_fail":-3})", {}, {no, no}, {no, no}, {true, false}},
      {"min_fail 3", R"({"min_fail":3})", {ok, ok, ok}, {no, no, no}, {ok, ok, no}, {true, true, true}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneLink lm("lpr0");
    std::unique_ptr<Monitor> monitor = pingMonitor(lm, AF_INET, c.params);
    // Creates the result set that the runs write into. Without it updateMonitorResults() returns
    // false, as the end of this test checks, and the at() below would throw.
    lm.link().trackMonitorResults(monitor->getId(), AF_INET, 5, 0);
    // Mirrors the expected window length: a missing "min_fail" counts as 2, and 0 or -3 are raised
    // to 1.
    const long window =
        std::max(1L, monitor->getConfig().dig("params")->getLongValue("min_fail").value_or(2));
    // Each run is a new object, so whatever carries over from one to the next lives in the link's
    // result set.
    auto runOnce = [&](S status) {
      PingRun run(monitor.get(), &lm);
      run.setStatus(status);
      return run.updateMonitorResults(&lm.link(), monitor.get());
    };
    for (S s : c.before) runOnce(s);
    for (size_t i = 0; i < c.runs.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runOnce(c.runs[i]), c.changed[i]);
      const MonitorResultSet& set = lm.link().getResults(AF_INET).at(monitor->getId());
      EXPECT_EQ(set.getMonStat(), c.setStatus[i]) << set.toString();
      // Only an upper bound, as the set holds fewer results until the window has filled.
      EXPECT_LE(static_cast<long>(set.size()), window) << set.toString();
      // The newest result comes first.
      EXPECT_EQ(set.begin()->getStatus(), c.runs[i]);
    }
  }
  // Without its set the run changes nothing.
  OneLink lm("lpr1");
  std::unique_ptr<Monitor> monitor = pingMonitor(lm, AF_INET6);
  PingRun run(monitor.get(), &lm);
  EXPECT_FALSE(run.updateMonitorResults(&lm.link(), monitor.get()));
  // The update must not create the missing set on its own.
  EXPECT_TRUE(lm.link().getResults(AF_INET6).empty());
}

TEST(LinkPingResults, AFailedRunOnTheManagersLinkAsksForASessionRenewal) {
  OneLink lm("lps0");
  struct Case {
    const char* name;
    unsigned short family;
    LMMonitorStatus status;
    bool session;
    const char* address;
    const char* ifname;
    int renewals;
  };
  const Case cases[] = {
      {"failed on the manager's link", AF_INET, LM_MONITOR_NEUTRAL, true, "10.1.0.2", "lps0", 1},
      {"passed", AF_INET, LM_MONITOR_PASSED, true, "10.1.0.2", "lps0", 0},
      {"another link", AF_INET, LM_MONITOR_NEUTRAL, true, "10.1.0.2", "eth9", 0},
      {"another family", AF_INET6, LM_MONITOR_NEUTRAL, true, "10.1.0.2", "lps0", 0},
      {"no session", AF_INET, LM_MONITOR_NEUTRAL, false, "10.1.0.2", "lps0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Monitor> monitor = pingMonitor(lm, c.family);
    lm.link().trackMonitorResults(monitor->getId(), c.family, 5, 0);
    // Every failed run asks again, the window notwithstanding.
    for (int i = 0; i < 3; i++) {
      // A new run each time, so the expected count applies to every one of the three runs
      // separately.
      PingRun run(monitor.get(), &lm);
      run.setStatus(c.status);
      run.session = c.session;
      run.sessionAddress = IPAddress(c.address);
      run.sessionInterface = c.ifname;
      run.updateMonitorResults(&lm.link(), monitor.get());
      EXPECT_EQ(run.renewals, c.renewals);
    }
  }
}

// A link "lpv<n>" in a namespace of its own, joined by a veth to a host
// namespace that answers on 10.61.0.2; 10.61.0.3 answers nobody.
class LinkPingOverVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    VELOMAR_REQUIRE_ROOT();
    device = std::make_unique<velomar::test::TestNetns>("lpd");
    host = std::make_unique<velomar::test::TestNetns>("lph");
    // Both namespaces must exist by now, since the peer end is created directly inside the host's.
    device->ip({"link", "add", ifname, "type", "veth", "peer", "name", "lpv1", "netns", host->name()});
    device->ip({"addr", "add", "10.61.0.1/24", "dev", ifname});
    device->ip({"link", "set", ifname, "up"});
    host->ip({"addr", "add", "10.61.0.2/24", "dev", "lpv1"});
    host->ip({"link", "set", "lpv1", "up"});
    // The kernel turns a new link's carrier on when it gets round to it (up
    // to a second later, more on a loaded machine) and drops what is sent
    // before: the cases start once the host answers.
    bool answered = false;
    // At most ten attempts of one ping, each waiting up to a second, ending at the first reply.
    for (int i = 0; i < 10 && !answered; ++i)
      answered = device->exec({"ping", "-c", "1", "-W", "1", "10.61.0.2"}).ok();
    ASSERT_TRUE(answered) << "the host namespace never answered on the veth";
    in = std::make_unique<LXNS::ScopedNamespace>(device->name(), "test");
    dns.setRegistred();
  }
  // Leaves the device namespace before the members holding the namespaces are destroyed. If SetUp
  // stopped early, `in` is empty and this does nothing.
  void TearDown() override { in.reset(); }

  // One run's status over the link with the targets of `ips`.
  LMMonitorStatus ping(const std::string& ips, bool requireAll) {
    // A new manager and link for every call, so no results carry over between pings.
    OneLink lm(ifname);
    // Names are asked of the host namespace, which serves no DNS.
    lm.link().getDnsServers(AF_INET) = {IPAddress("10.61.0.2")};
    // The one-second timeout keeps the cases with silent targets short; "count" stays at its
    // default of 3. `ips` goes into the JSON unescaped.
    std::unique_ptr<Monitor> monitor = pingMonitor(
        lm, AF_INET,
        R"({"timeout":1,"ips":")" + ips + R"(","require_all":)" + (requireAll ? "true" : "false") + "}");
    PingRun run(monitor.get(), &lm);
    // Called from the thread that SetUp moved into the device namespace, where the link lives.
    run.exec();
    return run.getRunStatus();
  }

  const std::string ifname = "lpv0";
  std::unique_ptr<velomar::test::TestNetns> device;
  std::unique_ptr<velomar::test::TestNetns> host;
  std::unique_ptr<LXNS::ScopedNamespace> in;
  // Targets are resolved through the DNS cache.
  DNSCacheFeaturePluggableImpl dns;
  // Declared after `dns` and so destroyed before it: the entry never outlives the feature it
  // points to.
  velomar::test::RegisteredFeature dnsEntry{"DNSCache", &dns};
};

TEST_F(LinkPingOverVeth, RepliesPassTheRunAsRequireAllSays) {
  struct Case {
    const char* name;
    const char* ips;
    bool requireAll;
    LMMonitorStatus status;
  };
  // Without "require_all" one reply passes the run, whatever the other targets do; with it a
  // single silent target is enough to fail. No targets at all is neutral too, not a pass. The
  // doubled address stays neutral although the host answers on it.
  const Case cases[] = {
      {"one target that answers", "10.61.0.2", false, LM_MONITOR_PASSED},
      {"any reply is enough", "10.61.0.3,10.61.0.2", false, LM_MONITOR_PASSED},
      {"an unresolvable target does not stop the others", "no-such-host.invalid,10.61.0.2", false,
       LM_MONITOR_PASSED},
      {"every target must answer", "10.61.0.2,10.61.0.3", true, LM_MONITOR_NEUTRAL},
      {"every target answers", "10.61.0.2", true, LM_MONITOR_PASSED},
      {"the same address twice is a setup error", "10.61.0.2,10.61.0.2", true, LM_MONITOR_NEUTRAL},
      {"a gateway the link does not have gives no target", "gateway", false, LM_MONITOR_NEUTRAL},
      {"silence", "10.61.0.3", false, LM_MONITOR_NEUTRAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ping(c.ips, c.requireAll), c.status);
  }
}

TEST_F(LinkPingOverVeth, PingsLeaveThroughTheLinkOnly) {
  // Dropping what leaves the link fails the run.
  EXPECT_EQ(ping("10.61.0.2", false), LM_MONITOR_PASSED);
  // The ping before this shows that the path works, so the neutral result after it comes from the
  // rule. The rule matches only ICMP going out through this link; pings leaving by another
  // interface would not be caught.
  device->exec({"iptables", "-A", "OUTPUT", "-o", ifname, "-p", "icmp", "-j", "DROP"});
  EXPECT_EQ(ping("10.61.0.2", false), LM_MONITOR_NEUTRAL);
}

}  // namespace
