// The manager's requests that the dispatch thread carries out: cloud
// attributes, Wi-Fi, user authentication, manager URIs and identity, the
// status light, captures and support requests.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MsgHandlerDetail.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/FeatureInterfaces.h"
#include "map2/feature/JobQueue.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using m2client_detail::call;
using m2client_detail::logsrc;
using m2client_detail::nowMicros;

// Tracked publication on the device's "yrd_publish"; takes the payload.
void publishTracked(JsonNode* payload) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) {
    // Without a connection nothing will take the payload over, so it is freed here and the
    // publication is dropped, not queued for later.
    delete payload;
    return;
  }
  conn->publish(M2Utils::makeVantorChannel("yrd_publish"), payload, QVL_M2_TRACK_REPLY);
}

// The cloud-metadata command of the device's model; empty for other models.
std::string cloudAttributesCommand() {
  // The script path is shell-quoted, so it stays one word even if it holds a space. Error output
  // is discarded because the commands run through a shell line, not an argument list.
  const std::string model = DeviceUtils::getModel();
  if (model == "WKM-820v")
    return DeviceUtils::shellQuote(OSUtils::scriptPath("/etc/init.d/rc.cloud-metadata")) +
           " start 2>/dev/null";
  if (model == "ZVKns")
    return DeviceUtils::shellQuote(OSUtils::scriptPath("/opt/qvl/bin/qvl-cloud-attributes")) + " 2>/dev/null";
  // An empty command is the sign by which both callers queue no job, so a new model needs a branch
  // here before it can report anything.
  return std::string();
}

// Has to name the file that belongs to the command chosen for the same model. The second path also
// comes back for models without a command, but the caller has returned by then.
std::string cloudAttributesFile() {
  return DeviceUtils::getModel() == "WKM-820v" ? DeviceUtils::getConfigPath("cloud_attributes")
                                               : std::string("/opt/qvl/cloud_attributes");
}

void cloudAttributesJob(const std::string& command, const std::string& file) {
  // The command has to succeed before the file is read; otherwise whatever an earlier run left in
  // the file could be published as current.
  if (!DeviceUtils::runCmd(command, true, {})) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler::handleCloudAttributes() DeviceUtils::runCmd failed");
    return;
  }
  std::string text;
  if (!DeviceUtils::readFile1(file, text)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "M2MsgHandler::handleCloudAttributes() - DeviceUtils::readFile1 failed");
    return;
  }
  // The file's text is parsed on its own: pasted into an object, text that
  // closes it early would add members of its own.
  JsonNode* attributes = JsonUtil::parse(text);
  // The payload is allocated after the last check, so none of the early returns has anything to
  // free.
  if (attributes == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler::handleCloudAttributes() - JsonUtil::parse failed");
    return;
  }
  auto* payload = new JsonHash;
  payload->add("cloud_attributes", attributes);
  publishTracked(payload);
}

// Answers a manager request, unlike cloudAttributesJob, which logs a failure and publishes
// nothing. Here a failed command or unusable attributes still lead to a reply, the fallback at the
// end, which carries the request's key and the time.
void cloudAttributesRequestJob(const std::string& key, const std::string& command, bool configurePlatform) {
  std::string ts;
  // Taken before the command runs, so the timestamp marks the start of the work however long the
  // scripts take. The fallback reply uses the same value.
  standard_timestamp(ts, nowMicros(), true, ' ');
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO,
          "M2MsgHandler::handleCloudAttributesRequest run cloud attributes scripts");
  int rc = 0;
  DeviceUtils::runCmd(command, rc, true, {});
  bool answered = false;
  if (rc != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Can't run cloud attributes scripts").addInt("rc", rc);
  } else {
    auto result = std::make_unique<JsonHash>();
    std::string text;
    const bool found = DeviceUtils::checkCloudAttributes(text);
    // The unique_ptr frees the tree on the path where the text parses but turns out not to be an
    // object.
    std::unique_ptr<JsonNode> parsed(found ? JsonUtil::parse(text) : nullptr);
    JsonHash* data = parsed ? parsed->asObject() : nullptr;
    // Valid JSON that is no object, such as an array, counts as a failure too, because the key and
    // timestamp can only be added as members of an object.
    if (found && data == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Can't parse cloud attributes").add("attributes", text);
    } else {
      if (data != nullptr) {
        // data points into the tree that parsed owns, so both tags are added first; release() then
        // hands the tree to result, which leaves one owner.
        data->add("key", key);
        data->add("timestamp", ts);
        result->add("cloud_attributes_data", parsed.release());
      }
      // The platform is set up from the attributes before the reply goes out. When no attributes
      // were found the feature is given an empty string, not skipped.
      if (configurePlatform) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO,
                "M2MsgHandler::handleCloudAttributesRequest: setPlatformFromCloudAttributes");
        call<PlatformFeatureInterface> (&PlatformFeatureInterface::setPlatformFromCloudAttributes)(
            found ? text : std::string());
        QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "M2MsgHandler::handleCloudAttributesRequest: publishConfig");
        call<PlatformFeatureInterface> (&PlatformFeatureInterface::publishConfig)();
        QVL_LOG(
            logsrc(), QVL_LOGLEVEL_INFO,
            "M2MsgHandler::handleCloudAttributesRequest: platformUpdated(QVL_PLATFORM_UNDERLAY_PG_CHANGED)");
        // The service may not exist, in which case only this notification is left out. The 2 is
        // the value that the log line above names.
        if (HipService* service = HipService::getInstance()) service->platformUpdated(2);
      }
      QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO,
              "M2MsgHandler::handleCloudAttributesRequest: M2Utils::makeVantorChannel(yrd_publish)");
      publishTracked(result.release());
      // Set after publishing so that the fallback below cannot send a second reply to the same
      // request.
      answered = true;
    }
  }
  // What remains is a non-zero exit code or text that is no JSON object. With rc 1, for instance,
  // the reply is a cloud_attributes_data object holding just key and timestamp.
  if (answered) return;
  // Built as JSON, not as text: the manager's key goes in escaped.
  auto* data = new JsonHash;
  data->add("key", key);
  data->add("timestamp", ts);
  auto* fallback = new JsonHash;
  fallback->add("cloud_attributes_data", data);
  publishTracked(fallback);
}

// Searching backwards from position 0 can match at the very start only, so the rest of the text is
// not scanned. "map_uri_2" starts with "map_uri"; "old_map_uri" gives npos and so false.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Picks the interface for both scan handlers. On one model the system is asked and the message's
// "interface" is ignored; on the others the message decides. An empty result means there is
// nothing to scan, and both callers stop on it.
std::string scanInterface(const JsonNode& input) {
  std::string name;
  if (DeviceUtils::getModel() == "ZVKns") {
    Netlink::getCurrentWirelessInterfaceName(name);
  } else {
    name = input.getStringValue("interface");
  }
  return name;
}

}  // namespace

// The message is not used; model and paths decide everything. Command and file are worked out
// here, and the slow part, running the script, is left to the job queue so that the dispatch
// thread is not held up.
void M2MsgHandler::handleCloudAttributes(const JsonNode*) {
  const std::string command = cloudAttributesCommand();
  if (command.empty()) return;
  const std::string file = cloudAttributesFile();
  // Both strings are captured by value because the job can run after this method has returned and
  // its locals are gone.
  JobQueue::getInstance()->addJob(new AsyncJob(
      [command, file](AsyncJob*) { cloudAttributesJob(command, file); }, "cloud_attributes", nullptr));
}

void M2MsgHandler::handleCloudAttributesRequest(const JsonHash* request, bool configurePlatform) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "M2MsgHandler::handleCloudAttributesRequest: ");
  const std::string command = cloudAttributesCommand();
  if (command.empty()) return;
  // The key is copied out now, since the job must not reach back into the request, which may be
  // gone when it runs. A missing request is accepted and gives an empty key.
  const std::string key = request != nullptr ? request->getStringValue("key") : std::string();
  JobQueue::getInstance()->addJob(new AsyncJob(
      [key, command, configurePlatform](AsyncJob*) {
        cloudAttributesRequestJob(key, command, configurePlatform);
      },
      "cloud_attributes", nullptr));
}

// Does the same as handleWifiScanRequest for a message from the queue. The key travels with the
// asynchronous scan, together with the interface name found here.
void M2MsgHandler::handleWifiScan(const JsonMessage* message) {
  if (message == nullptr) return;
  const std::string name = scanInterface(*message);
  if (name.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler::handleWifiScan() - no wifi interface found");
    return;
  }
  call<WifiFeatureInterface> (&WifiFeatureInterface::wifiScanAsync)(message->getStringValue("key"), name);
}

void M2MsgHandler::handleWifiScanRequest(const JsonHash* request) {
  if (request == nullptr) return;
  const std::string name = scanInterface(*request);
  if (name.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler::handleWifiScanRequest() - no wifi interface found");
    return;
  }
  call<WifiFeatureInterface> (&WifiFeatureInterface::wifiScanAsync)(request->getStringValue("key"), name);
}

void M2MsgHandler::handleManaged(const JsonNode* node) {
  // Only a node of type 3, the type this file reads through asBool(), can turn management on. A
  // missing node or a value of another type, such as the string "true", counts as not managed.
  const bool managed = node != nullptr && node->getType() == 3 && node->asBool();
  M2Client::getInstance()->handleManaged(managed, true, true);
}

// The result tells whether the response could be used: both usid and url must be present before
// the feature is called. What the feature then does with them is not reflected in it.
bool M2MsgHandler::handleUserAuthUrlResponse(const JsonHash* response) {
  if (response == nullptr) return false;
  const std::string usid = response->getStringValue("usid");
  if (usid.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No usid set in user authentication URL response")
        .add("msg", response->toString());
    return false;
  }
  const std::string url = response->getStringValue("url");
  if (url.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Empty URL in Dirigon user authentication login response")
        .add("msg", response->toString());
    return false;
  }
  call<UAuthFeatureInterface> (&UAuthFeatureInterface::userAuthUrlResponse)(url, usid);
  return true;
}

// Returns true for a refused login as well, because the result means that the response was handed
// on, not that the user got in. Only a null response or a missing usid gives false.
bool M2MsgHandler::handleUserAuthResponse(const JsonHash* response) {
  if (response == nullptr) return false;
  const bool success = response->getBoolValue("success");
  const std::string usid = response->getStringValue("usid");
  if (usid.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No usid set in user authentication response")
        .add("msg", response->toString());
    return false;
  }
  std::string message = response->getStringValue("msg");
  if (success) {
    if (message.empty()) message = "Login successful!";
    // The whole response is passed on for a successful login alone; the failure branch passes
    // nullptr, so the receiver has just the message text to go by.
    call<UAuthFeatureInterface> (&UAuthFeatureInterface::userAuthResponse)(true, usid, message, response);
  } else {
    // A refusal without "msg" falls back to "status", which may be empty too; unlike success there
    // is no fixed text for it.
    if (message.empty()) message = response->getStringValue("status");
    call<UAuthFeatureInterface> (&UAuthFeatureInterface::userAuthResponse)(false, usid, message, nullptr);
  }
  return true;
}

bool M2MsgHandler::handleTerminateRemoteSession() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "User Authentication session terminated from Dirigon!");
  // The session is ended before the cloud is told so. If there is no connection, publishTracked
  // drops the report, but the session is still ended and the result stays true.
  call<UAuthFeatureInterface> (&UAuthFeatureInterface::terminateSession)();
  auto* payload = new JsonHash;
  payload->add("user_auth_terminated", true);
  publishTracked(payload);
  return true;
}

// Each setting stands alone: it is applied when present with the expected type and otherwise left
// as it is. Given "stp" as a boolean and "disconnected_timeout" as a string, the first is
// configured and the second skipped. Any non-null config returns true, even if nothing in it
// applied.
bool M2MsgHandler::handleAdvancedNetworking(const JsonNode* config) {
  if (config == nullptr) return false;
  if (const JsonNode* v = config->get("stp"); v != nullptr && v->getType() == 3) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Configuring spanning tree protocol").add("enabled", v->asBool());
    call<AdvancedNetworkingFeatureInterface> (&AdvancedNetworkingFeatureInterface::configureSpanningTree)(
        v->asBool());
  }
  if (const JsonNode* v = config->get("path_mtu"); v != nullptr && v->getType() == 3) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Configuring path MTU").add("enabled", v->asBool());
    call<AdvancedNetworkingFeatureInterface> (&AdvancedNetworkingFeatureInterface::configurePathMtu)(
        v->asBool());
  }
  if (const JsonNode* v = config->get("map_session_renew"); v != nullptr && v->getType() == 4)
    M2Client::getInstance()->saveRenewInterval(v->asInt());
  if (const JsonNode* v = config->get("disconnected_timeout"); v != nullptr && v->getType() == 4)
    call<M2ClientFeatureInterface> (&M2ClientFeatureInterface::setDisconnectedMode)(v->asInt());
  return true;
}

// Returns true only if the file was rewritten; refused, unchanged and unwritable lists all give
// false. A bare array means replace, while an object carries the array in "urls" and says in
// "replace" whether the map_uri entries are to go as well.
bool M2MsgHandler::handleMapUrls(const JsonNode* urls) {
  if (urls == nullptr) return false;
  const JsonArray* list = nullptr;
  bool replace = false;
  if (urls->getType() == 2) {
    list = urls->asArray();
    replace = true;
  } else if (urls->getType() == 0) {
    list = urls->getArrayValue("urls");
    replace = urls->getBoolValue("replace");
  }
  if (list == nullptr) return false;

  std::vector<std::string> uris;
  for (const JsonNode* element : *list) {
    const bool text = element != nullptr && element->getType() == 1;
    // An element that is no string is kept as an empty one instead of being dropped, so that the
    // check below sees it and calls off the replacement.
    uris.push_back(text ? element->asString() : std::string());
  }
  // Together with the next check this guarantees that uris.front() exists and is not empty when
  // replace is still set. Without it an empty array would read the front of an empty vector.
  if (uris.empty()) replace = false;
  if (replace && std::any_of(uris.begin(), uris.end(), [](const std::string& u) { return u.empty(); }))
    replace = false;
  // What the connection cannot use, or a line end that would add keys,
  // leaves the file as it was.
  for (const std::string& uri : uris) {
    if (uri.empty()) continue;
    std::string scheme, host, port, path;
    // Every URI is checked before the file is touched, so one bad entry refuses the whole list.
    // The parsed parts are not used; only whether parsing succeeds matters.
    if (has_control_character(uri) || !parse_url(scheme, host, port, path, uri)) {
      refuse("refusing manager URI that does not parse or holds a control character", "urls");
      return false;
    }
  }

  const std::string file = DeviceUtils::getConfigPath("mapconfig.static");
  std::map<std::string, std::string> config;
  if (FileUtils::fileExists(file)) ConfigUtils::getConfig(file, config, '=');
  // Kept to tell at the end whether anything changed. Maps compare by sorted key and value, so the
  // order of lines in the file plays no part.
  const std::map<std::string, std::string> before = config;
  // The header has no increment because erase() invalidates the iterator it is given and returns
  // the next one; the last statement of the body advances in both cases.
  for (auto it = config.begin(); it != config.end();) {
    const std::string& key = it->first;
    // All old m2_uri entries go, not just those about to be overwritten. If the file holds
    // m2_uri_1 to m2_uri_3 and the new list has two URIs, the third would otherwise stay behind.
    const bool drop = startsWith(key, "m2_uri") || startsWith(key, "map_master") ||
                      startsWith(key, "map_standby") || (replace && startsWith(key, "map_uri"));
    it = drop ? config.erase(it) : std::next(it);
  }
  // Counts written entries, not list positions. For the list A, empty, B the keys are m2_uri_1=A
  // and m2_uri_2=B, without a gap, and map_uri is left alone because the empty element cleared
  // replace.
  int n = 1;
  if (replace) config["map_uri"] = uris.front();
  for (const std::string& uri : uris) {
    if (uri.empty()) continue;
    config["m2_uri_" + std::to_string(n++)] = uri;
  }
  // Stopping here spares the write and also the connection check, so a repeated list does not
  // disturb a running connection.
  if (config == before) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "No change to map config");
    return false;
  }
  if (!ConfigUtils::writeConfig(file, config, '=')) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "could not write manager URIs").add("file", file);
    return false;
  }
  // Runs after a successful write, so the connection is not dropped for a set of URIs that never
  // reached the file.
  verifyCurrentUrl(config);
  return true;
}

// Drops the current connection if its URI is no longer among the configured values. Without a
// connection, or with one that reports no URI, there is nothing to compare and nothing happens.
void M2MsgHandler::verifyCurrentUrl(std::map<std::string, std::string>& config) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) return;
  const std::string uri = conn->currentConnectionURI();
  if (uri.empty()) return;
  // Values are compared under every key, so a URI kept as map_uri also counts. The match is on the
  // exact text: the same address with an extra trailing slash is taken as missing and causes a
  // reconnect.
  for (const auto& [key, value] : config)
    if (value == uri) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "disconnecting from Dirigon because URI not found in mapconfig.static")
      .add("addr", uri);
  clear();
  conn->reConnect(1);
}

void M2MsgHandler::configureMapPort(int port) {
  // A false result ends the method, so the connection is restarted only when DeviceUtils reports
  // true.
  if (!DeviceUtils::configureMapPort(port)) return;
  if (M2Connection* conn = M2Client::currentConnection()) conn->reConnect(1);
}

bool M2MsgHandler::handleDirigonVersion(const std::string& version) {
  const std::string path = DeviceUtils::getConfigPath("rvmp_version");
  std::vector<std::string> lines;
  if (FileUtils::fileExists(path)) DeviceUtils::readFile2(path, lines);
  std::string stored;
  // The lines are joined with nothing between them, so a version stored over several lines
  // compares as one string. A missing file leaves it empty.
  for (const std::string& line : lines) stored += line;
  // The file is written only when the version differs, but the feature below is told every time,
  // since it may not have heard the stored value yet.
  if (stored != version) FileUtils::writeFile(path, version, true);
  call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::configureDirigonVersion)(version);
  return true;
}

void M2MsgHandler::handleDirigonCert(const std::string& digest) {
  M2Client* client = M2Client::getInstance();
  const std::string path = DeviceUtils::getConfigPath("rvmp.pem");
  // A certificate that already passes the check against the digest is kept, and the load is
  // attempted only when this check fails.
  if (client->verifyCertPath(digest, path, false)) return;
  if (!client->loadCertificate(digest, path, true, {}))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to load dirigon cert");
}

void M2MsgHandler::handleWirelessConfig(const JsonHash* attributes) {
  // A value that is no object carries no settings.
  if (attributes == nullptr) return;
  call<WifiFeatureInterface> (&WifiFeatureInterface::configureWifi)(
      attributes->getStringValue("ssid"), attributes->getStringValue("wireless_auth_type"),
      attributes->getStringValue("key"));
}

// Chooses between two ways of blinking. With both color and times given, a pattern runs and
// duration has no effect; if either is missing, a plain blink runs for the duration, provided the
// device has the "blink" capability.
void M2MsgHandler::handleBlinkRequest(const std::string& duration, const std::string& color,
                                      const std::string& times) {
  int64_t seconds = 300;
  if (!duration.empty()) {
    std::istringstream in(duration);
    int64_t value = 0;
    // The default survives unless a number can be read from the start of the text: "45s" gives 45,
    // while "abc" leaves 300.
    if (in >> value) seconds = value;
  }
  if (!color.empty() && !times.empty()) {
    short count = 3;
    if (times == "forever") {
      count = -99;
    } else {
      std::istringstream in(times);
      short value = 0;
      // Extraction into a short fails when the number does not fit, so "40000" leaves the count at
      // 3 just as "abc" does. "forever" has its own value, -99, chosen above.
      if (in >> value) count = value;
    }
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::blinkPattern)(color, count);
  } else if (DeviceUtils::haveCapability("blink")) {
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::blink)(true,
                                                                              static_cast<long>(seconds));
  }
}

void M2MsgHandler::handlePacketCaptureRequest(const JsonHash* request) {
  if (request == nullptr) return;
  const std::string control = request->getStringValue("control");
  const std::string key = request->getStringValue("key");
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Packet capture control request received")
      .add("data", request->toString());
  // Starting takes the options as well, stopping the key alone. Any other control value is logged
  // and has no further effect.
  if (control == "start") {
    call<PacketCaptureFeatureInterface> (&PacketCaptureFeatureInterface::startPacketCapture)(
        key, request->getObjectValue("options"));
  } else if (control == "stop") {
    call<PacketCaptureFeatureInterface> (&PacketCaptureFeatureInterface::stopPacketCapture)(key);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "unexpected control command in pcap_capture message")
        .add("control", control);
  }
}

void M2MsgHandler::sendPcapStatus(const std::string& key, const std::string& status,
                                  const std::string& message) {
  M2Client::getInstance()->publishPcapStatus(key, status, message);
}

// Maps the request name to one feature method. The names are tried in three steps: "velsh", then
// the table of support operations, then the few that belong to other features. All of them receive
// the same key and options.
void M2MsgHandler::handleSupportRequest(const JsonHash* request) {
  if (request == nullptr) return;
  const std::string name = request->getStringValue("request");
  const std::string key = request->getStringValue("key");
  const JsonHash* options = request->getObjectValue("options");
  {
    // Recorded before the name is looked up, so requests that turn out to be unsupported leave an
    // event too.
    PBEventBuilder(VelomarEvent_Type_system, "support_request", VelomarEvent_Severity_info, nowMicros())
        .set(VLEvent::misc, "request=" + name + " key=" + key);
  }
  using Support = SupportFeatureInterface;
  using Op = void (Support::*)(const std::string&, const JsonHash*);
  // Built once, on the first call. An entry must be a SupportFeatureInterface method with exactly
  // the Op signature; an operation of another interface needs a branch of its own below.
  static const std::map<std::string, Op> kSupport = {
      {"http_req", &Support::diagCurl},
      {"ping_ovl", &Support::pingOverlay},
      {"ping_ul", &Support::pingUnderlay},
      {"check_sas", &Support::checkSecurityAssociations},
      {"iperf_srv", &Support::runIperfSrv},
      {"iperf_cli", &Support::runIperfCli},
      {"trace_route", &Support::runTraceRoute},
      {"sig_strength", &Support::getSignalStrength},
      {"ifconfig_set", &Support::setUnderlayConfig},
      {"check_relay_connections", &Support::checkRelayConnections},
      {"check_relay_probes", &Support::checkRelayProbes},
      {"tcp_open", &Support::diagTCPConnect},
      {"tmstat_query", &Support::tmstatQuery},
      {"wake_on_lan", &Support::wakeOnLAN},
  };
  if (name == "velsh") {
    call<RemoteVelshFeatureInterface> (&RemoteVelshFeatureInterface::createInstance)(key, options);
  } else if (auto it = kSupport.find(name); it != kSupport.end()) {
    PluggableFeature<Support>::getWrapper(it->second)(key, options);
  } else if (name == "platform_config") {
    call<PlatformFeatureInterface> (&PlatformFeatureInterface::configurePlatform)(key, options);
  } else if (name == "log_level") {
    call<SystemFeatureInterface> (&SystemFeatureInterface::setLogLevel)(key, options);
  } else if (name == "create_csr") {
    call<ProvisioningFeatureInterface> (&ProvisioningFeatureInterface::generateLegacyCsr)(key, options);
  } else if (name == "install_cert") {
    call<ProvisioningFeatureInterface> (&ProvisioningFeatureInterface::installCertificate)(key, options);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "unsupported support request").add("request", name);
  }
}

void M2MsgHandler::handleCheckOnline() {
  HipConfigFifoWriter::getInstance()->getUnderlayIP();
  call<LinkManagerFeatureInterface> (&LinkManagerFeatureInterface::publishUnderlayIPs)();
}

void M2MsgHandler::handleStatusUpdate(const JsonMessage& message) {
  // Anything but "set", including a missing op, clears the status. An "error" status is tracked by
  // its source: op "set" with source "dhcp" raises the error of that source and leaves the other
  // statuses to the branch below.
  const bool set = message.getStringValue("op") == "set";
  const std::string status = message.getStringValue("status");
  if (status == "error") {
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::updateErrorStatus)(
        message.getStringValue("source"), set);
  } else {
    call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::updateStatus)(status, set);
  }
}

void M2MsgHandler::configureWifiCommand(const JsonMessage& message) {
  // No shell: the values are the script's arguments as they are, and the
  // key reaches no log line.
  const auto [pid, status] = DeviceUtils::execCmd(
      OSUtils::scriptPath("/usr/bin/wifi.sh"),
      {message.getStringValue("ssid"), message.getStringValue("encryption"), message.getStringValue("key")},
      true, 0);
  // Both results count: a negative pid means the script did not start, a non-zero status that it
  // failed. In either case the cache stays unchanged.
  if (pid < 0 || status != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "/usr/bin/wifi.sh failed to run ");
    return;
  }
  M2Client* client = M2Client::getInstance();
  M2::M2Cache* cache = client->getCache();
  JsonHash applied;
  // After the script succeeds, a JSON null for wifi_configs goes into the cached attributes. The
  // update passes the marker the cache already has for that channel, so this local change brings
  // in no new one.
  applied.add("wifi_configs", new JsonNull);
  const std::string channel = M2Utils::makeVantorChannel("attributes");
  cache->update(channel, applied, cache->getMarker(channel, std::string()), true);
  cache->save(false);
  // The cache is updated and saved whether or not a session exists; only the report needs one.
  if (M2Connection* conn = client->getConnection(); conn != nullptr && conn->isConnectedWithSession())
    client->publishVantorInfo();
}

// Queues a message instead of acting at once. For 5 seconds the text holds "secs":5, and the
// handler table takes the name without doing anything.
void M2MsgHandler::timeDrift(int seconds) {
  addMessage(new JsonMessage(R"({"msg": "time_drift","secs":)" + std::to_string(seconds) + "}\n"));
}

// The data is put into the text as it is, without quoting, so it must already be one complete JSON
// value.
void M2MsgHandler::devicesBasic(const std::string& data) {
  addMessage(new JsonMessage(R"({"msg":"devices_basic", "data":)" + data + "}\n"));
}

void M2MsgHandler::selectUnderlay(const JsonArray* selected) {
  // The array is turned into text, so the queued message does not depend on the caller's object. A
  // null pointer becomes the JSON word null, which keeps the message parseable.
  const std::string array = selected != nullptr ? selected->toString() : std::string("null");
  addMessage(new JsonMessage(R"({"msg":"select_underlay","selected":)" + array + "}\n"));
}
