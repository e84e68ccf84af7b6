/*
 * Answers questions about the host (its name, port configuration and DNS servers) and changes the
 * log level. A level change comes from the local RPC "set_log_level" or from the manager through
 * setLogLevel. Both go through applyLogLevel, which checks the params, writes the profile's
 * configuration file, changes the running level and queues a message to the manager. The two
 * callers differ only in how they wrap the resulting text.
 */
#include "map2/features/SystemFeature.h"

#include <fstream>
#include <sstream>

#include "map2/client/M2MsgHandler.h"
#include "map2/features/SupportStatus.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

using support_detail::queueSupportStatus;

SystemFeaturePluggableImpl SystemFeaturePluggableImpl_ementation;

namespace {

constexpr int kSystemInvalidParams = -32602;
const char kNameServer[] = "nameserver ";

}  // namespace

SystemFeaturePluggableImpl::SystemFeaturePluggableImpl()
    : setLogLevelBinding_("set_log_level", [this](JsonRpcMessage* request) { handleSetLogLevel(request); }) {}

std::string SystemFeaturePluggableImpl::getHostName() {
  return DeviceUtils::getHostName();
}

void SystemFeaturePluggableImpl::getPortConfiguration(JsonHash& out) {
  PlatformConfig config;
  // When loading fails, `out` is left as it was, without a "platform_config" entry.
  if (!config.load()) {
    QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Failed to load platform config!");
    return;
  }
  // Cloned because the configuration is local and ends with this call.
  out.add("platform_config", config.asJson().clone());
}

void SystemFeaturePluggableImpl::getDNSServers(std::vector<IPAddress>& servers) {
  readNameServers("/etc/resolv.conf", servers);
}

void SystemFeaturePluggableImpl::readNameServers(const std::string& path, std::vector<IPAddress>& servers) {
  // Cleared before the file is opened, so an unreadable file gives an empty list and not the
  // caller's old entries.
  servers.clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests for a prefix, so comments and other directives are skipped.
    if (line.rfind(kNameServer, 0) != 0) continue;
    std::string value = line.substr(sizeof kNameServer - 1);
    const IPAddress address(string_trim(value));
    if (address.isValid()) servers.push_back(address);
  }
}

bool SystemFeaturePluggableImpl::checkLogLevelParams(const JsonHash* params, std::string& key,
                                                     std::string& level, std::string& error) {
  if (params == nullptr) {
    error = "missing params";
    return false;
  }
  level = params->getStringValue("level");
  // Lowered before the check, so "DEBUG" is looked up and stored as "debug".
  string_tolower(level);
  // Only a level name: the value becomes a line of "vantor.conf".
  if (level.empty() || level.find('\0') != std::string::npos || !loglevel_is_name(level.c_str())) {
    error = "invalid log level";
    return false;
  }
  const std::string& name = params->getStringValue("log_name");
  // Maps the public name to the configuration key, so "hip" sets "hipd.log_level". A name outside
  // this list leaves the key empty and is refused, which keeps callers from writing other
  // settings.
  key = name == "global" ? "log_level"
        : name == "hip"  ? "hipd.log_level"
        : name == "vnm2" ? "vnm2.log_level"
                         : std::string();
  if (key.empty()) {
    error = "invalid log name";
    return false;
  }
  return true;
}

// `text` carries the outcome either way: the error when false, or a confirmation such as "set
// log_level=debug" when true.
bool SystemFeaturePluggableImpl::applyLogLevel(const JsonHash* params, std::string& text) {
  std::string key, level;
  if (!checkLogLevelParams(params, key, level, text)) return false;
  std::string folder;
  if (!ProfileUtils::current_profile_path(folder)) {
    text = "error determining profile dir";
    return false;
  }
  const std::string file = folder + "/vantor.conf";
  // The file is written first: if that fails, the running level stays as it was and the manager is
  // not told.
  if (!ConfigUtils::setConfigValue(file, key, level)) {
    text = "error writing config value (" + key + "=" + level + ")";
    return false;
  }
  set_default_loglevel(parse_loglevel(level.c_str()));
  QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_INFO, "log level set").add("key", key).add("level", level);
  // The device description carries the level: the manager hears of it.
  M2MsgHandler::getInstance()->addMessage(new JsonMessage("{\"msg\":\"report_vantor_info\"}\n"));
  text = "set " + key + "=" + level;
  return true;
}

void SystemFeaturePluggableImpl::handleSetLogLevel(JsonRpcMessage* request) {
  const JsonNode* node = request->get("params");
  std::string text;
  if (!applyLogLevel(node == nullptr ? nullptr : node->asObject(), text)) {
    request->replyError(kSystemInvalidParams, text);
    return;
  }
  std::ostringstream reply;
  // The reply must be a JSON value, so the plain text is encoded as a JSON string first.
  JsonUtil::encodeString(text, reply, true);
  request->replyResult(reply.str());
}

// `key` is the manager's request key, not a configuration key; the status is queued under it
// whether the change worked or not.
void SystemFeaturePluggableImpl::setLogLevel(const std::string& key, const JsonHash* options) {
  std::string text;
  JsonHash status;
  if (applyLogLevel(options, text)) {
    status.add("status", "done");
    status.add("result", text);
  } else {
    status.add("status", "error");
    status.add("error", text);
  }
  queueSupportStatus(key, status);
}
