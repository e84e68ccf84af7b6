// Sending to the manager. Any thread sends; only the connection's own
// thread "m2conn" writes to the socket.
//
//  1. Callers. The features, the monitors and M2Client's publications
//     (M2ClientPublish.cpp) call publish; M2Client subscribes its channels
//     with subscribe and fetches peer keys and certificates with get
//     (M2ClientPeerKeys.cpp); the receive path calls clearMarker; the
//     session messages (M2ConnectionSession.cpp: new_session,
//     renew_session, end_session) call sendM2. The builders make an
//     M2Message, or a status handler holding one, and call sendM2 (below).
//  2. Queueing. sendM2 takes stateMutex (recursive) and refuses unless
//     maySend: connected, and with a session except for new_session. It
//     turns the message into wire text (M2Message::toString) and
//     queueSendData appends that to sendBuffer, waking "m2conn" through
//     `wakeup` when the buffer was empty. A tracked request's handler joins
//     statusHandlers under the same lock, so it is there before the bytes
//     can be written and answered. A tracked message refused while it asks
//     for QVL_M2_RESEND waits in resendQueue until processResendQueue,
//     once the next new_session succeeds (onNewSession).
//  3. Blocking senders (QVL_M2_SEND_BLOCKING: end_session,
//     M2Client::publishBlocking) then wait in M2Sync::wait on syncMutex,
//     outside stateMutex, for the reply, the expiry or the loss of the
//     connection. Refused on "m2conn", the only thread that could end it.
//  4. Writing, on "m2conn". M2Connection::poll (M2ConnectionThread.cpp)
//     takes the whole sendBuffer under stateMutex, so senders start a new
//     one meanwhile, and writes it without the lock through
//     DirigonConnection::write (DirigonConnection.cpp: SSL_write in sslWrite,
//     ::send in plainWrite), going on when the socket is ready again. The
//     written buffer comes back cleared under stateMutex, or is freed when
//     senders made a new one.
//  5. Expiry, on "m2conn" when a one-second wait ends with nothing ready.
//     checkExpiredStatusHandlers queues a request with resends left again
//     and ends the others with timedOut, called outside stateMutex; one
//     whose time-out counts as an error ends the connection (setErrorFlag).
//     When the connection ends, poll moves the handlers with resends left
//     to resendQueue and ends the others with cancelled.
//
// The replies come back through M2ConnectionReceive.cpp.
#include <memory>

#include "map2/conn/M2Connection.h"
#include "map2/conn/M2ConnectionOwner.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/conn/SendBuffer.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

namespace {

bool tracked(int flags) {
  return (flags & QVL_M2_TRACK_REPLY) != 0;
}
bool resendAsked(int flags) {
  return (flags & (QVL_M2_TRACK_REPLY | QVL_M2_RESEND)) == (QVL_M2_TRACK_REPLY | QVL_M2_RESEND);
}
bool blockingAsked(int flags) {
  return (flags & (QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING)) == (QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING);
}
bool quiet(int flags) {
  return (flags & QVL_M2_QUIET) != 0;
}

const M2StatusHandler::Callback kNoCallback = [](const M2Message*, const M2Message*) {};

}  // namespace

bool M2Connection::maySend(const M2Message& message) const {
  return connectionState.load() == CONNECTED && (!sessionId.empty() || message.getType() == M2_NEW_SESSION);
}

bool M2Connection::queueSendData(const std::string& bytes) {
  if (!bufferAccepts(bytes.size())) return false;
  if (sendBuffer == nullptr) {
    try {
      sendBuffer = new SendBuffer;
    } catch (const std::bad_alloc&) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "cannot make a send buffer");
      return false;
    }
  }
  const bool wasEmpty = sendBuffer->length == 0;
  const uint64_t before = sendBuffer->length;
  *sendBuffer << bytes;
  // The buffer keeps what it had when it cannot grow: nothing of these bytes went in.
  if (sendBuffer->length != before + bytes.size()) return false;
  if (wasEmpty) wakeup.notify();
  return true;
}

void M2Connection::queueMessageForResend(M2StatusHandler* handler) {
  resendQueue.push_back(handler);
}

bool M2Connection::sendM2(M2Message* message, int flags, int timeoutSecs) {
  std::unique_ptr<M2Message> owned(message);
  if (owned == nullptr) return false;
  const int timeout = timeoutSecs < 1 ? getMessageTimeout() : timeoutSecs;

  if (blockingAsked(flags)) {
    if (resendAsked(flags))
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
              "sendM2: combining QVL_M2_SEND_BLOCKING and QVL_M2_RESEND is not supported");
    // Its reply could only come from this very thread.
    if (onConnectionThread()) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "sendM2 (blocking) refused on the connection thread")
          .add("m2", owned->log(true));
      return false;
    }
    M2Sync sync(syncMutex);
    bool queued = false;
    {
      qvl::ScopedLock lock(stateMutex);
      if (maySend(*owned)) {
        const std::string wire = owned->toString(std::string());
        if (!quiet(flags))
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sendM2 (blocking)").add("log", owned->log(true));
        auto* handler = new M2BlockingStatusHandler(owned.release(), kNoCallback, &sync, timeout, true);
        if (queueSendData(wire)) {
          statusHandlers.push_back(handler);
          if (stats) tm_store(&stats->last_send, get_monotonic_time());
          queued = true;
        } else {
          delete handler;
        }
      } else {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sendM2 (blocking) failed")
            .addInt("connState", connectionState.load())
            .add("sessionID", sessionId)
            .add("msg", owned->log(true));
      }
    }
    return queued && sync.wait() == 1;
  }

  qvl::ScopedLock lock(stateMutex);
  if (maySend(*owned)) {
    if (queueSendData(owned->toString(std::string()))) {
      if (!quiet(flags)) QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sendM2").add("m2", owned->log(true));
      if (tracked(flags)) {
        auto* handler = new M2StatusHandler(owned.release(), kNoCallback, timeout, true);
        if (resendAsked(flags)) handler->setResendCount(1);
        statusHandlers.push_back(handler);
      }
      if (stats) tm_store(&stats->last_send, get_monotonic_time());
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "sendM2: the send buffer cannot take the message")
        .add("m2", owned->log(false))
        .addBool("resend", resendAsked(flags));
  } else {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sendM2 failed")
        .addInt("conn_state", connectionState.load())
        .add("sessionID", sessionId)
        .add("m2 type", M2Message::typeToStr(owned->getType()))
        .add("msg", owned->log(true))
        .addBool("resend", resendAsked(flags));
  }
  if (resendAsked(flags)) {
    auto* handler = new M2StatusHandler(owned.release(), kNoCallback, timeout, true);
    handler->setResendCount(1);
    queueMessageForResend(handler);
  }
  return false;
}

bool M2Connection::sendM2(M2StatusHandler* handler, int flags) {
  std::unique_ptr<M2StatusHandler> owned(handler);
  if (owned == nullptr) return false;
  if (blockingAsked(flags))
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
            "sendM2: QVL_M2_SEND_BLOCKING is not supported with custom status handler");
  if (resendAsked(flags)) owned->setResendCount(1);
  qvl::ScopedLock lock(stateMutex);
  M2Message* request = owned->getRequest();
  if (request != nullptr && maySend(*request)) {
    if (queueSendData(request->toString(std::string()))) {
      if (!quiet(flags)) QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "sendM2").add("m2", request->log(true));
      statusHandlers.push_back(owned.release());
      return true;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "sendM2: the send buffer cannot take the message")
        .add("m2", request->log(false))
        .addBool("resend", resendAsked(flags));
  } else {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "sendM2 failed")
        .addInt("connState", connectionState.load())
        .add("sessionID", sessionId)
        .add("msg", request != nullptr ? request->log(true) : std::string())
        .addBool("resend", resendAsked(flags));
  }
  if (resendAsked(flags) && request != nullptr) queueMessageForResend(owned.release());
  return false;
}

// Builders.

bool M2Connection::publish(const std::string& channel, JsonNode* data, int flags) {
  auto* payload = new JsonHash;
  payload->add("channel", channel);
  payload->add("data", data);
  if (!tracked(flags)) payload->add("silent_publish", true);
  return sendM2(new M2Message(M2_PUBLISH, getSessionId(), payload, M2_SUCCESS), flags, 0);
}

bool M2Connection::publish(M2MessagePB* message, int flags) {
  if (message == nullptr) return false;
  if (!tracked(flags)) message->set_silent_publish(true);
  return sendM2(new M2Message(M2_PUBLISH, getSessionId(), message, M2_SUCCESS), flags, 0);
}

bool M2Connection::publish(M2MessagePB* message, M2StatusHandler* handler, int flags) {
  if (message == nullptr || handler == nullptr) {
    delete message;
    delete handler;
    return false;
  }
  if (!tracked(flags)) message->set_silent_publish(true);
  handler->setRequest(new M2Message(M2_PUBLISH, getSessionId(), message, M2_SUCCESS));
  if (handler->getTimeoutSecs() < 1) handler->setTimeoutSecs(getMessageTimeout());
  return sendM2(handler, flags);
}

bool M2Connection::publish(const std::string& channel, JsonNode* data, M2StatusHandler* handler, int flags) {
  if (handler == nullptr) {
    delete data;
    return false;
  }
  auto* payload = new JsonHash;
  payload->add("channel", channel);
  payload->add("data", data);
  handler->setRequest(new M2Message(M2_PUBLISH, getSessionId(), payload, M2_SUCCESS));
  if (handler->getTimeoutSecs() < 1) handler->setTimeoutSecs(getMessageTimeout());
  return sendM2(handler, flags);
}

bool M2Connection::get(const std::string& channel, const std::string& key, bool resend,
                       const StatusCallback& callback) {
  auto* payload = new JsonHash;
  payload->add("channel", channel);
  payload->add("key", key);
  auto* request = new M2Message(M2_GET, getSessionId(), payload, M2_SUCCESS);
  return sendM2(new M2FetchStatusHandler(request, callback, getMessageTimeout(), true),
                resend ? QVL_M2_TRACK_REPLY | QVL_M2_RESEND : 0);
}

bool M2Connection::subscribe(const std::string& channel, const std::string& marker) {
  auto* payload = new JsonHash;
  payload->add("channel", channel);
  if (!marker.empty()) payload->add("marker", marker);
  auto* request = new M2Message(M2_SUBSCRIBE, getSessionId(), payload, M2_SUCCESS);
  const bool markerGiven = !marker.empty();
  M2ConnectionOwner* owner = client;
  auto callback = [owner, markerGiven](const M2Message* reply, const M2Message* sent) {
    if (owner != nullptr) owner->handleSubscriptionStatus(reply, sent, markerGiven);
  };
  return sendM2(new M2StatusHandler(request, callback, getMessageTimeout(), true), 0);
}

bool M2Connection::clearMarker(const std::string& channel, const std::string& marker) {
  auto* payload = new JsonHash;
  payload->add("channel", channel);
  payload->add("marker", marker);
  return sendM2(new M2Message(M2_CLEAR_MARKER, getSessionId(), payload, M2_SUCCESS), 0, 0);
}

// The handlers' lives.

void M2Connection::checkExpiredStatusHandlers() {
  qvl::ScopedLock lock(stateMutex);
  for (auto it = statusHandlers.begin(); it != statusHandlers.end();) {
    M2StatusHandler* handler = *it;
    if (!handler->isExpired()) {
      ++it;
      continue;
    }
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "missing status response for message")
        .add("msg_id", handler->getMsgId());
    if (handler->getResendCount() != 0 && handler->getRequest() != nullptr) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "re-sending").add("msg_id", handler->getMsgId());
      // A full buffer leaves the handler to expire again, then fail.
      if (!queueSendData(handler->getRequest()->toString(std::string())))
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "re-send failed: send buffer full")
            .add("msg_id", handler->getMsgId());
      handler->setResendCount(static_cast<uint16_t>(handler->getResendCount() - 1));
      handler->resetTimeStamps();
      ++it;
      continue;
    }
    it = statusHandlers.erase(it);
    // The handler is out of the list, so no other walk can meet it meanwhile.
    lock.unlock();
    handler->timedOut();
    lock.lock();
    if (handler->errorWhenTimedOut()) setErrorFlag(true);
    delete handler;
    // The list may have changed while unlocked: walk it again from the start.
    it = statusHandlers.begin();
  }
}

void M2Connection::resetStatusExpiration() {
  qvl::ScopedLock lock(stateMutex);
  for (M2StatusHandler* h : statusHandlers) h->resetTimeStamps();
}

void M2Connection::processResendQueue() {
  qvl::ScopedLock lock(stateMutex);
  if (connectionState.load() != CONNECTED || sessionId.empty()) return;
  for (M2StatusHandler* h : resendQueue) {
    if (M2Message* request = h->getRequest()) {
      request->setSessionId(sessionId);
      if (!queueSendData(request->toString(std::string())))
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "re-send failed: send buffer full")
            .add("msg_id", h->getMsgId());
    }
    h->resetTimeStamps();
    statusHandlers.push_back(h);
  }
  resendQueue.clear();
}
