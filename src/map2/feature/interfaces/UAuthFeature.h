// Operations of the UAuth feature and the defaults of its pluggable class.
// Nothing implements it: every call through a wrapper yields the default.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

class UAuthFeatureInterface {
 public:
  static const char* getName() { return "UAuth"; }

  virtual void userAuthUrlResponse(const std::string& key, const std::string& url) = 0;
  // The user name is taken by value, so an implementation may change or move it. The key is a
  // reference and the details are a pointer, so what is needed after the call has to be copied.
  virtual void userAuthResponse(bool success, std::string user, const std::string& key,
                                const JsonHash* details) = 0;
  virtual void configureUserAuth(bool enabled, const JsonArray* providers, bool storage) = 0;
  virtual void terminateSession() = 0;
  virtual void getLocalUserName(std::string& out) = 0;
  virtual std::map<std::string, std::string> getAuthProviders() const = 0;
};

class UAuthFeaturePluggable : public UAuthFeatureInterface,
                              public TimedFeatureInterface,
                              public PluggableFeature<UAuthFeaturePluggable> {
 public:
  void userAuthUrlResponse(const std::string&, const std::string&) override {}
  void userAuthResponse(bool, std::string, const std::string&, const JsonHash*) override {}
  void configureUserAuth(bool, const JsonArray*, bool) override {}
  void terminateSession() override {}
  // Leaves the caller's string untouched; start with an empty one to be able to tell that no name
  // was given.
  void getLocalUserName(std::string&) override {}
  // An empty map returned by value, so the caller can loop over it without a null test and keep it
  // afterwards.
  std::map<std::string, std::string> getAuthProviders() const override { return {}; }

 protected:
  UAuthFeaturePluggable() = default;
};
