/*
 * Chooses the edition from the device model, sets up the one service object and passes events on
 * to its features. create() stores the service, loads the run mode, registers the features and
 * then initializes them; later events mostly go through broadcast(), which calls the features in
 * the order of registration and logs their exceptions. routesUp() and tapUp() instead ask a single
 * feature. The list holds plain pointers to features and does not own them.
 */
#include "map2/service/HipService.h"

#include <exception>
#include <string>
#include <utility>

#include "map2/cache/M2ClientLink.h"
#include "map2/feature/UnderlayAddressInfo.h"
#include "map2/feature/interfaces/DevicesBasicFeature.h"
#include "map2/feature/interfaces/HipConfigFeature.h"
#include "map2/feature/interfaces/LinkManagerFeature.h"
#include "map2/feature/interfaces/M2CacheFeature.h"
#include "map2/feature/interfaces/M2ClientFeature.h"
#include "map2/feature/interfaces/NetInterfaceFactoryFeature.h"
#include "map2/feature/interfaces/SupportFeature.h"
#include "map2/service/Editions.h"
#include "map2/service/ServiceLog.h"
#include "map2/service/ServiceTimers.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

using m2service_detail::serviceLog;

std::atomic<HipService*> HipService::instance{nullptr};

// Both containers exist from the start, so the state methods use them without a null test.
HipService::HipService() : states(std::make_unique<JsonHash>()), errorStates(std::make_unique<JsonArray>()) {}

HipService::~HipService() = default;

// The first matching prefix wins, so the longer one must be tested first: "ZVKws1" also starts
// with "ZVK" and would become a Solvix if the two tests were swapped. "ZVK7" gives Solvix and
// "RVMP2" gives HipDirigon. Any other model, an empty one included, gives Kestrix.
std::unique_ptr<HipService> HipService::makeEdition(const std::string& model) {
  static const std::string kServer = "ZVKws";
  if (model.starts_with(kServer)) return std::make_unique<Tarvix>();
  if (model.starts_with(kServer.substr(0, 3))) return std::make_unique<Solvix>();
  if (model.starts_with("RVMP")) return std::make_unique<HipDirigon>();
  return std::make_unique<Kestrix>();
}

// Reads the file anew at each call, so reload() picks up changes made since create().
HipService::Settings HipService::readSettings() {
  Settings settings;
  // A missing or locked file leaves the settings empty.
  ConfigUtils::getConfig(DeviceUtils::getConfigPath("vantor.conf"), settings, '=');
  return settings;
}

namespace {
// Null without "platform.json"; otherwise what load() made of it.
std::unique_ptr<PlatformConfig> loadPlatformIfPresent() {
  if (!DeviceUtils::havePlatformConfig()) return nullptr;
  auto platform = std::make_unique<PlatformConfig>();
  platform->load();
  return platform;
}
}  // namespace

void HipService::create() {
  // A repeated call keeps the first service and does not initialize the features again.
  if (getInstance() != nullptr) return;
  HipService* service = makeEdition(DeviceUtils::getModel()).release();
  // Stored before the steps below, so code that runs during registration and initialization
  // already finds the service. From here on the object is held only by this pointer, and no method
  // here deletes it.
  instance.store(service, std::memory_order_release);

  service->loadRunMode();
  service->createInstance();

  const Settings settings = readSettings();
  const std::unique_ptr<PlatformConfig> platform = loadPlatformIfPresent();
  // The service's own initialization precedes that of its features, which must already be
  // registered for the broadcast to reach them.
  service->initialize(settings, platform.get());
  // Both arguments are local to create(), so a feature must copy what it needs later, and it must
  // expect a null platform. If the first of the two calls throws, that feature's initialize() is
  // skipped while the others still get theirs.
  service->broadcast("initialize", [&](FeatureBase* f) {
    f->doPreInitializeIfNeeded();
    f->initialize(settings, platform.get());
  });
}

// The core that the editions share; each calls this, directly or through a base, before adding its
// own features.
void HipService::createInstance() {
  HIP_REGISTER_FEATURE(HipConfig);
  HIP_REGISTER_FEATURE(Support);
  HIP_REGISTER_FEATURE(M2Client);
  HIP_REGISTER_FEATURE(M2Cache);
}

// Adds a feature at the end of the list, or logs and returns when it is null or already there. The
// name is kept for later logs and featureNames(); the operation, file and line serve only the log
// entries here.
void HipService::registerFeature(FeatureBase* feature, const char* name, const char* operation,
                                 const char* file, int line) {
  if (feature == nullptr) {
    // What this build leaves out is no news at every start.
    QVL_LOG(serviceLog(), QVL_LOGLEVEL_DEBUG, "Pluggable feature is registered but not implemented")
        .add("interface", name)
        .add("file", file)
        .addInt("line", line)
        .add("operation", operation);
    return;
  }
  for (const Entry& entry : features) {
    // Compares the objects and not the names, so one feature under two names still counts as
    // registered twice. Without this test it would get each event twice.
    if (entry.feature == feature) {
      QVL_LOG(serviceLog(), QVL_LOGLEVEL_WARN, "Pluggable feature is already registered")
          .add("interface", name)
          .add("file", file)
          .addInt("line", line)
          .add("operation", operation);
      return;
    }
  }
  // Reached only by a feature that really enters the list, so the mark and the list agree.
  feature->setRegistred();
  features.push_back({feature, name});
}

// Runs `call` for one feature after another in the calling thread and returns when the last is
// done, so a slow feature delays those behind it. `operation` is only text for the log. A feature
// must not cause a registration from inside the call, since growing the list would invalidate the
// loop over it.
template <class F>
void HipService::broadcast(const char* operation, F&& call) {
  for (const Entry& entry : features) {
    // One feature's failure must not keep the event from the others, nor
    // reach the thread that reported it.
    try {
      call(entry.feature);
    } catch (const std::exception& e) {
      QVL_LOG(serviceLog(), QVL_LOGLEVEL_ERROR, "HipService - feature operation failed")
          .add("feature", entry.name)
          .add("operation", operation)
          .add("error", e.what());
    } catch (...) {
      QVL_LOG(serviceLog(), QVL_LOGLEVEL_ERROR, "HipService - feature operation failed")
          .add("feature", entry.name)
          .add("operation", operation)
          .add("error", "unknown exception");
    }
  }
}

void HipService::initialize(const Settings&, const PlatformConfig*) {}

// Asks FeatureBase and does not search this service's own list.
FeatureBase* HipService::getFeature(const std::string& name) const {
  return FeatureBase::get(name);
}

std::vector<std::string> HipService::featureNames() const {
  std::vector<std::string> names;
  names.reserve(features.size());
  for (const Entry& entry : features) names.push_back(entry.name);
  return names;
}

void HipService::routesUp() {
  PluggableFeature<DevicesBasicFeatureInterface>::getWrapper (&DevicesBasicFeatureInterface::routesUp)();
}

bool HipService::tapUp() {
  return PluggableFeature<NetInterfaceFactoryFeatureInterface>::getWrapper(
      &NetInterfaceFactoryFeatureInterface::tapUp)();
}

void HipService::bridgeUp() {
  broadcast("bridgeUp", [](FeatureBase* f) { f->bridgeUp(); });
}

void HipService::connected() {
  broadcast("connected", [](FeatureBase* f) { f->connected(); });
}

void HipService::disconnected() {
  broadcast("disconnected", [](FeatureBase* f) { f->disconnected(); });
}

void HipService::featureFlags(const JsonArray* flags) {
  broadcast("featureFlags", [flags](FeatureBase* f) { f->featureFlags(flags); });
}

// The configuration lives only until the broadcast returns; features must not keep the pointer.
void HipService::platformUpdated(int changes) {
  // Loaded whether or not the file exists: features get an empty
  // configuration, never none.
  PlatformConfig platform;
  platform.load();
  broadcast("platformUpdated", [&](FeatureBase* f) { f->platformUpdated(changes, &platform); });
}

void HipService::runModeChanged(unsigned oldMode, unsigned newMode) {
  broadcast("runModeChanged", [=](FeatureBase* f) { f->runModeChanged(oldMode, newMode); });
}

// The addresses are fetched once, before the broadcast, so every feature sees the same selection.
// The vector starts empty and stays so if the link manager adds nothing.
void HipService::underlayPortSelected() {
  std::vector<UnderlayAddressInfo> addresses;
  PluggableFeature<LinkManagerFeatureInterface>::getWrapper (
      &LinkManagerFeatureInterface::getSelectedAddresses)(addresses, static_cast<LMTrafficClass>(255), 0);
  broadcast("underlayPortSelected", [&](FeatureBase* f) { f->underlayPortSelected(addresses); });
}

void HipService::handleSignal(int signum) {
  broadcast("handleSignal", [signum](FeatureBase* f) { f->handleSignal(signum); });
}

void HipService::factoryReset() {
  broadcast("factoryReset", [](FeatureBase* f) { f->factoryReset(); });
}

// The features must hear of the end before the list is cleared. Events that come later find an
// empty list and reach no feature; the feature objects themselves are not deleted here.
void HipService::destroy() {
  broadcast("destroy", [](FeatureBase* f) { f->destroy(); });
  features.clear();
}

void HipService::periodic() {
  // Features do periodic work only through named timers.
  ServiceTimers::tick();
}

// Reads the settings and the platform configuration again and gives them to one named feature, or
// to all when the name is empty.
void HipService::reload(const std::string& feature) {
  const Settings settings = readSettings();
  // The manager link gets the new settings first and in every case, even when the named feature
  // turns out not to exist.
  M2::clientLink().reload(settings);
  const std::unique_ptr<PlatformConfig> platform = loadPlatformIfPresent();
  if (feature.empty()) {
    broadcast("reload", [&](FeatureBase* f) { f->reload(settings, platform.get()); });
    return;
  }
  FeatureBase* target = getFeature(feature);
  if (target == nullptr) {
    QVL_LOG(serviceLog(), QVL_LOGLEVEL_WARN, "HipService::reload() - feature not found")
        .add("feature", feature);
    return;
  }
  // A single feature is called without broadcast(), so its failure is caught here and logged with
  // the same fields.
  try {
    target->reload(settings, platform.get());
  } catch (const std::exception& e) {
    QVL_LOG(serviceLog(), QVL_LOGLEVEL_ERROR, "HipService - feature operation failed")
        .add("feature", feature)
        .add("operation", "reload")
        .add("error", e.what());
  }
}
