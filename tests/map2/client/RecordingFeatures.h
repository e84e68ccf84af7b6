// A recording feature under every interface name the dispatch thread calls:
// each call is kept as one line "<Interface>.<operation> <arguments>" (JSON
// arguments in their text form, null as "null", arguments separated by
// "|"), with the name of the thread it ran on. No test framework here: the
// fuzz target records with the same features.
//
//   dispatchtest::installFeatures();
//   handler.handleDeltaConfig(config.get());
//   EXPECT_EQ(dispatchtest::Calls::take(), (std::vector<std::string>{"HipConfig.configureHipRelay false"}));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "map2/feature/FeatureInterfaces.h"
#include "map2/feature/VLEvent.h"
#include "support/LiveFeature.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace dispatchtest {

// Both vectors grow and empty together under one mutex, so entry i of the threads belongs to entry
// i of the lines. There are only static members: recorders on different threads and the test
// itself reach the same log without passing an object around.
class Calls {
 public:
  // The thread name is read before the lock is taken, so the lock covers just the two appends.
  // Both happen under the same lock, otherwise two recording threads could interleave and a line
  // would be paired with the wrong thread name.
  static void add(const std::string& line) {
    std::string thread;
    thread_getname(thread);
    std::lock_guard lock(state().mutex);
    state().lines.push_back(line);
    state().threads.push_back(thread);
  }
  // Hands out the lines and starts the log afresh. The thread names are dropped here too, so a
  // test that wants them has to call threads() before take().
  static std::vector<std::string> take() {
    std::lock_guard lock(state().mutex);
    state().threads.clear();
    // The exchange moves the lines out and leaves an empty vector behind. The result is built
    // before the lock guard is destroyed, so no add() can slip in between.
    return std::exchange(state().lines, {});
  }
  // The threads of the calls since the last take, in call order.
  static std::vector<std::string> threads() {
    // Returns a copy and clears nothing, so its entries line up with those of a peek() as long as
    // no call is recorded between the two.
    std::lock_guard lock(state().mutex);
    return state().threads;
  }
  // Copies the lines and leaves them in place. A test can call it repeatedly while another thread
  // is still recording, and a later take() still returns the same lines from the start.
  static std::vector<std::string> peek() {
    std::lock_guard lock(state().mutex);
    return state().lines;
  }

 private:
  // The mutex lives beside the data it guards; every access in Calls takes it first.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> threads;
  };
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe. The member function is implicitly inline, so all source files that include this
  // header share one log.
  static State& state() {
    static State s;
    return s;
  }
};

// The arg overloads turn one argument into its text. Strings go in as they are, without quotes or
// escapes, so a single argument "a|b" reads the same as the two arguments "a" and "b".
inline std::string arg(const std::string& text) {
  return text;
}
// Needed for string literals: without it the pointer would convert to bool rather than to
// std::string, and the text would be recorded as "true". The pointer must not be null.
inline std::string arg(const char* text) {
  return text;
}
// An exact match for bool; without it a bool would be promoted to int and recorded as 1 or 0.
inline std::string arg(bool value) {
  return value ? "true" : "false";
}
inline std::string arg(int value) {
  return std::to_string(value);
}
// Without this overload a long would convert equally well to int, short or bool, and the call
// would not compile as ambiguous.
inline std::string arg(long value) {
  return std::to_string(value);
}
// std::to_string has no overload for short; the value is promoted to int, so 3 becomes "3".
inline std::string arg(short value) {
  return std::to_string(value);
}
// Pointers to JsonHash and JsonArray arrive here too, because a conversion to the base class is
// preferred to one to bool. A null pointer is a valid argument and leaves a visible "null" in the
// line.
inline std::string arg(const JsonNode* node) {
  return node == nullptr ? "null" : node->toString();
}
// For the interfaces that pass JSON by reference, where there is no null case to record.
inline std::string arg(const JsonNode& node) {
  return node.toString();
}

// Builds the whole line first and hands it over in one add(), so lines from different threads
// never mix. An argument of a type without a fitting arg overload fails to compile; add the
// overload above.
template <class... A>
void record(const char* what, const A&... args) {
  std::string line = what;
  // The fold below runs left to right and changes the separator after the first argument:
  // record("X.y", "k5", true) gives "X.y k5|true". With no arguments it does nothing, so the line
  // is the bare name without a trailing space.
  const char* sep = " ";
  ((line += sep, line += arg(args), sep = "|"), ...);
  // add() runs on the thread that called the feature, which is what makes the stored thread name
  // meaningful.
  Calls::add(line);
}

// The text before the dot names the interface, not the recorder class. It is what tells
// Platform.notify from LinkManager.notify, so keep it when adding an operation.
class RecPlatform : public PlatformFeaturePluggable {
 public:
  // The answer is true whatever the address and mask are; a test cannot select another one here,
  // unlike with flushDirigonSourcedConfig().
  bool setAgentTunnelOverlayIP(const std::string& ip, const std::string& mask) override {
    record("Platform.setAgentTunnelOverlayIP", ip, mask);
    return true;
  }
  void configureActivityReporting(const JsonHash* c) override {
    record("Platform.configureActivityReporting", c);
  }
  void configurePortGroups(const JsonNode* c) override { record("Platform.configurePortGroups", c); }
  void notify(const std::string& what) override { record("Platform.notify", what); }
  // Only the "msg" value is kept. Two messages that differ in other members leave the same line.
  void publishLastboot(const JsonMessage& m) override {
    record("Platform.publishLastboot", m.getStringValue("msg"));
  }
  // Reads "msg" through the pointer, so the message must not be null; the null form of arg() does
  // not apply here.
  void updateUnderlayIP(const JsonHash* m) override {
    record("Platform.updateUnderlayIP", m->getStringValue("msg"));
  }
  void tearDownPortGroups() override { record("Platform.tearDownPortGroups"); }
  void configurePlatform(const std::string& key, const JsonHash* o) override {
    record("Platform.configurePlatform", key, o);
  }
  bool setPlatformFromCloudAttributes(const std::string& a) override {
    record("Platform.setPlatformFromCloudAttributes", a);
    return true;
  }
  void publishConfig() override { record("Platform.publishConfig"); }
};

class RecHipConfig : public HipConfigFeaturePluggable {
 public:
  void configureHipPort(int port) override { record("HipConfig.configureHipPort", port); }
  void configureLsiPrefix(const std::string& p) override { record("HipConfig.configureLsiPrefix", p); }
  void configureHipTransform(const std::string& t) override { record("HipConfig.configureHipTransform", t); }
  void configureHipRelay(bool on) override { record("HipConfig.configureHipRelay", on); }
  // A null configuration is recorded like any other value: "HipConfig.configureDnsClient
  // null|false".
  void configureDnsClient(const JsonHash* c, bool perClient) override {
    record("HipConfig.configureDnsClient", c, perClient);
  }
  void configureDirigonVersion(const std::string& v) override {
    record("HipConfig.configureDirigonVersion", v);
  }
  void configureDscpPassthrough(bool on) override { record("HipConfig.configureDscpPassthrough", on); }
  void restartHIP() override { record("HipConfig.restartHIP"); }
  // The service's broadcasts, heard here once for all features: every
  // edition lists this feature.
  void handleSignal(int signum) override { record("Service.handleSignal", signum); }
  void bridgeUp() override { record("Service.bridgeUp"); }
  void featureFlags(const JsonArray* flags) override { record("Service.featureFlags", flags); }
  // Only the kind is recorded. The platform configuration is left unnamed, so a test cannot tell
  // from the line which one was passed.
  void platformUpdated(int kind, const PlatformConfig*) override { record("Service.platformUpdated", kind); }
  // Neither argument reaches the line; it shows only that a reload was broadcast.
  void reload(const Settings&, const PlatformConfig*) override { record("Service.reload"); }
};

class RecSerialOverIp : public SerialOverIpFeaturePluggable {
 public:
  void configureSerialOverIp(const JsonArray* c) override { record("SerialOverIp.configureSerialOverIp", c); }
};

class RecPortMirroring : public PortMirroringFeaturePluggable {
 public:
  void configurePortMirroring(const JsonArray* c) override {
    record("PortMirroring.configurePortMirroring", c);
  }
};

class RecHealth : public HealthReportingFeaturePluggable {
 public:
  void configureHealthReporting(const JsonHash* c) override {
    record("HealthReporting.configureHealthReporting", c);
  }
  // The data may be null; the flag still follows it after the separator, as in
  // "HealthReporting.reportHealthData null|true".
  void reportHealthData(const JsonNode* d, bool now) override {
    record("HealthReporting.reportHealthData", d, now);
  }
};

class RecProtoBuf : public Map2ProtoBufFeaturePluggable {
 public:
  void configureActivityReporting(const JsonHash& c) override {
    record("Map2ProtoBuf.configureActivityReporting", c);
  }
  void configureOverlayActivityLogging(const JsonHash& c) override {
    record("Map2ProtoBuf.configureOverlayActivityLogging", c);
  }
  // Keeps just the "msg" value of the event, while the two configuration calls above record their
  // complete JSON.
  void handleVelomarEventJson(const JsonHash& e) override {
    record("Map2ProtoBuf.handleVelomarEventJson", e.getStringValue("msg"));
  }
};

class RecStats : public StatsReportingFeaturePluggable {
 public:
  // Periodic calls leave no line, here and in the other recorders that override this. Otherwise
  // the list a test compares would depend on how often the timer fired.
  void doPeriodic(const std::string&) override {}
  void configureStatsReporting(const JsonHash& c) override {
    record("StatsReporting.configureStatsReporting", c);
  }
  void runNow() override { record("StatsReporting.runNow"); }
};

class RecOverlayFirewall : public OverlayFirewallFeaturePluggable {
 public:
  void updateFirewallConfig(const JsonHash* c) override { record("OverlayFirewall.updateFirewallConfig", c); }
};

// Has the same operation name as the overlay recorder; the prefix alone shows which of the two
// firewalls was configured.
class RecUnderlayFirewall : public UnderlayFirewallFeaturePluggable {
 public:
  void updateFirewallConfig(const JsonHash* c) override {
    record("UnderlayFirewall.updateFirewallConfig", c);
  }
};

class RecDhcp : public DhcpFeaturePluggable {
 public:
  void configureDhcp(const JsonNode* c) override { record("Dhcp.configureDhcp", c); }
  void clearDhcpConfig() override { record("Dhcp.clearDhcpConfig"); }
};

class RecMonitor : public MonitorFeaturePluggable {
 public:
  void monitorIds(const JsonArray* ids) override { record("Monitor.monitorIds", ids); }
  void updateMonitor(const std::string& id, const JsonNode* d) override {
    record("Monitor.updateMonitor", id, d);
  }
};

class RecLinkManager : public LinkManagerFeaturePluggable {
 public:
  void updateConfig(const std::string& key, const JsonNode* c) override {
    record("LinkManager.updateConfig", key, c);
  }
  void notify(const std::string& what) override { record("LinkManager.notify", what); }
  void publishUnderlayIPs() override { record("LinkManager.publishUnderlayIPs"); }
};

class RecWsProxy : public WebsocketProxyFeaturePluggable {
 public:
  void enableRelay(bool on) override { record("WebsocketProxy.enableRelay", on); }
  void setClientCertDN(const JsonNode* dn) override { record("WebsocketProxy.setClientCertDN", dn); }
  void setClientCert(const std::string& c) override { record("WebsocketProxy.setClientCert", c); }
  void clearClientCert(const JsonHash& r) override { record("WebsocketProxy.clearClientCert", r); }
};

class RecWsMapProxy : public WebsocketMapProxyFeaturePluggable {
 public:
  void selectUnderlay(const JsonArray& links) override { record("WebsocketMapProxy.selectUnderlay", links); }
};

class RecFirmware : public FirmwareFeaturePluggable {
 public:
  void handleFirmwareUpdate(const JsonHash* r, bool force) override {
    record("Firmware.handleFirmwareUpdate", r, force);
  }
};

class RecProvisioning : public ProvisioningFeaturePluggable {
 public:
  // Records the server list, which may be null, and the code, then answers true in every case.
  bool migrateDirigon(const JsonArray* servers, std::string code) override {
    record("Provisioning.migrateDirigon", servers, code);
    return true;
  }
  void generateLegacyCsr(const std::string& key, const JsonHash* o) override {
    record("Provisioning.generateLegacyCsr", key, o);
  }
  void installCertificate(const std::string& key, const JsonHash* o) override {
    record("Provisioning.installCertificate", key, o);
  }
};

// Most operations here share one signature, a key and an options object, and come from the macro.
// Those with other parameters are written out after it.
class RecSupport : public SupportFeaturePluggable {
 public:
// The operation name is used twice, as the method name and, through #op, as text joined to
// "Support.". REC_SUPPORT(pingOverlay) thus records "Support.pingOverlay k5|{"o":1}" for key k5.
// The override keyword turns a misspelt name into a compile error, and the #undef after the list
// keeps the macro out of the including files.
#define REC_SUPPORT(op)                                         \
  void op(const std::string& key, const JsonHash* o) override { \
    record("Support." #op, key, o);                             \
  }
  REC_SUPPORT(checkRelayProbes)
  REC_SUPPORT(pingOverlay)
  REC_SUPPORT(pingUnderlay)
  REC_SUPPORT(checkSecurityAssociations)
  REC_SUPPORT(checkRelayConnections)
  REC_SUPPORT(runIperfSrv)
  REC_SUPPORT(runIperfCli)
  REC_SUPPORT(runTraceRoute)
  REC_SUPPORT(getSignalStrength)
  REC_SUPPORT(setUnderlayConfig)
  REC_SUPPORT(tmstatQuery)
  REC_SUPPORT(wakeOnLAN)
  REC_SUPPORT(diagCurl)
  REC_SUPPORT(diagTCPConnect)
#undef REC_SUPPORT
  void handleDiagnosticInfoRequest(const std::string& a, const std::string& b) override {
    record("Support.handleDiagnosticInfoRequest", a, b);
  }
  void detectDevices(const JsonHash* o) override {
    record("Support.detectDevices", o);
  }
  // Needs a message that is not null, and records only its "msg" value.
  void ifdumpToFile(const JsonMessage* m) override {
    record("Support.ifdumpToFile", m->getStringValue("msg"));
  }
  // Leaves no line, so a test cannot observe this call through Calls.
  void changeMasterInterface(const char*) override {}
};

class RecPacketCapture : public PacketCaptureFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void startPacketCapture(const std::string& key, const JsonHash* o) override {
    record("PacketCapture.startPacketCapture", key, o);
  }
  void stopPacketCapture(const std::string& key) override { record("PacketCapture.stopPacketCapture", key); }
};

class RecSystemStatus : public SystemStatusFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  // The status is recorded as the number of its enumerator, so expected lines depend on the order
  // in which AnManager declares them.
  void setStatus(AnManager::SystemStatus s, bool on) override {
    record("SystemStatus.setStatus", static_cast<int>(s), on);
  }
  void updateStatus(const std::string& s, bool set) override { record("SystemStatus.updateStatus", s, set); }
  void updateErrorStatus(const std::string& s, bool set) override {
    record("SystemStatus.updateErrorStatus", s, set);
  }
  void unmanaged() override { record("SystemStatus.unmanaged"); }
  void blinkPattern(const std::string& p, short count) override {
    record("SystemStatus.blinkPattern", p, count);
  }
  void blink(bool on, long seconds) override { record("SystemStatus.blink", on, seconds); }
};

class RecUAuth : public UAuthFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void userAuthUrlResponse(const std::string& a, const std::string& b) override {
    record("UAuth.userAuthUrlResponse", a, b);
  }
  // All four arguments are kept, and the data may be null: a refused login can read
  // "UAuth.userAuthResponse false|u7|denied|null".
  void userAuthResponse(bool ok, std::string usid, const std::string& msg, const JsonHash* d) override {
    record("UAuth.userAuthResponse", ok, usid, msg, d);
  }
  void configureUserAuth(bool on, const JsonArray* p, bool storage) override {
    record("UAuth.configureUserAuth", on, p, storage);
  }
  void terminateSession() override { record("UAuth.terminateSession"); }
};

class RecRemoteLogging : public RemoteLoggingFeaturePluggable {
 public:
  // Either object may be null on its own; both places stay in the line, so "null|{}" and "{}|null"
  // remain distinct.
  void configure(const JsonHash* c, const JsonHash* d) override { record("RemoteLogging.configure", c, d); }
};

class RecDnsCache : public DNSCacheFeaturePluggable {
 public:
  void configure(const JsonHash* c) override { record("DNSCache.configure", c); }
};

class RecWifi : public WifiFeaturePluggable {
 public:
  void configureWifi(const std::string& ssid, const std::string& auth, const std::string& key) override {
    record("Wifi.configureWifi", ssid, auth, key);
  }
  void wifiScanAsync(const std::string& key, const std::string& ifname) override {
    record("Wifi.wifiScanAsync", key, ifname);
  }
  void handleConfig(const JsonNode* c) override { record("Wifi.handleConfig", c); }
};

class RecDevicesBasic : public DevicesBasicFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void handleConfig(const JsonNode* c) override { record("DevicesBasic.handleConfig", c); }
  void routesUp() override { record("DevicesBasic.routesUp"); }
};

class RecHA : public HAFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void handleConfig(const JsonNode* c) override { record("HA.handleConfig", c); }
};

class RecFullTunnel : public FullTunnelFeaturePluggable {
 public:
  void handleConfig(const JsonNode* c) override { record("FullTunnel.handleConfig", c); }
};

class RecAdvanced : public AdvancedNetworkingFeaturePluggable {
 public:
  void configureSpanningTree(bool on) override { record("AdvancedNetworking.configureSpanningTree", on); }
  void configurePathMtu(bool on) override { record("AdvancedNetworking.configurePathMtu", on); }
};

class RecSystem : public SystemFeaturePluggable {
 public:
  void handlePoweroffRequest() override { record("System.handlePoweroffRequest"); }
  void setLogLevel(const std::string& key, const JsonHash* o) override {
    record("System.setLogLevel", key, o);
  }
};

class RecDiag : public DiagnosticModeFeaturePluggable {
 public:
  void diagnosticMode() override { record("DiagnosticMode.diagnosticMode"); }
  void clearCaches() override { record("DiagnosticMode.clearCaches"); }
};

class RecFactoryReset : public FactoryResetFeaturePluggable {
 public:
  // Not recorded. Only doFactoryReset() and flushDirigonSourcedConfig() show up in the log.
  void resetDevice() override {}
  void doPeriodic(const std::string&) override {}
  // The call is recorded before the answer is read, and the answer is the one the test has put in
  // flushAnswer.
  bool flushDirigonSourcedConfig() override {
    record("FactoryReset.flushDirigonSourcedConfig");
    return flushAnswer.load();
  }
  void doFactoryReset(bool keepIdentity, const std::string& reason, bool reboot) override {
    record("FactoryReset.doFactoryReset", keepIdentity, reason, reboot);
  }
  // Atomic because a test may set it on its own thread while the feature is called on another. It
  // belongs to the instance and starts as false.
  std::atomic<bool> flushAnswer{false};
};

class RecHipDirigon : public HipDirigonFeaturePluggable {
 public:
  void hipStarted() override { record("HipDirigon.hipStarted"); }
};

class RecM2ClientFeature : public M2ClientFeaturePluggable {
 public:
  void doPeriodic(const std::string&) override {}
  void connect() override { record("M2Client.connect"); }
  void setDisconnectedMode(int mode) override { record("M2Client.setDisconnectedMode", mode); }
};

class RecRemoteVelsh : public RemoteVelshFeaturePluggable {
 public:
  // Answers true without creating anything; the line with key and options is the whole effect.
  bool createInstance(const std::string& key, const JsonHash* o) override {
    record("RemoteVelsh.createInstance", key, o);
    return true;
  }
};

// Event records as "<subtype> <misc>"; the record is freed here.
class RecEvents : public EventLoggingFeaturePluggable {
 public:
  // Takes ownership of the event, which must therefore come from new and must not be used by the
  // caller afterwards. The owner is set up first, so the event is freed even if building the line
  // throws.
  void addEvent(VLEvent::Event* event) override {
    std::unique_ptr<VLEvent::Event> owned(event);
    // The JSON form is a separate object that the caller of asJson() has to free, hence the second
    // owner.
    std::unique_ptr<JsonHash> json(owned->asJson());
    // Subtype and misc text are joined into a single argument, so a space and not "|" stands
    // between them: "Event support_request request=velsh key=k5". The prefix is a plain "Event"
    // without an operation name.
    record("Event", owned->subtype() + " " + json->getStringValue(VLEvent::Event::columnName(VLEvent::misc)));
  }
};

using velomar::test::feature;

// Passes every recorder above to feature(). A new recorder class needs its own line here, as
// nothing else in this header does that. The log is separate from the features and is not emptied
// here; call Calls::take() for a fresh start.
inline void installFeatures() {
  feature<RecPlatform>();
  feature<RecHipConfig>();
  feature<RecSerialOverIp>();
  feature<RecPortMirroring>();
  feature<RecHealth>();
  feature<RecProtoBuf>();
  feature<RecStats>();
  feature<RecOverlayFirewall>();
  feature<RecUnderlayFirewall>();
  feature<RecDhcp>();
  feature<RecMonitor>();
  feature<RecLinkManager>();
  feature<RecWsProxy>();
  feature<RecWsMapProxy>();
  feature<RecFirmware>();
  feature<RecProvisioning>();
  feature<RecSupport>();
  feature<RecPacketCapture>();
  feature<RecSystemStatus>();
  feature<RecUAuth>();
  feature<RecRemoteLogging>();
  feature<RecDnsCache>();
  feature<RecWifi>();
  feature<RecDevicesBasic>();
  feature<RecHA>();
  feature<RecFullTunnel>();
  feature<RecAdvanced>();
  feature<RecSystem>();
  feature<RecDiag>();
  feature<RecFactoryReset>();
  feature<RecHipDirigon>();
  feature<RecM2ClientFeature>();
  feature<RecRemoteVelsh>();
  feature<RecEvents>();
}

}  // namespace dispatchtest
