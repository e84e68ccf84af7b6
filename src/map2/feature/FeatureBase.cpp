#include "map2/feature/FeatureBase.h"

void FeatureBase::initialize(const Settings&, const PlatformConfig*) {}
void FeatureBase::destroy() {}
void FeatureBase::periodic() {}
void FeatureBase::factoryReset() {}
void FeatureBase::reload(const Settings&, const PlatformConfig*) {}
void FeatureBase::handleSignal(int) {}
void FeatureBase::bridgeUp() {}
void FeatureBase::connected() {}
void FeatureBase::disconnected() {}
void FeatureBase::featureFlags(const JsonArray*) {}
void FeatureBase::platformUpdated(int, const PlatformConfig*) {}
void FeatureBase::runModeChanged(unsigned, unsigned) {}
void FeatureBase::underlayPortSelected(const std::vector<UnderlayAddressInfo>&) {}
void FeatureBase::preInitialize() {}

void FeatureBase::doPreInitializeIfNeeded() {
  qvl::ScopedLock lock(preInitMutex_);
  if (preInitialized_) return;
  preInitialize();
  preInitialized_ = true;
}

FeatureBase::Registry& FeatureBase::getFeatureList() {
  static Registry registry;
  return registry;
}

FeatureBase::~FeatureBase() {
  // The registry outlives every feature: it is built inside the first
  // feature's constructor, so it ends after all of them.
  Registry& registry = getFeatureList();
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (it->second == this) {
      registry.erase(it);
      break;
    }
  }
}

FeatureBase* FeatureBase::get(std::string_view name) {
  // Written before main and as features end at exit, after the agent's
  // threads have stopped; lookups need no lock.
  const Registry& registry = getFeatureList();
  const auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

void FeatureBase::enter(const char* name, FeatureBase* feature) {
  getFeatureList().try_emplace(name, feature);
}
