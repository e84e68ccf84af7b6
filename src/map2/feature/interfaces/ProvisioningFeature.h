// Operations of the Provisioning feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

class ProvisioningFeatureInterface {
 public:
  static const char* getName() { return "Provisioning"; }

  // Enrolment states; the provisioning feature gives the values.
  enum QVL_PROVISION_STATE : int;

  // The agile devices feature runs its networking script after a pod change only if this is true,
  // so the default answer of false keeps the script from starting.
  virtual bool isOnboarded() = 0;
  virtual bool isProvisioned() = 0;
  virtual bool isZeroCertMode() = 0;
  virtual bool setActivationCode(const std::string& code) = 0;
  virtual std::string getActivationCode() = 0;
  // The fixed underlying type int makes the enum complete here, so a state can be passed by value
  // although its enumerators are defined elsewhere.
  virtual void waitFor(QVL_PROVISION_STATE state, std::function<void()> then) = 0;
  virtual void generateLegacyCsr(const std::string& key, const JsonHash* request) = 0;
  virtual void installCertificate(const std::string& key, const JsonHash* request) = 0;
  virtual bool migrateDirigon(const JsonArray* servers, std::string reason) = 0;
};

class ProvisioningFeaturePluggable : public ProvisioningFeatureInterface,
                                     public PluggableFeature<ProvisioningFeaturePluggable> {
 public:
  bool isOnboarded() override { return {}; }
  bool isProvisioned() override { return {}; }
  bool isZeroCertMode() override { return {}; }
  bool setActivationCode(const std::string&) override { return {}; }
  std::string getActivationCode() override { return {}; }
  // Drops the callback without running it. Work that has to happen even when provisioning is
  // absent must not be placed in `then`.
  void waitFor(QVL_PROVISION_STATE, std::function<void()>) override {}
  void generateLegacyCsr(const std::string&, const JsonHash*) override {}
  void installCertificate(const std::string&, const JsonHash*) override {}
  bool migrateDirigon(const JsonArray*, std::string) override { return {}; }

 protected:
  ProvisioningFeaturePluggable() = default;
};
