// Operations of the plug-in whose behaviour comes with units of their own
// (peer and relay queries, relay probes, user tokens, per-tunnel DNS, HA,
// events). Until those units are in, each leaves the plug-in as it is
// and answers as for an unknown peer or "nothing new".
#include <ostream>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

bool HipConfigPlugin::verifyPublicKey(const IPAddress&, EVP_PKEY*) {
  return false;
}

void HipConfigPlugin::deactivateHAConfig(const std::string&) {}
void HipConfigPlugin::setHAMode(bool) {}
void HipConfigPlugin::updateCurrentUAuthToken(const JsonHash&) {}
bool HipConfigPlugin::replaceBypassGateway(int64_t) {
  return false;
}
void HipConfigPlugin::addRemoveResolvedIP(const std::string&, const std::vector<IPAddress>&, bool) {}
void HipConfigPlugin::checkApplyPerTunnelDNS(bool) {}
void HipConfigPlugin::figureLandingPageURI() {}

void HipConfigPlugin::resetCleartextDns() {
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), InterfaceDNSSettings{});
}

void HipConfigPlugin::restartDaemon() {
  OSUtils::restartDaemon();
}

bool HipConfigPlugin::updateRelayConfig(const std::shared_ptr<M2OverlayConfig>&,
                                        const std::shared_ptr<M2OverlayConfig>&) {
  return false;
}
void HipConfigPlugin::probeHistoryReset() {}
void HipConfigPlugin::updateLocalUAuth(const M2Peer&) {}
void HipConfigPlugin::dropPeerToken(const std::string&) {}
bool HipConfigPlugin::isUAuthOkayForPeer(const std::string&) {
  return false;
}
void HipConfigPlugin::uauthHouseKeeping() {}
void HipConfigPlugin::peerEnabledEvent(const M2Peer&, bool) {}
