// The agent service: its edition by model, start-up, feature lists,
// broadcasts, reload, timers, run mode and the installable editions' reset.
// The service and the features' enabled flags live for the process, so each
// body that creates or enables runs in a private child.
#include "map2/service/HipService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ServiceTestSupport.h"
#include "map2/feature/FeatureInterfaces.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/VLEvent.h"
#include "map2/service/Editions.h"
#include "map2/service/ServiceLog.h"
#include "map2/service/ServiceTimers.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/SupportStub.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

// The lines of what a build lacks are at DEBUG.
struct DebugLevel {
  // Initialised before the constructor body runs, so it holds the level from before the change.
  qvl_loglevel before = get_default_loglevel();
  DebugLevel() { set_default_loglevel(QVL_LOGLEVEL_DEBUG); }
  // Puts the saved level back at the end of the scope, so later code logs as before.
  ~DebugLevel() { set_default_loglevel(before); }
};

using namespace service_test;
using velomar::test::readFile;
using velomar::test::runInPrivateMounts;

// What the stand-in features were told, in order, as "Name.operation".
std::mutex journalMutex;
// Filled by note() and emptied by takeJournal(), both under the mutex above.
std::vector<std::string> journal;
// "Name.operation" that throws, or empty.
std::string throwOn;
// Chooses what note() throws: true for a std::runtime_error, false for a plain int.
bool throwStd = true;
// The settings each stand-in last got with a reload.
std::map<std::string, FeatureBase::Settings> reloadedWith;
// Whether the reload came with a platform configuration, by feature name. It holds a flag and not
// the pointer.
std::map<std::string, bool> reloadedPlatform;

void note(const std::string& name, const std::string& op) {
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    journal.push_back(name + "." + op);
  }
  if (throwOn == name + "." + op) {
    if (throwStd) throw std::runtime_error("stand-in failed");
    // An int is not a std::exception, so this gets past a handler that catches just that type.
    throw 42;
  }
}

// The swap empties the journal under the lock, so two calls in a row give the lines once and then
// nothing. Tests use it both to read and to discard.
std::vector<std::string> takeJournal() {
  std::lock_guard<std::mutex> lock(journalMutex);
  std::vector<std::string> out;
  out.swap(journal);
  return out;
}

// What one stand-in last received.
struct Received {
  FeatureBase::Settings settings;
  bool platformGiven = false;
  std::string platformJson;
  unsigned oldMode = 0;
  unsigned newMode = 0;
  int signal = 0;
  int changes = 0;
  // An unlikely start value, so that a received empty list (0) differs from never having been
  // told.
  size_t addresses = 99;
  std::string flags;
};

// Stands in for a feature that has not landed: records every operation of
// the service. The pluggable class's own defaults stay for everything else.
template <class P>
class StandInBase : public P {
 public:
  // Keeps the configuration as text, so tests can compare it later without relying on how long the
  // pointer stays valid.
  void initialize(const FeatureBase::Settings& s, const PlatformConfig* p) override {
    got.settings = s;
    got.platformGiven = p != nullptr;
    got.platformJson = p != nullptr ? p->toString() : "";
    note(P::getName(), "initialize");
  }
  void preInitialize() override { note(P::getName(), "preInitialize"); }
  void reload(const FeatureBase::Settings& s, const PlatformConfig* p) override {
    got.settings = s;
    reloadedWith[P::getName()] = s;
    reloadedPlatform[P::getName()] = p != nullptr;
    got.platformGiven = p != nullptr;
    note(P::getName(), "reload");
  }
  void destroy() override { note(P::getName(), "destroy"); }
  void periodic() override { note(P::getName(), "periodic"); }
  void factoryReset() override { note(P::getName(), "factoryReset"); }
  void handleSignal(int s) override {
    got.signal = s;
    note(P::getName(), "handleSignal");
  }
  void bridgeUp() override { note(P::getName(), "bridgeUp"); }
  void connected() override { note(P::getName(), "connected"); }
  void disconnected() override { note(P::getName(), "disconnected"); }
  // A null list is kept as the text "null", which differs from an empty list.
  void featureFlags(const JsonArray* f) override {
    got.flags = f != nullptr ? f->toString() : "null";
    note(P::getName(), "featureFlags");
  }
  void platformUpdated(int changes, const PlatformConfig* p) override {
    got.changes = changes;
    got.platformGiven = p != nullptr;
    got.platformJson = p != nullptr ? p->toString() : "";
    note(P::getName(), "platformUpdated");
  }
  void runModeChanged(unsigned o, unsigned n) override {
    got.oldMode = o;
    got.newMode = n;
    note(P::getName(), "runModeChanged");
  }
  void underlayPortSelected(const std::vector<UnderlayAddressInfo>& a) override {
    got.addresses = a.size();
    note(P::getName(), "underlayPortSelected");
  }
  // Public, so that tests can read what the last call of an operation passed. Later calls
  // overwrite it.
  Received got;
};

// The second parameter is worked out from the pluggable class: timed features take the
// specialisation below, the others this plain one. A single template would not do, since
// `override` on doPeriodic() does not compile where no base declares it.
template <class P, bool Timed = std::is_base_of_v<TimedFeatureInterface, P>>
class StandIn : public StandInBase<P> {};
template <class P>
class StandIn<P, true> : public StandInBase<P> {
 public:
  // Does nothing and leaves no journal line, so timer work cannot disturb a comparison of the
  // journal.
  void doPeriodic(const std::string&) override {}
};

// The link manager's stand-in selects one address.
class TestLinkManager : public StandIn<LinkManagerFeaturePluggable> {
 public:
  // Adds exactly one address per call, so a count of 1 at another feature shows that the list came
  // from here.
  void getSelectedAddresses(std::vector<UnderlayAddressInfo>& out, LMTrafficClass traffic,
                            unsigned short family) override {
    askedTraffic = traffic;
    askedFamily = family;
    out.push_back(UnderlayAddressInfo{});
  }
  // Both start values differ from what the broadcast test expects (255 and 0), so the check fails
  // if the question was never asked.
  uint32_t askedTraffic = 0;
  unsigned askedFamily = 99;
};

// Stand-ins whose pluggable class leaves operations to the implementation.
class TestHipConfig : public StandIn<HipConfigFeaturePluggable> {
 public:
  void configureHipRelay(bool) override {}
  void restartHIP() override {}
};
using TestSupport = velomar::test::SupportStub<StandIn<SupportFeaturePluggable>>;
class TestFactoryReset : public StandIn<FactoryResetFeaturePluggable> {
 public:
  void resetDevice() override {}
  // Answers true on purpose: a wrapper of a feature that is not enabled answers false, so the two
  // can be told apart.
  bool flushDirigonSourcedConfig() override { return true; }
  void doFactoryReset(bool, const std::string&, bool) override {}
};
class TestNetworkMonitor : public StandIn<NetworkMonitorFeaturePluggable> {
 public:
  void reloadMonitors() override {}
  void clearMonitors() override {}
  void subscribe(const std::string&,
                 const std::function<void(const std::string&, int, unsigned, const std::string&)>&,
                 unsigned) override {}
  void unsubscribe(const std::string&) override {}
  void publishStatus() override {}
};

class TestEventLogging : public StandIn<EventLoggingFeaturePluggable> {
 public:
  // Deletes the event, since it is handed over with the call and nothing else here would free it.
  void addEvent(VLEvent::Event* event) override { delete event; }
};

// Every feature the editions list that has an implementation in the product.
// They register for the whole program, which is why these tests are a
// program of their own.
TestEventLogging eventLogging;
TestHipConfig hipConfig;
TestSupport support;
StandIn<M2ClientFeaturePluggable> m2Client;
StandIn<M2CacheFeaturePluggable> m2Cache;
StandIn<AgileDevicesFeaturePluggable> agileDevices;
StandIn<BypassFeaturePluggable> bypass;
StandIn<DhcpFeaturePluggable> dhcp;
StandIn<DiagnosticModeFeaturePluggable> diagnosticMode;
StandIn<DNSCacheFeaturePluggable> dnsCache;
TestFactoryReset factoryReset;
StandIn<FirmwareFeaturePluggable> firmware;
StandIn<HealthReportingFeaturePluggable> healthReporting;
TestLinkManager linkManager;
StandIn<M2OverHipFeaturePluggable> m2OverHip;
StandIn<Map2ProtoBufFeaturePluggable> map2ProtoBuf;
StandIn<MonitorFeaturePluggable> monitor;
TestNetworkMonitor networkMonitor;
StandIn<OverlayFirewallFeaturePluggable> overlayFirewall;
StandIn<PacketCaptureFeaturePluggable> packetCapture;
StandIn<PlatformFeaturePluggable> platform;
StandIn<ProvisioningFeaturePluggable> provisioning;
StandIn<RemoteLoggingFeaturePluggable> remoteLogging;
StandIn<RemoteVelshFeaturePluggable> remoteVelsh;
StandIn<StatsReportingFeaturePluggable> statsReporting;
StandIn<SystemFeaturePluggable> systemFeature;
StandIn<WebsocketMapProxyFeaturePluggable> websocketMapProxy;
StandIn<WifiFeaturePluggable> wifi;

using Names = std::vector<std::string>;

// These four come first in each edition's list. Comparisons with featureNames() are by order, so
// the order here and in the lists below is part of what is tested.
const Names kCommon = {"HipConfig", "Support", "M2Client", "M2Cache"};
const Names kLinuxAgent = {
    "EventLogging",  "StatsReporting", "Platform",    "Provisioning",    "Monitor",          "NetworkMonitor",
    "PacketCapture", "System",         "LinkManager", "HealthReporting", "Map2ProtoBuf",     "Firmware",
    "DNSCache",      "Wifi",           "M2OverHip",   "RemoteVelsh",     "WebsocketMapProxy"};
const Names kAppliance = {"System",        "DiagnosticMode",  "EventLogging",
                          "Platform",      "Provisioning",    "FactoryReset",
                          "Dhcp",          "Firmware",        "Monitor",
                          "LinkManager",   "OverlayFirewall", "DNSCache",
                          "PacketCapture", "StatsReporting",  "HealthReporting",
                          "Wifi",          "NetworkMonitor",  "RemoteLogging",
                          "Map2ProtoBuf",  "RemoteVelsh",     "M2OverHip",
                          "AgileDevices",  "Bypass",          "WebsocketMapProxy"};
// Entries the edition lists without an implementation in this program, in the order in which their
// log lines are expected.
const Names kApplianceMissing = {"SystemStatus",       "Button",        "HA",   "SerialOverIp",
                                 "AdvancedNetworking", "PortMirroring", "Nmap", "LocalHTTPProxy",
                                 "WebsocketProxy"};
// Has no LinkManager, which the test of the underlay selection without one relies on.
const Names kServer = {"EventLogging", "System",  "DiagnosticMode", "Platform",
                       "Firmware",     "Monitor", "NetworkMonitor", "RemoteVelsh"};
const Names kServerMissing = {"Button", "SystemStatus", "HipDirigon"};

// Takes the left list by value, so the shared constants stay unchanged, and keeps both orders: all
// of `a`, then all of `b`.
Names operator+(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only the stand-ins' lines of one operation, in order.
Names journalOf(const Names& lines, const std::string& op) {
  Names out;
  for (const auto& l : lines) {
    // The dot before the operation must match too. "Dhcp.connected" gives "Dhcp", while
    // "Dhcp.disconnected" also ends in "connected" but has an "s" before it and is passed over.
    // The size check keeps the index from going below zero.
    if (l.size() > op.size() && l.compare(l.size() - op.size(), op.size(), op) == 0 &&
        l[l.size() - op.size() - 1] == '.')
      out.push_back(l.substr(0, l.size() - op.size() - 1));
  }
  return out;
}

// The enabled features that are stand-ins of this file, in list order.
Names standIns(const Names& names) {
  return names;
}

// Compares the exact dynamic type, so a class derived from an edition would be "other". Null is
// handled first because typeid of a dereferenced null pointer throws.
std::string nameOf(const HipService* s) {
  if (s == nullptr) return "null";
  if (typeid(*s) == typeid(Tarvix)) return "Tarvix";
  if (typeid(*s) == typeid(Solvix)) return "Solvix";
  if (typeid(*s) == typeid(Kestrix)) return "Kestrix";
  if (typeid(*s) == typeid(HipDirigon)) return "HipDirigon";
  return "other";
}

// Runs `body` in a private child with a device of `model` whose service
// has been created, the journal and the log capture fresh.
void withService(const std::string& model,
                 const std::function<void(HipService&, TestDevice&, RecordingLink&)>& body,
                 const std::function<void(TestDevice&)>& before = {}) {
  // Checked before anything else because setting up private mounts needs root.
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([&] {
    TestDevice device(model);
    RecordingLink link;
    // Runs ahead of create(), so files and folders made here are already there when the service
    // starts and first works out its run mode.
    if (before) before(device);
    HipService::create();
    ASSERT_NE(HipService::getInstance(), nullptr);
    // Throws away the lines of start-up, so the body sees just what it causes itself.
    takeJournal();
    body(*HipService::getInstance(), device, link);
  });
}

// --- Building the service ---

TEST(HipService, EditionByModel) {
  // The rows show that the match is at the start of the model and depends on case: "ZVKns-001" is
  // a Solvix, but "xZVKns" and "zvkns-001" fall through to Kestrix. A bare "ZVK" is still a
  // Solvix, while "ZV" is too short.
  const struct {
    const char* model;
    const char* edition;
  } cases[] = {
      {"ZVKws", "Tarvix"},      {"ZVKws-200", "Tarvix"}, {"ZVKns-001", "Solvix"},    {"ZVKns", "Solvix"},
      {"ZVK", "Solvix"},        {"RVMP", "HipDirigon"},  {"RVMP-100", "HipDirigon"}, {"zvkws", "Kestrix"},
      {"zvkns-001", "Kestrix"}, {"rvmp", "Kestrix"},     {"xZVKns", "Kestrix"},      {"ZV", "Kestrix"},
      {"WKM-820v", "Kestrix"},  {"", "Kestrix"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameOf(HipService::makeEdition(c.model).get()), c.edition) << c.model;
}

TEST(HipService, CreateStartsTheEditionOnceInOrder) {
  VELOMAR_REQUIRE_ROOT();
  const struct {
    const char* what;
    bool files;
  } cases[] = {{"with settings and platform", true}, {"without them", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own child, because the service is created once per process and the
    // second case would find the first one's instance.
    runInPrivateMounts([&] {
      TestDevice device("ZVKns-001");
      RecordingLink link;
      // Written before create(), since start-up passes the settings and the platform configuration
      // to initialize().
      if (c.files) {
        device.writeConfig("vantor.conf", "log_level=debug\nserver = x\n");
        device.writeConfig("platform.json", R"({"ports":[]})");
      }
      EXPECT_EQ(HipService::getInstance(), nullptr);
      EXPECT_EQ(HipInstallable::getInstance(), nullptr);
      // An earlier lookup through a wrapper pre-initialises; start-up does not again.
      PluggableFeature<SystemFeatureInterface>::getFeatureIfEnabled();
      // Discards the pre-initialisation that the lookup above may have recorded, so a
      // "System.preInitialize" line found later could come only from start-up.
      takeJournal();

      HipService::create();
      HipService* service = HipService::getInstance();
      ASSERT_EQ(nameOf(service), "Solvix");
      EXPECT_EQ(HipInstallable::getInstance(), service);
      EXPECT_EQ(service->featureNames(), kCommon + kLinuxAgent);
      EXPECT_EQ(readFile(device.state("run_mode")), "protected\n\n") << "the run mode came first";

      // Taken once and examined several times below, since reading the journal empties it.
      const Names lines = takeJournal();
      EXPECT_EQ(journalOf(lines, "initialize"), standIns(kCommon + kLinuxAgent));
      // Pre-initialisation once per process, just before the feature's first
      // initialisation; earlier tests of this program may have done it already.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].ends_with(".preInitialize")) {
          const std::string name = lines[i].substr(0, lines[i].find('.'));
          // Must hold before the next line is looked at: a pre-initialisation at the very end
          // would make the index run past the list.
          ASSERT_LT(i + 1, lines.size());
          EXPECT_EQ(lines[i + 1], name + ".initialize");
        }
      }
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), "System.preInitialize") == lines.end());
      EXPECT_TRUE(journalOf(lines, "runModeChanged").empty()) << "no feature was listed yet";
      PluggableFeature<WifiFeatureInterface>::getFeatureIfEnabled();
      EXPECT_TRUE(takeJournal().empty()) << "not pre-initialised again";

      // One feature stands for the rest here. The order of the calls was checked above, so this is
      // about their arguments.
      const Received& got = systemFeature.got;
      if (c.files) {
        // The blanks around "=" in "server = x" are not part of the key or the value.
        EXPECT_EQ(got.settings, (FeatureBase::Settings{{"log_level", "debug"}, {"server", "x"}}));
        EXPECT_TRUE(got.platformGiven);
        EXPECT_EQ(got.platformJson, R"({"ports":[]})");
      } else {
        EXPECT_TRUE(got.settings.empty());
        EXPECT_FALSE(got.platformGiven);
      }

      GlobalCapture log;
      // The changed model would give a HipDirigon, so a second create() that built anything would
      // show in the pointer compared below.
      ModelOverride::set("RVMP");
      HipService::create();
      EXPECT_EQ(HipService::getInstance(), service) << "created once";
      EXPECT_TRUE(takeJournal().empty()) << "no second registration or initialisation";
      // A repeated registration would log this for the implemented features, so its absence shows
      // that the second create() stops before registering.
      EXPECT_TRUE(linesWith(log.lines, "already registered").empty());
    });
  }
}

TEST(HipService, EachEditionRegistersItsListInOrder) {
  VELOMAR_REQUIRE_ROOT();
  // `enabled` and `missing` are compared in order. `disabled` names features that are in the
  // registry but that the edition does not list, and is checked one by one.
  const struct {
    const char* model;
    const char* edition;
    Names enabled;
    Names missing;
    Names disabled;  // implemented, left out by the edition
    bool installable;
  } cases[] = {
      {"ZVKns-001",
       "Solvix",
       kCommon + kLinuxAgent,
       {},
       {"AgileDevices", "Bypass", "Dhcp", "DiagnosticMode", "FactoryReset", "OverlayFirewall",
        "RemoteLogging"},
       true},
      {"ZVKws-1", "Tarvix", kCommon + kLinuxAgent, {}, {"Dhcp", "RemoteLogging"}, true},
      {"GW-1", "Kestrix", kCommon + kAppliance, kApplianceMissing, {}, false},
      {"RVMP",
       "HipDirigon",
       kCommon + kServer,
       kServerMissing,
       {"AgileDevices", "Bypass", "DNSCache", "Dhcp", "FactoryReset", "HealthReporting", "LinkManager",
        "M2OverHip", "Map2ProtoBuf", "OverlayFirewall", "PacketCapture", "Provisioning", "RemoteLogging",
        "StatsReporting", "WebsocketMapProxy", "Wifi"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition);
    runInPrivateMounts([&] {
      TestDevice device(c.model);
      RecordingLink link;
      // Raised before create(), because the lines about missing implementations are at DEBUG and
      // written during registration.
      DebugLevel debug;
      GlobalCapture log;
      HipService::create();
      HipService* service = HipService::getInstance();
      ASSERT_EQ(nameOf(service), c.edition);
      EXPECT_EQ(service->featureNames(), c.enabled);
      // The pointer to the installable service is set for the agent editions and stays null for
      // the appliance and the server.
      EXPECT_EQ(HipInstallable::getInstance() != nullptr, c.installable);

      const auto info = linesWith(log.lines, "Pluggable feature is registered but not implemented");
      Names named;
      for (const auto& l : info) named.push_back(paramOf(l, "interface"));
      EXPECT_EQ(named, c.missing);
      // What the build lacks is no news at every start; its place is
      // named within the source tree, not the build machine's folders. A
      // compiler cache may hand the compiler the source by a path relative
      // to the build folder ("../../src/map2/..."), which names no folder
      // of the machine either.
      for (const auto& l : log.lines)
        if (l.content.find("registered but not implemented") != std::string::npos)
          EXPECT_EQ(l.level, QVL_LOGLEVEL_DEBUG);
      // Strips leading "../" steps before the check: "../../src/map2/x" loses three characters
      // twice and becomes "src/map2/x". An absolute path would be left as it is and fail.
      for (const auto& l : info) {
        std::string place = paramOf(l, "file");
        while (place.rfind("../", 0) == 0) place.erase(0, 3);
        EXPECT_EQ(place.rfind("src/map2/", 0), 0u) << l;
      }

      // Being found by name is not enough: the flag tells whether the edition enabled the feature.
      for (const auto& n : c.enabled) EXPECT_TRUE(service->getFeature(n)->isRegistred()) << n;
      for (const auto& n : c.disabled) {
        // Stops here on null, as the next line uses the pointer.
        ASSERT_NE(service->getFeature(n), nullptr) << n << " is in the registry";
        EXPECT_FALSE(service->getFeature(n)->isRegistred()) << n;
      }
      if (std::string(c.edition) == "HipDirigon") {
        // Left out by the edition: a call through its wrapper does nothing
        // (the stand-in would answer true).
        takeJournal();
        EXPECT_FALSE(PluggableFeature<FactoryResetFeatureInterface>::getWrapper(
            &FactoryResetFeatureInterface::flushDirigonSourcedConfig)());
        EXPECT_EQ(PluggableFeature<DhcpFeatureInterface>::getFeatureIfEnabled(), nullptr);
      }
    });
  }
}

TEST(HipService, SecondRegistrationLogsAndChangesNothing) {
  withService("GW-1", [](HipService& service, TestDevice&, RecordingLink&) {
    DebugLevel debug;
    GlobalCapture log;
    const Names before = service.featureNames();
    // Registers the edition's list again, which create() would refuse to do for an existing
    // instance.
    service.createInstance();
    EXPECT_EQ(service.featureNames(), before);
    const auto warned = linesWith(log.lines, "Pluggable feature is already registered");
    Names named;
    for (const auto& l : warned) named.push_back(paramOf(l, "interface"));
    EXPECT_EQ(named, before) << "one line per implemented entry";
    // The entries without an implementation are reported again, so both kinds of line together
    // account for the whole list.
    EXPECT_EQ(linesWith(log.lines, "registered but not implemented").size(), kApplianceMissing.size());
    // Registration alone must not reach the features; otherwise their running state would be set
    // up twice.
    EXPECT_TRUE(takeJournal().empty()) << "nothing is initialised again";
  });
}

TEST(HipService, ListsOfOtherSystemsRegisterTheSameWay) {
  withService("ZVKns", [](HipService& service, TestDevice&, RecordingLink&) {
    DebugLevel debug;
    GlobalCapture log;
    // Casts to a reference, so a service that is not installable would end the test with an
    // exception instead of a null pointer.
    auto& installable = dynamic_cast<HipInstallable&>(service);
    installable.registerFeaturesWinSolvix();
    Names missing;
    for (const auto& l : linesWith(log.lines, "registered but not implemented"))
      missing.push_back(paramOf(l, "interface"));
    EXPECT_EQ(missing, (Names{"NetInterfaceFactory", "SystemStatus", "LinkManagerMonitor", "DevicesBasic",
                              "UnderlayFirewall", "FullTunnel"}));
    // This program's user-authentication stand-in is the one new feature.
    EXPECT_EQ(service.featureNames(), kCommon + kLinuxAgent + Names{"UAuth"});
    // Together with the missing names and the one addition, this shows that entries shared with
    // the list already in use are noted and not listed twice.
    EXPECT_EQ(linesWith(log.lines, "already registered").size(), 10u) << "the other implemented entries";
  });
}

// --- Broadcasts ---

TEST(HipService, BroadcastsReachEveryListedFeatureInOrder) {
  withService("GW-1", [](HipService& service, TestDevice&, RecordingLink&) {
    JsonArray flags;
    flags.push_back(std::string("beta"));
    const struct {
      const char* op;
      std::function<void()> call;
    } cases[] = {
        {"bridgeUp", [&] { service.bridgeUp(); }},
        {"connected", [&] { service.connected(); }},
        {"disconnected", [&] { service.disconnected(); }},
        {"featureFlags", [&] { service.featureFlags(&flags); }},
        {"handleSignal", [&] { service.handleSignal(10); }},
        {"factoryReset", [&] { service.factoryReset(); }},
        {"runModeChanged", [&] { service.runModeChanged(1, 0x10001); }},
        {"platformUpdated", [&] { service.platformUpdated(2); }},
        {"underlayPortSelected", [&] { service.underlayPortSelected(); }},
    };
    for (const auto& c : cases) {
      c.call();
      // Compares the whole journal and not a filtered one: a feature told twice, in the wrong
      // order or of another operation would fail. For bridgeUp the expected lines begin with
      // "HipConfig.bridgeUp" and "Support.bridgeUp".
      EXPECT_EQ(takeJournal(), [&] {
        Names want;
        for (const auto& n : standIns(kCommon + kAppliance)) want.push_back(n + "." + c.op);
        return want;
      }()) << c.op;
    }
    // Dhcp stands for all features when it comes to arguments. The journal checks above show that
    // the others were called too.
    EXPECT_EQ(dhcp.got.flags, R"(["beta"])");
    EXPECT_EQ(dhcp.got.signal, 10);
    EXPECT_EQ(dhcp.got.oldMode, 1u);
    EXPECT_EQ(dhcp.got.newMode, 0x10001u);
    EXPECT_EQ(dhcp.got.changes, 2);
    // Without "platform.json" an empty configuration, never none.
    EXPECT_TRUE(dhcp.got.platformGiven);
    EXPECT_EQ(dhcp.got.platformJson, "{}");
    // Every class and both families; what the link manager selected goes to all.
    EXPECT_EQ(linkManager.askedTraffic, 255u);
    EXPECT_EQ(linkManager.askedFamily, 0u);
    EXPECT_EQ(dhcp.got.addresses, 1u);
    // Support comes before LinkManager in the list and still gets the address, so the selection is
    // fetched before the broadcast begins and not when its turn reaches the link manager.
    EXPECT_EQ(support.got.addresses, 1u);

    // Features do periodic work only through their timers.
    service.periodic();
    EXPECT_TRUE(takeJournal().empty());

    service.destroy();
    // The features are told in list order, and the list is emptied afterwards.
    EXPECT_EQ(journalOf(takeJournal(), "destroy"), standIns(kCommon + kAppliance));
    EXPECT_TRUE(service.featureNames().empty());
    EXPECT_TRUE(dhcp.isRegistred()) << "enabled flags stay";
    // With the list empty, a broadcast has nobody to reach, even though the features are still
    // flagged as enabled.
    service.connected();
    EXPECT_TRUE(takeJournal().empty());
  });
}

TEST(HipService, PlatformUpdateCarriesTheLoadedConfiguration) {
  withService("GW-1", [](HipService& service, TestDevice& device, RecordingLink&) {
    // Written after start-up, so the update has to read the file itself. A configuration kept from
    // start-up would lack "eth0".
    device.writeConfig("platform.json", R"({"links":[],"ports":[{"name":"eth0"}]})");
    service.platformUpdated(1);
    EXPECT_EQ(wifi.got.platformJson, R"({"links":[],"ports":[{"name":"eth0"}]})");
    EXPECT_EQ(wifi.got.changes, 1);
  });
}

TEST(HipService, UnderlaySelectionWithoutALinkManagerIsAnEmptyList) {
  withService("RVMP", [](HipService& service, TestDevice&, RecordingLink&) {
    service.underlayPortSelected();
    EXPECT_EQ(journalOf(takeJournal(), "underlayPortSelected"), standIns(kCommon + kServer));
    // The field starts at 99, so 0 means that an empty list was really delivered.
    EXPECT_EQ(systemFeature.got.addresses, 0u);
  });
}

TEST(HipService, FailingFeatureDoesNotStopTheBroadcast) {
  // The two rows need separate handling in the service: one exception has a text of its own to
  // log, the other has none and is logged as unknown.
  const struct {
    const char* what;
    bool standard;
    const char* error;
  } cases[] = {{"std::exception", true, "stand-in failed"}, {"anything else", false, "unknown exception"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    withService("GW-1", [&](HipService& service, TestDevice&, RecordingLink&) {
      GlobalCapture log;
      throwOn = "Dhcp.connected";
      throwStd = c.standard;
      EXPECT_NO_THROW(service.connected());
      // Dhcp itself is in the expected list too, because note() records the call before it throws.
      EXPECT_EQ(journalOf(takeJournal(), "connected"), standIns(kCommon + kAppliance))
          << "the features after the failing one still hear of it";
      const auto failed = linesWith(log.lines, "feature operation failed");
      // Exactly one line: the failure is logged for the failing feature and does not spread to
      // those after it.
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(paramOf(failed[0], "feature"), "Dhcp");
      EXPECT_EQ(paramOf(failed[0], "operation"), "connected");
      EXPECT_NE(failed[0].find(c.error), std::string::npos) << failed[0];
      throwOn.clear();
    });
  }
}

TEST(HipService, ReloadOfAllOneOrAnUnknownFeature) {
  // An empty name reloads the enabled features in list order. A given name reloads that feature
  // alone, found through the registry, so it works even when the edition does not enable it. An
  // unknown name reloads none and logs a line.
  const struct {
    const char* name;
    Names reloaded;  // stand-ins told to reload
    bool warned;
    bool platformFile;
  } cases[] = {
      {"", standIns(kCommon + kServer), false, false},
      {"Wifi", {"Wifi"}, false, true},  // not enabled on this edition
      {"Support", {"Support"}, false, true},
      {"NoSuchFeature", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withService("RVMP", [&](HipService& service, TestDevice& device, RecordingLink& link) {
      // Written after start-up, so the reload has to read the settings again to deliver "2".
      device.writeConfig("vantor.conf", "mode=2\n");
      if (c.platformFile) device.writeConfig("platform.json", R"({"ports":[]})");
      GlobalCapture log;
      service.reload(c.name);
      const Names lines = takeJournal();
      EXPECT_EQ(journalOf(lines, "reload"), c.reloaded);
      EXPECT_TRUE(journalOf(lines, "preInitialize").empty()) << "reload does not pre-initialise";
      // Holds for the unknown name as well: the client's reload does not depend on finding the
      // feature.
      EXPECT_EQ(link.calls, Names{"reload"}) << "the client takes the settings on every reload";
      EXPECT_EQ(link.reloadedWith, (FeatureBase::Settings{{"mode", "2"}}));
      const auto warned = linesWith(log.lines, "HipService::reload() - feature not found");
      EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
      if (c.warned) {
        EXPECT_EQ(paramOf(warned[0], "feature"), c.name);
      }
      for (const auto& n : c.reloaded)
        EXPECT_EQ(reloadedWith[n], (FeatureBase::Settings{{"mode", "2"}})) << n;
      // Unlike platformUpdated(), which passes an empty configuration when the file is missing,
      // reload() passes null.
      for (const auto& n : c.reloaded) EXPECT_EQ(reloadedPlatform[n], c.platformFile) << n;
    });
  }
}

TEST(HipService, PeriodicTicksTimersThenDelayedFunctions) {
  // Built without create(), so no feature is registered or started and the test needs neither root
  // nor a child.
  std::unique_ptr<HipService> service = HipService::makeEdition("GW-1");
  service->periodic();  // nothing installed: nothing runs
  Names order;
  // The first function is the timers' tick and the second runs the delayed work. One periodic()
  // calls both in that order.
  ServiceTimers::install([&] { order.push_back("timers"); }, [&] { order.push_back("delayed"); });
  service->periodic();
  service->periodic();
  // Empty functions take the installed ones out again. That is needed here, since the lambdas
  // refer to a local list, and it lets the last periodic() show that nothing runs.
  ServiceTimers::install({}, {});
  service->periodic();
  // Two ticks with functions installed give four entries. The ticks before and after add none.
  EXPECT_EQ(order, (Names{"timers", "delayed", "timers", "delayed"}));
}

TEST(HipService, DefaultAnswersOfAbsentFeatures) {
  withService("ZVKns", [](HipService& service, TestDevice&, RecordingLink&) {
    // No feature of this program provides the interface's own answer, so the call gives false and
    // does not fail.
    EXPECT_FALSE(service.tapUp());
    service.routesUp();
    // The cast brings both sides to the same base pointer type, so that the same object compares
    // equal.
    EXPECT_EQ(service.getFeature("Dhcp"), static_cast<FeatureBase*>(&dhcp)) << "found though not enabled";
    EXPECT_EQ(service.getFeature("NoSuchFeature"), nullptr);
    // Some editions list "Button" without an implementation in this program, so there is no object
    // to return.
    EXPECT_EQ(service.getFeature("Button"), nullptr);
  });
}

// --- Run mode ---

TEST(HipService, RunModeFromTheDevice) {
  // The mode is a set of bits: 0x1 is there in each row, the diagnostic folder adds 0x10000 and
  // the reset file 0x40000, so both together give 0x50001. The file holds one word per line and
  // ends with an empty line.
  const struct {
    const char* what;
    bool diag;
    bool reset;
    uint32_t mode;
    const char* file;
  } cases[] = {
      {"plain", false, false, 0x1, "protected\n\n"},
      {"diagnostic", true, false, 0x10001, "protected\ndiag\n\n"},
      {"factory reset pending", false, true, 0x40001, "protected\nfactory_reset\n\n"},
      {"both", true, true, 0x50001, "protected\ndiag\nfactory_reset\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VELOMAR_REQUIRE_ROOT();
    runInPrivateMounts([&] {
      TestDevice device("GW-1");
      RecordingLink link;
      // The presence of the folder alone turns on diagnostic mode; nothing is put into it.
      if (c.diag) ::mkdir(device.work("diag").c_str(), 0755);
      if (c.reset) device.writeConfig("factory_reset", "reset 2026-01-01T00:00:00Z\n");
      // The trace line checked below is written during create(), so the level has to be lowered
      // before that.
      m2service_detail::serviceLog()->set_log_level(QVL_LOGLEVEL_TRACE);
      GlobalCapture log;
      HipService::create();
      HipService& service = *HipService::getInstance();
      EXPECT_EQ(service.getRunMode(), c.mode);
      EXPECT_EQ(readFile(device.state("run_mode")), c.file);
      EXPECT_EQ(service.isDiagMode(), c.diag);
      EXPECT_FALSE(service.isStandby());
      EXPECT_FALSE(service.isOneArmed());
      // The "diag" state follows the mode bit: it is there from start-up in diagnostic mode and
      // absent otherwise.
      EXPECT_EQ(service.copyStates()->contains("diag"), c.diag);
      // Reported in diagnostic mode, but there is no session yet at start.
      EXPECT_EQ(link.attempts.size(), c.diag ? 1u : 0u);
      EXPECT_TRUE(link.published.empty());

      const auto trace = linesWith(log.lines, "HIPService::loadRunMode");
      ASSERT_EQ(trace.size(), 1u);
      // Before the first load the mode is zero, so start-up counts as a change and the file is
      // written.
      EXPECT_EQ(paramOf(trace[0], "old_mode"), "0x00000000");
      // The text takes "0x", eight digits and the closing null, eleven characters in all.
      char text[16];
      snprintf(text, sizeof text, "0x%08x", c.mode);
      EXPECT_EQ(paramOf(trace[0], "run_mode"), text);
      const auto debug = linesWith(log.lines, "Run mode");
      ASSERT_EQ(debug.size(), 1u);
      // Leaves out the last line break and turns the others into blanks: "protected\ndiag\n\n"
      // becomes "protected diag " with one blank at the end.
      std::string words(c.file, std::string(c.file).size() - 1);
      for (char& ch : words) ch = ch == '\n' ? ' ' : ch;
      EXPECT_NE(debug[0].find("mode=" + words), std::string::npos) << "blanks for line breaks: " << debug[0];
    });
  }
}

TEST(HipService, RunModeChangesAreSavedAndAnnouncedOnlyOnChange) {
  withService(
      "GW-1",
      [](HipService& service, TestDevice& device, RecordingLink& link) {
        // Set after start-up, so the report tried during create() was not published and does not
        // count below.
        link.session = true;
        m2service_detail::serviceLog()->set_log_level(QVL_LOGLEVEL_TRACE);
        GlobalCapture log;

        // The same value again: nothing written, nothing announced.
        ::unlink(device.state("run_mode").c_str());
        // The file was removed just before, so it would reappear if an unchanged mode were saved
        // again.
        service.updateRunMode();
        EXPECT_FALSE(FileUtils::fileExists(device.state("run_mode")));
        EXPECT_TRUE(takeJournal().empty());
        // The mode is still worked out and traced on each update; saving and announcing are what
        // depend on a change.
        EXPECT_EQ(linesWith(log.lines, "HIPService::loadRunMode").size(), 1u);

        // The diagnostic folder goes: the mode loses the bit, the state goes
        // without a report, every feature hears of it.
        ASSERT_EQ(::rmdir(device.work("diag").c_str()), 0);
        // Start-up in diagnostic mode already tried a report, which would spoil the check that the
        // removal causes none.
        link.attempts.clear();
        service.updateRunMode();
        // 0x10001 without the diagnostic bit 0x10000 leaves 0x1.
        EXPECT_EQ(service.getRunMode(), 0x1u);
        EXPECT_EQ(readFile(device.state("run_mode")), "protected\n\n");
        EXPECT_FALSE(service.copyStates()->contains("diag"));
        EXPECT_TRUE(link.attempts.empty()) << "the removal is not reported by itself";
        EXPECT_EQ(journalOf(takeJournal(), "runModeChanged"), standIns(kCommon + kAppliance));
        EXPECT_EQ(dhcp.got.oldMode, 0x10001u);
        EXPECT_EQ(dhcp.got.newMode, 0x1u);

        // It comes back: the state and a report that goes out.
        ::mkdir(device.work("diag").c_str(), 0755);
        service.updateRunMode();
        EXPECT_TRUE(service.copyStates()->contains("diag"));
        // Just one in the whole test: start-up had no session, the unchanged update sent nothing
        // and the removal is silent.
        ASSERT_EQ(link.published.size(), 1u);
        EXPECT_NE(link.published[0].json.find(R"("diag":{"timestamp")"), std::string::npos)
            << link.published[0].json;
      },
      [](TestDevice& device) { ::mkdir(device.work("diag").c_str(), 0755); });
}

TEST(HipService, RunModeReadersSeeOnlyWholeValues) {
  withService(
      "GW-1",
      [](HipService& service, TestDevice&, RecordingLink&) {
        // With two extra bits there are in-between values to catch. Building the mode in place
        // would let a reader see 0x1 or 0x10001 on the way to 0x50001.
        ASSERT_EQ(service.getRunMode(), 0x50001u);
        std::atomic<bool> done{false};
        std::atomic<uint32_t> odd{0};
        // Reads without a pause while the main thread reloads, and keeps a wrong value for the
        // message at the end.
        std::thread reader([&] {
          while (!done.load()) {
            const uint32_t mode = service.getRunMode();
            if (mode != 0x50001u) odd.store(mode);
          }
        });
        // Reloads up to 2000 times and stops early once the reader has seen a wrong value.
        for (int i = 0; i < 2000 && odd.load() == 0; ++i) service.loadRunMode();
        // The flag has to be set before the join, or the reader would never end. The join has to
        // come before the locals it refers to go out of scope.
        done = true;
        reader.join();
        EXPECT_EQ(odd.load(), 0u) << "a reader saw a value between the steps";
      },
      [](TestDevice& device) {
        ::mkdir(device.work("diag").c_str(), 0755);
        device.writeConfig("factory_reset", "reset\n");
      });
}

// --- The installable editions ---

TEST(HipService, FactoryResetOfAnInstallableEdition) {
  VELOMAR_REQUIRE_ROOT();
  // `filesPresent` false checks that a reset copes with files that are not there. `managerHeard`
  // false checks that the local cleaning goes on when the manager does not answer.
  const struct {
    const char* what;
    bool cleanDeviceId;
    bool managerHeard;
    bool filesPresent;
  } cases[] = {
      {"keeps the device id", false, true, true},
      {"removes the device id", true, true, true},
      {"manager unreachable", true, false, true},
      {"nothing to remove", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runInPrivateMounts([&] {
      TestDevice device("ZVKns");
      RecordingLink link;
      link.resetHeard = c.managerHeard;
      const Names configFiles = {"device.key", "device.pem", "hipd.save",
                                 "m2_cache",   "device_id",  "vantor.conf"};
      const Names stateFiles = {"map.state", "peers", "run_mode"};
      if (c.filesPresent) {
        for (const auto& f : configFiles) device.writeConfig(f, "x\n");
        for (const auto& f : stateFiles) device.writeState(f, "x\n");
      }
      // Two keys with the same beginning, so the checks at the end can tell the removal of one key
      // from the removal of a whole prefix.
      globalstate_push_string("peers", "3");
      globalstate_push_string("peers_total", "3");
      // Built directly and not through create(), so this is the edition's own reset without any
      // feature taking part.
      Solvix solvix;
      GlobalCapture log;
      solvix.doFactoryReset(c.cleanDeviceId);

      // The same two calls in each case, in this order: the manager is told first, and the device
      // is marked as not managed whether or not it was reached.
      EXPECT_EQ(link.calls, (Names{"doFactoryReset(wait)", "setDeviceManaged(false)"}));
      for (const char* gone : {"device.key", "device.pem", "hipd.save", "m2_cache"})
        EXPECT_FALSE(FileUtils::fileExists(device.config(gone))) << gone;
      for (const char* gone : {"map.state", "peers"})
        EXPECT_FALSE(FileUtils::fileExists(device.state(gone))) << gone;
      // Without files at the start, the checks for those that must survive would fail for no
      // reason of the reset.
      if (c.filesPresent) {
        // The device id goes only on request, while the settings and the run mode file stay in
        // either case.
        EXPECT_EQ(FileUtils::fileExists(device.config("device_id")), !c.cleanDeviceId);
        EXPECT_TRUE(FileUtils::fileExists(device.config("vantor.conf")));
        EXPECT_TRUE(FileUtils::fileExists(device.state("run_mode")));
      }
      std::string value;
      EXPECT_FALSE(globalstate_fetch(value, "peers"));
      EXPECT_TRUE(globalstate_fetch(value, "peers_total")) << "only the one key";
      const auto started = linesWith(log.lines, "doFactoryReset initiated by user");
      ASSERT_EQ(started.size(), 1u);
      // The log line names the cleaning of the device id exactly when it was asked for.
      EXPECT_EQ(started[0].find("with cleaning device ID") != std::string::npos, c.cleanDeviceId)
          << started[0];
    });
  }
}

}  // namespace
