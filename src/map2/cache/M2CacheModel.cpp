// The overlay model built from the cache, and the locked reads of selected
// keys that features take from it.
#include <memory>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2CacheDataSource.h"
#include "map2/cache/M2ClientLink.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {

void M2Cache::updateM2OverlayConfig() {
  qvl::ScopedLock lock(mutex_);
  updateM2OverlayConfigWithLock();
}

void M2Cache::updateM2OverlayConfigWithLock() {
  auto model = std::make_shared<M2OverlayConfig>();
  {
    const M2CacheDataSource source(this);
    model->load(&source);
  }
  // An invalid model is installed all the same: the manager hears why, and
  // the features see what could be built.
  if (managed_ && clientLink().hasSession()) {
    for (const std::string& problem : model->warnings) {
      auto alert = std::make_unique<JsonHash>();
      alert->add("event_type", "m2_warning");
      alert->add("msg", problem);
      clientLink().publishVantorAlert(std::move(alert));
    }
  }
  // Holders of the previous model keep it; a model never changes once here.
  overlayConfig_ = std::move(model);
}

void M2Cache::collect(const std::string& prefix, const std::string& suffix, const std::set<std::string>& keys,
                      std::map<std::string, std::unique_ptr<JsonHash>>& out) const {
  std::map<std::string, JsonHash*> picked;
  {
    qvl::ScopedLock lock(mutex_);
    store_.collect(prefix, suffix, keys, picked);
  }
  for (auto& [name, values] : picked) out[name].reset(values);
}

}  // namespace M2
