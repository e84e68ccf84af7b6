// The session's start and end as far as the connection needs them to carry
// traffic: the new_session request, the adoption of a session the manager
// opens, and end_session. Challenges, retries of a manager not ready yet and
// the manager's identity come with the session unit.
#include "map2/client/M2Client.h"
#include "map2/client/M2StatusHandler.h"
#include "map2/conn/ConnLog.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

M2Message* M2Connection::buildNewSessionRequest(const std::string& signature) {
  auto* payload = new JsonHash;
  payload->add("uid", DeviceUtils::getQTF_UID());
  if (client != nullptr && client->renewInterval() > 120) payload->add("session_timeout", client->renewInterval());
  if (!signature.empty()) payload->add("signature", signature);
  return new M2Message(M2_NEW_SESSION, std::string(), payload, M2_SUCCESS);
}

void M2Connection::sendNewSession(const std::string& signature) {
  auto callback = [this](const M2Message* reply, const M2Message* request) { onNewSession(reply, request); };
  if (!sendM2(new M2StatusHandler(buildNewSessionRequest(signature), callback, getMessageTimeout(), true), 0))
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "error sending new_session");
}

void M2Connection::onNewSession(const M2Message* reply, const M2Message*) {
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "onNewSession()");
  if (reply == nullptr || reply->getStatus() != M2_SUCCESS) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "new_session returned error")
        .add("log", reply != nullptr ? reply->log(true) : std::string());
    setErrorFlag(true);
    return;
  }
  const JsonHash* body = reply->getJson();
  bool managed = false;
  const bool hasManaged = body != nullptr && body->contains("managed");
  {
    std::lock_guard lock(stateMutex);
    if (body != nullptr) {
      dirigonVersion = body->getStringValue("version");
      instanceId = body->getStringValue("instance_uid");
      managed = hasManaged && body->getBoolValue("managed");
    }
    sessionId = reply->getSessionId();
    haveSession.store(true);
    sessionCookie = pendingChallenge;
    pendingChallenge.clear();
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "New M2 session").add("sess_id", sessionId);
  }
  if (client != nullptr) client->connected(reply, hasManaged ? &managed : nullptr);
  processResendQueue();
  {
    std::lock_guard lock(stateMutex);
    mapUrlInProgress.clear();
  }
  setBackoffTime(0);
}

bool M2Connection::endSession(unsigned flags) {
  auto* payload = new JsonHash;
  const int offline = getDisconnectedModeTimeout();
  if ((flags & 4) != 0 && offline > 0) {
    payload->add("offline", offline);
    if (stats) tm_store(&stats->next_reconnect, get_monotonic_time() + int64_t{offline} * 60'000'000);
  }
  return sendM2(new M2Message(M2_END_SESSION, getSessionId(), payload, M2_SUCCESS),
                QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING, 0);
}
