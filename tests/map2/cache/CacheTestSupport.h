// Shared by the configuration cache's tests: the cache's insides, a device
// of its own with its folders, and lines of the "map2" source down to TRACE.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map2/cache/M2Cache.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace M2 {
// The cache's insides for tests: its store, filled as updates would fill it,
// the HA role as the HA rules derive it, and the overlay model in force.
struct CacheInternals {
  // The tests read and change the store in place from one thread.
  static M2MetadataStore& store(M2Cache& cache) NO_THREAD_SAFETY_ANALYSIS { return cache.store_; }
  static JsonHash* overlayView(M2Cache& cache, bool force) {
    qvl::ScopedLock lock(cache.mutex_);
    return cache.getOverlayConfigWithLock(force);
  }
  static void makeHASecondary(M2Cache& cache) {
    qvl::ScopedLock lock(cache.mutex_);
    cache.primaryHAUID_ = "QTF@61937#primary";
    cache.primaryHAPeerId_ = "5";
  }
  static void setHAVars(M2Cache& cache) {
    qvl::ScopedLock lock(cache.mutex_);
    cache.setHAVars();
  }
  static void setOverlayConfig(M2Cache& cache, std::shared_ptr<M2OverlayConfig> model) {
    qvl::ScopedLock lock(cache.mutex_);
    cache.overlayConfig_ = std::move(model);
  }
  static void updatePeerHitEncapIdMapping(M2Cache& cache, bool firmware) {
    qvl::ScopedLock lock(cache.mutex_);
    cache.updatePeerHitEncapIdMapping(firmware);
  }
};
}  // namespace M2

namespace cachetest {

inline constexpr char kUid[] = "QTF@61937#dev-1";

// vantor:{own uid}:{attribute}
inline std::string own(const std::string& attribute) {
  return std::string("vantor:") + kUid + ":" + attribute;
}

inline std::unique_ptr<JsonHash> obj(const std::string& text) {
  std::unique_ptr<JsonHash> h(new JsonHash);
  EXPECT_TRUE(JsonUtil::parse(text, *h)) << text;
  return h;
}

// A device of its own: configuration, state and run folders, device id
// "dev-1", the built-in capabilities.
class CacheFixture : public ::testing::Test {
 protected:
  CacheFixture() {
    DeviceUtils::resetCachedVars();
    config.write("device_id", "dev-1\n");
  }
  ~CacheFixture() override { DeviceUtils::resetCachedVars(); }

  // Stores one channel as a full update would.
  static void put(M2::M2Cache& c, const std::string& channel, const std::string& data,
                  const std::string& marker = "1") {
    M2::CacheInternals::store(c).update(channel, obj(data).get(), marker, false);
  }
  // The stored channel's data as JSON text, "<none>" when not stored.
  static std::string stored(M2::M2Cache& c, const std::string& channel) {
    const M2::M2ChannelMetadata* ch = M2::CacheInternals::store(c).findChannel(channel);
    if (ch == nullptr) return "<none>";
    std::unique_ptr<JsonHash> data(ch->getAll(true, nullptr));
    return data->toString();
  }

  velomar::test::TempDir config{"m2cfg"};
  velomar::test::TempDir state{"m2state"};
  velomar::test::TempDir run{"m2run"};
  velomar::test::ScopedEnv configEnv{"QVL_CONFIG_DIR", config.path().c_str()};
  velomar::test::ScopedEnv stateEnv{"QVL_STATE_DIR", state.path().c_str()};
  velomar::test::ScopedEnv runEnv{"QVL_RUN_DIR", run.path().c_str()};
  M2::M2SubscriptionTracker tracker;
};

// Lines of the "map2" source down to TRACE for one scope.
class TraceCapture {
 public:
  TraceCapture() : source(BasicLog::make_logsource_instance("map2")) {
    source->set_log_level(QVL_LOGLEVEL_TRACE);
  }
  ~TraceCapture() { source->set_log_level(QVL_LOGLEVEL_DEFAULT); }

  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : capture.lines) n += l.content.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<BasicLog::Source> source;
  GlobalCapture capture;
};

}  // namespace cachetest
