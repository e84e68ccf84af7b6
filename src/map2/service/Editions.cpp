/*
 * Fills the feature list of the service for each edition and resets an installable agent to its
 * unmanaged state. Every createInstance() here starts with that of a base class, so the four
 * common features of HipService come first and the edition's own follow in the order written. That
 * order is also the order in which HipService passes events on, so moving a line changes which
 * feature hears of an event first.
 */
#include "map2/service/Editions.h"

#include "map2/cache/M2ClientLink.h"
#include "map2/feature/FeatureInterfaces.h"
#include "map2/service/ServiceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

using m2service_detail::serviceLog;

// Null in two cases: no service has been created yet, or the running one is an appliance edition,
// which does not derive from HipInstallable.
HipInstallable* HipInstallable::getInstance() {
  return dynamic_cast<HipInstallable*>(HipService::getInstance());
}

// Solvix has no override, so a host agent is set up by this method directly.
void HipInstallable::createInstance() {
  HipService::createInstance();
  registerFeaturesLinuxSolvix();
}

// Among the lists for installable agents this is the one without UAuth, and the only one with Wifi
// and RemoteVelsh.
void HipInstallable::registerFeaturesLinuxSolvix() {
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(Monitor);
  HIP_REGISTER_FEATURE(NetworkMonitor);
  HIP_REGISTER_FEATURE(PacketCapture);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(LinkManager);
  HIP_REGISTER_FEATURE(HealthReporting);
  HIP_REGISTER_FEATURE(Map2ProtoBuf);
  HIP_REGISTER_FEATURE(Firmware);
  HIP_REGISTER_FEATURE(DNSCache);
  HIP_REGISTER_FEATURE(Wifi);
  HIP_REGISTER_FEATURE(M2OverHip);
  HIP_REGISTER_FEATURE(RemoteVelsh);
  HIP_REGISTER_FEATURE(WebsocketMapProxy);
}

// The only list with NetInterfaceFactory, the feature that HipService::tapUp() calls. It stands
// near the front, ahead of LinkManager and FullTunnel, and so gets each event before them.
void HipInstallable::registerFeaturesWinSolvix() {
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(NetInterfaceFactory);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(SystemStatus);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(LinkManagerMonitor);
  HIP_REGISTER_FEATURE(LinkManager);
  HIP_REGISTER_FEATURE(UAuth);
  HIP_REGISTER_FEATURE(Map2ProtoBuf);
  HIP_REGISTER_FEATURE(HealthReporting);
  HIP_REGISTER_FEATURE(DevicesBasic);
  HIP_REGISTER_FEATURE(UnderlayFirewall);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(FullTunnel);
  HIP_REGISTER_FEATURE(Firmware);
  HIP_REGISTER_FEATURE(DNSCache);
  HIP_REGISTER_FEATURE(WebsocketMapProxy);
}

// Has DevicesBasic, which HipService::routesUp() calls, but neither LinkManager nor Map2ProtoBuf.
void HipInstallable::registerFeaturesMacOSSolvix() {
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(UAuth);
  HIP_REGISTER_FEATURE(DevicesBasic);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(PacketCapture);
  HIP_REGISTER_FEATURE(Firmware);
  HIP_REGISTER_FEATURE(M2OverHip);
  HIP_REGISTER_FEATURE(DNSCache);
  HIP_REGISTER_FEATURE(HealthReporting);
}

// The shortest of the lists for installable agents, with eleven features; LinkManager, Firmware
// and M2OverHip are not among them.
void HipInstallable::registerFeaturesAndroidSolvix() {
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(UAuth);
  HIP_REGISTER_FEATURE(DevicesBasic);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(Monitor);
  HIP_REGISTER_FEATURE(PacketCapture);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(HealthReporting);
  HIP_REGISTER_FEATURE(DNSCache);
}

// Holds the eleven features of the Android list, in a slightly different order, and adds
// SystemStatus, LinkManager, Map2ProtoBuf and M2OverHip.
void HipInstallable::registerFeaturesiOSSolvix() {
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(UAuth);
  HIP_REGISTER_FEATURE(DevicesBasic);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(PacketCapture);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(Monitor);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(SystemStatus);
  HIP_REGISTER_FEATURE(LinkManager);
  HIP_REGISTER_FEATURE(HealthReporting);
  HIP_REGISTER_FEATURE(Map2ProtoBuf);
  HIP_REGISTER_FEATURE(M2OverHip);
  HIP_REGISTER_FEATURE(DNSCache);
}

// Works from the outside in: the manager is told while the identity files are still in place, then
// the device is marked unmanaged, and only then are the files removed. Deleting the files first
// would leave the call to the manager without them.
void HipInstallable::doFactoryReset(bool cleanDeviceId) {
  QVL_LOG(serviceLog(), QVL_LOGLEVEL_INFO, "doFactoryReset initiated by user")
      .add("device", cleanDeviceId ? "with cleaning device ID" : "");
  // The reset goes on whether or not the manager heard of it.
  M2::clientLink().doFactoryReset(true);
  M2::clientLink().setDeviceManaged(false);
  // A missing file is no error.
  FileUtils::removeFile(DeviceUtils::getConfigPath("device.key"));
  FileUtils::removeFile(DeviceUtils::getConfigPath("device.pem"));
  FileUtils::removeFile(DeviceUtils::getConfigPath("hipd.save"));
  FileUtils::removeFile(DeviceUtils::getStatePath("map.state"));
  FileUtils::removeFile(DeviceUtils::getStatePath("peers"));
  FileUtils::removeFile(DeviceUtils::getConfigPath("m2_cache"));
  // The peers are held under this name in the global state as well as in the file, so removing the
  // file alone would not clear them.
  globalstate_clear("peers");
  // Without the flag the ID file stays, and the device can keep its ID through the reset.
  if (cleanDeviceId) FileUtils::removeFile(DeviceUtils::getConfigPath("device_id"));
}

// Names HipInstallable directly; the result is the same as through Solvix, which adds nothing of
// its own.
void Tarvix::createInstance() {
  HipInstallable::createInstance();
}

// Builds on HipService and not on HipInstallable, so none of the agent lists above apply. Kestrix
// has no override and gets exactly this list.
void Brontix::createInstance() {
  HipService::createInstance();
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(SystemStatus);
  HIP_REGISTER_FEATURE(Button);
  HIP_REGISTER_FEATURE(DiagnosticMode);
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(Provisioning);
  HIP_REGISTER_FEATURE(FactoryReset);
  HIP_REGISTER_FEATURE(HA);
  HIP_REGISTER_FEATURE(Dhcp);
  HIP_REGISTER_FEATURE(Firmware);
  HIP_REGISTER_FEATURE(Monitor);
  HIP_REGISTER_FEATURE(LinkManager);
  HIP_REGISTER_FEATURE(OverlayFirewall);
  HIP_REGISTER_FEATURE(DNSCache);
  HIP_REGISTER_FEATURE(PacketCapture);
  HIP_REGISTER_FEATURE(SerialOverIp);
  HIP_REGISTER_FEATURE(StatsReporting);
  HIP_REGISTER_FEATURE(HealthReporting);
  HIP_REGISTER_FEATURE(Wifi);
  HIP_REGISTER_FEATURE(AdvancedNetworking);
  HIP_REGISTER_FEATURE(NetworkMonitor);
  HIP_REGISTER_FEATURE(RemoteLogging);
  HIP_REGISTER_FEATURE(Map2ProtoBuf);
  HIP_REGISTER_FEATURE(PortMirroring);
  HIP_REGISTER_FEATURE(RemoteVelsh);
  HIP_REGISTER_FEATURE(M2OverHip);
  HIP_REGISTER_FEATURE(Nmap);
  HIP_REGISTER_FEATURE(AgileDevices);
  HIP_REGISTER_FEATURE(LocalHTTPProxy);
  HIP_REGISTER_FEATURE(Bypass);
  HIP_REGISTER_FEATURE(WebsocketMapProxy);
  HIP_REGISTER_FEATURE(WebsocketProxy);
}

// Skips Brontix::createInstance() on purpose of the shorter list: going through it would also
// enable features such as Provisioning and LinkManager, and those named in both lists would each
// be logged as already registered.
void HipDirigon::createInstance() {
  HipService::createInstance();
  HIP_REGISTER_FEATURE(Button);
  HIP_REGISTER_FEATURE(EventLogging);
  HIP_REGISTER_FEATURE(System);
  HIP_REGISTER_FEATURE(SystemStatus);
  HIP_REGISTER_FEATURE(DiagnosticMode);
  HIP_REGISTER_FEATURE(Platform);
  HIP_REGISTER_FEATURE(Firmware);
  HIP_REGISTER_FEATURE(Monitor);
  HIP_REGISTER_FEATURE(NetworkMonitor);
  HIP_REGISTER_FEATURE(RemoteVelsh);
  HIP_REGISTER_FEATURE(HipDirigon);
}
