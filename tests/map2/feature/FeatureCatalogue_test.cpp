// The catalogue of feature interfaces: what callers get from features this
// build does not have, and the fixed defaults of the pluggable classes.
#include "map2/feature/FeatureInterfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map2/feature/FeatureDispatch.h"
#include "map2/feature/FeatureNames.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/RawJson.h"

namespace {

// Pastes the short name into the interface type, so WRAP(HA, isEnabled) becomes
// PluggableFeature<HAFeatureInterface>::getWrapper(&HAFeatureInterface::isEnabled). The result is
// a callable, not a call: the second pair of parentheses in the rows below is what runs it.
#define WRAP(X, op) PluggableFeature<X##FeatureInterface>::getWrapper(&X##FeatureInterface::op)

// One interface of the catalogue. The test loop compares the two names, then runs the check.
struct Row {
  // Written by hand in the table, so a changed getName() shows up as a mismatch instead of
  // changing both sides at once.
  const char* name;
  // What the interface itself reports, which is the key its wrappers look the feature up by.
  const char* registryName;
  std::function<void()> check;  // calls through wrappers and checks the defaults
};

// Builds one row per interface. The lambdas capture nothing, so the rows stay usable after this
// function has returned. A row with an empty lambda still has its name and its registration state
// checked by the loop.
std::vector<Row> catalogue() {
  const std::string s = "x";
  std::vector<IPAddress> ips;
  std::string out;
  return {
      {"AdvancedNetworking", AdvancedNetworkingFeatureInterface::getName(),
       [] {
         // A wrapper of a void operation has no result to compare. Here and in the similar rows
         // below, the check is that the call compiles with these arguments and comes back without
         // a feature behind it.
         WRAP(AdvancedNetworking, configureSpanningTree)
         (true);
       }},
      {"AgileDevices", AgileDevicesFeatureInterface::getName(),
       [] {
         // A container result defaults to an empty one, so callers can loop over it without asking
         // first whether the feature exists.
         EXPECT_TRUE(WRAP(AgileDevices, discoverAgileDevices)().empty());
         EXPECT_FALSE(WRAP(AgileDevices, createNetworkNamespace)("a", "b", "c"));
       }},
      {"Button", ButtonFeatureInterface::getName(), [] {}},
      {"Bypass", BypassFeatureInterface::getName(),
       [] {
         EXPECT_FALSE(WRAP(Bypass, haveLocalBypass)());
         EXPECT_EQ(WRAP(Bypass, getActiveGateway)(), 0L);
       }},
      {"DNSCache", DNSCacheFeatureInterface::getName(),
       [] {
         std::vector<IPAddress> results;
         // The result vector is an output argument. With no feature to write to it, it has to come
         // back as empty as it went in, and false tells the caller that no answer was found.
         EXPECT_FALSE(WRAP(DNSCache, query)("example.org", results, true, 0, nullptr, "", nullptr));
         EXPECT_TRUE(results.empty());
         EXPECT_EQ(WRAP(DNSCache, flush)(""), 0);
       }},
      {"DevicesBasic", DevicesBasicFeatureInterface::getName(),
       [] {
         WRAP(DevicesBasic, routesUp)
         ();
       }},
      {"Dhcp", DhcpFeatureInterface::getName(),
       [] {
         WRAP(Dhcp, clearDhcpConfig)
         ();
       }},
      {"DiagnosticMode", DiagnosticModeFeatureInterface::getName(),
       [] {
         WRAP(DiagnosticMode, clearCaches)
         ();
       }},
      {"EventLogging", EventLoggingFeatureInterface::getName(),
       [] {
         // Null is enough as the configuration, because without the feature no operation runs that
         // could read it.
         WRAP(EventLogging, configure)
         (nullptr);
       }},
      {"FactoryReset", FactoryResetFeatureInterface::getName(),
       [] { EXPECT_FALSE(WRAP(FactoryReset, flushDirigonSourcedConfig)()); }},
      {"Firmware", FirmwareFeatureInterface::getName(),
       [] {
         WRAP(Firmware, handleFirmwareUpdate)
         (nullptr, true);
       }},
      {"FullTunnel", FullTunnelFeatureInterface::getName(),
       [] {
         WRAP(FullTunnel, handleConfig)
         (nullptr);
       }},
      {"HA", HAFeatureInterface::getName(),
       [] {
         // The run-mode bits these answer stay clear.
         EXPECT_FALSE(WRAP(HA, isEnabled)());
         EXPECT_FALSE(WRAP(HA, isPrimary)());
         EXPECT_FALSE(WRAP(HA, isSecondary)());
         EXPECT_FALSE(WRAP(HA, isActive)());
         std::set<IPAddress> links;
         // The set is filled through a reference, so the default shows in what is left untouched
         // and not in a return value.
         WRAP(HA, getLinkAddresses)(1, links);
         EXPECT_TRUE(links.empty());
       }},
      {"HealthReporting", HealthReportingFeatureInterface::getName(),
       [] { EXPECT_EQ(WRAP(HealthReporting, getReportingRate)(), 0); }},
      {"HipDirigon", HipDirigonFeatureInterface::getName(),
       [] {
         WRAP(HipDirigon, hipStarted)
         ();
       }},
      {"HipConfig", HipConfigFeatureInterface::getName(),
       [] {
         WRAP(HipConfig, restartHIP)
         ();
       }},
      {"LinkManager", LinkManagerFeatureInterface::getName(),
       [] {
         EXPECT_FALSE(WRAP(LinkManager, isFailed)());
         std::vector<std::string> names;
         WRAP(LinkManager, getInterfaceNames)(names);
         EXPECT_TRUE(names.empty());
       }},
      {"LinkManagerMonitor", LinkManagerMonitorFeatureInterface::getName(), [] {}},
      {"LocalHTTPProxy", LocalHTTPProxyFeatureInterface::getName(), [] {}},
      {"M2Cache", M2CacheFeatureInterface::getName(), [] {}},
      {"M2Client", M2ClientFeatureInterface::getName(),
       [] {
         WRAP(M2Client, enterDisconnectedMode)
         ();
       }},
      {"M2OverHip", M2OverHipFeatureInterface::getName(),
       [] {
         std::list<SockAddr> servers;
         // False and an untouched list go together: a caller that tests either one sees that there
         // are no servers.
         EXPECT_FALSE(WRAP(M2OverHip, getDirigonInfo)(servers));
         EXPECT_TRUE(servers.empty());
       }},
      {"Map2ProtoBuf", Map2ProtoBufFeatureInterface::getName(),
       [] {
         WRAP(Map2ProtoBuf, handleVelomarEvent)
         (nullptr);
       }},
      {"Modem", ModemFeatureInterface::getName(),
       [] { EXPECT_FALSE(WRAP(Modem, isSimMissing)("wwan0")) << "link repair goes on with the port"; }},
      {"Monitor", MonitorFeatureInterface::getName(),
       [] {
         WRAP(Monitor, runNow)
         ("m");
       }},
      {"NetInterfaceFactory", NetInterfaceFactoryFeatureInterface::getName(),
       [] { EXPECT_FALSE(WRAP(NetInterfaceFactory, tapUp)()); }},
      {"NetworkMonitor", NetworkMonitorFeatureInterface::getName(),
       [] {
         WRAP(NetworkMonitor, publishStatus)
         ();
       }},
      {"Nmap", NmapFeatureInterface::getName(), [] {}},
      {"OverlayFirewall", OverlayFirewallFeatureInterface::getName(),
       [] {
         WRAP(OverlayFirewall, updateFirewallConfig)
         (nullptr);
       }},
      {"PacketCapture", PacketCaptureFeatureInterface::getName(),
       [] {
         WRAP(PacketCapture, stopPacketCapture)
         ("k");
       }},
      {"Platform", PlatformFeatureInterface::getName(),
       [] {
         EXPECT_EQ(WRAP(Platform, getPlatformConfig)(), nullptr);
         EXPECT_FALSE(WRAP(Platform, isConfigured)());
         // Owned, so that a feature answering after all leaks nothing.
         EXPECT_EQ(std::unique_ptr<RawJson>(WRAP(Platform, getPlatformConfigJson)()), nullptr);
         // Results of different kinds follow one rule, the value-initialised result: an empty
         // string here, an empty container, a null pointer and 0 in the lines below.
         EXPECT_EQ(WRAP(Platform, getNamespace)("eth0"), "");
         EXPECT_TRUE(WRAP(Platform, getAllOverlayPortGroups)(true).empty());
         EXPECT_EQ(WRAP(Platform, getPortGroupByNetNS)("ns"), nullptr);
         EXPECT_EQ(WRAP(Platform, getDefaultOverlayPortGroup)(), 0);
         std::shared_ptr<PortGroup> group;
         // For this operation the return value carries the answer, and false means that no group
         // was handed over.
         EXPECT_FALSE(WRAP(Platform, getPortGroup)(1, group));
       }},
      {"PortMirroring", PortMirroringFeatureInterface::getName(),
       [] {
         WRAP(PortMirroring, configurePortMirroring)
         (nullptr);
       }},
      {"Provisioning", ProvisioningFeatureInterface::getName(),
       [] {
         EXPECT_FALSE(WRAP(Provisioning, isZeroCertMode)());
         EXPECT_EQ(WRAP(Provisioning, getActivationCode)(), "");
         EXPECT_FALSE(WRAP(Provisioning, migrateDirigon)(nullptr, "reason"));
       }},
      {"RemoteLogging", RemoteLoggingFeatureInterface::getName(),
       [] {
         WRAP(RemoteLogging, configure)
         (nullptr, nullptr);
       }},
      {"RemoteVelsh", RemoteVelshFeatureInterface::getName(),
       [] { EXPECT_FALSE(WRAP(RemoteVelsh, createInstance)("k", nullptr)); }},
      {"SerialOverIp", SerialOverIpFeatureInterface::getName(),
       [] {
         WRAP(SerialOverIp, configureSerialOverIp)
         (nullptr);
       }},
      {"StatsReporting", StatsReportingFeatureInterface::getName(),
       [] {
         WRAP(StatsReporting, runNow)
         ();
       }},
      {"Support", SupportFeatureInterface::getName(),
       [] {
         // The flag of the target starts as false and is the output of the ping. It must still be
         // false afterwards, since a true would report an answer from a host that was not asked.
         std::vector<std::pair<IPAddress, bool>> targets{{IPAddress("10.0.0.1"), false}};
         EXPECT_FALSE(WRAP(Support, pingLSI)(targets, 1, 1));
         EXPECT_FALSE(targets[0].second);
       }},
      {"System", SystemFeatureInterface::getName(),
       [] {
         EXPECT_EQ(WRAP(System, getHostName)(), "");
         EXPECT_EQ(WRAP(System, getCellConfig)("wwan0", "apn"), nullptr);
         std::string message;
         // The message stays empty here, while the pluggable class sets "not implemented" for the
         // same call in SystemDefaultsOfThePluggableClass. The difference separates an absent
         // feature from a present one that lacks the operation.
         EXPECT_FALSE(WRAP(System, removeSystemUserPassword)("root", message));
         EXPECT_EQ(message, "") << "an absent feature sets nothing";
       }},
      {"SystemStatus", SystemStatusFeatureInterface::getName(),
       [] {
         WRAP(SystemStatus, underlayUp)();
         WRAP(SystemStatus, setStatus)(AnManager::noMapServer, true);
       }},
      {"UAuth", UAuthFeatureInterface::getName(),
       [] {
         EXPECT_TRUE(WRAP(UAuth, getAuthProviders)().empty());
         std::string user;
         // The name is returned through the reference, so an empty string after the call means
         // that nothing wrote to it.
         WRAP(UAuth, getLocalUserName)(user);
         EXPECT_EQ(user, "");
       }},
      {"UnderlayFirewall", UnderlayFirewallFeatureInterface::getName(),
       [] {
         WRAP(UnderlayFirewall, updateFirewallConfig)
         (nullptr);
       }},
      {"WebsocketMapProxy", WebsocketMapProxyFeatureInterface::getName(),
       [] {
         EXPECT_FALSE(WRAP(WebsocketMapProxy, isRunning)());
         EXPECT_EQ(WRAP(WebsocketMapProxy, getActiveProxyURI)(), "");
         // The default of a pair is the default of both halves: an empty string and an IPAddress
         // that was given no address, which reports itself as not valid.
         const auto source = WRAP(WebsocketMapProxy, getActiveProxySourceAddr)();
         EXPECT_EQ(source.first, "");
         EXPECT_FALSE(source.second.isValid());
       }},
      {"WebsocketProxy", WebsocketProxyFeatureInterface::getName(),
       [] {
         WRAP(WebsocketProxy, enableRelay)
         (true);
       }},
      {"Wifi", WifiFeatureInterface::getName(),
       [] {
         WRAP(Wifi, getConfig)
         (nullptr);
       }},
  };
}

// Needs a process in which no feature was enabled: an enabled one stays so
// for good, and other cases of the program enable stand-ins of their own.
TEST(FeatureCatalogue, EveryInterfaceWithoutItsFeatureYieldsTheDefaults) {
  // The body runs where rerunAlone() yields false. Where it yields true the case ends here, before
  // any lookup is made.
  if (velomar::test::rerunAlone()) return;
  const std::vector<Row> rows = catalogue();
  // Collects the registry names. A set drops duplicates, so two interfaces sharing a name leave it
  // smaller than the table.
  std::set<std::string> names;
  for (const Row& row : rows) {
    // Adds the row's name to a failure raised anywhere in this iteration, including inside the
    // check, whose own lines do not say which loop pass they belong to.
    SCOPED_TRACE(row.name);
    // Compares the characters. Comparing the two pointers would depend on whether equal literals
    // share storage.
    EXPECT_STREQ(row.registryName, row.name);
    names.insert(row.registryName);
    // Not enabled in this process, whether or not an object is registered.
    EXPECT_TRUE(FeatureBase::get(row.name) == nullptr || !FeatureBase::get(row.name)->isRegistred());
    // Runs after the registration check above, so if a feature turns out to be enabled, that
    // failure is reported ahead of the wrong defaults it causes.
    row.check();
  }
  // Equality means that no name was dropped as a duplicate. With a shared name, one interface's
  // lookup would find an object made for the other.
  EXPECT_EQ(names.size(), rows.size()) << "one registry name per interface";
}

// Pluggable objects of this test only, made on first use and kept to exit
// as the registry requires; never enabled. The registry keeps the first
// object under a name for good, so these cases run in a process of their
// own, where they take no name from a stand-in that another test of the
// program registers.
class TestSystem : public SystemFeaturePluggable {};
// Overrides nothing, like TestSystem, so the calls below reach the bodies that the pluggable class
// itself supplies.
class TestPlatform : public PlatformFeaturePluggable {};

// Calls the object directly and not through a wrapper. The object is not enabled, so a wrapper
// would answer with its own default and hide what the class does.
TEST(FeatureCatalogue, SystemDefaultsOfThePluggableClass) {
  if (velomar::test::rerunAlone()) return;
  // Constructed when control first passes here, which is after the rerunAlone() check. A
  // namespace-scope object would register in the process of the other tests too.
  static TestSystem system;
  std::string message;
  EXPECT_FALSE(system.removeSystemUserPassword("root", message));
  EXPECT_EQ(message, "not implemented");
  EXPECT_EQ(system.getCellConfig("wwan0", "apn"), nullptr);
  // These two have no result; the check is that their default bodies return.
  system.syncTime("pool.ntp.org", 5);
  system.reloadFirewall(true);
}

TEST(FeatureCatalogue, PlatformDefaultsOfThePluggableClass) {
  if (velomar::test::rerunAlone()) return;
  static TestPlatform platform;
  // The smart pointer takes over the returned object, so it is freed even when a later assertion
  // ends the case early.
  std::unique_ptr<RawJson> json(platform.getPlatformConfigJson());
  ASSERT_NE(json, nullptr) << "a new empty object the caller owns";
  EXPECT_FALSE(platform.applyPortGroupSettings());

  // Keeps what the debouncer was handed, so that the key, the delay and the job can be examined
  // after the call.
  struct Request {
    std::string key;
    int delay;
    FeatureDispatch::Job job;
  };
  std::vector<Request> requests;
  // Stands in for the real delay: it records the request and runs nothing. The lambda refers to
  // the local vector, so it must be taken out again before the vector goes away.
  FeatureDispatch::setDebouncer([&requests](const std::string& key, int delay, FeatureDispatch::Job job) {
    requests.push_back({key, delay, job});
  });
  platform.reApplyPortGroupSettings();
  // Removes the recorder right after the one call under test, which also sets up the case without
  // a dispatcher at the end.
  FeatureDispatch::setDebouncer(nullptr);
  // An assertion that ends the case, because the lines below index the first element and would
  // read past the end of an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].key, "debounce::applyPortGroupSettings");
  EXPECT_EQ(requests[0].delay, 2);
  requests[0].job();  // its call of applyPortGroupSettings yields false: nothing to check but no crash

  // Without a dispatcher the request goes nowhere.
  platform.reApplyPortGroupSettings();
}

// The device utilities build their set from this one list.
TEST(FeatureNames, BuiltInCapabilityListHoldsOneNameTwice) {
  // Copies the names into a set of strings, where a repeated name counts once.
  const std::set<std::string> distinct(builtinCapabilityNames.begin(), builtinCapabilityNames.end());
  // The 43 entries give 42 distinct names, so exactly one entry is a repeat; the count below shows
  // that it is "overlay_activity".
  EXPECT_EQ(builtinCapabilityNames.size(), 43u);
  EXPECT_EQ(distinct.size(), 42u);
  // Passing a std::string makes the search compare text. The entries are C strings, and comparing
  // those with one another would compare addresses.
  EXPECT_EQ(std::count(builtinCapabilityNames.begin(), builtinCapabilityNames.end(),
                       std::string("overlay_activity")),
            2);
  // Pins both ends of the list, so an entry added before the first or after the last is noticed as
  // well as a changed size.
  EXPECT_STREQ(builtinCapabilityNames.front(), "agent_tunnel");
  EXPECT_STREQ(builtinCapabilityNames.back(), "zerocert");
}

}  // namespace
