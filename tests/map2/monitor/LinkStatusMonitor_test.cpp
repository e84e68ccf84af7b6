// The link status monitor: how a run's findings move into the links, its
// definition, the resolver file, and whole runs on real veth links in a
// test namespace, driven by the monitor feature for a small link manager.
#include "map2/monitor/LinkStatusMonitorConfig.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Background.h"
#include "ManualClock.h"
#include "MonitorTestSupport.h"
#include "Netns.h"
#include "PrivateMounts.h"
#include "TempDir.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using montest::feature;
using velomar::test::waitFor;

// A small link that also remembers the kernel's interface index. The index starts at -1 and stays
// there for a link the host does not have; the last part of the namespace test uses it to tell a
// recreated interface from the old one.
class IndexedLink : public Monitorable, public InterfaceIndexed {
 public:
  explicit IndexedLink(std::string name) : name_(std::move(name)) {}
  // The InterfaceIndexed base is built afresh, so the index has to be carried over by hand.
  // Without index_(o.index_) a clone would be back at -1 however often its original had been
  // updated.
  IndexedLink(const IndexedLink& o) : Monitorable(o), InterfaceIndexed(), name_(o.name_), index_(o.index_) {}
  Monitorable* clone() const override { return new IndexedLink(*this); }
  // Goes through the same copy constructor as clone(), so the copy is a separate heap object with
  // its own name and index. Changes made to it do not reach the original.
  Monitorable* shallowClone() const override { return new IndexedLink(*this); }
  const std::string& getDeviceName() const override { return name_; }
  int getPriority() const override { return 0; }
  bool isCellular() const override { return false; }
  bool isWifi() const override { return false; }
  std::string toString() const override { return name_; }
  std::string label() const override { return name_; }
  int getIfIndex() const override { return index_; }
  void setIfIndex(int index) override { index_ = index; }

 private:
  std::string name_;
  int index_ = -1;
};

// Hands out its links and takes the monitor's results, as the link manager
// does: each link tracks "lm_linkstat" in both families with flags 3.
class TestLinkManagerLinkStatusMonitor : public LinkManagerFeaturePluggable {
 public:
  // Replaces every link and sets the callback count back to 0, so a test that starts with seen = 0
  // waits for the first run made after this call.
  void setLinks(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex);
    links.clear();
    for (const auto& n : names) {
      auto link = std::make_unique<IndexedLink>(n);
      link->trackMonitorResults("lm_linkstat", AF_INET, -1, 3);
      link->trackMonitorResults("lm_linkstat", AF_INET6, -1, 3);
      links[n] = std::move(link);
    }
    callbacks = 0;
  }
  // Gives the monitor feature two factories for the type: the first makes a run from a monitor,
  // the second makes the monitor from its id and definition. The run's callback captures this
  // object, which therefore has to outlive every run.
  void registerMonitors() {
    PluggableFeature<MonitorFeatureInterface>::getWrapper (&MonitorFeatureInterface::registerMonitor)(
        "lm_linkstat",
        [this](Monitor* const& m) -> RunConfiguration* {
          return new LinkStatusMonitorConfigOwrt(
              m, [this](LMRunConfiguration* run, Monitor* mon) { monitorCallback(run, mon); });
        },
        [](const std::string& id, const JsonNode* d) -> Monitor* { return new Monitor(id, d); });
  }
  // Hands out clones, not the links themselves, so a run can work on them without holding the
  // mutex. Findings come back to the originals through monitorCallback().
  void getManagedLinks(std::vector<Monitorable*>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [n, l] : links) out.push_back(l->shallowClone());
  }
  // One run carries the findings for all links, so a single callback updates each of them. The
  // count goes up only after the last link, under the same lock, so a waiter that sees the new
  // count also sees every link updated.
  void monitorCallback(LMRunConfiguration* run, Monitor* monitor) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [n, l] : links) changed[n] = run->updateMonitorResults(l.get(), monitor);
    callbacks++;
    cv.notify_all();
  }
  // Waits for the next callback after `seen`, then clears the change bits
  // as the link manager does once it has acted on them.
  bool waitCallback(int seen) {
    // Only waits: the change bits stay until resetChangeFlags() is called, so a test can look at
    // them first. The predicate compares counts, so a callback that came before the wait began is
    // not missed; false means that 20 seconds passed without one.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return callbacks > seen; });
  }
  void resetChangeFlags() {
    // The mutex is not recursive, so a test must leave its own locked block before it calls this.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [n, l] : links) l->resetChangeFlags();
  }

  // Guards links, changed and callbacks, which the run's callback writes while the test body reads
  // them.
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::unique_ptr<IndexedLink>> links;
  // By link name, what updateMonitorResults() returned in the latest callback; each run overwrites
  // the answer of the one before.
  std::map<std::string, bool> changed;
  int callbacks = 0;
};
// Lives at namespace scope, so the pointer captured in registerMonitors() stays valid until the
// program ends.
TestLinkManagerLinkStatusMonitor linkManager;

// The link must already track "lm_linkstat" in this family, since at() finds a set but does not
// make one. A tracked set that is still empty counts as neutral, so a link that was never failed
// and one judged neutral look the same here.
LMMonitorStatus headStatus(const Monitorable& link, unsigned short family) {
  const MonitorResultSet& set = link.getResults(family).at("lm_linkstat");
  return set.size() == 0 ? LM_MONITOR_NEUTRAL : set.begin()->getStatus();
}

// ------------------------------------------------------------ comparison

// A link as the last run left it: up, one address per family, a gateway
// and a name server each, tracked in both families.
std::unique_ptr<IndexedLink> knownLink() {
  auto link = std::make_unique<IndexedLink>("eth0");
  // No change flag is among the bits, so any change flag found after an update was raised by that
  // update.
  link->setState(Monitorable::UP | Monitorable::HAS_IPV4 | Monitorable::HAS_IPV6);
  link->getAddrs(AF_INET) = {IPCidr("192.0.2.10/24")};
  link->getAddrs(AF_INET6) = {IPCidr("2001:db8::10/64")};
  link->setGateway(IPAddress("192.0.2.1"), AF_INET);
  link->setGateway(IPAddress("2001:db8::1"), AF_INET6);
  link->getDnsServers(AF_INET) = {IPAddress("192.0.2.53")};
  link->getDnsServers(AF_INET6) = {IPAddress("2001:db8::53")};
  link->trackMonitorResults("lm_linkstat", AF_INET, -1, 3);
  link->trackMonitorResults("lm_linkstat", AF_INET6, -1, 3);
  return link;
}

// A run that found exactly what knownLink() holds.
void sameFindings(LinkStatusMonitorConfig& run) {
  // Findings are kept in maps keyed by link name. Starting from full agreement lets each case
  // alter a single map, so the outcome can be put down to that one difference.
  run.linkUp["eth0"] = true;
  run.addrs4["eth0"] = {IPCidr("192.0.2.10/24")};
  run.addrs6["eth0"] = {IPCidr("2001:db8::10/64")};
  run.gateway4["eth0"] = IPAddress("192.0.2.1");
  run.gateway6["eth0"] = IPAddress("2001:db8::1");
  run.dns4["eth0"] = {IPAddress("192.0.2.53")};
  run.dns6["eth0"] = {IPAddress("2001:db8::53")};
}

// Each case compares a fresh link with a run that agrees with it except for one change. A lost
// link fails both families, a lost address fails only its own, and gateway or name server changes
// return true without raising a change flag or failing anything.
TEST(LinkStatusComparison, ARunsFindingsMoveIntoTheLink) {
  struct Case {
    const char* name;
    std::function<void(LinkStatusMonitorConfig&)> change;
    bool changed;
    // All of bitsSet must be on afterwards and all of bitsCleared off. A bit in neither must keep
    // the value it had before the update.
    uint32_t bitsSet, bitsCleared;
    LMMonitorStatus v4, v6;
    std::function<void(const Monitorable&)> check;
  };
  const Case cases[] = {
      {"nothing new", [](LinkStatusMonitorConfig&) {}, false, 0, Monitorable::kChangeFlags,
       LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL, [](const Monitorable&) {}},
      {"the interface went down", [](LinkStatusMonitorConfig& r) { r.linkUp["eth0"] = false; }, true,
       Monitorable::LINK_CHANGED, Monitorable::UP, LM_MONITOR_FAILED, LM_MONITOR_FAILED,
       [](const Monitorable&) {}},
      {"no link state at all counts as down", [](LinkStatusMonitorConfig& r) { r.linkUp.clear(); }, true,
       Monitorable::LINK_CHANGED, Monitorable::UP, LM_MONITOR_FAILED, LM_MONITOR_FAILED,
       [](const Monitorable&) {}},
      {"a second IPv4 address",
       [](LinkStatusMonitorConfig& r) { r.addrs4["eth0"].push_back(IPCidr("198.51.100.7/24")); }, true,
       Monitorable::HAS_IPV4 | Monitorable::IPV4_CHANGED,
       Monitorable::IPV6_CHANGED | Monitorable::LINK_CHANGED, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) {
         // Vector equality also fixes the order: the new address comes after the one the link
         // already had.
         EXPECT_EQ(l.getAddrs(AF_INET),
                   (std::vector<IPCidr>{IPCidr("192.0.2.10/24"), IPCidr("198.51.100.7/24")}));
       }},
      {"the same addresses in another order",
       [](LinkStatusMonitorConfig& r) {
         // Puts the new address 2001:db8::20 ahead of the known 2001:db8::10, so the list differs
         // in content as well as in order. The family still has an address, so it raises
         // IPV6_CHANGED but does not fail.
         r.addrs6["eth0"] = {IPCidr("2001:db8::20/64"), IPCidr("2001:db8::10/64")};
       },
       true, Monitorable::IPV6_CHANGED, Monitorable::IPV4_CHANGED, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable&) {}},
      {"the IPv6 address gone", [](LinkStatusMonitorConfig& r) { r.addrs6["eth0"].clear(); }, true,
       Monitorable::IPV6_CHANGED, Monitorable::HAS_IPV6, LM_MONITOR_NEUTRAL, LM_MONITOR_FAILED,
       [](const Monitorable&) {}},
      {"no address entry for the link", [](LinkStatusMonitorConfig& r) { r.addrs4.clear(); }, true,
       Monitorable::IPV4_CHANGED, Monitorable::HAS_IPV4, LM_MONITOR_FAILED, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) { EXPECT_TRUE(l.getAddrs(AF_INET).empty()); }},
      {"the default route removed", [](LinkStatusMonitorConfig& r) { r.gateway4.erase("eth0"); }, true, 0,
       Monitorable::kChangeFlags, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) {
         // The erased entry leaves the link with an invalid IPv4 gateway, while the IPv6 one
         // stays: each family is compared on its own.
         EXPECT_FALSE(l.getGateway(AF_INET).isValid());
         EXPECT_EQ(l.getGateway(AF_INET6), IPAddress("2001:db8::1"));
       }},
      {"another gateway", [](LinkStatusMonitorConfig& r) { r.gateway6["eth0"] = IPAddress("2001:db8::fe"); },
       true, 0, Monitorable::kChangeFlags, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) { EXPECT_EQ(l.getGateway(AF_INET6), IPAddress("2001:db8::fe")); }},
      {"other name servers",
       [](LinkStatusMonitorConfig& r) {
         // Two servers where the link had one. The case returns true, yet the state word and both
         // statuses stay as they were, so the return value is the only sign of this change.
         r.dns4["eth0"] = {IPAddress("192.0.2.54"), IPAddress("192.0.2.53")};
       },
       true, 0, Monitorable::kChangeFlags, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) { EXPECT_EQ(l.getDnsServers(AF_INET).size(), 2u); }},
      {"no name servers recorded", [](LinkStatusMonitorConfig& r) { r.dns6.clear(); }, true, 0,
       Monitorable::kChangeFlags, LM_MONITOR_NEUTRAL, LM_MONITOR_NEUTRAL,
       [](const Monitorable& l) { EXPECT_TRUE(l.getDnsServers(AF_INET6).empty()); }},
  };
  for (const Case& c : cases) {
    // The update writes into the link, so every case needs a new one; otherwise the second case
    // would be compared with the leftovers of the first.
    auto link = knownLink();
    const uint32_t before = link->getState();
    // Neither a monitor nor a callback is needed here, because the test calls
    // updateMonitorResults() itself instead of executing the run.
    LinkStatusMonitorConfig run(nullptr, nullptr);
    sameFindings(run);
    c.change(run);
    EXPECT_EQ(run.updateMonitorResults(link.get(), nullptr), c.changed) << c.name;
    EXPECT_EQ(link->getState() & c.bitsSet, c.bitsSet) << c.name;
    EXPECT_EQ(link->getState() & c.bitsCleared, 0u) << c.name;
    // For "the interface went down" the mask leaves out LINK_CHANGED and UP. HAS_IPV4 and HAS_IPV6
    // must therefore still be on, and IPV4_CHANGED or IPV6_CHANGED must not have appeared.
    EXPECT_EQ(link->getState() & ~(c.bitsSet | c.bitsCleared), before & ~(c.bitsSet | c.bitsCleared))
        << c.name << ": no other bit";
    EXPECT_EQ(headStatus(*link, AF_INET), c.v4) << c.name;
    EXPECT_EQ(headStatus(*link, AF_INET6), c.v6) << c.name;
    c.check(*link);
  }
}

// The link never called trackMonitorResults(), so there is no set to file a status in. State and
// addresses must still move in, and the update must not create a set on its own.
TEST(LinkStatusComparison, ALinkWithoutResultSetsIsStillUpdated) {
  IndexedLink link("eth9");
  LinkStatusMonitorConfig run(nullptr, nullptr);
  run.linkUp["eth9"] = true;
  run.addrs4["eth9"] = {IPCidr("192.0.2.99/24")};
  EXPECT_TRUE(run.updateMonitorResults(&link, nullptr));
  EXPECT_TRUE(link.isViable(AF_INET));
  EXPECT_TRUE(link.getResults(AF_INET).empty());
  // A null link is accepted and reported as unchanged.
  EXPECT_FALSE(run.updateMonitorResults(nullptr, nullptr));
}

// The base class is only a frame: exec() and getDnsServers() each leave a message in the log and
// deliver nothing. Such a run also belongs to no single link and no single address family, hence
// the empty link id and family 0.
TEST(LinkStatusComparison, TheBaseRunCollectsNothing) {
  GlobalCapture log;
  // The capture above has to exist before the run is used, because it is searched afterwards for
  // both messages.
  LinkStatusMonitorConfig run(nullptr, nullptr);
  run.exec();
  std::vector<IPAddress> v4, v6;
  run.getDnsServers(nullptr, v4, v6);
  EXPECT_TRUE(v4.empty() && v6.empty());
  EXPECT_TRUE(run.linkUp.empty());
  EXPECT_EQ(run.getLinkId(), "");
  EXPECT_EQ(run.getAddressFamily(), 0);
  EXPECT_TRUE(run.needPublish());
  bool error = false, warn = false;
  for (const auto& l : log.lines) {
    if (l.content.find("LinkStatusMonitorConfig::exec unimplemented") != std::string::npos) error = true;
    if (l.content.find("Not implemented!") != std::string::npos) warn = true;
  }
  EXPECT_TRUE(error && warn);
}

// The section's freq_s wins over the setting, 7 over 15 in the fourth case. With neither of them,
// or with a setting that is not a number such as "often", the period is 60 seconds. Only the text
// "true" switches debug on; with "yes" the key is left out altogether.
TEST(LinkStatusDefinition, PeriodAndDebugFromSectionOrSettings) {
  struct Case {
    const char* section;  // null: none
    std::map<std::string, std::string> settings;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, {}, R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":60}})"},
      {nullptr,
       {{"lm_linkstat.freq_s", "15"}},
       R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":15}})"},
      {nullptr,
       {{"lm_linkstat.freq_s", "often"}},
       R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":60}})"},
      {R"({"freq_s":7})",
       {{"lm_linkstat.freq_s", "15"}},
       R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":7}})"},
      {R"({"other":1})",
       {{"debug", "true"}},
       R"({"debug":true,"ident":"lm_linkstat","internal":true,"params":{"freq_s":60}})"},
      {nullptr, {{"debug", "yes"}}, R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":60}})"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<JsonNode> section(c.section ? JsonUtil::parse(c.section) : nullptr);
    std::unique_ptr<JsonHash> cfg(LinkStatusMonitorConfig::createConfig(section.get(), c.settings));
    // Comparing the whole text also shows that foreign keys such as "other" are not taken over,
    // and that "debug" is absent, not false, when it is off.
    EXPECT_EQ(cfg->toString(), c.expected);
  }
  // The debug flag of a run comes from the definition.
  std::unique_ptr<JsonHash> cfg(LinkStatusMonitorConfig::createConfig(nullptr, {{"debug", "true"}}));
  // The run is given only the monitor, so both the debug flag and the id checked below must have
  // come through it.
  Monitor monitor("lm_linkstat", cfg.get());
  LinkStatusMonitorConfig run(&monitor, nullptr);
  EXPECT_TRUE(run.isDebug());
  EXPECT_EQ(run.getMonitorId(), "lm_linkstat");
}

TEST(LinkStatusResolver, NameServersByFamilyWithoutLoopback) {
  velomar::test::TempDir dir("resolv");
  const std::string path = dir.path() + "/resolv.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The entries mix loopback, duplicate, malformed, tab-separated and indented lines in both
  // families.
  std::ofstream(path) << "# comment\n"
                         "search example.com\n"
                         "nameserver 127.0.0.1\n"
                         "nameserver 192.0.2.53\n"
                         "nameserver ::1\n"
                         "nameserver 2001:db8::53\n"
                         "nameserver not-an-address\n"
                         "nameserver 192.0.2.53\n"
                         "nameserver\t198.51.100.1\n"
                         "  nameserver 198.51.100.2\n";
  GlobalCapture log;
  std::vector<IPAddress> v4, v6;
  LinkStatusMonitorConfigOwrt::readResolvConfLinux(v4, v6, path);
  EXPECT_EQ(v4, (std::vector<IPAddress>{IPAddress("192.0.2.53"), IPAddress("192.0.2.53")}));
  EXPECT_EQ(v6, std::vector<IPAddress>{IPAddress("2001:db8::53")});
  int illegal = 0;
  for (const auto& l : log.lines)
    if (l.level == QVL_LOGLEVEL_ERROR && l.content.find("illegal nameserver IP") != std::string::npos &&
        l.content.find("not-an-address") != std::string::npos)
      illegal++;
  EXPECT_EQ(illegal, 1);

  std::vector<IPAddress> none4, none6;
  // A file that does not exist leaves both lists empty and does not throw.
  LinkStatusMonitorConfigOwrt::readResolvConfLinux(none4, none6, dir.path() + "/missing");
  EXPECT_TRUE(none4.empty() && none6.empty());
}

// ------------------------------------------------------------ real links

// Waits until the kernel reports the interface running (carrier up).
bool running(const std::string& name) {
  // Both flags matter: up is the administrative setting, running says that there is a carrier. The
  // kernel may report the carrier a little after the command returns, so this polls for up to 10
  // seconds and returns false if it never comes.
  return waitFor(
      [&] {
        Netlink nl;
        Netlink::LinkInfo info;
        return nl.getLinkInfo(name, info) && info.up && info.running;
      },
      10s);
}

void makeLink(const velomar::test::TestNetns& ns) {
  ns.ip({"link", "add", "lsA", "type", "veth", "peer", "name", "lsB"});
  ns.ip({"link", "set", "lsA", "up"});
  ns.ip({"link", "set", "lsB", "up"});
  ns.ip({"addr", "add", "10.77.0.2/24", "dev", "lsA"});
  // With nodad the address skips duplicate address detection and is usable at once, not tentative
  // for a while.
  ns.ip({"-6", "addr", "add", "2001:db8:77::2/64", "dev", "lsA", "nodad"});
  ns.ip({"route", "add", "default", "via", "10.77.0.1", "dev", "lsA"});
}

// Five runs over the same two links: everything new, nothing new, carrier lost, carrier back, and
// the interface recreated. Each part builds on the state the previous run left, so their order
// matters.
TEST(LinkStatusMonitorNetns, RunsOnRealLinks) {
  velomar::test::runInPrivateMounts([] {
    // The host's resolver file is the test's own inside this mount namespace.
    {
      // The loopback and the malformed entry are there to be filtered out; one server per family
      // should reach the links.
      std::ofstream("/run/resolv.test") << "nameserver 127.0.0.53\nnameserver 192.0.2.53\n"
                                           "nameserver 2001:db8::53\nnameserver bogus\n";
    }
    ASSERT_EQ(mount("/run/resolv.test", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    velomar::test::TestNetns ns("lsm");
    makeLink(ns);
    // A network namespace belongs to a thread and is inherited by the threads it creates. Entering
    // it must therefore come before initialize(), or the workers would look at the host's links.
    LXNS::ScopedNamespace inside(ns.name(), "link status test");
    ASSERT_TRUE(running("lsA"));

    montest::GatedClock clock;
    velomar::test::ScopedClock installed(clock);
    // Stops the feature's threads however the body ends.
    struct Stopper {
      // A failed ASSERT returns early from the body, so the cleanup sits in a destructor. It is
      // declared after the clock and the namespace guard and thus runs before theirs, while both
      // are still in place.
      montest::GatedClock& clock;
      ~Stopper() {
        // The gate is opened first, since a scheduler thread still waiting at it could not finish,
        // and destroy() would wait for it.
        clock.open();
        feature().destroy();
      }
    } stopper{clock};
    feature().setRegistred();
    linkManager.setRegistred();
    // "gone0" is never created in the namespace and stands for a configured link whose interface
    // is missing.
    linkManager.setLinks({"gone0", "lsA"});
    linkManager.registerMonitors();
    // "monman" and its workers start inside the namespace.
    feature().initialize({}, nullptr);
    // With no section and no settings the period is 60 seconds, far longer than the few ticks of
    // this test, so the later runs come from runNow() and not from the schedule.
    std::unique_ptr<JsonHash> definition(LinkStatusMonitorConfig::createConfig(nullptr, {}));
    feature().updateAndRunMonitor("lm_linkstat", definition.get());

    int seen = 0;
    // Makes the monitor due, lets the scheduler do one pass and waits for the result to be
    // applied. seen goes up by one per run to keep step with the link manager's count, which
    // setLinks() started at 0.
    auto runOnce = [&] {
      feature().runNow("lm_linkstat");
      if (!clock.tick() || !linkManager.waitCallback(seen)) return false;
      seen++;
      return true;
    };
    // Returns the live link, not a copy, so it is used only while the link manager's mutex is
    // held.
    auto lsA = [&]() -> IndexedLink& { return *linkManager.links.at("lsA"); };
    auto gone = [&]() -> IndexedLink& { return *linkManager.links.at("gone0"); };

    ASSERT_TRUE(runOnce());
    {
      qvl::ScopedLock lock(linkManager.mutex);
      EXPECT_TRUE(linkManager.changed["lsA"]);
      EXPECT_TRUE(lsA().isAvailable());
      EXPECT_EQ(lsA().getAddrs(AF_INET), std::vector<IPCidr>{IPCidr("10.77.0.2/24")});
      EXPECT_EQ(lsA().getAddrs(AF_INET6), std::vector<IPCidr>{IPCidr("2001:db8:77::2/64")})
          << "no link-local address";
      EXPECT_EQ(lsA().getGateway(AF_INET), IPAddress("10.77.0.1"));
      // makeLink() adds a default route for IPv4 only.
      EXPECT_FALSE(lsA().getGateway(AF_INET6).isValid());
      EXPECT_EQ(lsA().getDnsServers(AF_INET), std::vector<IPAddress>{IPAddress("192.0.2.53")});
      EXPECT_EQ(lsA().getDnsServers(AF_INET6), std::vector<IPAddress>{IPAddress("2001:db8::53")});
      // The link began with no state, no addresses and index -1, so its first run raises every one
      // of these change bits together with the three lasting ones.
      const uint32_t bits = Monitorable::UP | Monitorable::HAS_IPV4 | Monitorable::HAS_IPV6 |
                            Monitorable::LINK_CHANGED | Monitorable::IPV4_CHANGED |
                            Monitorable::IPV6_CHANGED | Monitorable::FORCE_NOTIFY;
      EXPECT_EQ(lsA().getState() & bits, bits);
      EXPECT_GT(lsA().getIfIndex(), 0) << "the first run records the index";
      EXPECT_EQ(headStatus(lsA(), AF_INET), LM_MONITOR_NEUTRAL);
      EXPECT_EQ(headStatus(lsA(), AF_INET6), LM_MONITOR_NEUTRAL);

      // A link the host does not have: down, no addresses, no gateway,
      // still the system's name servers.
      EXPECT_FALSE(gone().isAvailable());
      EXPECT_EQ(gone().getIfIndex(), -1);
      EXPECT_TRUE(gone().getAddrs(AF_INET).empty());
      EXPECT_FALSE(gone().getGateway(AF_INET).isValid());
      EXPECT_EQ(gone().getDnsServers(AF_INET), std::vector<IPAddress>{IPAddress("192.0.2.53")});
      EXPECT_EQ(headStatus(gone(), AF_INET), LM_MONITOR_FAILED);
      EXPECT_EQ(headStatus(gone(), AF_INET6), LM_MONITOR_FAILED);
    }
    // Clears the first run's bits, so any bit seen after the next run was raised by that run.
    linkManager.resetChangeFlags();

    ASSERT_TRUE(runOnce());
    {
      qvl::ScopedLock lock(linkManager.mutex);
      EXPECT_FALSE(linkManager.changed["lsA"]) << "nothing new";
      // A missing interface is a change only once: it was already down with nothing recorded, so
      // finding it missing again is nothing new.
      EXPECT_FALSE(linkManager.changed["gone0"]);
      EXPECT_EQ(lsA().getState() & Monitorable::kChangeFlags, 0u);
    }

    // The peer down: lsA stays up but has no carrier, which counts as down.
    ns.ip({"link", "set", "lsB", "down"});
    // Waits until the kernel shows the lost carrier; a run started too early could still find the
    // link running.
    ASSERT_TRUE(waitFor(
        [] {
          Netlink nl;
          Netlink::LinkInfo info;
          return nl.getLinkInfo("lsA", info) && info.up && !info.running;
        },
        10s));
    ASSERT_TRUE(runOnce());
    {
      qvl::ScopedLock lock(linkManager.mutex);
      EXPECT_TRUE(linkManager.changed["lsA"]);
      EXPECT_FALSE(lsA().isAvailable());
      EXPECT_TRUE(lsA().linkChanged());
      EXPECT_EQ(headStatus(lsA(), AF_INET), LM_MONITOR_FAILED);
      EXPECT_EQ(headStatus(lsA(), AF_INET6), LM_MONITOR_FAILED);
    }
    ns.ip({"link", "set", "lsB", "up"});
    ASSERT_TRUE(running("lsA"));
    ASSERT_TRUE(runOnce());
    // The recovery raised flags of its own. They must be gone before the last part, which expects
    // linkChanged() to be false.
    linkManager.resetChangeFlags();

    // The interface made anew under the same name, with the same addresses
    // and route: only its index tells.
    int oldIndex;
    {
      qvl::ScopedLock lock(linkManager.mutex);
      oldIndex = lsA().getIfIndex();
    }
    // Deleting one veth end removes its peer as well, so makeLink() can create both names again,
    // and the kernel gives the new interface another index.
    ns.ip({"link", "del", "lsA"});
    makeLink(ns);
    ASSERT_TRUE(running("lsA"));
    ASSERT_TRUE(runOnce());
    {
      qvl::ScopedLock lock(linkManager.mutex);
      EXPECT_TRUE(linkManager.changed["lsA"]);
      // State, addresses and gateway are the same as before, so no link or address flag is raised.
      // The new index alone makes the run count as changed and forces a notification.
      EXPECT_TRUE(lsA().isForceNotify());
      EXPECT_NE(lsA().getIfIndex(), oldIndex);
      EXPECT_FALSE(lsA().linkChanged());
      EXPECT_FALSE(lsA().IPChanged(0));
    }
  });
}

}  // namespace
