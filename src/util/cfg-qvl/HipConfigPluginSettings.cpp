// The HIP settings the manager changes: the running value where the daemon
// can take it over at once, the mirror in "hip.conf" so that it survives a
// restart, and a restart where it only takes effect at start. Also the
// periodic save pass and "hip.state".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "map2/service/AppMgrEvents.h"
#include "util/cfg-qvl/FlowExporter.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_conf.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

std::string hipConfPath() {
  return DeviceUtils::getConfigPath("hip.conf");
}

// The daemon's threads read these fields on their own schedule: one store.
template <class T>
void storeSetting(T& field, T value) {
  // A relaxed store keeps one field from being read half written, but it gives no order between
  // fields. A reader may see a new sa_stats_interval together with the old sa_stats_window.
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T loadSetting(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// A JSON member that is an integer: absent or of another type gives
// nothing; an integer too large for 64 bits reads as out of any range.
struct Integer {
  bool present = false;
  long long value = 0;
};
Integer integerOf(const JsonNode* node) {
  const JsonNum* num = node == nullptr ? nullptr : node->asNumValue();
  if (num == nullptr) return {};
  const std::string text = num->getValue();
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // This check must come before the one for overflow. from_chars stops at the dot of "1.5" and at
  // the "e" of "1e3", but runs over all digits of a number that is too large, so such a number
  // goes on to the next line.
  if (end != text.data() + text.size()) return {};  // a fraction or an exponent
  // Saturating instead of giving nothing lets the callers' range checks reject the number and log
  // it. Twenty nines become LLONG_MAX, which is above every upper limit used here.
  if (ec == std::errc::result_out_of_range) return {true, text[0] == '-' ? LLONG_MIN : LLONG_MAX};
  // Empty text gets past the end check, because nothing was consumed and nothing was left over,
  // and is caught here.
  if (ec != std::errc()) return {};
  return {true, v};
}

bool inRange(long long v, long long low, long long high) {
  return v >= low && v <= high;
}

// Decimal digits only, no sign, no blank: what the daemon reads back.
std::optional<unsigned> decimal(const std::string& text, size_t maxDigits) {
  // The digit limit also keeps the sum below from overflowing: with the 5 digits allowed for a
  // port, v stays at or below 99999. The value range is left to the caller.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Gives {7, 8, 1} as "7,8,1" and an empty list as empty text. setTransform compares this text with
// what the file holds, so a change of format would make unchanged transforms look changed.
std::string joined(const std::vector<unsigned short>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(list[i]);
  }
  return out;
}

// A name the kernel would take for an interface.
bool validInterfaceName(const std::string& name) {
  // Linux allows 16 bytes for an interface name including the closing zero, so 15 characters is
  // the longest that passes.
  if (name.empty() || name.size() >= 16 || name == "." || name == "..") return false;
  // The unsigned type matters: with a signed char, bytes above 0x7f would be negative and fall
  // under the test for blanks and control characters.
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string HipConfigPlugin::readHIPPortConfig() {
  return ConfigUtils::getConfigValue(hipConfPath(), "udp_port");
}

// Returns true only when the file was rewritten. Invalid, unchanged and unwritable ports all give
// false, and the running daemon is left alone, unlike in setLSIPrefix.
bool HipConfigPlugin::setHIPPortConfig(const std::string& port) {
  // A message without a port number must not end up as "-1" in the file.
  const std::optional<unsigned> value = decimal(port, 5);
  // Five digits can still be too large: "65536" gets through decimal() and is stopped here, as is
  // "0".
  if (!value || *value < 1 || *value > 65535) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setHIPPortConfig() invalid port (ignored)").add("port", port);
    return false;
  }
  if (readHIPPortConfig() == port) return false;
  if (!ConfigUtils::setConfigValue(hipConfPath(), "udp_port", port)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setHIPPortConfig() Unable to set value");
    return false;
  }
  return true;
}

bool HipConfigPlugin::setLSIPrefix(const std::string& prefix) {
  if (prefix.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setLSIPrefix() tried to set empty prefix!");
    return false;
  }
  // The restarted daemon takes only an 8-bit network in dotted form: one
  // decimal octet without leading zeros, or it would run with another prefix.
  const std::optional<unsigned> octet = decimal(prefix, 3);
  // "256" fails the range and "010" the leading zero rule, while a single "0" passes because the
  // zero rule applies only to longer texts.
  if (!octet || *octet > 255 || (prefix.size() > 1 && prefix[0] == '0')) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setLSIPrefix() invalid prefix (ignored)")
        .add("lsi_prefix", prefix);
    return false;
  }
  const std::string value = prefix + ".0.0.0";
  // Without this comparison, a manager that repeats the same prefix would restart the daemon each
  // time.
  if (ConfigUtils::getConfigValue(hipConfPath(), "lsi_prefix") == value) return false;
  if (!ConfigUtils::setConfigValue(hipConfPath(), "lsi_prefix", value)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setLSIPrefix() Unable to set value").add("lsi_prefix_addr", value);
    return false;
  }
  // The restart comes after the write, since the new process learns the prefix from the file. A
  // failed write has already returned, so it causes no restart.
  restartDaemon();
  return true;
}

// Changes only the file. The running conf.overlay_mtu is updated in applyLocalAttributes, which
// also asks the daemon to act on it.
bool HipConfigPlugin::setOverlayMTU(const std::string& mtu) {
  if (ConfigUtils::getConfigValue(hipConfPath(), "overlay_mtu") == mtu) return false;
  if (!ConfigUtils::setConfigValue(hipConfPath(), "overlay_mtu", mtu)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Unable to set value");
    return false;
  }
  return true;
}

// Fills both lists from the first row that has the exact, case-sensitive name. The order within a
// list carries meaning: "aes256-sha1" and "z-aes256-sha1" hold the same numbers, as 7, 8, 1 and 8,
// 7, 1, so the lists must not be sorted.
void HipConfigPlugin::createTransformValues(const std::string& name, std::vector<unsigned short>& esp,
                                            std::vector<unsigned short>& hip) {
  struct Row {
    std::vector<std::string> names;
    std::vector<unsigned short> esp;
    std::vector<unsigned short> hip;
  };
  // Keep each list within HIP_CONF_TRANSFORMS entries. setTransform writes the whole list to the
  // file but copies no more than that many into memory, so a longer row would make the two differ.
  static const std::vector<Row> rows = {
      {{"ESP_AES128_CBC_HMAC_SHA1", "aes128-sha1"}, {1, 7, 8}, {1, 7, 8}},
      {{"ESP_AES256_CBC_HMAC_SHA1", "default", "aes256-sha1"}, {7, 8, 1}, {7, 8, 1}},
      {{"ESP_DEFLATE_AES256_CBC_HMAC_SHA1", "z-aes256-sha1", "aes256-sha1-z"}, {8, 7, 1}, {8, 7, 1}},
      {{"ESP_AES256_CBC_HMAC_SHA256", "aes256-sha256"}, {9, 10, 11, 12}, {9, 10}},
      {{"ESP_DEFLATE_AES256_CBC_HMAC_SHA256", "z-aes256-sha256", "aes256-sha256-z"},
       {10, 9, 12, 11},
       {10, 9}},
      {{"ESP_NULL_HMAC_SHA1", "null-sha1", "null"}, {5}, {5}},
      {{"ESP_AES256_GCM_HMAC_SHA1", "aes256-gcm-sha1"}, {11, 12, 7}, {7, 8, 1}},
      {{"ESP_DEFLATE_AES256_GCM_HMAC_SHA1", "z-aes256-gcm-sha1", "aes256-gcm-z-sha1"},
       {12, 11, 8, 7},
       {8, 7, 1}},
      {{"ESP_AES256_GCM_HMAC_SHA256", "aes256-gcm-sha256"}, {11, 12, 9, 10}, {9, 10}},
      {{"ESP_DEFLATE_AES256_GCM_HMAC_SHA256", "z-aes256-gcm-sha256", "aes256-gcm-z-sha256"},
       {12, 11, 10, 9},
       {10, 9}},
  };
  for (const Row& row : rows) {
    for (const std::string& n : row.names) {
      if (n == name) {
        esp = row.esp;
        hip = row.hip;
        return;
      }
    }
  }
  // An unknown or empty name ends up here and gets the same lists as "default". The caller is not
  // told that the name was not found.
  esp = {7, 8, 1};
  hip = {7, 8, 1};
}

bool HipConfigPlugin::setTransform(const std::string& transform) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "setTransform").add("transform", transform);
  const std::string path = hipConfPath();
  // The comparison is with the file and not with _hcfg, so a repeated request for what is already
  // stored leaves the tunnels open.
  const std::string hipNow = ConfigUtils::getConfigValue(path, "hip_sa_transforms");
  const std::string espNow = ConfigUtils::getConfigValue(path, "esp_sa_transforms");
  std::vector<unsigned short> esp;
  std::vector<unsigned short> hip;
  createTransformValues(transform, esp, hip);
  const std::string espText = joined(esp);
  const std::string hipText = joined(hip);
  // Both lists have to match. "aes256-sha256" and "aes256-gcm-sha256" share the hip list 9,10 and
  // differ only in the esp list.
  if (espText == espNow && hipText == hipNow) return false;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "transforms changed");
  // A failed write is logged but does not stop the change in memory. The file then keeps its old
  // text, so the next call with the same transform finds a difference and tries again.
  if (!ConfigUtils::setConfigValue(path, "hip_sa_transforms", hipText))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setTransform() Unable to write hip_sa_transform")
        .add("hip_config_path", path);
  if (!ConfigUtils::setConfigValue(path, "esp_sa_transforms", espText))
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setTransform() Unable to write esp_sa_transform")
        .add("hip_config_path", path);
  if (_hcfg != nullptr) {
    // Every slot is written, with 0 past the end of the list. Otherwise a change from 9,10,11,12
    // to 7,8,1 would leave the 12 behind as a fourth entry.
    for (int i = 0; i < HIP_CONF_TRANSFORMS; ++i) {
      storeSetting(_hcfg->esp_transforms[i], i < static_cast<int>(esp.size()) ? esp[i] : uint16_t{0});
      storeSetting(_hcfg->hip_transforms[i], i < static_cast<int>(hip.size()) ? hip[i] : uint16_t{0});
    }
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Transforms changed, closing all tunnels");
  // The close request is queued only after the new lists are in memory, so that tunnels set up
  // afterwards find them there.
  auto close = std::make_unique<JsonHash>();
  close->add("cmd", "close");
  enqueueHipdRequest(close);
  return true;
}

// True means the flag really changed; false covers both an unchanged flag and a missing model.
// Only the model in memory is touched.
bool HipConfigPlugin::setRelayEnabled(bool enabled) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config || overlay_config->attrs.relay == enabled) return false;
  overlay_config->attrs.relay = enabled;
  return true;
}

// Takes effect in memory only and is not mirrored in hip.conf. The result is true in every case
// and so does not tell whether anything changed.
bool HipConfigPlugin::setDscpPassthrough(bool enabled) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "setDscpPassthrough").add("enabled", enabled);
  if (_hcfg != nullptr) storeSetting(_hcfg->dscp_passthrough, static_cast<uint8_t>(enabled ? 1 : 0));
  return true;
}

void HipConfigPlugin::yrdVersion(const std::string&) {}

void HipConfigPlugin::changeMasterInterface(const std::string& interface) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "HipConfigPlugin::changeMasterInterface()")
      .add("interface", interface);
  // The daemon would come back on whatever the text says: only a real
  // interface name goes into the file and ends the process.
  if (!validInterfaceName(interface)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "changeMasterInterface() invalid interface name (ignored)")
        .add("interface", interface);
    return;
  }
  // The file is written before the signal, because the next start reads the name from it. The
  // present name is not compared, so any valid name ends the process, even the one in use.
  updateHipConfFile("master_interface", interface);
  terminateProcess();
}

int HipConfigPlugin::terminateProcess() {
  // Returns 0 once the signal is sent. If a handler is installed, the caller may go on running
  // until the shutdown gets to it.
  return ::kill(::getpid(), SIGTERM);
}

bool HipConfigPlugin::isVantorEnabled() {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  return overlay_config && overlay_config->localPeer && overlay_config->localPeer->enabled;
}

void HipConfigPlugin::setVantorEnabled(bool enabled) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!overlay_config || !overlay_config->localPeer || overlay_config->localPeer->enabled == enabled) return;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Setting enabled of local peer").add("flag", enabled);
  overlay_config->localPeer->enabled = enabled;
  // Cached decisions were made under the old flag and would go on being applied. The early return
  // above spares the cache when the flag does not change.
  clearPolicyCache("setVantorEnabled");
}

// Reads the whole file, replaces the given keys and writes it back, so other settings survive. The
// lock spans all of it, which keeps two updates through here from overwriting each other's keys.
bool HipConfigPlugin::updateHipConfFile(const std::map<std::string, std::string>& pairs) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  const std::string path = hipConfPath();
  // A line break would let a value add lines of its own to the file.
  for (const auto& [key, value] : pairs) {
    // All pairs are checked before the file is loaded, so one bad value refuses the whole set and
    // nothing is stored in part.
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Refusing a hip.conf value with a line break").add("key", key);
      return false;
    }
  }
  ConfigUtils::Values values;
  // Going on after a failed load would write a file with only the new pairs and lose every other
  // setting.
  if (!ConfigUtils::getConfig(path, values, '=')) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Unable to load configuration, will not save changes.")
        .add("path", path)
        .addErrno();
    return false;
  }
  std::string settings;
  for (const auto& [key, value] : pairs) {
    values[key] = value;
    settings += (settings.empty() ? "" : ", ") + key + "=" + value;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Updating hip.conf").add("path", path).add("settings", settings);
  if (!ConfigUtils::writeConfig(path, values, '=')) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Unable to save configuration.").add("path", path).addErrno();
    return false;
  }
  return true;
}

bool HipConfigPlugin::updateHipConfFile(const std::string& key, const std::string& value) {
  return updateHipConfFile(std::map<std::string, std::string>{{key, value}});
}

// Each setting is handled on its own: a bad one is logged or passed over and the next is still
// tried. The result speaks only of sa_stats: true means that reporting was switched on or off,
// which the daemon takes up at a restart. Other changes are applied here and still give false.
bool HipConfigPlugin::applyLocalAttributes(const JsonHash& attributes) {
  if (_hcfg == nullptr) return false;
  hip_conf& conf = *_hcfg;

  // An interval of 0 (off) or within [low, high]: in memory, then the file.
  auto interval = [&](const JsonNode* node, uint32_t& field, long long low, long long high, const char* error,
                      const char* shownKey, const char* fileKey) {
    const Integer v = integerOf(node);
    if (!v.present) return false;
    // With limits of 15 and 3600, 0 and 15 pass and 10 is refused. The check has to precede the
    // casts to 32 bits, where 4294967311 would turn into a valid-looking 15.
    if (v.value != 0 && !inRange(v.value, low, high)) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, error).add(shownKey, std::to_string(v.value));
      return false;
    }
    // False for an unchanged value saves the file write and, for hip_keep_alive, a needless rekey
    // of the tunnels.
    if (loadSetting(field) == static_cast<uint32_t>(v.value)) return false;
    storeSetting(field, static_cast<uint32_t>(v.value));
    updateHipConfFile(fileKey, std::to_string(v.value));
    return true;
  };

  interval(attributes.get("peer_autoconnect_interval"), conf.peer_autoconnect_interval, 15, 3600,
           "Got invalid peer_autoconnect_interval (ignored).", "interval", "peer_autoconnect_interval");

  if (const JsonNode* node = attributes.get("advanced_networking"); node && node->asObject()) {
    const JsonHash& advanced = *node->asObject();
    interval(advanced.get("relay_probe_interval"), conf.relay_probe_interval, 15, 3600,
             "Got invalid relay_probe_interval (ignored).", "interval", "relay_probe_interval");

    if (const JsonNode* mtuNode = advanced.get("overlay_mtu")) {
      // An explicit null counts as 0, while a missing member leaves the MTU alone. Other types are
      // logged as -1. The limit of 65535 lets the value fit the 16-bit field.
      const Integer v = mtuNode->isNull() ? Integer{true, 0} : integerOf(mtuNode);
      if (!v.present || (v.value != 0 && !inRange(v.value, 1280, 65535))) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Got invalid overlay_mtu (ignored).")
            .add("mtu", std::to_string(v.present ? v.value : -1));
      } else {
        const uint16_t previous = loadSetting(conf.overlay_mtu);
        const auto mtu = static_cast<uint16_t>(v.value);
        if (previous != mtu) {
          storeSetting(conf.overlay_mtu, mtu);
          updateHipConfFile("overlay_mtu", std::to_string(mtu));
          // The daemon is asked to act when the MTU was unset or goes down: 0 to 1400, 1500 to
          // 1400 and 1400 to 0 send the request, 1400 to 1500 does not.
          if (previous == 0 || previous > mtu) {
            auto r = std::make_unique<JsonHash>();
            r->add("cmd", "update_overlay_mtu");
            enqueueHipdRequest(r);
          }
        }
      }
    }

    if (interval(advanced.get("hip_keep_alive"), conf.keep_alive_interval, 5, 3600,
                 "Got invalid hip_keep_alive interval (ignored).", "interval", "keep_alive_interval"))
      rekeyTunnels();

    // No "off" for the SA lifetime.
    if (const Integer v = integerOf(advanced.get("sa_timeout")); v.present) {
      // Zero is refused here too, unlike for the intervals above. The accepted value is stored
      // under another name, "ual", in memory and in the file.
      if (!inRange(v.value, 60, 86400)) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Got invalid sa_timeout (ignored).")
            .add("timeout", std::to_string(v.value));
      } else if (loadSetting(conf.ual) != static_cast<uint32_t>(v.value)) {
        storeSetting(conf.ual, static_cast<uint32_t>(v.value));
        updateHipConfFile("ual", std::to_string(v.value));
        rekeyTunnels();
      }
    }
  }

  // This part stays last because it returns from several places; a setting handled after it would
  // often be skipped.
  const JsonNode* statsNode = attributes.get("sa_stats");
  const JsonHash* stats = statsNode == nullptr ? nullptr : statsNode->asObject();
  if (stats == nullptr) return false;
  const long long oldInterval = loadSetting(conf.sa_stats_interval);
  const long long oldWindow = loadSetting(conf.sa_stats_window);
  // A missing member keeps its running value, so {"interval": 60} with a window of 100 is checked
  // as the pair 60 and 100. A member that is there but is no integer makes the whole pair invalid.
  const Integer i = stats->get("interval") ? integerOf(stats->get("interval")) : Integer{true, oldInterval};
  const Integer w = stats->get("window") ? integerOf(stats->get("window")) : Integer{true, oldWindow};
  // A window of 1 to 19 is accepted only while reporting is off: window 10 passes with interval 0
  // and fails with interval 60. Window 0 passes with either.
  if (!i.present || !w.present || i.value < 0 || i.value > 86400 || w.value < 0 || w.value > 500 ||
      (w.value != 0 && w.value < 20 && i.value != 0)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Got invalid sa_stats configuration (ignored.)")
        .add("sa_stats", stats->toString());
    return false;
  }
  if (i.value == oldInterval && w.value == oldWindow) return false;
  // Both values go out in one write, so the file does not get a new interval beside an old window.
  updateHipConfFile(
      {{"sa_stats_interval", std::to_string(i.value)}, {"sa_stats_window", std::to_string(w.value)}});
  // Compares on with on and off with off. 60 to 120 stays on and is taken over in memory; 0 to 60
  // crosses over and falls through to the restart case, where memory keeps the old values. The
  // same message sent again before the restart therefore returns true again.
  if ((i.value == 0) == (oldInterval == 0)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Updating sa_stats")
        .add("old_interval", std::to_string(oldInterval))
        .add("new_interval", std::to_string(i.value))
        .add("old_window", std::to_string(oldWindow))
        .add("new_window", std::to_string(w.value));
    storeSetting(conf.sa_stats_interval, static_cast<uint32_t>(i.value));
    storeSetting(conf.sa_stats_window, static_cast<uint32_t>(w.value));
    return false;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "sa_stats reporting feature enabled or disabled, restarted hip daemon")
      .add("old_interval", std::to_string(oldInterval))
      .add("new_interval", std::to_string(i.value));
  return true;
}

void HipConfigPlugin::checkSaveConfig() {
  const int64_t now = get_monotonic_time();
  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    // If the time is behind the last check, the wait starts anew from the present time instead of
    // lasting until the clock has caught up.
    if (now < last_save_check) {
      last_save_check = now;
      return;
    }
    // Times are in microseconds, so a pass runs only when more than 10 seconds have gone by,
    // however often this is called.
    if (now - last_save_check <= 10'000'000) return;
    last_save_check = now;
    if (config_changed) {
      // The peers need a model to be written from; hip.state is written without one too. The flag
      // is cleared under the same lock, before the listener hears of the save.
      if (overlay_config) externalizePeers();
      externalizeHipConfig();
      config_changed = false;
      if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get()) sink->onStateSaved();
    }
    retryPendingClose();
    if (!my_uid.empty()) uauthHouseKeeping();
    if (policy_debug && policy_cache_changed) {
      policy_cache.externalize("");
      policy_cache_changed = false;
    }
    // The loop header has no increment because erase() already returns the next entry; advancing
    // after it would skip one.
    for (auto it = dhcp_pending.begin(); it != dhcp_pending.end();) {
      if (it->second.second < now) {
        char xid[16];
        std::snprintf(xid, sizeof xid, "%08x", it->first.second);
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
                "Expired DHCP passthrough state (no DHCP response or blocked by policy)")
            .add("mac", it->first.first.toString())
            .add("xid", xid)
            .addInt("in_pg_id", it->second.first);
        it = dhcp_pending.erase(it);
      } else {
        ++it;
      }
    }
    // Widened to 64 bits before multiplying, as 32 bits would overflow above 4294 seconds. Without
    // a configuration the sweep runs every 300 seconds, and at the earliest in the next pass that
    // gets beyond the 10 second check.
    const int64_t sweepEvery =
        static_cast<int64_t>(_hcfg != nullptr ? loadSetting(_hcfg->policy_cache_sweep_interval) : 300u) *
        1'000'000;
    if (get_monotonic_time() - last_sweep > sweepEvery) {
      last_sweep = get_monotonic_time();
      policy_cache.expire(last_sweep);
      expireMacAddresses(last_sweep);
      const int64_t took = get_monotonic_time() - last_sweep;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(took) / 1e6);
      // The sweep holds the lock, so one that takes more than 20 ms is logged at the higher level:
      // 25000 microseconds appear as "0.025000" at INFO.
      QVL_LOG(logsrc(), took <= 20'000 ? QVL_LOGLEVEL_TRACE : QVL_LOGLEVEL_INFO,
              "Policy cache and known MACs sweep completed")
          .add("interval", std::to_string(sweepEvery / 1'000'000))
          .add("duration", seconds);
    }
  }
  // These two run after the lock is released, so housekeeping and sending flows do not hold up its
  // other users. The early returns above skip them as well.
  SerializebleUAuthToken::frontEndHouseKeeping();
  if (flow_exporter != nullptr) flow_exporter->send(true);
}

// Takes no lock of its own; checkSaveConfig calls it with the lock held. The old content is
// replaced as a whole, and if the file cannot be opened the state is simply not written.
void HipConfigPlugin::externalizeHipConfig() {
  std::ofstream out(DeviceUtils::getStatePath("hip.state"), std::ios::trunc);
  if (!out) return;
  out << "   _vnuid=" << my_uid << "\n";
  out << "   _HIT=" << my_hit.toString() << "\n";
  out << "   _LSI=" << my_lsi.toString() << "\n";
  // For any other role both lines are left out, so a reader has to cope with their absence.
  if (ha_role == 0 || ha_role == 1) {
    out << "   _ha_mode=" << (ha_role == 0 ? "primary" : "secondary") << "\n";
    out << "   _ha_active=" << (ha_active ? "true" : "false") << "\n";
  }
}

int hipcfg_getUdpPort() {
  const std::string text = HipConfigPlugin::getInstance()->readHIPPortConfig();
  int v = 0;
  // The error code is not needed: from_chars leaves v at 0 when the text is empty or does not
  // start with a number, and 0 then stands for no port.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}
