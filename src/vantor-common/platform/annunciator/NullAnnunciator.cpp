/*
 * Makes the first status in the manager's priority list whose flag is set the active one, so
 * getActiveStatus() and the state file follow the flags. initialize() must have stored the manager
 * before update() runs.
 */
#include "vantor-common/platform/annunciator/NullAnnunciator.h"

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/annunciator/AnManager.h"

void NullAnnunciator::update() {
  const AnManager::SystemStatus* list = manager_->priorities();
  for (int i = 0; i < AnManager::numGen2Priorities(); ++i) {
    const AnManager::SystemStatus status = list[i];
    if (!manager_->checkStatusLocked(status)) continue;
    const AnManager::SystemStatus active = manager_->getStatusLocked();
    if (status != active) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "switching NullAnnunciator state")
          .add("prev", AnManager::toString(active))
          .add("new", AnManager::toString(status));
      manager_->setActiveStatusLocked(status);
    }
    return;
  }
  // Reached when no listed flag is set; the active status then stays as it was.
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "NullAnnunciator::update() - error: no LED state defined");
}
