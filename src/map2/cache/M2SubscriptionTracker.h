// Where each channel subscription of the management client stands, how often
// it has failed, and the re-sending of failed ones; also the update types
// collected while the cache is incomplete.
//
// Lock order: the cache's mutex, then this tracker's, then the connection's
// send mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

namespace M2 {

enum SubscriptionStatus : int32_t {
  Unsubscribed = 0,
  SubscribeSent = 1,
  Subscribed = 2,
  NotAllowed = 3,
  Resend = 4,
};

// The word of a state in "m2_subscriptions".
const char* subscriptionStatusWord(SubscriptionStatus status);

class M2SubscriptionTracker {
 public:
  // Failures a channel may have before resendFailed gives up on the session.
  static constexpr int kMaxRetries = 3;

  M2SubscriptionTracker() = default;
  M2SubscriptionTracker(const M2SubscriptionTracker&) = delete;
  M2SubscriptionTracker& operator=(const M2SubscriptionTracker&) = delete;

  // Forgets the subscriptions; fetches under way stay (see startFetch).
  void reset();
  // A get under way, named "channel/key": pending like a subscription sent
  // until remove ends it. A reset leaves it: its reply may still come, in
  // this session or (a resent get) the next.
  void startFetch(const std::string& name);
  // Subscribed clears the channel's failure count; NotAllowed and Resend add
  // one to it.
  void setSubscriptionStatus(const std::string& channel, SubscriptionStatus status);
  SubscriptionStatus getSubscriptionStatus(const std::string& channel) const;
  bool haveSubscription(const std::string& channel) const;
  void remove(const std::string& channel);
  size_t subscriptionCount() const;
  size_t pendingSubscriptionCount() const;
  bool havePendingSubscriptions() const;
  void getSubscribed(std::set<std::string>& out) const;
  int getNumSubscribed() const;
  // Forgets the tracked dynamic channels that are no longer wanted; `wanted`
  // is left with the wanted channels not tracked yet.
  void removeUnused(std::set<std::string>& wanted);
  // Channels with a failure count.
  int errorCount() const;
  void getErrors(std::map<std::string, int>& out) const;
  // Sends the refused subscriptions again; false when a channel has failed
  // more than kMaxRetries times and the connection should start over.
  bool resendFailed();
  // Writes "m2_subscriptions" in the state folder; best effort.
  void externalizeState() const;

  void addUpdate(int types, bool cacheWasChanged);
  void clearUpdates();
  int getUpdateTypes() const { return updateTypes_.load(); }
  bool cacheChanged() const { return changed_.load(); }

 private:
  // setSubscriptionStatus with the mutex held.
  void setStatus(const std::string& channel, SubscriptionStatus status) REQUIRES(mutex_);
  void clear_errors(const std::string& channel) REQUIRES(mutex_);
  void increment_errors(const std::string& channel) REQUIRES(mutex_);

  mutable qvl::SharedMutex mutex_;
  std::map<std::string, SubscriptionStatus> states_ GUARDED_BY(mutex_);
  // Entries of states_ not Subscribed: asked on every channel update, so
  // kept as states change rather than counted.
  size_t pending_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, int> errors_ GUARDED_BY(mutex_);
  std::set<std::string> fetches_ GUARDED_BY(mutex_);
  // Used by the client's cache-state management, one thread at a time;
  // atomic so a state report read from elsewhere is no data race.
  std::atomic<int> updateTypes_{0};
  std::atomic<bool> changed_{false};
};

}  // namespace M2
