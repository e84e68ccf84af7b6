// Operations of the Button feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class ButtonFeatureInterface {
 public:
  static const char* getName() { return "Button"; }
};

class ButtonFeaturePluggable : public ButtonFeatureInterface,
                               public PluggableFeature<ButtonFeaturePluggable> {
 public:
 protected:
  ButtonFeaturePluggable() = default;
};
