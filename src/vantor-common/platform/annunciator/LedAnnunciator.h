// Shows the status on up to six LEDs of the Linux LED class
// ("/sys/class/leds/<name>/brightness"): a status LED playing a blink code,
// a fault LED with its two relay outputs, the manager LED and the
// diagnostic LED. LEDs the board lacks are left out.
#pragma once

#include <cstdint>
#include <fstream>

#include "vantor-common/platform/annunciator/AnManager.h"
#include "vantor-common/platform/annunciator/Annunciator.h"

class LedAnnunciator : public Annunciator {
 public:
  enum LedRole { statusLed = 0, faultLed = 1, faultRelayNC = 2, faultRelayNO = 3, mapLed = 4, diagLed = 5 };
  static constexpr int kNumRoles = 6;
  // One step of a pattern; one step lasts one tick of the manager.
  enum LEDState : int32_t { litSteady = 0, litBlink = 1, darkBlink = 2, darkPause = 3, none = 4 };

  static const char* const LedRoleNames[kNumRoles];
  static const int LedRoleDefaultStates[kNumRoles];
  static const LEDState fastblink_greenPattern[6];
  static const LEDState blinkPattern[12];
  static const LEDState noPKIPattern[24];
  static const LEDState noUnderlayNetworkPattern[27];
  static const LEDState noMapServerPattern[30];
  static const LEDState unspecifiedErrorPattern[33];
  static const LEDState noUnderlayConfigPattern[21];
  static const LEDState factoryResetPattern[21];
  static const LEDState downloadFirmwareUpdatePattern[27];
  static const LEDState updatingFirmwarePattern[18];
  static const LEDState operationalPattern[1];
  // Microseconds between ticks with this annunciator.
  static constexpr long kTickMicros = 150000;

  LedAnnunciator() = default;
  ~LedAnnunciator() override = default;

  void initialize(AnManager* manager) override;
  void deInitialize() override;
  void periodic() override;
  void update() override;
  void setFastBlink(const std::string& text, short count) override;
  std::string textStatus() const override { return "Led"; }

  static void getLEDPattern(AnManager::SystemStatus status, const LEDState*& pattern, short& length);
  void setLedBrightness(LedRole role, int brightness);
  void display(LEDState state, LEDState previous);
  static int ledStateToBrightness(LEDState state) {
    return (state == litSteady || state == litBlink) ? 1 : 0;
  }

 private:
  AnManager* manager_ = nullptr;
  std::ofstream leds_[kNumRoles];
  const LEDState* pattern_ = nullptr;
  short length_ = 0;
  short position_ = 0;
  LEDState current_ = none;
  short fastBlinkCount_ = 0;
};
