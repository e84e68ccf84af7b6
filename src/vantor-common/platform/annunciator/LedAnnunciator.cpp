/*
 * Plays the active status as a blink code, one pattern step per manager tick. update() writes the
 * other LEDs from the flags and chooses the pattern by priority, while periodic() moves through it
 * and counts down a fast blink. When the count runs out, periodic() clears the flag through the
 * manager, which calls back into update(). All this relies on the manager's mutex being held, and
 * initialize() must come first because it stores the manager pointer.
 */
#include "vantor-common/platform/annunciator/LedAnnunciator.h"

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {
constexpr LedAnnunciator::LEDState B = LedAnnunciator::litBlink;
constexpr LedAnnunciator::LEDState D = LedAnnunciator::darkBlink;
constexpr LedAnnunciator::LEDState P = LedAnnunciator::darkPause;

constexpr short kEndless = -99;
}  // namespace

const char* const LedAnnunciator::LedRoleNames[kNumRoles] = {"status",         "fault", "fault-relay-nc",
                                                             "fault-relay-no", "map",   "diag"};
// Apart from the dark status LED, these are the values update() writes while fault and noMapServer
// are set, so the board shows a fault before the first update and again after deInitialize().
const int LedAnnunciator::LedRoleDefaultStates[kNumRoles] = {0, 1, 1, 0, 0, 0};

const LedAnnunciator::LEDState LedAnnunciator::fastblink_greenPattern[6] = {B, B, D, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::blinkPattern[12] = {B, B, D, B, B, D, P, P, P, P, P, P};
// Each "B, B, D" is one flash, lit for 300 ms and dark for 150 ms, and a run of P separates the
// groups. This table gives three flashes, a pause, one flash and a pause; noMapServer gives four
// and two, in 30 steps or 4.5 s.
const LedAnnunciator::LEDState LedAnnunciator::noPKIPattern[24] = {B, B, D, B, B, D, B, B, D, P, P, P,
                                                                   P, P, P, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::noUnderlayNetworkPattern[27] = {
    B, B, D, B, B, D, B, B, D, B, B, D, P, P, P, P, P, P, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::noMapServerPattern[30] = {
    B, B, D, B, B, D, B, B, D, B, B, D, P, P, P, P, P, P, B, B, D, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::unspecifiedErrorPattern[33] = {
    B, B, D, B, B, D, B, B, D, B, B, D, P, P, P, P, P, P, B, B, D, B, B, D, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::noUnderlayConfigPattern[21] = {B, B, D, B, B, D, B, B, D, B, B,
                                                                              D, P, P, P, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::factoryResetPattern[21] = {B, B, D, B, B, D, P, P, P, P, P,
                                                                          P, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::downloadFirmwareUpdatePattern[27] = {
    B, B, D, B, B, D, B, B, D, P, P, P, P, P, P, B, B, D, B, B, D, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::updatingFirmwarePattern[18] = {B, B, D, B, B, D, B, B, D,
                                                                              P, P, P, P, P, P, P, P, P};
const LedAnnunciator::LEDState LedAnnunciator::operationalPattern[1] = {litSteady};

// The lengths are written by hand and must match the tables, as periodic() indexes up to them. The
// default case gives rebooting the same steady light as operational.
void LedAnnunciator::getLEDPattern(AnManager::SystemStatus status, const LEDState*& pattern, short& length) {
  auto set = [&](const LEDState* table, short n) {
    pattern = table;
    length = n;
  };
  switch (status) {
    case AnManager::fastblink_red:
    case AnManager::fastblink_green:
      set(fastblink_greenPattern, 6);
      break;
    case AnManager::blink:
      set(blinkPattern, 12);
      break;
    case AnManager::noPKI:
      set(noPKIPattern, 24);
      break;
    case AnManager::noUnderlayNetwork:
      set(noUnderlayNetworkPattern, 27);
      break;
    case AnManager::noMapServer:
      set(noMapServerPattern, 30);
      break;
    case AnManager::unspecifiedError:
      set(unspecifiedErrorPattern, 33);
      break;
    case AnManager::noUnderlayConfig:
      set(noUnderlayConfigPattern, 21);
      break;
    case AnManager::factoryReset:
      set(factoryResetPattern, 21);
      break;
    case AnManager::downloadFirmwareUpdate:
      set(downloadFirmwareUpdatePattern, 27);
      break;
    case AnManager::updatingFirmware:
      set(updatingFirmwarePattern, 18);
      break;
    default:
      set(operationalPattern, 1);
      break;
  }
}

void LedAnnunciator::initialize(AnManager* manager) {
  manager_ = manager;
  manager_->setIntervalLocked(kTickMicros);
  // Must match the manager's initial active status: update() returns without loading a pattern
  // when the chosen status is already the active one.
  getLEDPattern(AnManager::unspecifiedError, pattern_, length_);
  position_ = 0;
  current_ = none;
  for (int role = 0; role < kNumRoles; ++role) {
    const std::string path = std::string("/sys/class/leds/") + LedRoleNames[role] + "/brightness";
    if (!FileUtils::fileExists(path)) continue;
    leds_[role].open(path, std::ios::out);
    setLedBrightness(static_cast<LedRole>(role), LedRoleDefaultStates[role]);
  }
}

void LedAnnunciator::deInitialize() {
  for (int role = 0; role < kNumRoles; ++role) {
    if (!leds_[role].is_open() || !leds_[role].good()) continue;
    setLedBrightness(static_cast<LedRole>(role), LedRoleDefaultStates[role]);
    leds_[role].close();
  }
}

// A missing LED is never opened and a failed one stays failed: both are
// skipped without a word.
void LedAnnunciator::setLedBrightness(LedRole role, int brightness) {
  std::ofstream& led = leds_[role];
  if (!led.is_open() || !led.good()) return;
  // Each value is written from the start of the file, and the flush hands it over at once instead
  // of leaving it in the stream's buffer.
  led.seekp(0);
  led << brightness << '\n';
  led.flush();
}

void LedAnnunciator::display(LEDState state, LEDState previous) {
  if (state == none) return;
  // Steps that differ only in name cost no write: going from D to P stays dark, while B to D
  // writes 0. With no previous step the value is always written.
  if (previous == none || ledStateToBrightness(state) != ledStateToBrightness(previous))
    setLedBrightness(statusLed, ledStateToBrightness(state));
}

void LedAnnunciator::periodic() {
  if (pattern_ == nullptr || length_ <= 0) return;
  const LEDState step = pattern_[position_];
  if (step != current_) {
    const LEDState previous = current_;
    current_ = step;
    display(step, previous);
  }
  if (++position_ < length_) return;
  position_ = 0;
  // Reached only after a full pass of the pattern, so fast blinks are counted in whole passes, and
  // only while one is the active status.
  const AnManager::SystemStatus active = manager_->getStatusLocked();
  if (active != AnManager::fastblink_red && active != AnManager::fastblink_green) return;
  if (fastBlinkCount_ == kEndless) return;
  // A count of 3 goes to 2, 1 and 0 and ends after the third pass. A count of 0 or 1 ends after
  // one pass.
  if (--fastBlinkCount_ > 0) return;
  manager_->setStatusLocked(active, false);
  update();
}

void LedAnnunciator::update() {
  // These LEDs are written on every call, before the early return below, because their flags can
  // change while the active status stays the same.
  setLedBrightness(faultLed, manager_->checkStatusLocked(AnManager::fault) ? 1 : 0);
  setLedBrightness(faultRelayNO, manager_->checkStatusLocked(AnManager::fault) ? 0 : 1);
  setLedBrightness(faultRelayNC, manager_->checkStatusLocked(AnManager::fault) ? 1 : 0);
  setLedBrightness(mapLed, manager_->checkStatusLocked(AnManager::noMapServer) ? 0 : 1);
  setLedBrightness(diagLed, manager_->checkStatusLocked(AnManager::fastblink_green) ? 1 : 0);

  const AnManager::SystemStatus* list = manager_->priorities();
  for (int i = 0; i < AnManager::numGen2Priorities(); ++i) {
    const AnManager::SystemStatus status = list[i];
    if (!manager_->checkStatusLocked(status)) continue;
    const AnManager::SystemStatus active = manager_->getStatusLocked();
    // Leaves position_ alone, so a repeated update does not restart the running blink code.
    if (status == active) return;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "switching status LED state")
        .add("prev", AnManager::toString(active))
        .add("new", AnManager::toString(status));
    manager_->setActiveStatusLocked(status);
    getLEDPattern(status, pattern_, length_);
    // The new pattern may be shorter than the old position: step 25 of noMapServer would lie far
    // outside the single step of operational.
    position_ = 0;
    return;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
          "LedAnnunciator::update() - error: no LED state defined");
}

void LedAnnunciator::setFastBlink(const std::string& /*text*/, short count) {
  // Setting the flag already leads back into update() through the manager. If a fast blink is
  // already on, the flag is unchanged and just the count is replaced, without restarting the
  // pattern.
  manager_->setStatusLocked(AnManager::fastblink_green, true);
  fastBlinkCount_ = count;
  update();
}
