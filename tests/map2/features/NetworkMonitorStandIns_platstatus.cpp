// Do-nothing definitions of the network monitor's event half, so the status
// report's tests link before that half exists in this tree. Delete this file
// once NetworkMonitorFeatureLinux.cpp defines them.
#include "map2/features/NetworkMonitorFeatureLinux.h"

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/NetlinkMonitor.h"

// Lets the monitor object be built and linked while its subscriptions, lifecycle calls and kernel
// event callbacks leave all state as it was. Since nothing here fills the LSI prefix, the group
// tables or the pending flag, the tests write them directly under eventMutex before they ask for a
// report. The path is only stored; no function below opens it.
std::string NetworkMonitorFeaturePluggableImpl::rtTablesPath = "/etc/iproute2/rt_tables";

NetworkMonitorFeaturePluggableImpl::NetworkMonitorFeaturePluggableImpl() = default;
NetworkMonitorFeaturePluggableImpl::~NetworkMonitorFeaturePluggableImpl() = default;

void NetworkMonitorFeaturePluggableImpl::reloadMonitors() {}
void NetworkMonitorFeaturePluggableImpl::clearMonitors() {}
// The callback is not kept, so it never fires and unsubscribe has nothing to undo.
void NetworkMonitorFeaturePluggableImpl::subscribe(const std::string&, const Callback&, unsigned) {}
void NetworkMonitorFeaturePluggableImpl::unsubscribe(const std::string&) {}
void NetworkMonitorFeaturePluggableImpl::initialize(const Settings&, const PlatformConfig*) {}
void NetworkMonitorFeaturePluggableImpl::reload(const Settings&, const PlatformConfig*) {}
void NetworkMonitorFeaturePluggableImpl::platformUpdated(int, const PlatformConfig*) {}
void NetworkMonitorFeaturePluggableImpl::destroy() {}
void NetworkMonitorFeaturePluggableImpl::doPeriodic(const std::string&) {}
void NetworkMonitorFeaturePluggableImpl::m2Updated(const std::string&, const JsonHash*) {}
void NetworkMonitorFeaturePluggableImpl::linkCallback(const std::string&, const Netlink::LinkInfo&, bool) {}
void NetworkMonitorFeaturePluggableImpl::addressCallback(const std::string&, const Netlink::LinkInfo&,
                                                         const IPCidr&, bool) {}
void NetworkMonitorFeaturePluggableImpl::routeCallback(const std::string&, const Route&, bool) {}
void NetworkMonitorFeaturePluggableImpl::neighborCallback(const std::string&, const Neighbor&, bool) {}
// The caller's map comes back as it was passed; the tests supply entries such as {2, "202"}
// through setTables instead.
void NetworkMonitorFeaturePluggableImpl::makePGmap(std::map<int, std::string>&) {}
void NetworkMonitorFeaturePluggableImpl::invokeCallbacks(const std::string&, NSEvents&) {}
// The lock is taken by reference and left alone, so the caller holds it afterwards exactly as
// before.
void NetworkMonitorFeaturePluggableImpl::underlayNeighborChange(const std::string&, const IPAddress&,
                                                                const MACAddress&, const MACAddress&,
                                                                std::unique_lock<std::mutex>&) {}
void NetworkMonitorFeaturePluggableImpl::recordEvent(const std::string&, unsigned, const std::string&,
                                                     unsigned) {}

// One object with static storage serves all tests in the process, so cached statuses outlive a
// test unless the fixture resets them. Keep it below rtTablesPath: within a file, globals are
// constructed in order of definition.
NetworkMonitorFeaturePluggableImpl NetworkMonitorFeaturePluggableImpl_ementation;
