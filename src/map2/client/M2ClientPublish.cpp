// What the device publishes about itself: its description after every new
// session, its certificate, alerts, status records, HA identity, factory
// reset, underlay addresses and link failover on "yrd_publish"; device
// events and requests to the manager's agent service on "yrd_fasttrack";
// user-authentication login requests on "yrd_notify".
#include <memory>
#include <sstream>
#include <string>

#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/UnderlayIPs.h"
#include "map2/feature/FeatureNames.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/Map2ProtoBufFeature.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "map2/feature/interfaces/WebsocketMapProxyFeature.h"
#include "map2/feature/interfaces/WifiFeature.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/HAConfig.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using m2client_detail::logsrc;

namespace {

// Builds JSON records about the device and hands them to the connection as publish messages. Many
// are wrapped by record() in an object whose one member names the kind of record, while the
// fast-track ones carry "event", "type" and a "json" member that is text. Most go through
// connection->publish; publishBlocking builds its message itself and waits for the reply. Records
// travel as raw pointers, and no method here touches or frees one after handing it over. The
// connection can be null, so a record built before that is known must be freed by its method.
const char kPublish[] = "yrd_publish";
const char kFastTrack[] = "yrd_fasttrack";
const char kNotify[] = "yrd_notify";
const char kCloudFirstBoot[] = "/var/run/.cloud_firstboot";

// Gives, for example, {"link_failover": {...}}. The result is a raw pointer that the caller must
// pass on or delete.
JsonHash* record(const std::string& name, JsonNode* value) {
  auto* data = new JsonHash;
  data->add(name, value);
  return data;
}

// A feature's operation through its wrapper: a no-op when the edition lacks it.
template <class I, class R, class... Args>
auto feature(R (I::*method)(Args...)) {
  // Callers write two pairs of parentheses: the first picks the wrapper for the method, the second
  // runs it with the arguments.
  return PluggableFeature<I>::getWrapper(method);
}

// The software-agent model lists "wifi_apps" while it has a wireless
// interface, brought up when it is down.
void addWirelessApps() {
  std::string name;
  // Without a wireless interface the capability is not added.
  if (!Netlink::getCurrentWirelessInterfaceName(name) || name.empty()) return;
  // Link errors, returned or thrown, are just logged and the capability is still added below: what
  // counts is that an interface name was found, not that the link came up.
  try {
    Netlink netlink;
    Netlink::LinkInfo info;
    if (!netlink.getLinkInfo(name, info)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "interface not found").add("interface", name);
    } else if (!info.up && !netlink.setLinkUpDown(name, true)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "error ifup on link").add("interface", name);
    }
  } catch (const std::exception& e) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "interface not found")
        .add("interface", name)
        .add("error", e.what());
  }
  DeviceUtils::addCapability("wifi_apps", false);
}

}  // namespace

// Sends the record and waits up to timeoutSecs for the reply; the result is that of sendM2. It
// takes over data in either case: without a connection the unique_ptr frees it, otherwise it moves
// into the payload. Callers must not use or delete data afterwards.
bool M2Client::publishBlocking(const std::string& suffix, JsonHash* data, int timeoutSecs) {
  std::unique_ptr<JsonHash> owned(data);
  if (connection == nullptr) return false;
  auto* payload = new JsonHash;
  payload->add("channel", M2Utils::makeVantorChannel(suffix));
  payload->add("data", owned.release());
  // The message carries the session id the connection has at this moment.
  auto* message = new M2Message(M2_PUBLISH, connection->getSessionId(), payload, M2_SUCCESS);
  return connection->sendM2(message, QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING, timeoutSecs);
}

// The certificate goes in only over a HIP connection and when its file can be read and is not
// empty. Otherwise the record is still published, as {"vantor_cert": {}}.
void M2Client::publishVantorClearCert() {
  auto* cert = new JsonHash;
  if (connection != nullptr && connection->isHipConnection()) {
    std::string pem;
    if (DeviceUtils::readFile1(DeviceUtils::getQVLDeviceCertPath(), pem) && !pem.empty())
      cert->add("certificate", pem);
  }
  if (connection != nullptr)
    connection->publish(M2Utils::makeVantorChannel(kPublish), record("vantor_cert", cert),
                        QVL_M2_TRACK_REPLY);
  else
    delete cert;
}

// Gathers the description from the device utilities, two configuration files and the features; the
// caller owns the result. The order matters in three places: the wireless capability is added
// before the capabilities are read, the product type is written after the cloud attributes may
// have changed it, and the sanitizing runs on the finished object.
JsonHash* M2Client::buildVantorInfo() {
  std::string productType = DeviceUtils::getProductType();
  ConfigUtils::Values conf;
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), conf, '=');
  const std::string model = DeviceUtils::getModel();

  // Held by a unique_ptr until the end, so an exception on the way does not leak it.
  auto description = std::make_unique<JsonHash>();
  const std::string manufacturer = conf["manufacturer"];
  description->add("mfg", manufacturer.empty() ? std::string("Quarvel Systems") : manufacturer);
  description->add("product_model", model);
  description->add("model", DeviceUtils::getDisplayModel());
  description->add("platform", DeviceUtils::getPlatform());
  description->add("fw_rev", DeviceUtils::getFirmwareRev());
  description->add("version", DeviceUtils::getVersion());
  description->add("arch", DeviceUtils::getArchitecture());
  description->add("keystore", KeystoreFactory::getActiveKeystoreType());
  std::string codename;
  if (DeviceUtils::getLinuxCodename(codename, "/etc/os-release")) description->add("distro", codename);
  if (connection != nullptr) {
    const SockAddr peer = connection->getConnectedAddress();
    // The family is tested before getIP() because a Unix socket address has no IP. A loopback peer
    // means the connection ends on this device, so the active proxy, if there is one, is named in
    // connected_via.
    if (peer.isValid() && peer.addressFamily() != AF_UNIX && peer.getIP().isLoopBack()) {
      const std::string proxy = feature(&WebsocketMapProxyFeatureInterface::getActiveProxy)();
      if (!proxy.empty()) description->add("connected_via", proxy);
    }
  }
  if (DeviceUtils::haveCapabilityPartial("cell-"))
    description->add("cellfw_rev", DeviceUtils::getPersistFirmwareRev());
  description->add("fw_install_date", DeviceUtils::getFirmwareInstallDate());
  // Must stay ahead of the capability members below, or "wifi_apps" would be missing from this
  // description.
  if (model == "ZVKns") addWirelessApps();
  // Both forms go under the same name; removeCapability later accepts an object or an array there.
  if (hasDirigonCapability("capabilities_hash"))
    description->add("capabilities", DeviceUtils::getCapabilitiesHash());
  else
    description->add("capabilities", DeviceUtils::getCapabilities());
  description->add("hotfix_list", DeviceUtils::getHotfixList());
  const std::string hostname = feature(&SystemFeatureInterface::getHostName)();
  if (!hostname.empty()) description->add("hostname", hostname);
  const std::string serial = DeviceUtils::getSerialNumber();
  // A missing serial number does not stop the publication; the member is left out.
  if (serial.empty())
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "no serial number found");
  else
    description->add("serial_number", serial);

  const std::string mainConfig = DeviceUtils::getDefaultConfigFullName();
  // These settings serve both the device address here and the log levels further down.
  ConfigUtils::Values settings;
  ConfigUtils::getConfig(mainConfig, settings, '=');
  if (DeviceUtils::haveCapability("devices_basic")) {
    const std::string deviceIp = settings["device_ip"];
    auto* list = new JsonArray;
    // The list has one entry: the configured device_ip, or the device's LSI when none is set.
    list->push_back(deviceIp.empty() ? DeviceUtils::getLSI() : deviceIp);
    description->add("device_ip_list", list);
  }

  std::string attributes;
  const bool haveAttributes = DeviceUtils::checkCloudAttributes(attributes);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Check cloud attributes").add("attributes", attributes);
  if (haveAttributes) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Parse cloud attributes");
    // Text that does not parse is logged, and the description goes on without cloud_attributes and
    // with the product type unchanged.
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(attributes));
    if (parsed != nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Append cloud attributes");
      if (model == "WKM-820v") productType = "vantor_cloud";
      // The description owns the parsed tree from here on; the original text stays in attributes
      // for the platform call below.
      description->add("cloud_attributes", parsed.release());
      // exchange(true) returns the earlier value, so the first pass sees false and applies the
      // attributes, while later ones just remove the marker.
      if (FileUtils::fileExists(kCloudFirstBoot)) {
        FileUtils::removeFile(kCloudFirstBoot);
        // Once per process: a later first-boot marker only goes away.
        if (!cloudAttributesApplied.exchange(true))
          feature (&PlatformFeatureInterface::setPlatformFromCloudAttributes)(attributes);
      }
    } else {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Can't parse cloud attributes").add("attributes", attributes);
    }
  }
  // Added this late because the cloud attributes can replace the value read at the top.
  description->add("product_type", productType);
  feature (&SystemFeatureInterface::getPortConfiguration)(*description);
  DeviceUtils::getHipOptions(*description);
  if (DeviceUtils::haveCapability("wifi")) {
    auto* wifi = new JsonArray;
    // When the edition lacks the Wi-Fi feature this call does nothing, and "wifi" is published as
    // an empty array.
    feature (&WifiFeatureInterface::getConfig)(wifi);
    description->add("wifi", wifi);
  }
  if (DeviceUtils::haveCapability("log_level")) {
    // (configuration key, log name)
    static const std::pair<const char*, const char*> kLogLevels[] = {{"log_level", "global"}};
    auto* levels = new JsonArray;
    for (const auto& [key, name] : kLogLevels) {
      // The level comes from the row's own key, then from "log_level", then from "info". A
      // configured "DEBUG" gives {"log_name":"global","level":"debug"}; with nothing configured
      // the level is "info".
      std::string level = settings[key];
      if (level.empty()) level = settings["log_level"];
      if (level.empty()) level = "info";
      DeviceUtils::toLower(level);
      auto* row = new JsonHash;
      row->add("log_name", name);
      row->add("level", level);
      levels->push_back(row);
    }
    description->add("log_level", levels);
  }
  // Runs last, since it edits the capabilities already placed in the description.
  sanitize_vantor_info(description.get());
  return description.release();
}

// The description is built even without a connection and then deleted. The underlay address
// request goes out in both cases.
void M2Client::publishVantorInfo() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Publishing vantor information");
  JsonHash* description = buildVantorInfo();
  if (connection != nullptr)
    connection->publish(M2Utils::makeVantorChannel(kPublish), record("vantor_info", description),
                        QVL_M2_TRACK_REPLY);
  else
    delete description;
  // Its answer reaches the dispatch thread, which publishes the addresses.
  HipConfigFifoWriter::getInstance()->getUnderlayIP();
}

// Edits the description in place. One without capabilities passes through, because
// removeCapability accepts a null node.
void M2Client::sanitize_vantor_info(JsonHash* description) {
  if (description == nullptr) return;
  JsonNode* capabilities = description->get("capabilities");
  removeCapability("diag", capabilities);
  for (const char* name : refusedDiagnosticCapabilities) removeCapability(name, capabilities);
  if (DeviceUtils::isGatewayService()) removeCapability("bypass_gateway", capabilities);
}

// In an object the capability is found by member name, in an array by string value: removing
// "diag" from ["wifi","diag"] leaves ["wifi"]. Any other kind of node is left as it is.
void M2Client::removeCapability(const std::string& name, JsonNode* capabilities) {
  if (capabilities == nullptr) return;
  if (JsonHash* object = capabilities->asObject()) {
    object->erase(name);
  } else if (JsonArray* array = capabilities->asArray()) {
    for (auto it = array->begin(); it != array->end(); ++it) {
      // Entries that are null or not strings are skipped before the comparison with the name.
      if (*it != nullptr && (*it)->asStringValue() != nullptr && **it == name) {
        array->erase(it, true);
        // The loop must end here, as the iterator may no longer be valid after the erase. A second
        // equal entry would therefore stay.
        return;
      }
    }
  }
}

// Takes over alert in every case: it is deleted when there is no connection and otherwise goes out
// inside the record.
bool M2Client::publishVantorAlert(JsonHash* alert) {
  if (connection == nullptr) {
    delete alert;
    return false;
  }
  return connection->publish(M2Utils::makeVantorChannel(kPublish), record("vantor_alert", alert),
                             QVL_M2_TRACK_REPLY);
}

void M2Client::publishPcapStatus(const std::string& key, const std::string& status,
                                 const std::string& message) {
  if (connection == nullptr) return;
  auto* inner = new JsonHash;
  inner->add("vnuid", DeviceUtils::getQTF_UID());
  inner->add("status", status);
  inner->add("key", key);
  // Receivers see no "message" member when the text is empty.
  if (!message.empty()) inner->add("message", message);
  connection->publish(M2Utils::makeVantorChannel(kPublish), record("pcap_capture", inner),
                      QVL_M2_TRACK_REPLY);
}

// Blocks the calling thread for up to 30 seconds. A missing connection is handled in
// publishBlocking, which frees the record and returns false.
bool M2Client::publishHAConfig(const HAConfig* ha, const std::string& sha1, const std::string& sha512) {
  if (ha == nullptr) return false;
  auto* inner = new JsonHash;
  inner->add("ha_id", ha->getHaId());
  inner->add("pubkey", ha->getPubKey());
  inner->add("signature_sha1", sha1);
  inner->add("signature_sha512", sha512);
  return publishBlocking(kPublish, record("ha_config", inner), 30);
}

// With wait set this can block for up to 3 seconds.
bool M2Client::publishFactoryReset(bool wait) {
  if (connection == nullptr) return false;
  // Waiting, the manager's answer decides; otherwise being queued does.
  if (wait) return publishBlocking(kPublish, record("factory_reset", new JsonHash), 3);
  return connection->publish(M2Utils::makeVantorChannel(kPublish), record("factory_reset", new JsonHash),
                             QVL_M2_TRACK_REPLY);
}

bool M2Client::publishUnderlayIPs(const UnderlayIPs& ips) {
  // A connection object is not enough: without a session nothing is built and the caller gets
  // false.
  if (connection == nullptr || !connection->isConnectedWithSession()) return false;
  auto* inner = new JsonHash;
  inner->add("ips", ips.toJson());
  // Logged before publishing, because inner belongs to the connection afterwards.
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Pushing underlay IPs").add("ips", inner->toString());
  return connection->publish(M2Utils::makeVantorChannel(kPublish), record("underlay_ips", inner),
                             QVL_M2_TRACK_REPLY);
}

bool M2Client::publishLinkFailover(const std::string& oldLink, const std::string& newLink) {
  if (connection == nullptr) return false;
  std::string stamp;
  // Taken before the message is handed over, so "ts" tells when the failover was reported and not
  // when the message arrived.
  standard_timestamp(stamp, current_time_usec1970(), true, ' ');
  auto* inner = new JsonHash;
  inner->add("ts", stamp);
  inner->add("old_link", oldLink);
  inner->add("new_link", newLink);
  return connection->publish(M2Utils::makeVantorChannel(kPublish), record("link_failover", inner),
                             QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
}

void M2Client::publishQTFAddress(const std::string& ip, const std::string&) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Publishing qtf-address").add("ip", ip);
  if (connection == nullptr) return;
  // The address sits directly in the data, as {"underlay_ip": "..."}, without the named wrapper
  // most records here have.
  auto* data = new JsonHash;
  data->add("underlay_ip", ip);
  connection->publish(M2Utils::makeVantorChannel(kPublish), data, QVL_M2_TRACK_REPLY);
}

void M2Client::publishLegacyNodeTraffic(const std::string& ip, const std::string& mac, int portGroupId) {
  // Unmanaged devices and empty addresses send nothing.
  if (connection == nullptr || !isDeviceManaged() || ip.empty()) return;
  // Lives on the stack because just its text is sent: the "json" member below is a string holding
  // {"ip":...,"mac":...}, not a nested object.
  JsonHash json;
  json.add("ip", ip);
  json.add("mac", mac);
  // A group id of zero or less counts as none and is left out.
  if (portGroupId > 0) json.add("port_group_id", portGroupId);
  auto* data = new JsonHash;
  data->add("event", "device_event");
  data->add("type", "send_data");
  data->add("json", json.toString());
  // Flags are 0 here, so unlike the violation report below no reply is tracked.
  connection->publish(M2Utils::makeVantorChannel(kFastTrack), data, 0);
}

void M2Client::publishMaclockdownViolation(long id, const std::string& ip, const std::string& mac) {
  if (connection == nullptr || !connection->isConnectedWithSession()) return;
  JsonHash json;
  json.add("id", id);
  json.add("ip", ip);
  json.add("mac", mac);
  auto* data = new JsonHash;
  data->add("event", "device_event");
  data->add("type", "mac_changed");
  data->add("silent_publish", true);
  data->add("json", json.toString());
  connection->publish(M2Utils::makeVantorChannel(kFastTrack), data, QVL_M2_TRACK_REPLY);
}

// Takes one of two roads. With the "device_agility/enabled" capability the events become a
// protobuf record for a feature; otherwise they go out as JSON text on the fast-track channel. The
// caller keeps events in both.
void M2Client::publishDeviceEvents(const JsonNode* events) {
  if (events == nullptr || !isDeviceManaged()) return;
  if (hasDirigonCapability("device_agility/enabled")) {
    auto infos = std::make_unique<DeviceDiscoveryInfos>();
    // Microseconds become whole seconds, the fraction cut off: 1700000000500000 gives 1700000000.
    infos->set_timestamp(static_cast<uint64_t>(current_time_usec1970() / 1'000'000));
    // Without a "devices" array the record is still handed on, with its timestamp and no entries.
    if (const JsonArray* devices = events->getArrayValue("devices")) {
      for (const JsonNode* device : *devices) {
        if (device == nullptr) continue;
        // The entry is added before its fields are checked, so a device with an unusable address
        // still gets an entry, with that field unset.
        DeviceDiscoveryInfo* info = infos->add_infos();
        if (const auto id = device->getLongValue("device_id"))
          info->set_device_id(static_cast<uint64_t>(*id));
        const IPAddress ip(device->getStringValue("ip"));
        if (ip.isValid()) info->set_ip(ip.toByteString());
        const MACAddress mac(device->getStringValue("mac"));
        if (mac.isValid()) info->set_mac(mac.toByteString());
        if (const auto group = device->getLongValue("port_group_id"))
          info->set_port_group(static_cast<uint32_t>(*group));
        const std::string& iface = device->getStringValue("iface");
        const std::string& physdev = device->getStringValue("physdev");
        // mutable_local() creates the sub-message when called, so it is called only when there is
        // a name to store; otherwise the entry would carry an empty one.
        if (!iface.empty() || !physdev.empty()) {
          DeviceDiscoveryInfoLocal* local = info->mutable_local();
          if (!iface.empty()) local->set_iface(iface);
          if (!physdev.empty()) local->set_physdev(physdev);
        }
      }
    }
    // The feature takes the record; without it the record is dropped here.
    const auto handle = feature(&Map2ProtoBufFeatureInterface::handleDeviceDiscoveryInfos);
    // release() runs only when a feature is bound. Otherwise infos still owns the record and frees
    // it on return.
    if (handle.bound()) handle(infos.release());
    return;
  }
  // Checked this late because the feature road above does not use the connection.
  if (connection == nullptr) return;
  auto* data = new JsonHash;
  data->add("event", "device_event");
  data->add("type", events->getStringValue("event_type"));
  data->add("json", events->toString());
  connection->publish(M2Utils::makeVantorChannel(kFastTrack), data, 0);
}

void M2Client::publishUserAuthLoginRequest(const JsonHash& request, const std::string& key) {
  if (connection == nullptr) return;
  // The request belongs to the caller and is const, so "hit" is added to a copy. Its value comes
  // from the cached attributes of the local peer, and key becomes the name of the record.
  JsonHash* clone = request.clone();
  clone->add("hit", cache.getStringValue(M2Utils::makePeerAttributesChannel(cache.getLocalPeerID()), "hit"));
  connection->publish(M2Utils::makeVantorChannel(kNotify), record(key, clone),
                      QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
}

// json must already be encoded text: it is stored as a string value and not parsed here. The
// result is that of the connection's publish.
bool M2Client::publishYrdRequest(const std::string& json, const std::string& type, int flags) {
  if (connection == nullptr) return false;
  auto* data = new JsonHash;
  data->add("event", "yrd_request");
  data->add("type", type);
  data->add("json", json);
  return connection->publish(M2Utils::makeVantorChannel(kFastTrack), data, flags);
}

bool M2Client::publishSupportRequestStatus(const std::string& key, const JsonHash* options, int flags) {
  return publishRequestStatus("support", key, options, flags);
}

// Refuses an empty type, an empty key or null options with a log entry and false. Otherwise the
// key "k1" with the options {"a":1} gives {"request":"status","key":"k1","options":{"a":1}}, which
// goes out as the text of a request of the given type.
bool M2Client::publishRequestStatus(const std::string& requestType, const std::string& key,
                                    const JsonHash* options, int flags) {
  if (requestType.empty() || key.empty() || options == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Invalid support request status data")
        .add("req_type", requestType)
        .add("key", key)
        .add("options", options != nullptr ? options->toString() : std::string("nullptr"));
    return false;
  }
  // The key comes from the manager: encoded as a JSON string, so a quote in
  // it can neither end the text early nor add members. The members keep
  // their order, which an object of the JSON model would sort.
  std::ostringstream text;
  text << R"({"request":"status","key":)";
  JsonUtil::encodeString(key, text, true);
  // options->toString() is already JSON, so it goes in without quotes or further encoding.
  text << R"(,"options":)" << options->toString() << '}';
  return publishYrdRequest(text.str(), requestType, flags);
}
