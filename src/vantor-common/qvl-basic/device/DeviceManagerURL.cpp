/*
 * Builds the manager's URLs from "mapconfig.static" and can change the port stored there. The two
 * URL getters read the file on each call, cut the port with dropPort unless told to keep it, and
 * publish the result in the global state. configureMapPort goes the other way: it edits the URLs
 * in memory and writes the file back once, if something changed. The last two methods adapt
 * strings to libcurl.
 */
#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <map>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

namespace {

const char* const kMapConfig = "mapconfig.static";
const char* const kEmpty = "(empty)";

std::string mapConfigPath() {
  return DeviceUtils::getConfigPath(kMapConfig);
}

// Cuts the port (and anything after it) off a manager address. A bracketed
// IPv6 host keeps all its colons: only a ":" right after its "]" starts the port.
std::string dropPort(const std::string& value) {
  const size_t scheme = value.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  if (host < value.size() && value[host] == '[') {
    const size_t close = value.find(']', host);
    if (close != std::string::npos && close + 1 < value.size() && value[close + 1] == ':') {
      return value.substr(0, close + 1);
    }
    return value;
  }
  const size_t first = value.find(':');
  const size_t last = value.rfind(':');
  if (first == std::string::npos || first == last) return value;
  return value.substr(0, last);
}

}  // namespace

std::string DeviceUtils::getDirigonApiURL(bool keepPort) {
  std::string url = ConfigUtils::getConfigValue(mapConfigPath(), "map_uri");
  if (url.empty()) {
    globalstate_push("dirigon.url", kEmpty);
    return {};
  }
  if (!keepPort) url = dropPort(url);
  std::string version = getVantorConfigValue("dirigon_api_version");
  if (version.empty()) version = "1";
  url += "/api/v" + version;
  globalstate_push_string("dirigon.url", url);
  return url;
}

std::string DeviceUtils::getDirigonBaseURL(bool keepPort, unsigned index) {
  std::string value;
  if (index == 0) {
    value = ConfigUtils::getConfigValue(mapConfigPath(), "map_uri");
  } else {
    std::vector<std::string> lines;
    FileUtils::readTextFile(lines, mapConfigPath());
    std::vector<std::string> kept;
    for (const auto& line : lines) {
      // Blank lines are left out first, so the index below counts lines with content.
      if (!is_blank(line)) kept.push_back(line);
    }
    if (!kept.empty()) {
      // The index wraps round: with three kept lines, index 4 picks the second and index 3 the
      // first. The check above keeps the divisor from being zero.
      const std::string& line = kept[index % kept.size()];
      // Splitting at the first "=" leaves later ones in the URL intact. A line without one is
      // taken as the address itself.
      const size_t eq = line.find('=');
      value = eq == std::string::npos ? line : line.substr(eq + 1);
    }
  }
  if (value.empty()) {
    globalstate_push("dirigon.base.url", kEmpty);
    return {};
  }
  if (!keepPort) value = dropPort(value);
  globalstate_push_string("dirigon.base.url", value);
  return value;
}

bool DeviceUtils::hasDirigonAddress() {
  const std::string value = ConfigUtils::getConfigValue(mapConfigPath(), "map_uri");
  const size_t first = value.find(':');
  const size_t last = value.rfind(':');
  if (first == std::string::npos || first == last) return false;
  for (size_t i = first; i < last; ++i) {
    if (std::strchr(": \t/", value[i]) == nullptr) return true;
  }
  return false;
}

bool DeviceUtils::configureMapPort(int port) {
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO, "M2MsgHandler configuring map port")
      .addInt("port", port);
  if (port < 1) return false;
  const std::string file = mapConfigPath();
  std::map<std::string, std::string> values;
  if (!ConfigUtils::getConfig(file, values, '=')) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not load config file").add("file", file);
    return false;
  }
  const std::string newPort = std::to_string(port);
  bool changed = false;
  // Goes through all entries of the file, whatever their key, and passes over values that do not
  // parse as a URL.
  for (auto& [key, value] : values) {
    std::string scheme, host, oldPort, path, url;
    if (!parse_url(scheme, host, oldPort, path, value)) continue;
    // Text glued to the host ("[::1]896") is no path: a port put before it
    // would merge with it into another port.
    if (!path.empty() && std::strchr("/?#", path[0]) == nullptr) continue;
    // An entry that already has the port is not a change, and hip and wss addresses keep the port
    // they have.
    if (oldPort == newPort || scheme == "hip://" || scheme == "wss://") continue;
    if (!make_url(scheme, host, newPort, path, url)) continue;
    if (deviceutils_detail::hasLineBreak(url)) {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "refusing configuration value with a line break")
          .add("key", key);
      // The file is written after the loop, so leaving here drops the edits made so far and keeps
      // it as it was.
      return false;
    }
    value = url;
    globalstate_push_string("dirigon.url", value);
    changed = true;
  }
  if (!changed) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "No change to map config");
    // False therefore also covers the case where the port was already right, not just a failure.
    return false;
  }
  if (!ConfigUtils::writeConfig(file, values, '=')) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "could not write config file").add("file", file);
    return false;
  }
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "config file written").add("filename", file);
  return true;
}

bool DeviceUtils::escapeStringForURI(std::string& text) {
  // curl_easy_escape takes the length as an int, so a longer text could not be passed whole.
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  const bool ok = escaped != nullptr;
  // The copy must be made before curl_free releases the buffer. On failure the text keeps its old
  // value.
  if (ok) text = escaped;
  curl_free(escaped);
  curl_easy_cleanup(curl);
  return ok;
}

size_t DeviceUtils::curlWriteCallback(void* data, size_t size, size_t count, void* target) {
  const size_t n = size * count;
  if (target != nullptr && data != nullptr)
    static_cast<std::string*>(target)->append(static_cast<const char*>(data), n);
  // libcurl aborts the transfer when the returned count differs from what it delivered, so the
  // full count is reported even when there is no target and the data is dropped.
  return n;
}
