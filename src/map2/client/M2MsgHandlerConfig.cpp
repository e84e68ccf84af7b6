// Configuration from the manager, whole and by changed channel: each known
// key of a channel, when its value has the expected kind, calls its
// operations in the order of its table.
#include <functional>
#include <memory>
#include <string>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MsgHandlerDetail.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/FeatureInterfaces.h"
#include "map2/service/AppMgrEvents.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

using m2client_detail::call;
using m2client_detail::logsrc;

// Kinds of values, by JSON type code; Any takes every value, null included.
enum Kind { Object = 0, String = 1, Array = 2, Bool = 3, Number = 4, Any = -1 };

// The key's value when it is present with the kind, else null.
const JsonNode* member(const JsonHash& channel, const char* key, Kind kind) {
  const JsonNode* value = channel.get(key);
  if (value == nullptr) return nullptr;
  // A value of the wrong kind looks the same to callers as a missing key: "relay":"true" is a
  // string where a boolean is expected, so the relay setting is left as it was.
  if (kind == Any || value->getType() == kind) return value;
  return nullptr;
}

const JsonHash* objectMember(const JsonHash& channel, const char* key) {
  const JsonNode* value = member(channel, key, Object);
  return value == nullptr ? nullptr : value->asObject();
}

const JsonArray* arrayMember(const JsonHash& channel, const char* key) {
  const JsonNode* value = member(channel, key, Array);
  return value == nullptr ? nullptr : value->asArray();
}

// The state message a reboot leaves with the agent service.
void sendRebootState(const char* state) {
  // Without an agent service there is nobody to tell, and the reboot goes on without the message.
  HipService* service = HipService::getInstance();
  if (service == nullptr) return;
  // The state name is pasted into the JSON text unescaped, so it must hold no quotes or
  // backslashes; the callers pass fixed names such as "reboot".
  JsonMessage message(std::string(R"({"msg":"vantor_states","state_name":")") + state +
                      R"(","add_substates":{"spinner":"spinner"}})");
  service->sendVantorStates(&message);
}

// Applies the device's own settings. Each key is tested by itself, so a change that holds only
// "relay" touches nothing else, and keys that occur together take effect in the order written
// here, not in the order the manager sent them.
void attributesChannel(M2MsgHandler& h, const JsonHash& c) {
  // Taken with any kind of value, so a JSON null also reaches the handler, unlike the object keys
  // below.
  if (const JsonNode* v = member(c, "managed", Any)) h.handleManaged(v);
  if (const JsonHash* v = objectMember(c, "devices_basic")) {
    const std::string ip = v->getStringValue("device_ip");
    const std::string netmask = v->getStringValue("device_netmask");
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "setAgentTunnelOverlayIP ")
        .add("device_ip", ip)
        .add("device_mask", netmask);
    call<PlatformFeatureInterface> (&PlatformFeatureInterface::setAgentTunnelOverlayIP)(ip, netmask);
  }
  // Three cases: a cached id of 0 means none is known yet and the new one is stored; an equal id
  // changes nothing; a different one resubscribes. With 7 cached, receiving 7 does nothing and
  // receiving 9 resubscribes. The new id is not stored here in that last case.
  if (const JsonNode* v = member(c, "peer_id", Number)) {
    const int64_t id = v->asLong();
    M2Client* client = M2Client::getInstance();
    const int64_t current = client->getCache()->getLocalPeerID();
    if (current == 0) {
      client->getCache()->setLocalPeerID(id);
    } else if (current != id) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "local peer_id change detected - will reset cache and reconnect");
      client->resubscribe(std::string());
    }
  }
  // The same operation serves two scopes: true marks this per-client setting, and systemChannel
  // passes false for the global one.
  if (const JsonHash* v = objectMember(c, "dns")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "configureDnsPerClient message");
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureDnsClient)(v, true);
  }
  if (const JsonArray* v = arrayMember(c, "soip"))
    call<SerialOverIpFeatureInterface> (&SerialOverIpFeatureInterface::configureSerialOverIp)(v);
  if (const JsonArray* v = arrayMember(c, "port_mirror"))
    call<PortMirroringFeatureInterface> (&PortMirroringFeatureInterface::configurePortMirroring)(v);
  // One object configures three features, each through its own operation.
  if (const JsonHash* v = objectMember(c, "device_activity")) {
    call<HealthReportingFeatureInterface> (&HealthReportingFeatureInterface::configureHealthReporting)(v);
    call<PlatformFeatureInterface> (&PlatformFeatureInterface::configureActivityReporting)(v);
    call<Map2ProtoBufFeatureInterface> (&Map2ProtoBufFeatureInterface::configureActivityReporting)(*v);
  }
  // Calls the same operation as "device_activity" above. When a change holds both keys, this
  // object is the last one the health feature receives.
  if (const JsonHash* v = objectMember(c, "health_reporting"))
    call<HealthReportingFeatureInterface> (&HealthReportingFeatureInterface::configureHealthReporting)(v);
  if (const JsonHash* v = objectMember(c, "port_stats"))
    call<StatsReportingFeatureInterface> (&StatsReportingFeatureInterface::configureStatsReporting)(*v);
  // The overlay and underlay firewalls both get the whole object, the overlay first.
  if (const JsonHash* v = objectMember(c, "firewall")) {
    call<OverlayFirewallFeatureInterface> (&OverlayFirewallFeatureInterface::updateFirewallConfig)(v);
    call<UnderlayFirewallFeatureInterface> (&UnderlayFirewallFeatureInterface::updateFirewallConfig)(v);
  }
  // Any kind is let through, so the feature also receives a null and has to cope with it.
  if (const JsonNode* v = member(c, "dhcp_settings", Any))
    call<DhcpFeatureInterface> (&DhcpFeatureInterface::configureDhcp)(v);
  if (const JsonHash* v = objectMember(c, "logging"))
    call<Map2ProtoBufFeatureInterface> (&Map2ProtoBufFeatureInterface::configureOverlayActivityLogging)(*v);
  if (const JsonNode* v = member(c, "advanced_networking", Any)) h.handleAdvancedNetworking(v);
  if (const JsonNode* v = member(c, "esp_encryption", String))
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureHipTransform)(v->asString());
  if (const JsonNode* v = member(c, "relay", Bool))
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureHipRelay)(v->asBool());
  if (const JsonArray* v = arrayMember(c, "monitors"))
    call<MonitorFeatureInterface> (&MonitorFeatureInterface::monitorIds)(v);
  // Link manager settings arrive under two keys but go through one operation, which is told by
  // name which part it gets. The list goes first, then the global object.
  if (const JsonArray* v = arrayMember(c, "lm_configs"))
    call<LinkManagerFeatureInterface> (&LinkManagerFeatureInterface::updateConfig)("lm_configs", v);
  if (const JsonHash* v = objectMember(c, "lm_global"))
    call<LinkManagerFeatureInterface> (&LinkManagerFeatureInterface::updateConfig)("lm_global", v);
  if (const JsonNode* v = member(c, "websocket_relay", Bool))
    call<WebsocketProxyFeatureInterface> (&WebsocketProxyFeatureInterface::enableRelay)(v->asBool());
}

// Handles firmware, client certificate and migration orders, and the two commands that need no
// value.
void publishChannel(M2MsgHandler& h, const JsonHash& c) {
  if (const JsonHash* v = objectMember(c, "fwupgrade"))
    call<FirmwareFeatureInterface> (&FirmwareFeatureInterface::handleFirmwareUpdate)(v, false);
  // Two kinds are accepted here and member() checks for one, so the test is written out.
  if (const JsonNode* v = c.get("ccert_dn");
      v != nullptr && (v->getType() == Array || v->getType() == Object))
    call<WebsocketProxyFeatureInterface> (&WebsocketProxyFeatureInterface::setClientCertDN)(v);
  if (const JsonHash* v = objectMember(c, "migrate_dirigon"))
    call<ProvisioningFeatureInterface> (&ProvisioningFeatureInterface::migrateDirigon)(
        v->getArrayValue("map_urls"), v->getStringValue("activation_code"));
  if (const JsonNode* v = member(c, "ccert", String))
    call<WebsocketProxyFeatureInterface> (&WebsocketProxyFeatureInterface::setClientCert)(v->asString());
  if (const JsonHash* v = objectMember(c, "ccert_clear"))
    call<WebsocketProxyFeatureInterface> (&WebsocketProxyFeatureInterface::clearClientCert)(*v);
  // The presence of the key is the command; its value is not read, so false or null ends the
  // remote session as well.
  if (member(c, "user_auth_terminate", Any) != nullptr) h.handleTerminateRemoteSession();
  // Stands last so that the other keys of this channel are handed on before the restart is asked
  // for. Here too the value is ignored.
  if (member(c, "restart_vnm2", Any) != nullptr) OSUtils::restartControlProcess();
}

// Handles one-time requests rather than settings: each key present starts its action again,
// whatever was sent before. Keys read with Any act on presence alone, while the others need an
// object with the request's details.
void notifyChannel(M2MsgHandler& h, const JsonHash& c) {
  if (member(c, "blink", Any) != nullptr) h.handleBlinkRequest(std::string(), std::string(), std::string());
  // Both cloud attribute keys share one handler; the flag tells it whether to configure the
  // platform too.
  if (const JsonHash* v = objectMember(c, "cloud_attributes")) h.handleCloudAttributesRequest(v, false);
  if (const JsonHash* v = objectMember(c, "cloud_attributes_port_config"))
    h.handleCloudAttributesRequest(v, true);
  if (const JsonHash* v = objectMember(c, "wifi_scan")) h.handleWifiScanRequest(v);
  if (const JsonHash* v = objectMember(c, "pcap_capture")) h.handlePacketCaptureRequest(v);
  if (const JsonHash* v = objectMember(c, "diag_info"))
    call<SupportFeatureInterface> (&SupportFeatureInterface::handleDiagnosticInfoRequest)(
        v->getStringValue("type"), v->getStringValue("key"));
  if (const JsonHash* v = objectMember(c, "device_discovery"))
    call<SupportFeatureInterface> (&SupportFeatureInterface::detectDevices)(v);
  if (const JsonHash* v = objectMember(c, "support")) h.handleSupportRequest(v);
  // The status is set and the state message sent before the reboot call, since nothing after that
  // call can be counted on to run. The state message goes out only on devices with the "ubuntu"
  // capability.
  if (member(c, "reboot", Any) != nullptr) {
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::setStatus)(AnManager::rebooting, true);
    if (DeviceUtils::haveCapability("ubuntu")) sendRebootState("reboot");
    OSUtils::reboot("dirigon_reboot");
  }
  // Reboots the host in place of the agent's own system. Its state message has its own name and is
  // sent without a capability check.
  if (member(c, "reboot_host", Any) != nullptr) {
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::setStatus)(AnManager::rebooting, true);
    sendRebootState("reboot_host");
    OSUtils::rebootHost();
  }
  if (member(c, "check_online", Any) != nullptr) h.handleCheckOnline();
  if (const JsonHash* v = objectMember(c, "user_auth_response")) h.handleUserAuthResponse(v);
  if (const JsonHash* v = objectMember(c, "user_auth_url")) h.handleUserAuthUrlResponse(v);
  if (const JsonHash* v = objectMember(c, "resubscribe"))
    M2Client::getInstance()->resubscribe(v->getStringValue("instance_id"));
  // The challenge belongs to the live connection. With none there is nothing to authenticate
  // again, and the request is dropped without a log line.
  if (const JsonHash* v = objectMember(c, "m2_auth"))
    if (M2Connection* conn = M2Client::currentConnection())
      conn->reAuthenticateM2Session(v->getStringValue("challenge"));
}

// setSupport writes a support setting and tells whether it took it.
void systemChannel(M2MsgHandler& h, const JsonHash& c, const JsonNode& whole,
                   const std::function<bool(const char*, const std::string&)>& setSupport) {
  // The order of the keys matters in this channel: "dirigon_urls" is handled before "map_urls",
  // and the support keys are both written before their one event is raised.
  if (const JsonNode* v = member(c, "version", String)) h.handleDirigonVersion(v->asString());
  if (const JsonNode* v = member(c, "cert_digest", String)) h.handleDirigonCert(v->asString());
  // A "syslog" that is not an object, null included, counts as empty settings. Remote logging is
  // then still configured, with nothing set, rather than left as it was.
  if (const JsonNode* v = member(c, "syslog", Any)) {
    const JsonHash* settings = v->getType() == Object ? v->asObject() : nullptr;
    if (settings == nullptr) settings = &JsonHash::EMPTY_HASH;
    // The logging settings belong to the attributes channel, so they are looked up in the whole
    // change and not in this channel's part.
    const JsonHash* logging = whole.digObject(M2Utils::makeVantorChannel("attributes") + "/logging");
    call<RemoteLoggingFeatureInterface> (&RemoteLoggingFeatureInterface::configure)(settings, logging);
    call<Map2ProtoBufFeatureInterface> (&Map2ProtoBufFeatureInterface::configureOverlayActivityLogging)(
        *logging);
  }
  if (const JsonNode* v = member(c, "hip_port", Number))
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureHipPort)(v->asInt());
  if (const JsonHash* v = objectMember(c, "dns")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "configureDnsClientGlobal message");
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureDnsClient)(v, false);
  }
  if (const JsonNode* v = member(c, "map_port", Number)) h.configureMapPort(v->asInt());
  if (const JsonNode* v = member(c, "dirigon_urls", Object)) h.handleMapUrls(v);
  // The cache already holds this change: when the manager sends both, only
  // "dirigon_urls" counts.
  if (const JsonNode* v = member(c, "map_urls", Array))
    if (!M2Client::getInstance()->getCache()->keyExists("system::attributes", "dirigon_urls"))
      h.handleMapUrls(v);
  // Flags go to the agent service alone; when none is running they are skipped.
  if (const JsonArray* v = arrayMember(c, "feature_flags"))
    if (HipService* service = HipService::getInstance()) service->featureFlags(v);
  if (const JsonNode* v = member(c, "lsi_prefix", String))
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureLsiPrefix)(v->asString());
  // Only a boolean is read: any other value has no defined reading.
  if (const JsonNode* v = member(c, "enable_dscp", Bool))
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureDscpPassthrough)(v->asBool());
  // Any kind is accepted because the connection takes the plain value. Without a connection the
  // key is not kept for later.
  if (const JsonNode* v = member(c, "shared_vantor_key", Any))
    if (M2Connection* conn = M2Client::currentConnection()) conn->updateDirigonIdentity(v->getValue());
  if (const JsonHash* v = objectMember(c, "bypass_dns"))
    call<DNSCacheFeatureInterface> (&DNSCacheFeatureInterface::configure)(v);
  // Collects the result of both keys so that listeners hear of one change, not two. The |=
  // evaluates its right side each time, so the second key is written even when the first already
  // set the flag.
  bool supportChanged = false;
  for (const char* key : {"support_email", "support_url"})
    if (const JsonNode* v = member(c, key, String)) supportChanged |= setSupport(key, v->asString());
  // Only a boolean true switches the portal on. The string "true", a number or null all read as
  // false, and that false is saved and announced like a real one.
  if (const JsonNode* v = member(c, "agent_access_portal", Any)) {
    const bool enabled = v->getType() == Bool && v->asBool();
    // The setting is handed to saveSetting before the event is raised. If the write fails it waits
    // for a retry, while listeners already get the new state.
    h.saveSetting("agent_access_portal", enabled ? "true" : "false");
    if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->AgentAccessPortalChanged(enabled);
  }
  // A refused value leaves the flag false, so a change whose support values were all refused
  // raises no event.
  if (supportChanged)
    if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->SupportInfoChanged();
}

}  // namespace

// Hands the whole configuration to four features in a fixed order, the port groups before the full
// tunnel. The HA feature is left out on the initial one and sees only later ones. The pointer is
// passed on unchecked, so a null reaches the features as null.
void M2MsgHandler::handleConfig(const JsonNode* config, bool initial) {
  call<DevicesBasicFeatureInterface> (&DevicesBasicFeatureInterface::handleConfig)(config);
  call<PlatformFeatureInterface> (&PlatformFeatureInterface::configurePortGroups)(config);
  if (!initial) call<HAFeatureInterface> (&HAFeatureInterface::handleConfig)(config);
  call<FullTunnelFeatureInterface> (&FullTunnelFeatureInterface::handleConfig)(config);
}

void M2MsgHandler::refuse(const char* what, const std::string& key) {
  // The counter is atomic because refusedValues() reads it without a lock. The log line names the
  // key but not the value that was refused.
  ++refused;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, what).add("key", key);
}

// Works through the channels in a fixed order: attributes, publish, notify, system, then wireless
// and monitors. A channel missing from the change is skipped, and several channels in one change
// are all applied on the calling thread before this returns.
void M2MsgHandler::handleDeltaConfig(const JsonNode* config) {
  if (config == nullptr) return;
  if (const JsonHash* c = config->getObjectValue(M2Utils::makeVantorChannel("attributes")))
    attributesChannel(*this, *c);
  if (const JsonHash* c = config->getObjectValue(M2Utils::makeVantorChannel("publish")))
    publishChannel(*this, *c);
  if (const JsonHash* c = config->getObjectValue(M2Utils::makeVantorChannel("notify")))
    notifyChannel(*this, *c);
  if (const JsonHash* c = config->getObjectValue("system::attributes")) {
    // The callback runs only inside this call, so capturing this is enough. Its result means that
    // the value was accepted, not that it is on disk: saveSetting may still be retrying, and the
    // change event is raised all the same.
    systemChannel(*this, *c, *config, [this](const char* key, const std::string& value) {
      // A line end in the value would add keys of its own to the file.
      if (has_control_character(value)) {
        refuse("refusing support setting with a control character", key);
        return false;
      }
      saveSetting(key, value);
      return true;
    });
  }
  if (DeviceUtils::haveCapability("wifi")) {
    // Wireless settings are looked at only on devices with the "wifi" capability. The check for an
    // empty hash has to come first, because begin() of an empty map must not be dereferenced.
    const JsonHash* wireless = config->getObjectValue("wireless::attributes");
    if (wireless != nullptr && !wireless->isEmpty()) {
      // Only the first entry in the map's order is used; further ones are ignored. An entry
      // without a value is passed on as null.
      const JsonNode* first = wireless->getMap().begin()->second;
      handleWirelessConfig(first == nullptr ? nullptr : first->asObject());
    }
  }
  // There can be several monitor channels, and each gives one call with the id taken from its
  // name. They come last, after the "monitors" list of the attributes channel has been handed on.
  for (const auto& [name, value] : M2Utils::queryChannels(*config, "monitor", "", "attributes"))
    call<MonitorFeatureInterface> (&MonitorFeatureInterface::updateMonitor)(M2Utils::getChannelID(name),
                                                                            value);
}
