// The annunciator of models without LEDs: shows nothing and only keeps the
// manager's active status current.
#pragma once

#include "vantor-common/platform/annunciator/Annunciator.h"

class NullAnnunciator : public Annunciator {
 public:
  void initialize(AnManager* manager) override { manager_ = manager; }
  void deInitialize() override {}
  void periodic() override {}
  void update() override;
  void setFastBlink(const std::string&, short) override {}
  std::string textStatus() const override { return "Null"; }

 private:
  AnManager* manager_ = nullptr;
};
