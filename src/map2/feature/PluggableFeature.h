// Registration and lookup of features, and the call wrapper through which
// every caller reaches one.
//
//   PluggableFeature<PlatformFeatureInterface>::getWrapper(&PlatformFeatureInterface::publishConfig)();
//
// An absent or disabled feature makes the call a no-op with the
// value-initialised result; callers rely on that instead of testing.
#pragma once

#include <type_traits>
#include <utility>

#include "map2/feature/FeatureBase.h"

template <class I, class R, class... Args>
class FeatureMethodWrapper {
 public:
  using Method = R (I::*)(Args...);
  using ConstMethod = R (I::*)(Args...) const;

  FeatureMethodWrapper(I* feature, Method method) : feature_(feature), method_(method) {}
  FeatureMethodWrapper(I* feature, ConstMethod method) : feature_(feature), constMethod_(method) {}

  // No lock, no log, no catch: what the operation throws reaches the caller.
  R operator()(Args... args) const {
    if (feature_ == nullptr) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    if (method_ != nullptr) return (feature_->*method_)(std::forward<Args>(args)...);
    return (feature_->*constMethod_)(std::forward<Args>(args)...);
  }

  // Whether a call reaches a feature; for callers that hand over ownership
  // and must keep it when nobody takes it.
  bool bound() const { return feature_ != nullptr; }

 private:
  I* feature_;
  Method method_ = nullptr;
  ConstMethod constMethod_ = nullptr;
};

template <class T>
class PluggableFeature : public FeatureBase {
 public:
  // T a pluggable class: the object under T's name, enabled or not; no
  // pre-initialisation. Used by the agent service to enable features.
  static T* get() { return dynamic_cast<T*>(FeatureBase::get(T::getName())); }

  // T an interface: the feature under T's name when it is enabled and
  // implements T. The first lookup pre-initialises it, enabled or not.
  static T* getFeatureIfEnabled() {
    FeatureBase* feature = FeatureBase::get(T::getName());
    if (feature == nullptr) return nullptr;
    feature->doPreInitializeIfNeeded();
    if (!feature->isRegistred()) return nullptr;
    return dynamic_cast<T*>(feature);
  }

  template <class R, class... Args>
  static FeatureMethodWrapper<T, R, Args...> getWrapper(R (T::*method)(Args...)) {
    return FeatureMethodWrapper<T, R, Args...>(getFeatureIfEnabled(), method);
  }
  template <class R, class... Args>
  static FeatureMethodWrapper<T, R, Args...> getWrapper(R (T::*method)(Args...) const) {
    return FeatureMethodWrapper<T, R, Args...>(getFeatureIfEnabled(), method);
  }

 protected:
  // T a pluggable class: enters the object under T's name.
  PluggableFeature() { FeatureBase::enter(T::getName(), this); }
};
