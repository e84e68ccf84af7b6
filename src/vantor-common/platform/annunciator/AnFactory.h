// Chooses the annunciator of the device by its model code: the LED models
// get LEDs, every other model the null annunciator.
#pragma once

#include <set>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class Annunciator;

class AnFactory {
 public:
  static AnFactory& getInstance() { return instance; }
  void loadModelStrings();
  // Owned by the caller.
  Annunciator* getAnnunciator();

  static const char* const ledmodels[34];
  static const char* const lcdmodels2x20[3];
  static const char* const lcdmodels2x16[2];
  static const char* const lcdmodels4x21[1];

 private:
  static AnFactory instance;

  qvl::Mutex mutex_;
  std::set<std::string> ledModels_ GUARDED_BY(mutex_);
  std::set<std::string> lcd2x20Models_ GUARDED_BY(mutex_);
  std::set<std::string> lcd2x16Models_ GUARDED_BY(mutex_);
  std::set<std::string> lcd4x21Models_ GUARDED_BY(mutex_);
};
