// Receiving from the manager. A message passes these stages; the first four
// run on the connection's own thread "m2conn", one message at a time.
//
//  1. Socket. M2Connection::poll (M2ConnectionThread.cpp) waits in
//     waitSocket for the socket or the wake-up descriptor. Once readable,
//     DirigonConnection::read (DirigonConnection.cpp) drains it: SSL_read in
//     sslRead, or ::recv in plainRead on a plain or local socket. Each chunk
//     of at most kReadChunk bytes goes at once to the data callback that the
//     M2Connection constructor (M2Connection.cpp) installed: handlePollData.
//     No lock is held.
//  2. Framing. handlePollData (below) feeds the chunk to `reader`
//     (M2MessageReader.cpp: read, then getNext for each whole message); only
//     a message that spans chunks is gathered in a buffer. The reader is
//     used on this thread alone and takes no lock.
//  3. Replies. An M2_STATUS message goes to the status handler of the
//     request with its id: lookupStatusHandler unlinks it from
//     statusHandlers under stateMutex, then M2StatusHandler::status
//     (M2StatusHandler.cpp) runs with none of the connection's
//     locks held. It calls the request's callback (onNewSession,
//     M2Client::handleSubscriptionStatus, ...); a blocking sender's handler
//     also calls M2Sync::signal, which takes syncMutex and wakes the sender
//     waiting in sendM2. A reply whose handler has expired, or whose request
//     was not tracked, is dropped.
//  4. Updates. Every other message goes to the owner's handlePollResponse
//     (M2ConnectionOwner: M2Client, map2/client/M2ClientUpdates.cpp), which passes an M2_UPDATE to
//     handleUpdate: the subscription tracker's mutex for the channel check,
//     the cache's mutex for each look-up and for storing the data. Then
//     deliverChanges calls the channel's listeners (M2Listener::m2Updated,
//     under the listener table's mutex, still on "m2conn") and postChanges
//     hands the delta on: M2MsgHandler::sendConfig for the features,
//     HipConfigFifoWriter::sendConfig for the daemon. Either appends one
//     "config" message to a worker's queue under that worker's queueMutex
//     (MessageHandler::addMessage) and wakes it; "m2conn" goes back to the
//     socket. Subscribe replies join this stage at deliverChanges, from
//     handleSubscriptionStatus. Only an update whose classification row
//     (M2CacheClassify.cpp) has UPDATE_DELTA becomes a delta: a policy
//     change does not. It asks the cache for a whole configuration
//     (M2Cache::scheduleConfigUpdate), which the M2Cache feature's timer
//     sends 2 to 5 s after the last change, on "m2mh": the policy view to the
//     daemon and the overlay configuration to the features, both "full"
//     (M2Cache::doDelayed, do_update in map2/cache/M2CacheUpdate.cpp). Once
//     a large message is handled, handlePollData gives the freed heap back
//     to the system when much lies free (qvl::giveBackFreeHeapNow,
//     qvl-basic/os/HeapTrim.h), as each worker of stages 5 and 6 does, at
//     most once a second, when it goes idle.
//  5. Features, on "m2mh". MessageHandler::threadMain
//     (map2/client/MessageHandler.h) takes each message off the queue under
//     queueMutex and calls M2MsgHandler::handle (M2MsgHandlerTable.cpp)
//     without it: "config" runs runConfig, which gives a delta to
//     M2MsgHandler::handleDeltaConfig (M2MsgHandlerConfig.cpp), and that
//     calls the features channel by channel.
//  6. Daemon, on "plugin-mh". HipConfigMsgDirectWriter::sendMessage queued
//     the message, a "config" one as its tree and never as a line to parse
//     again (or dropped it while the plug-in has not started), for
//     ConfigMsgHandler::handle
//     (util/cfg-qvl/ConfigMsgHandler.cpp), which gives a delta to
//     HipConfigPlugin::handleDeltaConfig; the same worker loop as stage 5.
//
// A callback of stages 3 and 4 may send (subscribe, clearMarker): the lock
// order is the cache's mutex, the tracker's, then stateMutex.

#include <memory>

#include "map2/conn/M2Connection.h"
#include "map2/conn/M2ConnectionOwner.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/os/HeapTrim.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

void M2Connection::handlePollData(char* data, unsigned length) {
  // Bytes of the message still being gathered on this thread's connection.
  constexpr size_t kLargeMessage = 1 << 20;
  thread_local size_t gathered = 0;
  gathered += length;
  bool large = false;
  if (reader.read(data, length) > 0 && stats) tm_store(&stats->last_recv, get_monotonic_time());
  while (M2Message* next = reader.getNext()) {
    large = large || gathered > kLargeMessage;
    gathered = 0;
    std::unique_ptr<M2Message> message(next);
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "recvM2").add("m2", message->log(true));
    if (message->getType() == M2_STATUS) {
      std::unique_ptr<M2StatusHandler> handler(lookupStatusHandler(message->getId()));
      if (handler) handler->status(message.get());
    } else if (client != nullptr) {
      client->handlePollResponse(message.get());
    }
  }
  // A large update leaves many freed blocks behind: give them back to the
  // system instead of keeping them for the agent's life. A small one that
  // replaced large data in the cache is given back once the workers go idle.
  if (large) qvl::giveBackFreeHeapNow();
}

M2StatusHandler* M2Connection::lookupStatusHandler(const std::string& id) {
  qvl::ScopedLock lock(stateMutex);
  for (auto it = statusHandlers.begin(); it != statusHandlers.end(); ++it) {
    if ((*it)->getMsgId() == id) {
      M2StatusHandler* found = *it;
      statusHandlers.erase(it);
      return found;
    }
  }
  return nullptr;
}
