// The choice between the platform updater and the OpenWrt layouts. It lives
// beside the updater: the common library below it cannot reach the updater.
#include "map2/platform/PlatformUpdater.h"
#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"

bool PlatformUtils::applyPorts(bool first, bool useUci) {
  if (!useUci) return PlatformUpdater::getInstance()->applyPlatform(false);
  const std::string type = DeviceUtils::getProductType();
  if (type == "vantor") return applyPortsVantor(first);
  if (type == "yrd") return applyPortsDirigon(first);
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "PlatformUtils::applyPorts(): unsupported product type")
      .add("type", type);
  return false;
}
