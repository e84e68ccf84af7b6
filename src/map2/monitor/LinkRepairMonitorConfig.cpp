/*
 * Runs one pass of the wireless link repair and the reboot decision. The constructor takes its own
 * copies of the failed links and the all-failed time from the link manager and reads the
 * thresholds from the monitor's params; exec() then works on that snapshot. Its outcome is the
 * "lm_reboot" record, the reboot flag and new repair times on the copies, which
 * updateMonitorResults() carries over to the link it is given. createConfig() writes the params
 * that the constructor reads, so keys and JSON types must agree between the two.
 */
#include "map2/monitor/LinkRepairMonitorConfig.h"

#include <strings.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/interfaces/HAFeature.h"
#include "map2/feature/interfaces/ModemFeature.h"
#include "map2/monitor/LinkManagerBase.h"
#include "map2/monitor/Monitor.h"
#include "map2/monitor/MonitorLog.h"
#include "map2/monitor/Monitorable.h"
#include "map2/service/HipService.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

const char kLinkRepairIdent[] = "lm_linkrepair";
constexpr int kRepairJsonBool = 3;
constexpr int kRepairJsonNumber = 4;

qvl::Mutex envMutex;
// The object is allocated once and never deleted, so it can still be used while the process shuts
// down.
LinkRepairMonitorConfig::Environment& installedEnvironment() REQUIRES(envMutex) {
  static auto* env = new LinkRepairMonitorConfig::Environment;
  return *env;
}

// Copies the installed environment under the lock and fills the empty members afterwards, so the
// functions run without envMutex held and callers can invoke them without a check. Without a
// HipService the run goes on as if not in diag mode; without an M2Client the device counts as
// unmanaged, which rules out a reboot.
LinkRepairMonitorConfig::Environment environment() {
  LinkRepairMonitorConfig::Environment env;
  {
    qvl::ScopedLock lock(envMutex);
    env = installedEnvironment();
  }
  if (!env.post)
    env.post = [](const std::string& tag, std::function<void()> job) {
      M2MsgHandler::getInstance()->runAsync(tag, [job = std::move(job)](const JsonHash*) { job(); });
    };
  if (!env.isDiagMode)
    env.isDiagMode = [] {
      HipService* service = HipService::getInstance();
      return service != nullptr && service->isDiagMode();
    };
  if (!env.isDeviceManaged)
    env.isDeviceManaged = [] {
      M2Client* client = M2Client::getInstance();
      return client != nullptr && client->isDeviceManaged();
    };
  if (!env.uptime)
    env.uptime = [](uint64_t& seconds) {
      struct sysinfo info {};
      if (::sysinfo(&info) != 0) return false;
      seconds = static_cast<uint64_t>(info.uptime);
      return true;
    };
  return env;
}

std::string repairTimestamp(int64_t usec) {
  std::string out;
  standard_timestamp(out, static_cast<long>(usec), false, 'T');
  return out;
}

// Numbers are judged by their text, so only the exact text "0" is false. A null node or a type not
// listed here counts as false.
bool truthy(const JsonNode* node) {
  if (node == nullptr) return false;
  switch (node->getType()) {
    case kRepairJsonBool:
      return node->getValue() == "true";
    case kRepairJsonNumber:
      return node->getValue() != "0";
    case 1:
      return node->getValue() == "true" || node->getValue() == "1";
    default:
      return false;
  }
}

// Returns false for a missing or unreadable file and also for an empty one, since getline finds
// nothing to read there.
bool firstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return in && static_cast<bool>(std::getline(in, line));
}

// Errors end up in `ec` instead of being thrown, so a failed copy does not stop the run. The mode
// is set only after a successful copy.
void copyReplacing(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(to, static_cast<std::filesystem::perms>(0644), ec);
}

}  // namespace

// Applies from the next environment() call; a run that already holds its copy keeps the old
// functions.
void LinkRepairMonitorConfig::setEnvironment(const Environment& env) {
  qvl::ScopedLock lock(envMutex);
  installedEnvironment() = env;
}

// The callback keeps the raw link manager pointer, so the manager must outlive this object. A null
// manager counts as nothing failed: no links are taken, and an existing marker file is removed as
// after a recovery.
LinkRepairMonitorConfig::LinkRepairMonitorConfig(Monitor* monitor, LinkManagerBase* linkManager)
    : LMRunConfiguration(monitor != nullptr ? monitor->getId() : std::string(),
                         [linkManager](LMRunConfiguration* config, Monitor* m) {
                           if (linkManager != nullptr) linkManager->multiPortMonitorCallback(config, m);
                         }) {
  std::vector<Monitorable*> failed;
  long since = 0;
  if (linkManager != nullptr) linkManager->getFailedPorts(failed, since);
  allFailed_ = since;

  const Environment env = environment();
  const std::string path = DeviceUtils::getStatePath("all_failed_ts");
  std::string line;
  // The marker file remembers between constructions that the failure was already reported, so the
  // HA feature hears of changes only. With a failure time set and no marker, the file is written
  // and underlayFailed posted; the next construction finds a line and posts nothing; once the time
  // is back at 0, the file is removed and underlayRestored posted.
  if (allFailed_ < 1) {
    if (std::filesystem::exists(path)) {
      std::filesystem::remove(path);
      env.post("HA::underlayRestored", [] {
        PluggableFeature<HAFeatureInterface>::getWrapper (&HAFeatureInterface::underlayRestored)();
      });
    }
  } else if (!firstLine(path, line)) {
    std::ofstream out(path, std::ios::trunc);
    out << allFailed_ << "\n";
    env.post("HA::underlayFailed", [] {
      PluggableFeature<HAFeatureInterface>::getWrapper (&HAFeatureInterface::underlayFailed)();
    });
  }

  // Each link returned by getFailedPorts() is owned here, so it is either kept in the map or
  // deleted. A second wireless link with a device name already in the map is deleted too;
  // overwriting the entry would leak the first.
  for (Monitorable* link : failed) {
    if (link->isWireless() && failedWireless_.count(link->getDeviceName()) == 0)
      failedWireless_[link->getDeviceName()] = link;
    else
      delete link;
  }

  // Without a monitor or params the field defaults stand: thresholds of 10 and 300 seconds, and
  // auto repair off.
  if (monitor == nullptr) return;
  const JsonNode& cfg = monitor->getConfig();
  debug_ = cfg.getBoolValue("debug");
  const JsonNode* params = cfg.get("params");
  if (params == nullptr) return;
  // Overwrites the field only when the key holds a JSON number, so a missing or differently typed
  // value leaves the default in place.
  auto number = [params](const char* key, auto& field) {
    const JsonNode* node = params->get(key);
    if (node != nullptr && node->getType() == kRepairJsonNumber)
      field = static_cast<std::remove_reference_t<decltype(field)>>(
          static_cast<int32_t>(params->getLongValue(key).value_or(0)));
  };
  number("initial_th_s", initialTh_);
  number("recurring_th_s", recurringTh_);
  // Sets one of three modes: 1 repairs, 0 does not, -1 decides by link group. A boolean
  // auto_repair wins over a group list, and with neither the mode stays 0.
  if (const JsonNode* node = params->get("auto_repair");
      node != nullptr && node->getType() == kRepairJsonBool) {
    autoRepair_ = params->getBoolValue("auto_repair") ? 1 : 0;
  } else if (const JsonNode* groups = params->get("no_repair_groups");
             groups != nullptr && groups->getType() == 2) {
    autoRepair_ = -1;
    const auto* array = static_cast<const JsonArray*>(groups);
    for (unsigned i = 0; i < array->size(); i++) {
      const JsonNode* id = (*array)[i];
      // Read as a leading whole number, as ever; one beyond an int names no
      // group and is passed over.
      if (id == nullptr || id->getType() != kRepairJsonNumber) continue;
      const std::string text = id->getValue();
      char* end = nullptr;
      // strtoll reports overflow through errno and does not reset it on success, so an old error
      // would otherwise reject a good id. `end` still at the start means there were no digits. An
      // id of 3000000000 parses but exceeds INT_MAX and is skipped.
      errno = 0;
      const long long value = std::strtoll(text.c_str(), &end, 10);
      if (end != text.c_str() && errno == 0 && value >= INT_MIN && value <= INT_MAX)
        noRepairGroups_.insert(static_cast<int>(value));
    }
  }
  // Without the capability the reboot is off whatever the params say, although createConfig() puts
  // the setting in regardless.
  if (DeviceUtils::haveCapability("lm_reboot")) {
    if (const JsonNode* node = params->get("reboot"); node != nullptr && node->getType() == kRepairJsonBool)
      reboot_ = params->getBoolValue("reboot");
    number("reboot_th_s", rebootTh_);
    number("reboot_recurring_th_s", rebootRecurringTh_);
  } else {
    reboot_ = false;
  }
}

LinkRepairMonitorConfig::~LinkRepairMonitorConfig() {
  for (auto& [name, link] : failedWireless_) delete link;
}

JsonHash* LinkRepairMonitorConfig::createConfig(const std::map<int, JsonHash*>& groupConfigs,
                                                const JsonHash* globalConfig, const Settings& settings) {
  auto* cfg = new JsonHash;
  cfg->add("ident", kLinkRepairIdent);
  cfg->add("internal", true);
  auto* params = new JsonHash;
  params->add("freq_s", LinkManagerBase::getCfg(kLinkRepairIdent, "freq_s", 30, globalConfig, settings));
  params->add("initial_th_s",
              LinkManagerBase::getCfg(kLinkRepairIdent, "initial_th_s", 10, globalConfig, settings));
  params->add("recurring_th_s",
              LinkManagerBase::getCfg(kLinkRepairIdent, "recurring_th_s", 300, globalConfig, settings));
  params->add("reboot", LinkManagerBase::getCfg(kLinkRepairIdent, "reboot", true, globalConfig, settings));
  params->add("reboot_th_s",
              LinkManagerBase::getCfg(kLinkRepairIdent, "reboot_th_s", 600, globalConfig, settings));
  params->add("reboot_recurring_th_s", LinkManagerBase::getCfg(kLinkRepairIdent, "reboot_recurring_th_s",
                                                               1800, globalConfig, settings));
  // With lm_multi one switch covers all links, and it is off by default; otherwise each group can
  // opt out on its own.
  if (globalConfig != nullptr && globalConfig->getBoolValue("lm_multi")) {
    params->add("auto_repair",
                LinkManagerBase::getCfg(kLinkRepairIdent, "auto_repair", false, globalConfig, settings));
  } else {
    // The list is added even when empty: the constructor then picks mode -1 with no group
    // excluded, so repair is allowed. Leaving it out would leave mode 0, which is repair off. With
    // groups 1 and 3, and 3 disabled, the list is [3].
    auto* groups = new JsonArray;
    for (const auto& [id, group] : groupConfigs)
      if (group != nullptr && truthy(group->dig("lm_linkrepair/disabled")))
        groups->push_back(new JsonNum(id));
    params->add("no_repair_groups", groups);
  }
  cfg->add("params", params);
  if (auto it = settings.find("debug"); it != settings.end() && it->second == "true") {
    cfg->add("debug", true);
    QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkrepair").add("cfg", cfg->toString());
  }
  return cfg;
}

const std::string& LinkRepairMonitorConfig::getLinkId() const {
  static const std::string none;
  return none;
}

// Only logs the order. exec() ignores the result and stores the repair time either way, so an
// override that returns false still waits for the recurring threshold.
bool LinkRepairMonitorConfig::do_repair(Monitorable* link) {
  QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO, "lm_linkrepair: ignoring order to repair interface")
      .add("port", link->getDeviceName());
  return true;
}

// In mode -1 a single excluded group is enough: a link in groups 1 and 3 is not repaired when 3 is
// excluded. The link must not be null in that mode.
bool LinkRepairMonitorConfig::isAutoRepairDisabled(const Monitorable* link) const {
  if (autoRepair_ == 0) return true;
  if (autoRepair_ == 1) return false;
  for (int32_t id : noRepairGroups_)
    if (link->isLMGroupMember(id)) return true;
  return false;
}

// exec() stamps the repair time on a private copy that the destructor deletes, so it has to be
// copied to the given link here or it is lost. The result is false even when a time was copied.
bool LinkRepairMonitorConfig::updateMonitorResults(Monitorable* link, Monitor*) {
  if (link == nullptr) return false;
  auto it = failedWireless_.find(link->getDeviceName());
  if (it != failedWireless_.end()) link->setLastRepairTime(it->second->getLastRepairTime());
  return false;
}

void LinkRepairMonitorConfig::exec() {
  const Environment env = environment();
  if (env.isDiagMode()) return;
  const int64_t now = current_time_usec1970();
  // Truncated on each run, so the record describes the latest run alone. If it cannot be opened,
  // the reboot decision is still made, but the copies below are skipped with it.
  std::ofstream record(DeviceUtils::getStatePath("lm_reboot"), std::ios::out | std::ios::trunc);
  if (record) {
    record << "last_run=" << repairTimestamp(now) << "\n";
    record << "reboot=" << (reboot_ ? "true" : "false") << "\n";
    record << "reboot_th_s=" << rebootTh_ << "\n";
    record << "reboot_recurring_th_s=" << rebootRecurringTh_ << "\n";
    if (allFailed_ < 1)
      record << "all_failed_ts=0\n";
    else
      record << "all_failed_ts=" << allFailed_ << "\n";
  }

  rebootDecided_ = false;
  if (reboot_ && allFailed_ > 0 && env.isDeviceManaged()) {
    // A failure time in the future (the clock was set back) is no time
    // failed, not an age beyond every threshold.
    const uint64_t elapsed = now > allFailed_ ? static_cast<uint64_t>((now - allFailed_) / 1'000'000) : 0;
    // The comparison is strict and on whole seconds: with a threshold of 600, a failure lasting
    // 600.9 seconds gives 600 and does not count yet, while 601 does.
    if (elapsed > rebootTh_) {
      rebootDecided_ = true;
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "No viable link (in seconds)")
            .add("elapsed", elapsed);
      std::string line;
      uint64_t up = 0;
      // Holds back a reboot loop: if the last boot was itself due to unavailable links, another
      // one waits until the uptime exceeds the recurring threshold. With 1800, an uptime of 1800
      // seconds still holds it back and 1801 does not. If the uptime is unknown, the decision to
      // reboot stands.
      if (firstLine(DeviceUtils::getConfigPath("lastboot.save"), line) && line == "reboot=link_unavailable" &&
          env.uptime(up) && up <= rebootRecurringTh_)
        rebootDecided_ = false;
      if (record) {
        record << "do_reboot=" << (rebootDecided_ ? "true" : "false") << "\n";
        // Closed before the copies are made, because lines still in the stream's buffer would be
        // missing from lm_reboot.last.
        record.close();
        if (rebootDecided_) {
          copyReplacing(DeviceUtils::getStatePath("lm_reboot"), DeviceUtils::getConfigPath("lm_reboot.last"));
          copyReplacing(DeviceUtils::getStatePath("lm"), DeviceUtils::getConfigPath("lm.last"));
        }
      }
      if (rebootDecided_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_WARN, "restarting - no active link found")
            .add("delay_seconds", rebootTh_);
    }
  }
  if (record.is_open()) record.close();

  for (auto& [name, link] : failedWireless_) {
    // A cellular link stays eligible even when it is unmanaged; other unmanaged links are left
    // alone.
    if (!link->isManaged() && !link->isCellular()) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "lm_linkrepair: not auto-repairing unmanaged link")
          .add("device", name);
      continue;
    }
    if (isAutoRepairDisabled(link)) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
              "lm_linkrepair: autorepair is disabled, skipping port repair")
          .add("device", name);
      continue;
    }
    if (link->isCellular() &&
        PluggableFeature<ModemFeatureInterface>::getWrapper(&ModemFeatureInterface::isSimMissing)(name)) {
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkrepair: skipping port repair (no SIM?)")
            .add("device", name);
      continue;
    }
    if (debug_)
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkrepair: checking port")
          .add("device", name);
    const int64_t failedAt = link->getFailedTime();
    const int64_t repairedAt = link->getLastRepairTime();
    // Zero means no failure time is known. Measured from 0, the elapsed time would pass any usual
    // threshold at once.
    if (failedAt == 0) {
      if (debug_)
        QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "lm_linkrepair: no failure time")
            .add("port_label", link->label());
      continue;
    }
    const int64_t t = current_time_usec1970();
    bool repair = false;
    // The first repair counts from the failure, later ones from the previous repair: with 10 and
    // 300, a link that failed at second 100 is due at 110 and, if repaired then, again at 410. A
    // stored time ahead of the clock counts as due, so a clock set back cannot stall repairs. The
    // cast keeps the product in 64 bits; in 32 bits it would overflow from 2148 seconds on.
    if (repairedAt == 0 && (t < failedAt || t - failedAt >= static_cast<int64_t>(initialTh_) * 1'000'000)) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO, "lm_linkrepair: initial repair threshold reached")
          .add("port", link->label());
      repair = true;
    } else if (repairedAt != 0 &&
               (t < repairedAt || t - repairedAt >= static_cast<int64_t>(recurringTh_) * 1'000'000)) {
      QVL_LOG(monitor_detail::logsrc(), QVL_LOGLEVEL_INFO,
              "lm_linkrepair: recurring repair threshold reached")
          .add("port", link->label());
      repair = true;
    }
    if (repair) {
      do_repair(link);
      link->setLastRepairTime(t);
    }
  }
}
