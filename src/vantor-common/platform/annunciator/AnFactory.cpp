/*
 * Chooses the annunciator for the device by looking up its platform string in a set of LED models.
 * The sets are filled from the constant tables on first use, guarded by mutex_. A platform outside
 * the LED set gets a NullAnnunciator, so the caller always receives an object.
 */
#include "vantor-common/platform/annunciator/AnFactory.h"

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/annunciator/LedAnnunciator.h"
#include "vantor-common/platform/annunciator/NullAnnunciator.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

AnFactory AnFactory::instance;

// The size must follow the list: if it is too large, the tail holds null pointers. Lookup needs
// the exact string.
const char* const AnFactory::ledmodels[34] = {
    "64-101",   "64-102",   "64w-103",    "670-102",   "670w-103", "670g-104",   "670u-105",
    "620e-201", "621e-201", "621e-s-201", "620g-201",  "621g-201", "621g-s-201", "630g-101",
    "630e-101", "632e-101", "632g-101",   "632u-101",  "632w-101", "650-201",    "650-202",
    "740-201",  "750e-202", "750g-202",   "750gd-202", "750w-202", "750u-202",   "750du-202",
    "750e-203", "750g-203", "750gd-203",  "750w-203",  "750u-203", "750du-203"};
const char* const AnFactory::lcdmodels2x20[3] = {"820-201", "920-202", "922-202"};
const char* const AnFactory::lcdmodels2x16[2] = {"940-201", "941-201"};
const char* const AnFactory::lcdmodels4x21[1] = {"952-301"};

void AnFactory::loadModelStrings() {
  qvl::ScopedLock lock(mutex_);
  // The emptiness test makes repeated calls harmless.
  if (ledModels_.empty()) ledModels_.insert(std::begin(ledmodels), std::end(ledmodels));
  if (lcd2x20Models_.empty()) lcd2x20Models_.insert(std::begin(lcdmodels2x20), std::end(lcdmodels2x20));
  if (lcd2x16Models_.empty()) lcd2x16Models_.insert(std::begin(lcdmodels2x16), std::end(lcdmodels2x16));
  if (lcd4x21Models_.empty()) lcd4x21Models_.insert(std::begin(lcdmodels4x21), std::end(lcdmodels4x21));
}

Annunciator* AnFactory::getAnnunciator() {
  loadModelStrings();
  const std::string platform = DeviceUtils::getPlatform();
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AnFactory::getAnnunciator")
      .add("platform", platform);
  bool led;
  {
    // Taken only after loadModelStrings has released the same mutex, and held just for the lookup.
    qvl::ScopedLock lock(mutex_);
    led = ledModels_.count(platform) != 0;
  }
  if (led) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AnFactory::getAnnunciator is LED model")
        .add("platform", platform);
    // Each call creates a new object, which the caller has to manage.
    return new LedAnnunciator();
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AnFactory::getAnnunciator is default Null")
      .add("platform", platform);
  return new NullAnnunciator();
}
