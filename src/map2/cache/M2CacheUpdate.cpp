// What happens to an update once it is classified: how it is stored, how
// whole configurations are rebuilt and sent (at once or as one delayed
// update that collects requests), and how a cache that stays incomplete on a
// live session is brought back by reconnecting.
#include <memory>
#include <sstream>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "map2/cache/M2ClientLink.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/PBEventBuilder.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

constexpr char kLocalAttributes[] = "local::attributes";
constexpr char kSystemAttributes[] = "system::attributes";
// After a session is seen, an incomplete cache is checked once this many
// seconds have passed.
constexpr int64_t kIncompleteCheckPeriod = 10;

int64_t clockSeconds() {
  return qvl::currentClock().wallTicks() / 1'000'000;
}

std::string hex(int value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

bool hasValue(const JsonHash& delta, const std::string& channel, const std::string& key) {
  const JsonNode* node = delta.dig(channel + "/" + key);
  return node != nullptr && !node->isNull();
}

// The delta's member for `channel`, made empty when missing or not an object.
JsonHash& deltaMember(JsonHash& delta, const std::string& channel) {
  JsonHash* member = delta.getObjectValue(channel);
  if (member == nullptr) {
    member = new JsonHash;
    delta.add(channel, member);
  }
  return *member;
}

}  // namespace

bool M2Cache::update(const std::string& channel, const JsonHash& data, const std::string& marker,
                     bool partial) {
  if (isTransient(channel)) return false;
  Lock lock(mutex_);
  if (isHASecondaryWithLock()) return updateTransformHA(channel, data, marker, partial);
  return store_.update(channel, &data, marker, partial);
}

void M2Cache::setForceUpdate(const std::string& channel) {
  if (isTransient(channel)) return;
  Lock lock(mutex_);
  store_.setForceUpdate(channel);
}

void M2Cache::clearChannel(const std::string& channel) {
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "M2Cache::clearChannel").add("channel", channel);
  Lock lock(mutex_);
  store_.deleteChannel(channel);
}

void M2Cache::registerPreUpdateHook(PreUpdateHook hook) {
  if (!hook) return;
  Lock lock(mutex_);
  preUpdateHooks_.push_back(std::move(hook));
}

void M2Cache::runPreUpdateHooks(int types) {
  Lock lock(mutex_);
  // By index: a hook may register another, which then runs too.
  for (size_t i = 0; i < preUpdateHooks_.size(); ++i) {
    PreUpdateHook hook = preUpdateHooks_[i];
    hook(types);
  }
}

int M2Cache::pendingUpdateTypes() const {
  Lock lock(mutex_);
  return pendingUpdateTypes_;
}

void M2Cache::scheduleConfigUpdate(int types, bool now) {
  if (DeviceUtils::isDirigon()) return;
  Lock lock(mutex_);
  if (now && state_ == Complete) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "scheduleConfigUpdate instant update")
        .add("type", types);
    do_update(types);
    return;
  }
  // An incomplete cache sends nothing yet, but a save asked for now is
  // written now: the store must not wait for the manager to be on disk.
  if (now && (types & UPDATE_SAVE) != 0) do_update(UPDATE_SAVE);
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "scheduleConfigUpdate will delay update")
      .add("type", hex(types));
  delayedSince_ = clockSeconds();
  pendingUpdateTypes_ |= types;
}

void M2Cache::doDelayed() {
  if (DeviceUtils::isDirigon()) return;
  Lock lock(mutex_);
  const int64_t now = clockSeconds();
  if (delayedSince_ > 0) {
    if (now < delayedSince_) {
      // The clock went back: the delay starts again from the new time.
      delayedSince_ = now;
    } else if (now >= delayedSince_ + updateDelay_) {
      if (state_ == Complete) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "performing delayed update")
            .add("update_type", hex(pendingUpdateTypes_));
        const int types = pendingUpdateTypes_;
        // Cleared first: a request made from inside the update waits for
        // the next round instead of being lost.
        pendingUpdateTypes_ = 0;
        delayedSince_ = 0;
        do_update(types);
      } else {
        if (managed_)
          QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
                  "can't send delayed config update because cache is incomplete")
              .add("state", logCacheState());
        delayedSince_ = now;
      }
    }
  }
  checkIncompleteWithLock(now);
}

void M2Cache::checkIncompleteWithLock(int64_t now) {
  ClientLink& link = clientLink();
  if (now < subscriptionCheckTime_ || !link.hasSession()) {
    subscriptionCheckTime_ = now;
    return;
  }
  if (subscriptionCheckTime_ >= now - kIncompleteCheckPeriod || state_ == Complete) return;

  const bool pending = tracker_ != nullptr && tracker_->havePendingSubscriptions();
  const int count = tracker_ != nullptr ? static_cast<int>(tracker_->subscriptionCount()) : 0;
  const int errors = tracker_ != nullptr ? tracker_->errorCount() : 0;
  bool force;
  if (!pending && count > 0 && errors == 0) {
    // Everything was answered and the cache is still incomplete.
    force = true;
  } else {
    force = tracker_ == nullptr || !tracker_->resendFailed();
  }
  if (force) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG,
            "Setting connection error flag to force reconnecting")
        .add("havePendingSubscriptions", pending)
        .add("subscriptionCount", count)
        .add("errorCount", errors);
    forceReload_ = true;
    link.setConnectionError();
  }
  subscriptionCheckTime_ = now;
}

void M2Cache::do_update(int types) {
  if ((types & (UPDATE_POLICY | UPDATE_OVERLAY)) != 0) {
    runPreUpdateHooks(types);
    updateM2OverlayConfigWithLock();
  }

  if ((types & UPDATE_POLICY) != 0) {
    if (state_ == Complete) {
      sendPolicyConfigWithLock("full");
      PBEventBuilder(VelomarEvent_Type_policy, "policy_updated", VelomarEvent_Severity_info,
                     static_cast<long>(qvl::currentClock().wallTicks()));
      reSubscribeDNSCacheForDataplane();
    } else {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "do_update() dropping policy config update (cache incomplete)")
          .add("state", logCacheState());
    }
  }

  if ((types & UPDATE_OVERLAY) != 0) {
    std::unique_ptr<JsonHash> overlay(state_ == Complete ? getOverlayConfigWithLock(false) : nullptr);
    if (overlay) {
      // Moved, not copied: the view may be as large as the whole cache.
      M2MsgHandler::getInstance()->sendConfig(std::move(overlay), "full");
    } else {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "do_update() dropping overlay config update (cache incomplete)")
          .add("state", logCacheState());
    }
  }

  if ((types & UPDATE_WIFI) != 0) {
    if (state_ == Complete) {
      sendWifiConfigWithLock();
    } else {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "do_update() dropping overlay config update (cache incomplete)")
          .add("state", logCacheState());
    }
  }

  // Writes only when the store has unsaved changes. One that could not be
  // written (a full disk) is tried again at the next delayed round.
  if (saveEnabled_) {
    store_.save();
    if (store_.needSave() && state_ == Complete) {
      pendingUpdateTypes_ |= UPDATE_SAVE;
      if (delayedSince_ == 0) delayedSince_ = clockSeconds();
    }
  }
}

void M2Cache::sendWifiConfigWithLock() {
  const std::string own = M2Utils::makeVantorChannel("attributes");
  const JsonNode* configs = store_.get(own, "wifi_configs", "");
  if (configs == nullptr) return;
  std::unique_ptr<JsonHash> wifi(store_.getAll("wifi", ""));
  wifi->add("wifi_configs", configs->clone());
  if (const JsonNode* certs = store_.get(own, "wifi_certs", ""); certs != nullptr)
    wifi->add("wifi_certs", certs->clone());
  M2MsgHandler::getInstance()->sendConfig(std::move(wifi), "wifi");
}

void M2Cache::addDependentChannelData(const std::string& channel, JsonHash& delta) {
  Lock lock(mutex_);
  const std::string own = M2Utils::makeVantorChannel("attributes");
  const char* addChannel = nullptr;
  const char* addKey = nullptr;
  std::string from;
  if (channel == own && hasValue(delta, own, "logging") && !hasValue(delta, kSystemAttributes, "syslog")) {
    addChannel = kSystemAttributes;
    addKey = "syslog";
    from = kSystemAttributes;
  } else if (channel == kSystemAttributes && hasValue(delta, kSystemAttributes, "syslog") &&
             !hasValue(delta, own, "logging")) {
    addKey = "logging";
    from = own;
  } else {
    return;
  }
  const std::string target = addChannel != nullptr ? std::string(addChannel) : own;
  const JsonNode* stored = store_.get(from, addKey, "");
  deltaMember(delta, target).add(addKey, stored != nullptr ? stored->clone() : new JsonNull);
}

bool M2Cache::updateLocalAttributes(const JsonHash& attributes) {
  const bool changed = update(kLocalAttributes, attributes, "", true);
  if (changed) {
    // The client's cache is looked up when the save runs, so a job that
    // outlives this object touches nothing.
    M2MsgHandler::getInstance()->debounce(
        "debounce::M2Cache::save", [](const JsonHash*) { M2Client::getInstance()->getCache()->save(false); },
        2);
  }
  return changed;
}

}  // namespace M2
