/*
 * Reads the device's configuration, connection state and firmware records, and carries out network
 * resets and pipe creation through shell commands. getDefaultConfigFullName picks the
 * configuration file by product type, and the three VantorConfig methods fail or return nothing
 * when the type has none. The firmware revision and install date are cached once found, while hip
 * options, map state and the factory reset marker are looked up on each call. Missing firmware
 * records are logged once through shared flags.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// A "hip.conf" interval: leading decimal number (blanks and sign allowed,
// trailing text ignored); text that holds no number gives the default, since
// the manager expects a number in any case.
int intervalValue(const std::map<std::string, std::string>& values, const char* key, int fallback) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return fallback;
  const char* text = it->second.c_str();
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // strtol leaves end at the start when it converts nothing, which tells "abc" from a real "0".
  // "abc" gives the default, "0" gives 0 and "30s" gives 30.
  if (end == text) return fallback;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string envOr(const char* name, const char* configName) {
  const char* env = std::getenv(name);
  // A variable that is set but empty still wins over the configuration folder and gives an empty
  // path.
  return env != nullptr ? std::string(env) : DeviceUtils::getConfigPath(configName);
}

}  // namespace

std::string DeviceUtils::getDefaultConfigFullName() {
  const std::string type = getProductType();
  // Stays null for a product type without a configuration file; the empty string returned then is
  // what the callers below test for.
  const char* name = nullptr;
  if (type == "vantor" || type == "vantor_app" || type == "vantor_app_corvane") {
    name = "vantor.conf";
  } else if (type == "yrd") {
    name = "rvmp.conf";
  } else if (type == "ln") {
    name = "ln.conf";
  }
  return name != nullptr ? getConfigPath(name) : std::string();
}

bool DeviceUtils::getVantorConfig(std::map<std::string, std::string>& out, char separator) {
  const std::string path = getDefaultConfigFullName();
  if (path.empty()) return false;
  return ConfigUtils::getConfig(path, out, separator);
}

std::string DeviceUtils::getVantorConfigValue(const std::string& key) {
  const std::string path = getDefaultConfigFullName();
  if (path.empty()) return {};
  return ConfigUtils::getConfigValue(path, key);
}

bool DeviceUtils::setVantorConfigValue(const std::string& key, const std::string& value) {
  const std::string path = getDefaultConfigFullName();
  if (path.empty()) return false;
  if (deviceutils_detail::hasLineBreak(key) || deviceutils_detail::hasLineBreak(value)) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "refusing configuration value with a line break")
        .add("key", key);
    return false;
  }
  return ConfigUtils::setConfigValue(path, key, value);
}

void DeviceUtils::getHipOptions(JsonHash& out) {
  std::map<std::string, std::string> values;
  // The result is not checked: when no values are loaded, the map stays empty and the defaults of
  // 60 and 0 are reported.
  ConfigUtils::getConfig(getConfigPath("hip.conf"), values, '=');
  auto* options = new JsonHash();
  options->add("peer_autoconnect_interval", intervalValue(values, "peer_autoconnect_interval", 60));
  options->add("relay_probe_interval", intervalValue(values, "relay_probe_interval", 0));
  // The object is handed to out and not deleted here. The cast passes it as a plain JsonNode
  // pointer.
  out.add("hip_options", static_cast<JsonNode*>(options));
}

bool DeviceUtils::checkMAPConnected() {
  std::string text;
  if (!readFile1(getStatePath("map.state"), text)) return false;
  // Looks for the text anywhere in the file, not for a parsed key. A state file that cannot be
  // read counts as not connected.
  return text.find("map.connected=true") != std::string::npos;
}

bool DeviceUtils::checkFactoryReset() {
  // Existence alone is the signal; the content is not read. FACTORY_RESET_FILE can point the check
  // at another path.
  return FileUtils::fileExists(envOr("FACTORY_RESET_FILE", "factory_reset"));
}

bool DeviceUtils::inDiagMode() {
  // The name is relative, so the answer depends on the working directory of the process.
  return FileUtils::dirExists("diag");
}

bool DeviceUtils::havePlatformConfig() {
  return FileUtils::fileExists(getConfigPath("platform.json"));
}

// Asked by every status view: a missing record is told once.
std::atomic<bool> deviceutils_detail::revisionMissingSaid{false};
std::atomic<bool> deviceutils_detail::installMissingSaid{false};

std::string DeviceUtils::getFirmwareRev() {
  // A revision once read is returned without another look at the file. An empty file leaves the
  // cache empty, so it is read again on the next call.
  if (!fw_rev.empty()) return fw_rev;
  const std::string file = envOr("FIRMWARE_REV_FILE", "firmware_revision");
  std::string text;
  if (FileUtils::fileExists(file) && readFile1(file, text)) {
    fw_rev = text;
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO, "firmware revision: ").add("rev", fw_rev);
  } else if (!deviceutils_detail::revisionMissingSaid.exchange(true)) {
    // A device installed without a firmware image has none: no fault.
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Unable to read firmware revision file")
        .add("filename", file);
  }
  return fw_rev;
}

std::string DeviceUtils::getFirmwareInstallDate() {
  if (!fw_install_date.empty()) return fw_install_date;
  const std::string file = envOr("FIRMWARE_INSTALL_FILE", "firmware_install_record");
  std::ifstream in(file);
  if (!in.is_open()) {
    // exchange hands back the earlier value, so the message appears on the first miss and not on
    // later ones.
    if (!deviceutils_detail::installMissingSaid.exchange(true))
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Unable to read firmware install record")
          .add("file", file);
    return {};
  }
  std::string line;
  std::getline(in, line);
  const size_t eq = line.find('=');
  // The date is what stands before the first "=" on the first line, so "x=y" gives "x". A line
  // that starts with "=" gives an empty date.
  if (!line.empty() && eq != std::string::npos) fw_install_date = line.substr(0, eq);
  // Nothing is cached in this case, so the next call reads the record again and logs the error
  // again, unlike the missing file above.
  if (fw_install_date.empty()) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "no installation date found in firmware install record")
        .add("file", file);
  } else {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO, "DeviceUtils: firmware installation date")
        .add("date", fw_install_date);
  }
  return fw_install_date;
}

std::string DeviceUtils::getPersistFirmwareRev() {
  persist_fw_rev.clear();
  return persist_fw_rev;
}

std::string DeviceUtils::getSerialNumber() {
  return serial_number;
}

void DeviceUtils::getEssentialConfigFiles(std::vector<std::string>& out) {
  // The assignment replaces whatever the list held before. The entries are bare names without a
  // folder.
  out = {"device_id",
         "device.key",
         "device.pem",
         "vantor.conf",
         "mapconfig.static",
         "mapconfig.cached",
         "serialnumber",
         "keystore",
         "firmware_install_record",
         "platform.json",
         "ports",
         "m2_cache",
         "Kavrid-Product-CA-Chain.pem",
         "ca-certs",
         "system"};
}

void DeviceUtils::restartHip() {
  OSUtils::restartDaemon();
}

void DeviceUtils::restoreIPConfig() {
  const auto wait = [] {};
  // OpenWrt has its own script, and gateway systems are reset through the hardware detection
  // helpers. On a system that is neither, nothing happens.
  if (isPlatformOpenWrt()) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "restoreIPConfig() invoking network_defaults.sh");
    runCmd("network_defaults.sh", true, wait);
  } else if (isGatewayService()) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "restoreIPConfig() resetting ports configuration");
    // Both calls come before the apply_defaults command, so their effect is in place when the
    // script runs.
    FileUtils::removeLinkTarget(getConfigPath("ports"));
    FileUtils::removeLinkTarget(getConfigPath("platform.json"));
    // "source" is a bash builtin that a plain sh may lack, hence the explicit bash. Both steps
    // share one shell because a function loaded by "source" exists just in the shell that loaded
    // it.
    runCmd("bash -c 'source /usr/bin/hw-detect-utils.sh ; apply_defaults " + getPlatform() + " 1 ;'", true,
           wait);
  }
}

int DeviceUtils::createReaderFifo(const std::string& path) {
  // The pipe starts with access for its owner alone. The group is changed before write access is
  // added, so the former group is not given it in between. The results of the two commands are not
  // checked, and 0 is returned once the pipe exists.
  if (::mkfifo(path.c_str(), 0600) == 0) {
    // The path goes into a shell line, so it is passed as one quoted word.
    runCmd("chown :adm " + shellQuote(path), true, nullptr);
    runCmd("chmod g+w " + shellQuote(path), true, nullptr);
    return 0;
  }
  const int err = errno;
  // A path that already exists counts as success, and its group and mode are left as they are.
  if (err == EEXIST) return 0;
  // errno is saved right after mkfifo because later calls may overwrite it, and put back here for
  // addErrno to report.
  errno = err;
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "createReaderFifo: failed to create named pipe")
      .add("path", path)
      .addInt("rc", -1)
      .addErrno();
  return -1;
}
