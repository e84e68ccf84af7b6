#include "util/hip_settings_check.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Logger.h"

constexpr const char* kSettingsLogUnit = "util/hip_settings_check";

namespace {

// Every key of the main configuration that the daemon, its agent or the
// shell reads or writes (tools/check_config_keys.py holds it to the code
// and to configuration.md).
constexpr const char* kMainConfigKeys[] = {"log_level",
                                           "log_dest",
                                           "use_syslog",
                                           "timestamp",
                                           "max_log_size",
                                           "max_log_backups",
                                           "m2_connect_timeout",
                                           "m2_message_timeout",
                                           "m2_disable_connection_heartbeat",
                                           "map_renew_interval",
                                           "ssl_ciphers",
                                           "dirigon_api_version",
                                           "http_proxy",
                                           "ws_proxy",
                                           "curl_debug",
                                           "activation_code",
                                           "agent_access_portal",
                                           "support_email",
                                           "support_url",
                                           "manufacturer",
                                           "device_ip",
                                           "device_mask",
                                           "ha_broadcast_interface",
                                           "key_treatment",
                                           "platform_config_timeout",
                                           "cloud_auto_config",
                                           "cloud_auto_config_ipv6",
                                           "cloud_auto_config_static_underlay_ipv6",
                                           "max_policy_cache",
                                           "policy_debug",
                                           "policy_debug_no_cache",
                                           "pb_flow_debug",
                                           "nm.debug",
                                           "max_monitor_threads",
                                           "mm.debug",
                                           "debug",
                                           "lm_linkstat.freq_s",
                                           "lm_ping.ips",
                                           "lm_ping.required_ips",
                                           "netns_docker_image",
                                           "named_pipe_heartbeat_interval",
                                           "jrpc_verbose"};

// The logging keys also come prefixed with a program's name ("hipd.",
// "vnm2."), which wins over the bare key for that program.
constexpr const char* kLoggingKeys[] = {"log_level", "log_dest",     "use_syslog",
                                        "timestamp", "max_log_size", "max_log_backups"};
constexpr const char* kPrograms[] = {"hipd", "vnm2"};

bool knownKey(const std::string& key) {
  for (const char* k : kMainConfigKeys)
    if (key == k) return true;
  for (const char* program : kPrograms)
    for (const char* k : kLoggingKeys)
      if (key == std::string(program) + "." + k) return true;
  return false;
}

// A warning the operator must see: while the log goes nowhere it is also
// written to standard error.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  QVL_LOGF(QVL_LOGLEVEL_WARN, kSettingsLogUnit, "%s", text);
  logger_echo_while_unlogged(std::string("hip: ") + text);
}

void checkMainConfig() {
  const std::string path = DeviceUtils::getDefaultConfigFullName();
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(path, values, '=')) return;
  // A file of many stray keys (a paste gone wrong) must not fill the log
  // at every start: the first few are named, the rest counted.
  size_t unknown = 0;
  for (const auto& [key, value] : values)
    if (!knownKey(key) && ++unknown <= kUnknownKeysNamed)
      warn("%s: unknown key '%s' (value '%s') ignored", path.c_str(), key.c_str(), value.c_str());
  if (unknown > kUnknownKeysNamed)
    warn("%s: %zu more unknown keys ignored (only the first %zu are named)", path.c_str(),
         unknown - kUnknownKeysNamed, kUnknownKeysNamed);
  for (const auto& [key, value] : values) {
    const bool levelKey =
        key == "log_level" || (key.size() > 10 && key.compare(key.size() - 10, 10, ".log_level") == 0);
    if (!levelKey || !knownKey(key) || value.empty()) continue;
    std::string word = value;
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t") + 1);
    if (!loglevel_is_name(word.c_str()))
      warn("%s: %s '%s' is no level name (TRACE, DEBUG, INFO, NOTICE, WARN, ERROR, FATAL): using INFO",
           path.c_str(), key.c_str(), value.c_str());
  }
}

// The key and its pass phrase open the device's identity to whoever reads
// them; the readers take any mode.
void checkSecretFile(const char* name) {
  const std::string path = DeviceUtils::getConfigPath(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) != 0)
    warn("%s can be read by others than its owner (mode %04o): chmod 600 %s", path.c_str(), mode,
         path.c_str());
}

}  // namespace

void hip_warn_settings() {
  checkMainConfig();
  checkSecretFile("device.key");
  checkSecretFile("keystore_passphrase");
}
