/*
 * Keeps a state per channel subscription and per get under way, with a failure count beside it.
 * Outside changes go through setStatus, which keeps the pending count and the failure counts in
 * step with the state map; reset, remove and removeUnused do that bookkeeping themselves when they
 * drop entries. Public methods that touch the maps take the mutex, so the private helpers expect
 * it held and must not lock again. The collected update types sit outside the mutex as atomics.
 */
#include "map2/cache/M2SubscriptionTracker.h"

#include <fstream>
#include <mutex>
#include <vector>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2ClientLink.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace M2 {

using m2cache_detail::trackerLog;

const char* subscriptionStatusWord(SubscriptionStatus status) {
  switch (status) {
    case Unsubscribed:
      return "Unsubscribed";
    case SubscribeSent:
      return "SubscribeSent";
    case Subscribed:
      return "Subscribed";
    case NotAllowed:
      return "NotAllowed";
    case Resend:
      return "Resend";
  }
  // Reached only by a value outside the enumerators, which the enum's fixed int32_t type can hold.
  return "(Invalid State)";
}

void M2SubscriptionTracker::reset() {
  qvl::ScopedLock lock(mutex_);
  // The count is rebuilt from the entries that survive: five channels and two fetches still at
  // SubscribeSent leave pending_ at 2.
  pending_ = 0;
  for (auto it = states_.begin(); it != states_.end();) {
    if (fetches_.count(it->first) == 0) {
      it = states_.erase(it);
      continue;
    }
    if (it->second != Subscribed) ++pending_;
    ++it;
  }
  errors_.clear();
  updateTypes_ = 0;
  changed_ = false;
}

void M2SubscriptionTracker::clear_errors(const std::string& channel) {
  errors_.erase(channel);
}

void M2SubscriptionTracker::increment_errors(const std::string& channel) {
  errors_[channel]++;
}

void M2SubscriptionTracker::setSubscriptionStatus(const std::string& channel, SubscriptionStatus status) {
  qvl::ScopedLock lock(mutex_);
  setStatus(channel, status);
}

void M2SubscriptionTracker::setStatus(const std::string& channel, SubscriptionStatus status) {
  // An existing entry is left untouched by try_emplace, so its old state can first be taken out of
  // the pending count. Resend to Subscribed lowers pending_ by one; Resend to SubscribeSent lowers
  // and raises it, for no net change; a new SubscribeSent entry only raises it.
  auto [it, added] = states_.try_emplace(channel, status);
  if (!added) {
    if (it->second != Subscribed) --pending_;
    it->second = status;
  }
  if (status != Subscribed) ++pending_;
  if (status == Subscribed)
    clear_errors(channel);
  else if (status == NotAllowed || status == Resend)
    increment_errors(channel);
}

void M2SubscriptionTracker::startFetch(const std::string& name) {
  qvl::ScopedLock lock(mutex_);
  // State and fetch mark are set under one lock, so a reset cannot come between them and drop the
  // entry as an ordinary subscription.
  setStatus(name, SubscribeSent);
  fetches_.insert(name);
}

SubscriptionStatus M2SubscriptionTracker::getSubscriptionStatus(const std::string& channel) const {
  qvl::SharedLock lock(mutex_);
  auto it = states_.find(channel);
  return it == states_.end() ? Unsubscribed : it->second;
}

bool M2SubscriptionTracker::haveSubscription(const std::string& channel) const {
  qvl::SharedLock lock(mutex_);
  return states_.count(channel) != 0;
}

void M2SubscriptionTracker::remove(const std::string& channel) {
  qvl::ScopedLock lock(mutex_);
  auto it = states_.find(channel);
  if (it != states_.end()) {
    if (it->second != Subscribed) --pending_;
    states_.erase(it);
  }
  fetches_.erase(channel);
  clear_errors(channel);
}

size_t M2SubscriptionTracker::subscriptionCount() const {
  qvl::SharedLock lock(mutex_);
  return states_.size();
}

size_t M2SubscriptionTracker::pendingSubscriptionCount() const {
  qvl::SharedLock lock(mutex_);
  return pending_;
}

bool M2SubscriptionTracker::havePendingSubscriptions() const {
  return pendingSubscriptionCount() != 0;
}

// Adds to `out` without clearing it, whereas getErrors replaces what its map held.
void M2SubscriptionTracker::getSubscribed(std::set<std::string>& out) const {
  qvl::SharedLock lock(mutex_);
  for (const auto& [name, state] : states_) {
    if (state == Subscribed) out.insert(name);
  }
}

int M2SubscriptionTracker::getNumSubscribed() const {
  qvl::SharedLock lock(mutex_);
  int count = 0;
  for (const auto& [name, state] : states_) count += state == Subscribed;
  return count;
}

void M2SubscriptionTracker::removeUnused(std::set<std::string>& wanted) {
  ClientLink& client = clientLink();
  // Both answers take the cache's mutex, which comes before ours: they are
  // asked while we hold nothing.
  const bool managed = client.isDeviceManaged();
  std::vector<std::string> tracked;
  {
    qvl::SharedLock lock(mutex_);
    for (const auto& [name, state] : states_) {
      if (wanted.count(name) == 0) tracked.push_back(name);
    }
  }
  std::set<std::string> unused;
  for (const std::string& name : tracked) {
    if (client.isDynamicChannel(name, managed)) unused.insert(name);
  }
  // The lock was free while the client was asked. A channel added in that gap is not in `unused`,
  // so it stays.
  qvl::ScopedLock lock(mutex_);
  for (auto it = states_.begin(); it != states_.end();) {
    // The erase must come first, since it also strikes tracked channels off `wanted`. With A, B
    // and C tracked, A and D wanted and only B dynamic: A and C stay, B goes, and `wanted` is left
    // with D.
    if (wanted.erase(it->first) != 0 || unused.count(it->first) == 0) {
      ++it;
      continue;
    }
    // The name belongs to the map entry, so the other two containers are cleared before the entry
    // is erased.
    clear_errors(it->first);
    fetches_.erase(it->first);
    if (it->second != Subscribed) --pending_;
    it = states_.erase(it);
  }
}

int M2SubscriptionTracker::errorCount() const {
  qvl::SharedLock lock(mutex_);
  return static_cast<int>(errors_.size());
}

void M2SubscriptionTracker::getErrors(std::map<std::string, int>& out) const {
  qvl::SharedLock lock(mutex_);
  out = errors_;
}

bool M2SubscriptionTracker::resendFailed() {
  ClientLink& client = clientLink();
  qvl::ScopedLock lock(mutex_);
  for (const auto& [channel, count] : errors_) {
    // Three failures still allow another attempt; the fourth ends the loop. Channels earlier in
    // name order may already have been sent again by then.
    if (count > kMaxRetries) {
      QVL_LOG(trackerLog(), QVL_LOGLEVEL_WARN, "subscription failed - reconnecting to server")
          .add("name", channel)
          .addInt("retries", count);
      return false;
    }
    auto state = states_.find(channel);
    if (state == states_.end() || (state->second != NotAllowed && state->second != Resend)) continue;
    QVL_LOG(trackerLog(), QVL_LOGLEVEL_DEBUG, "M2SubscriptionTracker resubscribing")
        .add("id", channel)
        .addInt("attempt", count + 1);
    // An empty marker: the manager answers with the channel's whole content.
    if (client.subscribe(channel, std::string())) state->second = SubscribeSent;
  }
  return true;
}

void M2SubscriptionTracker::externalizeState() const {
  qvl::SharedLock lock(mutex_);
  std::ofstream out(DeviceUtils::getStatePath("m2_subscriptions"), std::ios::trunc);
  if (!out.is_open()) return;
  for (const auto& [name, state] : states_) out << name << ' ' << subscriptionStatusWord(state) << '\n';
}

void M2SubscriptionTracker::addUpdate(int types, bool cacheWasChanged) {
  updateTypes_ |= types;
  if (cacheWasChanged) changed_ = true;
}

void M2SubscriptionTracker::clearUpdates() {
  updateTypes_ = 0;
  changed_ = false;
}

}  // namespace M2
