// The subscription road: which channels the client subscribes and the
// manager's answers to subscribe requests. Update messages and how one
// stored update reaches the features and the daemon are in
// M2ClientUpdates.cpp.
#include <memory>

#include "map2/client/ChannelData.h"
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"

using m2client_detail::logsrc;

using m2client_detail::ChannelData;
using m2client_detail::dataText;
using m2client_detail::takeData;

// Subscribes channels, follows the state of each in subscriptionTracker and stores what the
// replies bring in the cache. Both subscribeAll forms end in subscribeChannel, which sends the
// cached marker with the request and marks the channel for resending when it cannot be sent. A
// successful reply updates the cache, then the tracker, may lead to follow-on channels, and last
// hands its data to deliverChanges. Follow-on channels are worked out from cached data, so that
// step waits until no subscription is pending.
void M2Client::subscribeChannel(const std::string& channel) {
  // Stays empty on a forced reload or without a connection; otherwise it is looked up for the
  // connection's current instance.
  std::string marker;
  if (!cache.isForceReload() && connection != nullptr)
    marker = cache.getMarker(channel, connection->getInstanceId());
  // Marked sent first: off the connection thread (a reload) the reply may
  // be handled before subscribe returns, and must not be overwritten.
  subscriptionTracker.setSubscriptionStatus(channel, M2::SubscribeSent);
  const bool sent = connection != nullptr && connection->subscribe(channel, marker);
  if (!sent) subscriptionTracker.setSubscriptionStatus(channel, M2::Resend);
}

void M2Client::subscribeAll() {
  subscriptionTracker.reset();
  // Cached channels count as stale from here on, so handleUpdate recalculates the subscriptions
  // even for an update that changes nothing.
  cache.setStale();
  for (const std::string& channel : getVantorChannels()) subscribeChannel(channel);
}

// Does not reset the tracker or mark the cache stale, so it can add channels to a running session.
void M2Client::subscribeAll(const std::set<std::string>& channels) {
  for (const std::string& channel : channels) subscribeChannel(channel);
}

// An empty instance id clears the cache, another one resets it for that instance. Either must
// happen before subscribeAll, which reads its markers from the cache.
void M2Client::resubscribe(const std::string& instanceId) {
  if (DeviceUtils::isDirigon()) return;
  if (instanceId.empty()) {
    cache.clear();
  } else {
    cache.reset(instanceId);
  }
  subscribeAll();
}

void M2Client::clearSubscriptions() {
  subscriptionTracker.reset();
}

// Works out which follow-on channels the cached data calls for. While replies are outstanding it
// just sets a flag; handleSubscriptionStatus checks that flag after each stored reply and calls
// again, so the reply that leaves none pending does the work.
void M2Client::updateDynamicSubscriptions() {
  if (subscriptionTracker.havePendingSubscriptions()) {
    cache.setRecalcSubscriptions(true);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Delaying calc. for follow-on subscription")
        .addInt("pending_subscriptions", static_cast<long>(subscriptionTracker.pendingSubscriptionCount()));
    return;
  }
  ++sub_recalc_count;
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Recalculating required channel subscriptions")
      .addInt("sub_recalc_count", sub_recalc_count);
  std::set<std::string> wanted;
  cache.calculateDynamicChannels(wanted);
  // In the Initial state cached dynamic channels are kept, even those not in the wanted set.
  if (cache.getState() != M2::Initial) cache.purgeDynamicChannels(wanted);
  getPeerPublicKeys(wanted);
  // Channels no longer wanted leave the tracker before the wanted ones are requested. The request
  // covers the whole set, not just new channels.
  subscriptionTracker.removeUnused(wanted);
  subscribeAll(wanted);
  subscriptionTracker.externalizeState();
  cache.setRecalcSubscriptions(false);
}

void M2Client::handleSubscriptionStatus(const M2Message* reply, const M2Message* request, bool partial) {
  if (reply == nullptr) return;
  const M2ErrorCode status = reply->getStatus();
  if (status == M2_SUCCESS) {
    const JsonHash* json = reply->getJson();
    if (json == nullptr) return;
    const ChannelData in(*json);
    // A subscribe reply must bring a marker, whereas handleUpdate accepts an update without one.
    if (in.channel.empty() || in.marker.empty() || in.data == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing data in subscription status")
          .add("channel", in.channel)
          .add("marker", in.marker)
          .add("data", dataText(in.data));
      return;
    }
    const int types = cache.classifyUpdate(in.channel, *in.data);
    // Transient data does not reach the cache: the && skips cache.update, and changed stays false.
    const bool changed =
        (types & M2::UPDATE_TRANSIENT) == 0 && cache.update(in.channel, *in.data, in.marker, partial);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleSubscriptionStatus")
        .add("channel", in.channel)
        .addBool("partial", partial)
        .addHex("update_type", types)
        .addBool("config_changed", changed);
    if ((types & M2::UPDATE_CLEAR_MARKER) != 0 && connection != nullptr)
      connection->clearMarker(in.channel, in.marker);
    // Must come before the recalculation, which would otherwise find this channel still pending
    // and put itself off.
    subscriptionTracker.setSubscriptionStatus(in.channel, M2::Subscribed);
    if ((types & M2::UPDATE_RESUBSCRIBE) != 0 || cache.needRecalcSubscriptions())
      updateDynamicSubscriptions();
    // The reply is dropped once this returns: its data goes on to the
    // features instead of a copy.
    std::unique_ptr<JsonHash> owned(takeData(*reply->getJson()));
    // in.data stays readable, because owned now holds that same object rather than a copy.
    deliverChanges(in.channel, *in.data, types, changed, std::move(owned));
    return;
  }

  // Without the request the channel is unknown, so the error is flagged on the connection as a
  // whole.
  if (request == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "got M2 subscription error status - no request available ")
        .add("status", M2Message::errorCodeToStr(status));
    if (connection != nullptr) connection->setErrorFlag(true);
    return;
  }
  const JsonHash* sent = request->getJson();
  const std::string channel = sent != nullptr ? sent->getStringValue("channel") : std::string();
  if (status == M2_NOT_ALLOWED) {
    if (channel.empty()) return;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "ignoring channel - not allowed").add("channel", channel);
    subscriptionTracker.setSubscriptionStatus(channel, M2::NotAllowed);
    // Data cached earlier goes too, so a refused channel does not keep old content.
    cache.clearChannel(channel);
  } else if (status == M2_NOT_SUBSCRIBED) {
    if (channel.empty()) return;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Received ErrNotSubscribed, resending subscription")
        .add("channel", channel);
    subscriptionTracker.setSubscriptionStatus(channel, M2::Resend);
  } else {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "got M2 subscription error status")
        .add("status", M2Message::errorCodeToStr(status))
        .add("request", request->log(false));
    if (connection != nullptr) connection->setErrorFlag(true);
  }
}
