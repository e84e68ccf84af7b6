// The agent's "Provisioning" feature: whether the device is enrolled (its
// certificate is present) or runs without a certificate (the "zerocert"
// marker), the activation code, the enrolment state, and the local method
// "activate". The enrolment steps with the manager are not part of this
// build; a device is enrolled when its certificate files are in place.
//
// Enrolment states and their texts:
//   0 "start"               nothing known yet
//   1 "waiting for enrolment" no certificate, no "zerocert" marker
//   5 "provisioned"         the device certificate is present
//   6 "zerocert"            running with the HIP identity only
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class JsonRpcMessage;

enum ProvisioningFeatureInterface::QVL_PROVISION_STATE : int {
  QVL_PROVISION_START = 0,
  QVL_PROVISION_WAITING = 1,
  QVL_PROVISION_PROVISIONED = 5,
  QVL_PROVISION_ZEROCERT = 6,
};

class ProvisioningFeaturePluggableImpl : public ProvisioningFeaturePluggable {
 public:
  ProvisioningFeaturePluggableImpl();

  // ProvisioningFeatureInterface
  bool isOnboarded() override;
  bool isProvisioned() override;
  bool isZeroCertMode() override;
  bool setActivationCode(const std::string& code) override;
  std::string getActivationCode() override;
  // `then` runs at once when the device is in `state`, otherwise when it gets there.
  void waitFor(QVL_PROVISION_STATE state, std::function<void()> then) override;
  void generateLegacyCsr(const std::string& key, const JsonHash* request) override;
  void installCertificate(const std::string& key, const JsonHash* request) override;

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;

  // The handler of "activate".
  void handleActivate(JsonRpcMessage* request);
  // The errors of an "activate" request's params, joined with ", ".
  static std::string checkActivateParams(const JsonHash& params);

  // The state as the files give it, and its text ("unknown state #N" for
  // any other number).
  QVL_PROVISION_STATE currentState();
  static std::string stateText(int state);

 private:
  // Back to the first state (a keystore change), then to where the files say.
  void restartEnrolment();
  void setState(QVL_PROVISION_STATE state);
  std::string activateResult();

  qvl::Mutex mutex_;
  QVL_PROVISION_STATE state_ GUARDED_BY(mutex_) = QVL_PROVISION_START;
  std::string lastResult_ GUARDED_BY(mutex_) = "none";
  std::string activationCode_ GUARDED_BY(mutex_);
  std::multimap<int, std::function<void()>> waiting_ GUARDED_BY(mutex_);
  JsonRpcDispatcher::Binding activateBinding_;
};

// The feature object, registered under "Provisioning" before main.
extern ProvisioningFeaturePluggableImpl ProvisioningFeaturePluggableImpl_ementation;
