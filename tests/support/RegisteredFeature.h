// Puts a feature under its registry name for the life of this object and
// gives the name back to what held it before.
#pragma once

#include <string>

#include "map2/feature/FeatureBase.h"

namespace velomar::test {

class RegisteredFeature {
 public:
  RegisteredFeature(const std::string& name, FeatureBase* feature)
      : name_(name), old_(FeatureBase::getFeatureList()[name]) {
    FeatureBase::getFeatureList()[name] = feature;
  }
  ~RegisteredFeature() { FeatureBase::getFeatureList()[name_] = old_; }
  RegisteredFeature(const RegisteredFeature&) = delete;
  RegisteredFeature& operator=(const RegisteredFeature&) = delete;

 private:
  std::string name_;
  FeatureBase* old_;
};

}  // namespace velomar::test
