// Operations of the plug-in whose behaviour comes with units of their own
// (applying the overlay model, the HIP settings, peer and relay queries,
// underlay selection, user tokens, per-tunnel DNS, port
// groups, HA). Until those units are in, each leaves the plug-in as it is
// and answers as for an unknown peer or "nothing new".
#include <ostream>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

bool HipConfigPlugin::verifyPublicKey(const IPAddress&, EVP_PKEY*) {
  return false;
}

int HipConfigPlugin::setUnderlayIpAddress(const std::string&) {
  return -1;
}

void HipConfigPlugin::updateM2Config(const JsonNode*) {}
void HipConfigPlugin::handleDeltaConfig(const JsonNode*, bool) {}
void HipConfigPlugin::selectUnderlay(const JsonArray&) {}
void HipConfigPlugin::resetConfig() {}
void HipConfigPlugin::deactivateHAConfig(const std::string&) {}
void HipConfigPlugin::setHAMode(bool) {}
void HipConfigPlugin::updateCurrentUAuthToken(const JsonHash&) {}
bool HipConfigPlugin::setRelayEnabled(bool) {
  return false;
}
bool HipConfigPlugin::setHIPPortConfig(const std::string&) {
  return false;
}
void HipConfigPlugin::setLSIPrefix(const std::string&) {}
void HipConfigPlugin::portGroupMapping(const JsonHash&) {}
void HipConfigPlugin::yrdVersion(const std::string&) {}
bool HipConfigPlugin::replaceBypassGateway(int64_t) {
  return false;
}
void HipConfigPlugin::setTransform(const std::string&) {}
void HipConfigPlugin::setDhcpPassthrough(const std::set<std::pair<int, int>>&) {}
void HipConfigPlugin::setDscpPassthrough(bool) {}
void HipConfigPlugin::addRemoveResolvedIP(const std::string&, const std::vector<IPAddress>&, bool) {}
bool HipConfigPlugin::enqueueHipdRequest(std::unique_ptr<JsonHash>& request) {
  return hipd_queue->enqueue(request);
}
void HipConfigPlugin::rekeyTunnels() {}
void HipConfigPlugin::checkApplyPerTunnelDNS(bool) {}
void HipConfigPlugin::changeMasterInterface(const std::string&) {}
void HipConfigPlugin::figureLandingPageURI() {}
void HipConfigPlugin::checkSaveConfig() {}

void HipConfigPlugin::resetCleartextDns() {
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), InterfaceDNSSettings{});
}

void HipConfigPlugin::restartDaemon() {
  OSUtils::restartDaemon();
}
