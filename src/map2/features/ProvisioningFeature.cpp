/*
 * Derives the enrolment state from files on disk and handles the local "activate" request. A
 * request with parameters is checked first, then its keystore, activation code and manager
 * addresses are applied, and the reply is built from the state as it is afterwards. Callbacks
 * registered with waitFor are released by setState, which runs at start-up, after a keystore
 * change and for each successful "activate" reply. The state, the callbacks and the activation
 * code share `mutex_`, which is released before a callback runs.
 */
#include "map2/features/ProvisioningFeature.h"

#include <memory>
#include <regex>

#include "map2/features/SupportStatus.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

using support_detail::refuseSupportRequest;

ProvisioningFeaturePluggableImpl ProvisioningFeaturePluggableImpl_ementation;

namespace {

constexpr int kInvalidParams = -32602;

bool usableKeystore(const std::string& name) {
  // The keystore object is created just for this test and freed on return; a name that yields no
  // object counts as unusable.
  const std::unique_ptr<Keystore> keystore(KeystoreFactory::getSpecificKeystore(name));
  return keystore && keystore->isAvailable();
}

// A manager address the connection can use, on one line.
bool isManagerUrl(const JsonNode* node) {
  const JsonString* text = node == nullptr ? nullptr : node->asStringValue();
  if (text == nullptr) return false;
  const std::string uri = node->asString();
  std::string scheme, host, port, path;
  // The addresses later become name=value lines in "mapconfig.static", where a line break inside
  // one would begin a line of its own.
  return !has_control_character(uri) && parse_url(scheme, host, port, path, uri) && !host.empty();
}

}  // namespace

// The binding is the last member declared, so the mutex and the state exist before the handler is
// bound and outlive it at destruction. As the object is a global, this happens before main, with
// the state still at "start".
ProvisioningFeaturePluggableImpl::ProvisioningFeaturePluggableImpl()
    : activateBinding_("activate", [this](JsonRpcMessage* request) { handleActivate(request); }) {}

void ProvisioningFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig* platform) {
  ProvisioningFeaturePluggable::initialize(settings, platform);
  // Leaves the "start" state and runs the callbacks that were registered before start-up for the
  // state found.
  setState(currentState());
}

bool ProvisioningFeaturePluggableImpl::isProvisioned() {
  // Only the presence of the file counts, and it is looked up at each call, so a certificate put
  // in place while the agent runs is noticed without a restart.
  return FileUtils::pathExists(DeviceUtils::getQVLDeviceCertPath());
}

bool ProvisioningFeaturePluggableImpl::isZeroCertMode() {
  // The certificate outranks the marker: with both files present the device is provisioned and not
  // in this mode.
  return !isProvisioned() && FileUtils::pathExists(DeviceUtils::getConfigPath("zerocert"));
}

bool ProvisioningFeaturePluggableImpl::isOnboarded() {
  return isProvisioned() || isZeroCertMode();
}

bool ProvisioningFeaturePluggableImpl::setActivationCode(const std::string& code) {
  qvl::ScopedLock lock(mutex_);
  activationCode_ = code;
  return true;
}

std::string ProvisioningFeaturePluggableImpl::getActivationCode() {
  qvl::ScopedLock lock(mutex_);
  return activationCode_;
}

ProvisioningFeatureInterface::QVL_PROVISION_STATE ProvisioningFeaturePluggableImpl::currentState() {
  if (isProvisioned()) return QVL_PROVISION_PROVISIONED;
  if (isZeroCertMode()) return QVL_PROVISION_ZEROCERT;
  return QVL_PROVISION_WAITING;
}

std::string ProvisioningFeaturePluggableImpl::stateText(int state) {
  switch (state) {
    case QVL_PROVISION_START:
      return "start";
    case QVL_PROVISION_WAITING:
      return "waiting for enrolment";
    case QVL_PROVISION_PROVISIONED:
      return "provisioned";
    case QVL_PROVISION_ZEROCERT:
      return "zerocert";
    default:
      return "unknown state #" + std::to_string(state);
  }
}

void ProvisioningFeaturePluggableImpl::setState(QVL_PROVISION_STATE state) {
  std::vector<std::function<void()>> due;
  {
    qvl::ScopedLock lock(mutex_);
    state_ = state;
    const auto [from, to] = waiting_.equal_range(state);
    // Callbacks are moved out under the lock and run after it is released, because one may call
    // back into waitFor or setActivationCode, which take the same mutex. Each runs once, in the
    // order of registration. On a change to state 5, those waiting for 6 stay in the map.
    for (auto it = from; it != to; ++it) due.push_back(std::move(it->second));
    waiting_.erase(from, to);
  }
  for (auto& then : due) then();
}

void ProvisioningFeaturePluggableImpl::waitFor(QVL_PROVISION_STATE state, std::function<void()> then) {
  if (!then) return;
  {
    qvl::ScopedLock lock(mutex_);
    // The comparison and the registration share one lock, so a state change cannot slip in between
    // and leave the callback waiting for a state already reached. A callback that had to wait runs
    // on the thread that calls setState, not on this one.
    if (state_ != state) {
      waiting_.emplace(state, std::move(then));
      return;
    }
  }
  then();
}

void ProvisioningFeaturePluggableImpl::restartEnrolment() {
  // The step through "start" makes the second call a real change of state, even when the files
  // give the same state as before.
  setState(QVL_PROVISION_START);
  setState(currentState());
}

void ProvisioningFeaturePluggableImpl::generateLegacyCsr(const std::string& key, const JsonHash*) {
  // The request body is not read; the refusal needs just the method name and the key.
  refuseSupportRequest("create_csr", key);
}

void ProvisioningFeaturePluggableImpl::installCertificate(const std::string& key, const JsonHash*) {
  refuseSupportRequest("install_cert", key);
}

std::string ProvisioningFeaturePluggableImpl::checkActivateParams(const JsonHash& params) {
  // Errors are collected instead of stopping at the first, so that one reply names them all. An
  // empty result means the parameters are accepted, and a parameter that is absent is no error,
  // except for a code that is to be persisted.
  std::vector<std::string> errors;
  if (const JsonNode* keystore = params.get("keystore"); keystore != nullptr) {
    if (keystore->asStringValue() == nullptr || !usableKeystore(keystore->asString()))
      errors.emplace_back("invalid or unavailable keystore");
  }
  if (params.getBoolValue("persist_activation_code")) {
    // The code is checked only when it is to be persisted. The whole text has to match: "AB-1"
    // passes, "AB=1" is refused. An empty code would fail the pattern as well, but is tested first
    // to get its own message.
    static const std::regex kCode("[^\n=]+");
    const std::string& code = params.getStringValue("activation_code");
    if (code.empty())
      errors.emplace_back("empty activation code");
    else if (!std::regex_match(code, kCode))
      errors.emplace_back("invalid activation code");
  }
  if (const JsonNode* uris = params.get("map_uri"); uris != nullptr) {
    const JsonArray* list = uris->asArray();
    bool valid = list != nullptr;
    // Stops at the first bad entry. An empty list passes, and handleActivate then leaves the
    // stored addresses alone.
    for (unsigned i = 0; valid && i < list->size(); ++i) valid = isManagerUrl((*list)[i]);
    if (!valid) errors.emplace_back("invalid map_uri");
  }
  std::string joined;
  // The separator goes before each error but the first, as in "empty activation code, invalid
  // map_uri".
  for (const std::string& error : errors) joined += (joined.empty() ? "" : ", ") + error;
  return joined;
}

std::string ProvisioningFeaturePluggableImpl::activateResult() {
  // Reads the files again, so the reply shows the state of this moment; callbacks waiting for that
  // state run here, before the reply is built.
  setState(currentState());
  JsonHash result;
  QVL_PROVISION_STATE state;
  {
    // The lock covers just the two guarded members; the device lookups below run without it.
    qvl::ScopedLock lock(mutex_);
    state = state_;
    result.add("last_result", lastResult_);
  }
  result.add("state", stateText(state));
  if (const std::string id = DeviceUtils::getDeviceID(); !id.empty()) result.add("device_id", id);
  if (const std::string uri = DeviceUtils::getDirigonBaseURL(true, 0); !uri.empty())
    result.add("map_uri", uri);
  return result.toString();
}

void ProvisioningFeaturePluggableImpl::handleActivate(JsonRpcMessage* request) {
  const JsonNode* node = request->get("params");
  const JsonHash* params = node == nullptr ? nullptr : node->asObject();
  // Without parameters the request is a status query, which changes no settings and is answered on
  // an enrolled device too.
  if (params == nullptr || params->isEmpty()) {
    request->replyResult(activateResult());
    return;
  }
  // Both refusals come before the first change, so a refused request leaves the keystore, the code
  // and the addresses as they were. Bad parameters are reported ahead of the enrolment check.
  if (const std::string errors = checkActivateParams(*params); !errors.empty()) {
    request->replyError(kInvalidParams, errors);
    return;
  }
  if (isProvisioned()) {
    request->replyError(kInvalidParams, "Velomar already provsioned");
    return;
  }

  const std::string& keystore = params->getStringValue("keystore");
  // Naming the keystore already active changes nothing and does not restart enrolment.
  if (!keystore.empty() && keystore != KeystoreFactory::getActiveKeystoreType()) {
    KeystoreFactory::setActiveKeystoreType(keystore);
    restartEnrolment();
  }
  if (params->get("activation_code") != nullptr) {
    const std::string& code = params->getStringValue("activation_code");
    // The code is kept in memory in any case; writing it to the configuration is optional, and a
    // failure there is logged without failing the request.
    setActivationCode(code);
    // The code itself reaches no log line.
    if (params->getBoolValue("persist_activation_code") &&
        !DeviceUtils::setVantorConfigValue("activation_code", code))
      QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_ERROR, "could not persist the activation code");
  }
  if (const JsonArray* uris = params->getArrayValue("map_uri"); uris != nullptr && uris->size() > 0) {
    ConfigUtils::Values servers;
    // The first address has no number and the others count from 2: three addresses become
    // "map_uri", "map_uri2" and "map_uri3".
    for (unsigned i = 0; i < uris->size(); ++i)
      servers[i == 0 ? std::string("map_uri") : "map_uri" + std::to_string(i + 1)] = (*uris)[i]->asString();
    if (!ConfigUtils::writeConfig(DeviceUtils::getConfigPath("mapconfig.static"), servers, '='))
      QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_ERROR, "could not write the manager addresses");
    // Removes the cached address list, so that addresses from before this request do not linger
    // beside the new ones.
    FileUtils::removeFile(DeviceUtils::getConfigPath("mapconfig.cached"));
  }
  QVL_LOG(support_detail::logsrc(), QVL_LOGLEVEL_INFO, "activation request taken")
      .add("keystore", keystore)
      .add("persist", params->getBoolValue("persist_activation_code") ? "yes" : "no");
  request->replyResult(activateResult());
}
