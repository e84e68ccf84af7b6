// Operations of the plug-in whose behaviour comes with units of their own
// (peer and relay queries, relay probes, per-tunnel DNS, HA, events). Until
// those units are in, each leaves the plug-in as it is and answers as for
// an unknown peer or "nothing new".
#include <ostream>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

void HipConfigPlugin::addRemoveResolvedIP(const std::string&, const std::vector<IPAddress>&, bool) {}
void HipConfigPlugin::figureLandingPageURI() {}

void HipConfigPlugin::resetCleartextDns() {
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), InterfaceDNSSettings{});
}

void HipConfigPlugin::restartDaemon() {
  OSUtils::restartDaemon();
}

void HipConfigPlugin::peerEnabledEvent(const M2Peer&, bool) {}
