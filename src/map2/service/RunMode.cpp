/*
 * Derives the run mode bits from the diagnostic check, a marker file and the HA feature, and
 * writes them as words to a state file. loadRunMode() swaps in the new value and, only on a
 * change, calls saveRunMode() and then runModeChanged(), so the file write has been attempted
 * before the features hear of the change. saveRunMode() also keeps the "diag" device state in step
 * with the mode.
 */
#include <string>

#include "map2/feature/interfaces/HAFeature.h"
#include "map2/service/HipService.h"
#include "map2/service/ServiceLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

using m2service_detail::serviceLog;

namespace {
// The words of "run_mode", in the order of the file.
struct Word {
  uint32_t bit;
  const char* word;
};
constexpr Word kWords[] = {
    {RUN_MODE_PROTECTED, "protected"},         {RUN_MODE_DIAG, "diag"},
    {RUN_MODE_FACTORY_RESET, "factory_reset"}, {RUN_MODE_HA_PRIMARY, "ha_primary"},
    {RUN_MODE_HA_SECONDARY, "ha_secondary"},   {RUN_MODE_HA_ACTIVE, "ha_active"},
};

using HA = PluggableFeature<HAFeatureInterface>;
}  // namespace

void HipService::loadRunMode() {
  // Derived locally and stored once: readers on other threads never see a
  // value between the steps.
  uint32_t mode = RUN_MODE_PROTECTED;
  if (DeviceUtils::inDiagMode()) mode |= RUN_MODE_DIAG;
  if (FileUtils::fileExists(DeviceUtils::getConfigPath("factory_reset"))) mode |= RUN_MODE_FACTORY_RESET;
  // Primary is asked first, so at most one of the two role bits is set; the active bit below does
  // not depend on the role.
  if (HA::getWrapper(&HAFeatureInterface::isPrimary)()) {
    mode |= RUN_MODE_HA_PRIMARY;
  } else if (HA::getWrapper(&HAFeatureInterface::isSecondary)()) {
    mode |= RUN_MODE_HA_SECONDARY;
  }
  if (HA::getWrapper(&HAFeatureInterface::isActive)()) mode |= RUN_MODE_HA_ACTIVE;

  // The stored mode starts at 0 and the derived one has RUN_MODE_PROTECTED set, so the first load
  // counts as a change and writes the file.
  const uint32_t oldMode = runMode.exchange(mode);
  QVL_LOG(serviceLog(), QVL_LOGLEVEL_TRACE, "HIPService::loadRunMode")
      .addHex("old_mode", oldMode)
      .addHex("run_mode", mode);
  if (mode == oldMode) return;
  saveRunMode();
  runModeChanged(oldMode, mode);
}

void HipService::saveRunMode() {
  const uint32_t mode = getRunMode();
  const std::string separator = OSUtils::lineSeparator();
  std::string text;
  // Each set bit gives its word and a separator: 0x10001 becomes "protected" and "diag", each
  // ended by one.
  for (const Word& w : kWords) {
    if ((mode & w.bit) != 0) text.append(w.word).append(separator);
  }
  const bool diag = (mode & RUN_MODE_DIAG) != 0;
  if (diag) addStates("diag", nullptr, false);
  // A failed write leaves the readers the old file; the mode itself stands.
  FileUtils::writeFile(DeviceUtils::getStatePath("run_mode"), text, true);
  if (serviceLog()->would_send(QVL_LOGLEVEL_DEBUG, __FILE__, __LINE__)) {
    std::string shown = text;
    for (size_t at = shown.find(separator); at != std::string::npos; at = shown.find(separator, at + 1))
      shown.replace(at, separator.size(), 1, ' ');
    BasicLog::LogMessageBuilder(serviceLog(), QVL_LOGLEVEL_DEBUG, "Run mode", __FILE__, __func__)
        .add("mode", shown);
  }
  if (!diag) {
    bool present = false;
    {
      // The lock covers only the lookup and is released before removeState() is called.
      qvl::ScopedLock lock(statesMutex);
      present = states->contains("diag");
    }
    if (present) removeState("diag");
    return;
  }
  sendStates();
}
