/*
 * Applies Wi-Fi client settings by running an external script, and builds site surveys from radio
 * queries. A configuration arrives in handleConfig, which first refreshes the fingerprint table
 * and then passes a single network's settings on to configureWifi; that reads the table for
 * EAP-TLS, so the order matters. Surveys run as queued jobs: siteSurvey collects the answers of
 * the replaceable radio queries into one message, and the job publishes it if a connection exists
 * by then.
 */
#include "map2/features/WifiFeature.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/SecretMask.h"
#include "map2/feature/JobQueue.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

// Built during static initialisation. The constructor only stores the query functions, so no
// netlink request is made until a survey runs.
WifiFeaturePluggableImpl WifiFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* wifiFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

const char* const kScript = "wireless-config.sh";
const char* const kErrorFile = "/tmp/wireless-config.sh";

// The command as a log line: each value quoted, the key masked.
std::string displayLine(const std::vector<std::string>& args, size_t secret) {
  std::string line = kScript;
  // An index past the end masks nothing. For {"Home", "psk2", key} with secret 2, the first two
  // values are shown and the third is replaced by the mask.
  for (size_t i = 0; i < args.size(); ++i)
    line += " \"" + (i == secret ? std::string(m2mask::kMasked) : args[i]) + "\"";
  return line;
}

// Runs the script found on PATH with the values as its arguments; the exit
// status, 0 also for an end by a signal, or -1 when it could not be started.
int runScript(const std::vector<std::string>& args, size_t secret) {
  QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_DEBUG, "executing shell command")
      .add("cmd", displayLine(args, secret));
  const std::string path = OSUtils::findOnPath(kScript);
  if (path.empty()) return -1;
  const auto [pid, status] = DeviceUtils::execCmd(path, args, true, 0);
  // A negative pid means that no process was started, which callers must be able to tell from a
  // script that ran and failed with a positive status.
  if (pid < 0) return -1;
  // execCmd gives -1 for an end by a signal, which counts as done.
  return status < 0 ? 0 : status;
}

WifiFeaturePluggableImpl::Radio kernelRadio() {
  WifiFeaturePluggableImpl::Radio r;
  r.scan = [](const std::string& ifname, std::unique_ptr<JsonArray>& bsses) {
    return Netlink::scanWireless(ifname, bsses);
  };
  r.interfaceInfo = [](const std::string& ifname, std::unique_ptr<JsonHash>& info) {
    return Netlink::getWirelessInterfaceInfo(ifname, info);
  };
  r.stationInfo = [](const std::string& ifname, const std::string& bssid,
                     std::unique_ptr<JsonHash>& station) {
    return Netlink::getWirelessStationInfo(ifname, bssid, station);
  };
  r.ipv4Addresses = [](const std::string& ifname) {
    std::vector<IPCidr> addrs;
    Netlink netlink;
    // The outcome of the read is not passed on: with no address found the list is empty, and the
    // survey then simply has no "ipaddr".
    netlink.readAddrs(ifname, addrs, AF_INET);
    return addrs;
  };
  return r;
}
}  // namespace

WifiFeaturePluggableImpl::WifiFeaturePluggableImpl() : radio(kernelRadio()) {}

// Every member is set anew, so a query left empty goes back to the kernel's and not to an earlier
// replacement; an empty Radio restores all four. Nothing here locks against a survey in progress,
// so call it while none is running.
void WifiFeaturePluggableImpl::setRadio(Radio r) {
  const Radio kernel = kernelRadio();
  radio.scan = r.scan ? std::move(r.scan) : kernel.scan;
  radio.interfaceInfo = r.interfaceInfo ? std::move(r.interfaceInfo) : kernel.interfaceInfo;
  radio.stationInfo = r.stationInfo ? std::move(r.stationInfo) : kernel.stationInfo;
  radio.ipv4Addresses = r.ipv4Addresses ? std::move(r.ipv4Addresses) : kernel.ipv4Addresses;
}

std::string WifiFeaturePluggableImpl::openWrtAuthValueForString(const std::string& auth) {
  std::string value = auth;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value == "psk" || value == "wpa-psk" || value == "psk2" || value == "wpa2-psk") return "psk2";
  if (value == "open") return "none";
  // Unknown types pass through lower-cased, so "EAP-TLS" becomes the "eap-tls" that configureWifi
  // compares with, and an empty text stays empty and is refused there.
  return value;
}

void WifiFeaturePluggableImpl::setWifiCertConfig(const JsonHash* certs) {
  // The new table replaces the old one instead of being merged into it, so a network missing from
  // the latest configuration loses its fingerprint, and a null argument leaves the table empty.
  certFingerprints.clear();
  if (certs == nullptr) return;
  for (const auto& [ssid, value] : certs->getMap()) {
    // Only a text is a fingerprint.
    if (value == nullptr || value->asStringValue() == nullptr) continue;
    certFingerprints[ssid] = value->asString();
  }
}

void WifiFeaturePluggableImpl::configureWifi(const std::string& ssid, const std::string& authText,
                                             const std::string& key) {
  const std::string auth = openWrtAuthValueForString(authText);
  if (ssid.empty() || auth.empty()) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "ssid and encryption must be defined");
    return;
  }
  // The check uses the translated value, so "open" has already become "none" here and needs no
  // key.
  if (auth != "none" && auth != "eap-tls" && key.empty()) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "key must be defined if encryption != none or eap-tls");
    return;
  }
  std::vector<std::string> args{ssid, auth};
  // At most one more argument follows, giving indexes 0 to 2, so the value 3 matches none of them
  // and nothing is masked unless the key branch below sets a real index.
  size_t secret = args.size() + 1;  // none
  if (auth == "eap-tls") {
    const auto it = certFingerprints.find(ssid);
    // A network without a stored fingerprint still gets a third argument, an empty one, so the
    // script is called with the same number of values for every EAP-TLS network.
    args.push_back(it != certFingerprints.end() ? it->second : std::string());
  } else if (!key.empty()) {
    // The index is taken before the push, so it is 2, the place the key is about to get. A key
    // given for an open network is passed on too.
    secret = args.size();
    args.push_back(key);
  }
  const int status = runScript(args, secret);
  if (status < 0) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "failed to launch wireless interface configuration script");
    return;
  }
  if (status == 0) return;
  // The script ran but ended with a non-zero status; if the error file exists, its text is logged
  // as the reason.
  if (FileUtils::fileExists(kErrorFile)) {
    std::string text;
    DeviceUtils::readFile1(kErrorFile, text);
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_DEBUG, "wireless configuration failed").add("err", text);
  } else {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "wireless configuration failed (error unknown) ");
  }
}

// The index 1 lies past the only argument, so the whole command is logged, and the status is
// deliberately discarded.
void WifiFeaturePluggableImpl::deleteWifiSettings() {
  (void)runScript({"clear"}, 1);
}

void WifiFeaturePluggableImpl::handleConfig(const JsonNode* config) {
  const JsonHash* object = config != nullptr ? config->asObject() : nullptr;
  // Done before any of the early returns, so the fingerprint table follows each configuration,
  // even one without "wifi_configs" or with an unsupported number of them.
  setWifiCertConfig(object != nullptr ? object->getObjectValue("wifi_certs") : nullptr);
  const JsonArray* configs = object != nullptr ? object->getArrayValue("wifi_configs") : nullptr;
  if (configs == nullptr) return;
  if (configs->size() == 0) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_WARN,
            "WifiFeature::handleWifiConfig() - WiFi configurations NONE not supported!");
    return;
  }
  if (configs->size() > 1) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_WARN,
            "WifiFeature::handleWifiConfig() - multiple WiFi configurations not supported!");
    return;
  }
  const JsonHash* settings = nullptr;
  bool found = false;
  // "wifi_configs" serves only for its count; the settings themselves come from the first member
  // of the same object whose name matches. The search stops there even if its value is not an
  // object, which is then reported as no configuration found.
  for (const auto& [name, value] : object->getMap()) {
    if (!M2Utils::match_channel_name(name, "wifi", "", "")) continue;
    found = true;
    settings = value != nullptr ? value->asObject() : nullptr;
    break;
  }
  if (!found || settings == nullptr) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "WifiFeature::handleWifiConfig() -no wifi config found");
    return;
  }
  PluggableFeature<WifiFeatureInterface>::getWrapper (&WifiFeatureInterface::configureWifi)(
      settings->getStringValue("ssid"), settings->getStringValue("wireless_auth_type"),
      settings->getStringValue("key"));
}

// The caller owns the returned message. A failed scan still gives a message, with the key and the
// timestamp but without "accesspoints" or "info".
JsonHash* WifiFeaturePluggableImpl::siteSurvey(const std::string& key, const std::string& interfaceName) {
  auto* scan = new JsonHash();
  std::string bssid;
  std::unique_ptr<JsonArray> bsses;
  if (radio.scan(interfaceName, bsses) && bsses != nullptr) {
    for (const JsonNode* bss : *bsses) {
      const JsonHash* entry = bss != nullptr ? bss->asObject() : nullptr;
      // An entry with a "status" is taken as the network in use, and if several have one the last
      // wins. The text is copied, so it does not depend on the array handed over below.
      if (entry != nullptr && entry->get("status") != nullptr) bssid = entry->getStringValue("bssid");
    }
    scan->add("accesspoints", bsses.release());
  }
  std::unique_ptr<JsonHash> info;
  if (!bssid.empty() && radio.interfaceInfo(interfaceName, info) && info != nullptr) {
    info->add("bssid", bssid);
    // The station query gets the same hash, so its values land beside the interface's. Its result
    // is ignored because the interface data is worth reporting alone, but a replacement query must
    // leave a hash in place, since the next steps add to it.
    radio.stationInfo(interfaceName, bssid, info);
    const std::vector<IPCidr> addrs = radio.ipv4Addresses(interfaceName);
    if (!addrs.empty()) info->add("ipaddr", addrs.front().plain());
    scan->add("info", info.release());
  }
  std::string timestamp;
  standard_timestamp(timestamp, static_cast<long>(qvl::currentClock().wallTicks()), true, ' ');
  scan->add("timestamp", timestamp);
  auto* survey = new JsonHash();
  survey->add("key", key);
  survey->add("scan", scan);
  auto* message = new JsonHash();
  message->add("wireless_site_survey", survey);
  return message;
}

void WifiFeaturePluggableImpl::wifiScanAsync(const std::string& key, const std::string& interfaceName) {
  if (interfaceName.empty()) {
    QVL_LOG(wifiFeatureLog(), QVL_LOGLEVEL_ERROR, "WifiFeature::wifiScanAsync() - no wifi interface found");
    return;
  }
  JobQueue::getInstance()->addJob(new AsyncJob(
      [this, key, interfaceName](AsyncJob*) {
        JsonHash* message = siteSurvey(key, interfaceName);
        // The connection is looked up after the survey, so the result goes to the one current at
        // that moment. Without one, nothing takes over the message and the job has to free it.
        M2Connection* conn = M2Client::currentConnection();
        if (conn == nullptr) {
          delete message;
          return;
        }
        conn->publish(M2Utils::makeVantorChannel("yrd_publish"), message, QVL_M2_TRACK_REPLY);
      },
      "wifi_scan", nullptr));
}
