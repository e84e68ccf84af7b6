// The subscription road: which channels the client subscribes, the
// manager's answers to subscribe requests, update messages, and how one
// stored update reaches the features and the daemon.
#include <memory>

#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/feature/M2Listener.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"

using m2client_detail::logsrc;

namespace {

// The channel, marker and data object of a subscribe reply or an update.
struct ChannelData {
  std::string channel;
  std::string marker;
  const JsonHash* data = nullptr;

  explicit ChannelData(const JsonHash& json)
      : channel(json.getStringValue("channel")),
        marker(json.getStringValue("marker")),
        data(json.getObjectValue("data")) {}
};

// The "data" object of a message that is dropped afterwards; null when it
// has none.
JsonHash* takeData(JsonHash& message) {
  const JsonNode* data = message.get("data");
  if (data == nullptr || data->asObject() == nullptr) return nullptr;
  return message.take("data")->asObject();
}

std::string dataText(const JsonHash* data) {
  return data != nullptr ? data->toString() : std::string("NULL");
}

}  // namespace

void M2Client::subscribeChannel(const std::string& channel) {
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
  cache.setStale();
  for (const std::string& channel : getVantorChannels()) subscribeChannel(channel);
}

void M2Client::subscribeAll(const std::set<std::string>& channels) {
  for (const std::string& channel : channels) subscribeChannel(channel);
}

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
  if (cache.getState() != M2::Initial) cache.purgeDynamicChannels(wanted);
  getPeerPublicKeys(wanted);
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
    if (in.channel.empty() || in.marker.empty() || in.data == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing data in subscription status")
          .add("channel", in.channel)
          .add("marker", in.marker)
          .add("data", dataText(in.data));
      return;
    }
    const int types = cache.classifyUpdate(in.channel, *in.data);
    const bool changed =
        (types & M2::UPDATE_TRANSIENT) == 0 && cache.update(in.channel, *in.data, in.marker, partial);
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleSubscriptionStatus")
        .add("channel", in.channel)
        .addBool("partial", partial)
        .addHex("update_type", types)
        .addBool("config_changed", changed);
    if ((types & M2::UPDATE_CLEAR_MARKER) != 0 && connection != nullptr)
      connection->clearMarker(in.channel, in.marker);
    subscriptionTracker.setSubscriptionStatus(in.channel, M2::Subscribed);
    if ((types & M2::UPDATE_RESUBSCRIBE) != 0 || cache.needRecalcSubscriptions())
      updateDynamicSubscriptions();
    // The reply is dropped once this returns: its data goes on to the
    // features instead of a copy.
    std::unique_ptr<JsonHash> owned(takeData(*reply->getJson()));
    deliverChanges(in.channel, *in.data, types, changed, std::move(owned));
    return;
  }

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

void M2Client::handlePollResponse(M2Message* message) {
  if (message == nullptr) return;
  switch (message->getType()) {
    case M2_UPDATE:
      if (JsonHash* json = message->getJson()) handleUpdate(*json, json);
      break;
    case M2_ERROR:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "M2Client::handlePollResponse - M2 error")
          .add("log", message->log(false));
      break;
    default:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "unexpected M2 message (ignored)")
          .add("log", message->log(false));
      break;
  }
}

void M2Client::handleUpdate(const JsonNode* json) {
  const JsonHash* object = json != nullptr ? json->asObject() : nullptr;
  if (object != nullptr) handleUpdate(*object, nullptr);
}

void M2Client::handleUpdate(const JsonHash& object, JsonHash* ownedMessage) {
  const ChannelData in(object);
  if (in.channel.empty() || in.data == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "missing data in update message")
        .add("channel", in.channel)
        .add("marker", in.marker)
        .add("data", dataText(in.data));
    return;
  }
  if (!subscriptionTracker.haveSubscription(in.channel)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "dropping data for unsubscribed channel").add("channel", in.channel);
    return;
  }
  const bool stale = cache.isStale(in.channel);
  const int types = cache.classifyUpdate(in.channel, *in.data);
  const bool changed =
      (types & M2::UPDATE_TRANSIENT) == 0 && cache.update(in.channel, *in.data, in.marker, true);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleUpdate")
      .add("channel", in.channel)
      .addHex("update_type", types)
      .addBool("config_changed", changed);
  if ((changed || stale) && (types & M2::UPDATE_RESUBSCRIBE) != 0) updateDynamicSubscriptions();
  if ((types & M2::UPDATE_CLEAR_MARKER) != 0 && !in.marker.empty() && connection != nullptr)
    connection->clearMarker(in.channel, in.marker);
  std::unique_ptr<JsonHash> owned(ownedMessage != nullptr ? takeData(*ownedMessage) : nullptr);
  deliverChanges(in.channel, *in.data, types, changed, std::move(owned));
}

void M2Client::deliverChanges(const std::string& channel, const JsonHash& data, int updateTypes, bool changed,
                              std::unique_ptr<JsonHash> owned) {
  std::unique_ptr<JsonHash> delta = prepareChanges(channel, data, updateTypes, changed, owned);
  // Before the delta is handed on: it may hold `data` itself, and the
  // dispatch thread frees it once it has run.
  if (!data.isEmpty()) M2Listener::m2Updated(channel, &data);
  postChanges(channel, std::move(delta), updateTypes);
}

void M2Client::processChanges(const std::string& channel, const JsonHash& data, int updateTypes,
                              bool changed) {
  std::unique_ptr<JsonHash> none;
  postChanges(channel, prepareChanges(channel, data, updateTypes, changed, none), updateTypes);
}

std::unique_ptr<JsonHash> M2Client::prepareChanges(const std::string& channel, const JsonHash& data,
                                                   int updateTypes, bool changed,
                                                   std::unique_ptr<JsonHash>& owned) {
  const int full = manageCacheState(updateTypes, changed);
  if (full != 0) {
    sendConfigUpdates(full);
  } else if (changed && cache.getState() == M2::Complete) {
    sendConfigUpdates(updateTypes);
  }

  const bool deliver = (updateTypes & M2::UPDATE_DELTA) != 0 &&
                       (changed || (updateTypes & (M2::UPDATE_TRANSIENT | M2::UPDATE_DELTA_ALWAYS)) != 0);
  if (!deliver) return nullptr;
  auto delta = std::make_unique<JsonHash>();
  std::unique_ptr<JsonHash> whole;
  if ((updateTypes & M2::UPDATE_WHOLE_CHANNEL) != 0) whole.reset(cache.get(channel));
  // A large update is held once by the cache and once by the delta; the
  // message's own copy becomes the delta when it is ours to take.
  if (whole)
    delta->add(channel, whole.release());
  else
    delta->add(channel, owned ? owned.release() : new JsonHash(data));
  return delta;
}

void M2Client::postChanges(const std::string& channel, std::unique_ptr<JsonHash> delta, int updateTypes) {
  if (!delta) return;
  if ((updateTypes & M2::UPDATE_DEPENDENT_DATA) != 0) cache.addDependentChannelData(channel, *delta);
  if (!cache.transformHADeltaUpdate(*delta, channel)) return;
  if ((updateTypes & M2::UPDATE_DELTA_HIP) != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2Client::handleUpdate() - delta update (hip)")
        .add("json", delta->toString());
    HipConfigFifoWriter::getInstance()->sendConfig(delta.get(), "delta");
  }
  if ((updateTypes & M2::UPDATE_DELTA_FEATURES) != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2Client::handleUpdate() - delta update (vnm2)")
        .add("json", delta->toString());
    M2MsgHandler::getInstance()->sendConfig(std::move(delta), "delta");
  }
}

void M2Client::sendConfigUpdates(int updateTypes) {
  cache.scheduleConfigUpdate(updateTypes, false);
}
