// A features' test body in private mounts, on a fresh current profile,
// with nothing left queued for the dispatch thread.
#pragma once

#include <functional>

#include "map2/cache/QueuedMessages.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace featuretest {

inline void inPrivateProfile(const std::function<void()>& body) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    velomar::test::useProfile("features");
    DeviceUtils::resetPaths();
    cacheupdatetest::QueuedMessages::take(*M2MsgHandler::getInstance());
    body();
  });
}

}  // namespace featuretest
