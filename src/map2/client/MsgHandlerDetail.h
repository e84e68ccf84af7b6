// Helpers shared by the dispatch thread's message, configuration and
// request handlers.
#pragma once

#include "map2/client/ClientLog.h"
#include "map2/feature/PluggableFeature.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace m2client_detail {

// A feature's operation through its wrapper: a no-op when the edition lacks it.
template <class I, class M>
auto call(M method) {
  return PluggableFeature<I>::getWrapper(method);
}

// Wall-clock microseconds of the injected clock.
inline long nowMicros() {
  return static_cast<long>(qvl::currentClock().wallTicks());
}

}  // namespace m2client_detail
