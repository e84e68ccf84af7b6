/*
 * Setters take the single mutex, change the flags and call update(), where the annunciator first
 * picks the active status and the state file is then rewritten. The worker thread sleeps without
 * the mutex and takes it for each tick, so ticks and setters never overlap. The mutex is not
 * recursive: code already running under it, the annunciator's callbacks included, has to use the
 * ...Locked members or update(), since a locking method would block on itself. The annunciator is
 * created in the constructor, while the thread starts only with run().
 */
#include "vantor-common/platform/annunciator/AnManager.h"

#include <fstream>
#include <system_error>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/annunciator/AnFactory.h"
#include "vantor-common/platform/annunciator/Annunciator.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

struct StatusText {
  const char* text;
  const char* user;
};

// Indexed by the SystemStatus value, so the rows must keep the order of the enum. A row too few
// would still compile and leave a null text at the end.
const StatusText kTexts[AnManager::kNumStatuses] = {
    {"fastblink_red", ""},
    {"fastblink_green", "Diagnostic Mode"},
    {"blink", "Here I am"},
    {"noPKI", "No device certificate"},
    {"noUnderlayNetwork", "No underlay network"},
    {"noMapServer", "Dirigon unreachable"},
    {"unspecifiedError", "Error"},
    {"noUnderlayConfig", "Underlay network error"},
    {"factoryReset", "Factory reset-Press any key to set up"},
    {"downloadFirmwareUpdate", "Firmware downloading"},
    {"updatingFirmware", "Firmware updating"},
    {"rebooting", "Restarting..."},
    {"fault", ""},
    {"operational", "Velomar OK"},
};

const char* const kStateFolder = "/var/state";
const char* const kStateFile = "/var/state/annunciator";

int64_t nowSeconds() {
  return qvl::currentClock().wallTicks() / 1000000;
}

}  // namespace

// Highest priority first. The statuses fault and fastblink_red are not listed, so the
// annunciators' scan never makes them active. While its flag is set, operational at the end
// guarantees that the scan finds something.
AnManager::AnManager()
    : priorities_{rebooting, updatingFirmware, downloadFirmwareUpdate, fastblink_green,   factoryReset,
                  noPKI,     noMapServer,      unspecifiedError,       noUnderlayNetwork, noUnderlayConfig,
                  blink,     operational} {
  qvl::ScopedLock lock(mutex_);
  annunciator_.reset(AnFactory::getInstance().getAnnunciator());
  annunciator_->initialize(this);
  // No update() runs here, so the active status stays unspecifiedError until the first one. With
  // just these flags that update picks noMapServer, which stands before noUnderlayNetwork in the
  // list.
  for (bool& flag : flags_) flag = false;
  flags_[noUnderlayNetwork] = true;
  flags_[noMapServer] = true;
  flags_[fault] = true;
  flags_[operational] = true;
  unspecSources_.insert(DeviceUtils::getProductType() == "yrd" ? "yrdmapc" : "vnm2");
  blinkExpiry_ = 0;
}

AnManager::~AnManager() {
  // The thread has to be gone first: deInitialize() runs without the mutex, and a tick could
  // otherwise still be using the annunciator.
  stop();
  if (annunciator_) annunciator_->deInitialize();
  annunciator_.reset();
}

void AnManager::run() {
  {
    qvl::ScopedLock lock(mutex_);
    if (running_) return;
    // Marked running before the thread exists, so a stop() that comes
    // before the thread's first turn is not lost.
    running_ = true;
    shutdown_ = false;
  }
  // A worker that has ended stays joinable until joined, and assigning over a joinable std::thread
  // terminates the program. The join is made without the mutex, which an ending worker may still
  // hold.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread(threadHandler, this);
  } catch (const std::system_error&) {
    qvl::ScopedLock lock(mutex_);
    running_ = false;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error starting AnManager thread");
    return;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "AnManager running");
}

void AnManager::stop() {
  {
    qvl::ScopedLock lock(mutex_);
    if (running_) shutdown_ = true;
  }
  // The worker notices shutdown_ only after its sleep, so this can wait for about one interval.
  // The id check keeps the worker from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AnManager::isRunning() const {
  qvl::ScopedLock lock(mutex_);
  return running_;
}

bool AnManager::isShutdown() const {
  qvl::ScopedLock lock(mutex_);
  return shutdown_;
}

void* AnManager::threadHandler(void* manager) {
  thread_setname("anmgr");
  static_cast<AnManager*>(manager)->work();
  return nullptr;
}

void AnManager::work() {
  qvl::ScopedLock lock(mutex_);
  running_ = true;
  while (!shutdown_) {
    // Copied under the mutex because setIntervalLocked() may change it; a new interval counts from
    // the next sleep.
    const int64_t interval = intervalMicros_;
    lock.unlock();
    qvl::currentClock().sleepMicros(interval);
    lock.lock();
    // stop() may have come during the sleep, and then no further tick may run.
    if (shutdown_) break;
    tickLocked();
  }
  running_ = false;
}

void AnManager::tickLocked() {
  if (annunciator_) annunciator_->periodic();
  if (checkStatusExpired(blink, blinkExpiry_)) {
    blinkExpiry_ = 0;
    update();
  }
}

void AnManager::setStatus(const std::string& name, bool on) {
  static const std::pair<const char*, SystemStatus> byName[] = {
      {"noPKI", noPKI},
      {"noMapServer", noMapServer},
      {"factoryReset", factoryReset},
      {"noUnderlayNetwork", noUnderlayNetwork},
      {"noUnderlayConfig", noUnderlayConfig},
      {"downloadFirmwareUpdate", downloadFirmwareUpdate},
      {"updatingFirmware", updatingFirmware},
      {"rebooting", rebooting},
  };
  for (const auto& [text, status] : byName) {
    if (name == text) {
      setStatus(status, on);
      return;
    }
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "AnManager::setStatus() - unsupported status")
      .add("status", name);
}

void AnManager::setStatus(SystemStatus status, bool on) {
  qvl::ScopedLock lock(mutex_);
  setStatusLocked(status, on);
}

void AnManager::setStatusLocked(SystemStatus status, bool on) {
  if (!isValidStatus(status)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "AnManager::setStatus() - status out of range")
        .addInt("status", static_cast<long>(status));
    return;
  }
  // An unchanged flag ends here, so repeated calls neither disturb the annunciator nor rewrite the
  // state file.
  if (flags_[status] == on) return;
  flags_[status] = on;
  // Must come before update(), in which the annunciator reads the fault flag.
  recomputeFaultLocked();
  update();
}

// Fault follows the first set flag below fault; a missing manager
// connection alone is not a fault and hides the statuses after it.
void AnManager::recomputeFaultLocked() {
  flags_[fault] = false;
  // With noUnderlayNetwork (4) and noMapServer (5) set, the scan stops at 4 and fault is on. Once
  // 4 is cleared it stops at 5 and fault goes off, even if noUnderlayConfig (7) is set.
  for (int v = fastblink_red; v <= rebooting; ++v) {
    if (!flags_[v]) continue;
    if (v != noMapServer) flags_[fault] = true;
    break;
  }
}

AnManager::SystemStatus AnManager::getActiveStatus() const {
  qvl::ScopedLock lock(mutex_);
  return activeStatus_;
}

void AnManager::setUnspecifiedError(const std::string& source, bool on) {
  qvl::ScopedLock lock(mutex_);
  if (on)
    unspecSources_.insert(source);
  else
    unspecSources_.erase(source);
  // The status lasts as long as one source remains. A source reported twice is held once, so a
  // single clearing call removes it.
  flags_[unspecifiedError] = !unspecSources_.empty();
  update();
}

void AnManager::setBlink(bool on, long seconds) {
  qvl::ScopedLock lock(mutex_);
  flags_[blink] = on;
  // The extra second makes up for nowSeconds() rounding down. For 10 seconds asked at second 100
  // the expiry is 111, and as the check wants a strictly later time, the first tick from second
  // 112 on ends the blink.
  if (on) blinkExpiry_ = seconds + nowSeconds() + 1;
  update();
}

void AnManager::setFastBlink(const std::string& text, short count) {
  qvl::ScopedLock lock(mutex_);
  if (annunciator_) annunciator_->setFastBlink(text, count);
}

bool AnManager::checkStatusExpired(SystemStatus status, long expiry) {
  if (!isValidStatus(status)) return false;
  if (flags_[status] && expiry < nowSeconds()) {
    setStatusLocked(status, false);
    return true;
  }
  return false;
}

const char* AnManager::toString(SystemStatus status) {
  if (isValidStatus(status)) return kTexts[status].text;
  // Keeps the returned pointer valid after the return, but only until this thread asks for another
  // illegal value.
  thread_local std::string text;
  text = "illegalValue(" + std::to_string(static_cast<int32_t>(status)) + ")";
  return text.c_str();
}

const char* AnManager::toUserString(SystemStatus status) {
  return isValidStatus(status) ? kTexts[status].user : "";
}

void AnManager::update() {
  // The annunciator goes first because it sets the active status that the file then records.
  if (annunciator_) annunciator_->update();
  externalizeAnState();
}

void AnManager::update_with_lock() {
  qvl::ScopedLock lock(mutex_);
  update();
}

void AnManager::externalizeAnState() {
  if (!FileUtils::dirExists(kStateFolder)) return;
  std::ofstream out(kStateFile, std::ios::out | std::ios::trunc);
  if (!out.is_open()) return;
  std::string set;
  // Names appear in enum order; the flags set by the constructor give
  // "noUnderlayNetwork,noMapServer,fault,operational".
  for (int v = 0; v < kNumStatuses; ++v) {
    if (!flags_[v]) continue;
    if (!set.empty()) set += ",";
    set += kTexts[v].text;
  }
  std::string sources;
  for (const std::string& s : unspecSources_) {
    if (!sources.empty()) sources += ",";
    sources += s;
  }
  out << "annunciator.status=" << toString(activeStatus_) << "\n"
      << "annunciator.interval_mu=" << intervalMicros_ << "\n"
      << "annunciator.stateSet=" << set << "\n"
      << "annunciator.unspecSources=" << sources << "\n"
      << "annunciator.impl=" << (annunciator_ ? annunciator_->textStatus() : std::string("<none>")) << "\n";
}
