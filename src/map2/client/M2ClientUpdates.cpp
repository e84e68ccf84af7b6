// The update road: the messages from the manager that are no status reply,
// update messages, and how one stored update (or a subscribe reply's data)
// reaches the cache's listeners, the features and the daemon.
#include <memory>

#include "map2/client/ChannelData.h"
#include "map2/client/ClientLog.h"
#include "map2/client/HipConfigFifoWriter.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/feature/M2Listener.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"

using m2client_detail::ChannelData;
using m2client_detail::dataText;
using m2client_detail::logsrc;
using m2client_detail::takeData;

// Carries updates from the manager into the cache and on to the listeners, the daemon and the
// features. handleUpdate classifies and stores the data and may recalculate subscriptions;
// deliverChanges then has prepareChanges schedule configuration updates and build a delta, and
// postChanges send it. The listeners run between those two, while the data is still held here. The
// bits of the update type choose the steps, and `changed` tells whether the cache took in
// something new.
void M2Client::handlePollResponse(M2Message* message) {
  if (message == nullptr) return;
  switch (message->getType()) {
    case M2_UPDATE:
      // Passed twice: once to read from and once as the owner whose data may be taken, so the
      // message must not be read for its data afterwards.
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

// The caller keeps json: the null owner makes prepareChanges copy the data if it needs it.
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
  // Checked before the cache is touched, so late data for a dropped channel is not stored.
  if (!subscriptionTracker.haveSubscription(in.channel)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "dropping data for unsubscribed channel").add("channel", in.channel);
    return;
  }
  // Read before cache.update, so it describes the channel as it was when the message came in.
  const bool stale = cache.isStale(in.channel);
  const int types = cache.classifyUpdate(in.channel, *in.data);
  const bool changed =
      (types & M2::UPDATE_TRANSIENT) == 0 && cache.update(in.channel, *in.data, in.marker, true);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "handleUpdate")
      .add("channel", in.channel)
      .addHex("update_type", types)
      .addBool("config_changed", changed);
  // An unchanged but stale channel still counts, since its follow-on channels have to be worked
  // out again after a new subscribeAll.
  if ((changed || stale) && (types & M2::UPDATE_RESUBSCRIBE) != 0) updateDynamicSubscriptions();
  // Updates may come without a marker, and then there is none to clear.
  if ((types & M2::UPDATE_CLEAR_MARKER) != 0 && !in.marker.empty() && connection != nullptr)
    connection->clearMarker(in.channel, in.marker);
  std::unique_ptr<JsonHash> owned(ownedMessage != nullptr ? takeData(*ownedMessage) : nullptr);
  deliverChanges(in.channel, *in.data, types, changed, std::move(owned));
}

void M2Client::deliverChanges(const std::string& channel, const JsonHash& data, int updateTypes, bool changed,
                              std::unique_ptr<JsonHash> owned) {
  // owned goes by reference and is emptied only if it becomes the delta. Otherwise it still holds
  // the data, so `data` remains valid for the listeners either way.
  std::unique_ptr<JsonHash> delta = prepareChanges(channel, data, updateTypes, changed, owned);
  // Before the delta is handed on: it may hold `data` itself, and the
  // dispatch thread frees it once it has run.
  if (!data.isEmpty()) M2Listener::m2Updated(channel, &data);
  postChanges(channel, std::move(delta), updateTypes);
}

// Does the same without telling the listeners. With no owned message to take, a delta made from
// data is a copy.
void M2Client::processChanges(const std::string& channel, const JsonHash& data, int updateTypes,
                              bool changed) {
  std::unique_ptr<JsonHash> none;
  postChanges(channel, prepareChanges(channel, data, updateTypes, changed, none), updateTypes);
}

std::unique_ptr<JsonHash> M2Client::prepareChanges(const std::string& channel, const JsonHash& data,
                                                   int updateTypes, bool changed,
                                                   std::unique_ptr<JsonHash>& owned) {
  // A nonzero result is the set of update types to send and takes precedence over this update's
  // own. Otherwise a change is scheduled only once the cache is Complete; before that it is just
  // stored.
  const int full = manageCacheState(updateTypes, changed);
  if (full != 0) {
    sendConfigUpdates(full);
  } else if (changed && cache.getState() == M2::Complete) {
    sendConfigUpdates(updateTypes);
  }

  // Transient data has changed == false, as it is not stored, and so needs its own way in. An
  // unchanged update with neither of the two extra bits yields no delta.
  const bool deliver = (updateTypes & M2::UPDATE_DELTA) != 0 &&
                       (changed || (updateTypes & (M2::UPDATE_TRANSIENT | M2::UPDATE_DELTA_ALWAYS)) != 0);
  if (!deliver) return nullptr;
  auto delta = std::make_unique<JsonHash>();
  std::unique_ptr<JsonHash> whole;
  // If the cache has nothing for the channel, whole stays null and the message's own data is used
  // below.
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
  // Dependent data is added first, so the HA transformation sees the complete delta. If that
  // returns false, nothing is sent.
  if ((updateTypes & M2::UPDATE_DEPENDENT_DATA) != 0) cache.addDependentChannelData(channel, *delta);
  if (!cache.transformHADeltaUpdate(*delta, channel)) return;
  if ((updateTypes & M2::UPDATE_DELTA_HIP) != 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2Client::handleUpdate() - delta update (hip)")
        .add("json", delta->toString());
    // The daemon is served first and gets a plain pointer. The features take the delta over, after
    // which it is null here, so the two sends cannot change places.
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
