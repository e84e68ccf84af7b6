// The manager session: new_session with its challenge and its retries while
// the manager is not ready, renewal, end and re-authentication; and the
// manager's identity, trusted on first use and kept in "dirigon_identity".
#include <algorithm>
#include <cstdlib>

#include "map2/conn/M2Connection.h"
#include "map2/conn/M2ConnectionOwner.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/feature/interfaces/ProvisioningFeature.h"
#include "map2/feature/interfaces/SystemFeature.h"
#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/SecretFiles.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

using m2conn_detail::agentLogsrc;

namespace {

// An interval up to this value is not mentioned in new_session. A longer one is asked for there,
// and onNewSession() falls back to 120 when the reply does not repeat it.
constexpr int kStandardSessionTimeout = 120;
constexpr int kMaxNewSessionRetryDelay = 180;

std::string identityPath() {
  return DeviceUtils::getConfigPath("dirigon_identity");
}

// A missing key yields a reference to a static empty string, which outlives the call. For a key
// that is found the reference points into the map and is good only as long as that map is.
const std::string& valueOf(const ConfigUtils::Values& values, const std::string& key) {
  static const std::string none;
  auto it = values.find(key);
  return it == values.end() ? none : it->second;
}

// Both halves of the pin are needed. A file with "cert_sha" alone, or with an empty "shared_key",
// is incomplete, and verifyDirigonIdentity() then removes it and goes on as on first use.
bool completeIdentity(const ConfigUtils::Values& values) {
  return values.size() > 1 && !valueOf(values, "cert_sha").empty() && !valueOf(values, "shared_key").empty();
}

}  // namespace

// Builds both the first request, with an empty signature, and the answer to a challenge, which
// repeats the same fields and adds the signature.
M2Message* M2Connection::buildNewSessionRequest(const std::string& signature) {
  auto* payload = new JsonHash;
  payload->add("uid", DeviceUtils::getQTF_UID());
  if (client != nullptr && client->renewInterval() > kStandardSessionTimeout)
    payload->add("session_timeout", client->renewInterval());
  const auto zeroCert = PluggableFeature<ProvisioningFeatureInterface>::getWrapper(
      &ProvisioningFeatureInterface::isZeroCertMode);
  if (zeroCert()) {
    IPAddress hit;
    // The HIT is derived from the device's own private key. When that fails the request still goes
    // out, just without the field.
    if (CryptoUtils::qvl_getHITFromPrivkey(hit) == 0) payload->add("hit", hit.toString());
  }
  if (!signature.empty()) payload->add("signature", signature);
  return new M2Message(M2_NEW_SESSION, std::string(), payload, M2_SUCCESS);
}

// The reply goes to onNewSession(), which may come back here: with a signature after a challenge,
// or with an empty one after a wait. One session can therefore take several rounds.
void M2Connection::sendNewSession(const std::string& signature) {
  auto callback = [this](const M2Message* reply, const M2Message* request) { onNewSession(reply, request); };
  if (!sendM2(new M2StatusHandler(buildNewSessionRequest(signature), callback, getMessageTimeout(), true), 0))
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "error sending new_session");
}

// Runs inside the I/O loop, so raising the error flag here ends poll(), and work() then closes the
// connection. On success the order matters: the identity is checked first, then the session is
// stored, then the client is told, and queued messages follow last.
void M2Connection::onNewSession(const M2Message* reply, const M2Message*) {
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "onNewSession()");
  // No reply arrived at all, so there is no status to look at and the connection is given up.
  if (reply == nullptr) {
    setErrorFlag(true);
    return;
  }
  const JsonHash* body = reply->getJson();
  switch (reply->getStatus()) {
    case M2_SUCCESS:
      break;
    case M2_AUTH_REQUIRED: {
      const std::string challenge = body != nullptr ? body->getStringValue("challenge") : std::string();
      if (challenge.empty()) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "challenge expected").add("m2", reply->log(true));
        setErrorFlag(true);
        return;
      }
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Auth challenge received - signing challenge");
      {
        // Kept until the manager accepts the signature: the success path below turns it into the
        // session cookie.
        qvl::ScopedLock lock(stateMutex);
        pendingChallenge = challenge;
      }
      std::string signature;
      if (!CryptoUtils::signAuthChallenge(challenge, signature)) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Error signing auth challenge")
            .add("log", reply->log(true));
        setErrorFlag(true);
        return;
      }
      sendNewSession(signature);
      return;
    }
    // The manager is reachable but cannot serve this device yet, so the connection is kept and the
    // request is repeated on it after a pause.
    case M2_NOT_INITIALIZED:
      retryNewSession();
      return;
    default:
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "new_session returned error").add("log", reply->log(true));
      setErrorFlag(true);
      return;
  }

  // Comes before any session state is set. A manager that fails the check leaves no session ID
  // behind and cannot set the device's time.
  if (!verifyDirigonIdentity(body->getStringValue("shared_key"))) {
    setErrorFlag(true);
    return;
  }
  {
    qvl::ScopedLock lock(stateMutex);
    dirigonVersion = body->getStringValue("version");
    sessionId = reply->getSessionId();
    haveSession.store(true);
    instanceId = body->getStringValue("instance_uid");
    // The challenge just answered becomes the cookie. It is then cleared, so that a later session
    // opened without a challenge does not inherit it.
    sessionCookie = pendingChallenge;
    pendingChallenge.clear();
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_INFO, "New M2 session").add("sess_id", sessionId);
  }
  if (!verifyDirigonVersion()) return;

  // The manager's time is applied on products other than "yrd" only.
  if (DeviceUtils::getProductType() != "yrd") {
    const auto syncTime =
        PluggableFeature<SystemFeatureInterface>::getWrapper(&SystemFeatureInterface::syncTime);
    syncTime(body->getStringValue("time"), 0);
  }
  // The reply must echo the requested interval. With 300 requested and 120 returned, the two
  // differ and the client goes back to 120, so that it renews before the manager drops the
  // session.
  if (client != nullptr && client->renewInterval() > kStandardSessionTimeout &&
      body->getIntValue("session_timeout") != client->renewInterval()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
            "Dirigon does not support non-standard session renewals - will use default timeout")
        .addInt("timeout", kStandardSessionTimeout);
    client->renewInterval(kStandardSessionTimeout);
  }
  if (client != nullptr) {
    // An absent "managed" is passed on as a null pointer, which the client can tell apart from an
    // explicit false.
    if (body->contains("managed")) {
      const bool managed = body->getBoolValue("managed");
      client->connected(reply, &managed);
    } else {
      client->connected(reply, nullptr);
    }
  }
  // Sends what poll() set aside when the previous connection ended. It has to wait until here
  // because the new session ID is known only now.
  processResendQueue();
  {
    qvl::ScopedLock lock(stateMutex);
    // Cleared only after a full session. A server that accepts the connection but fails before
    // this point stays noted, and the next cycle in work() goes on with the entry after it.
    mapUrlInProgress.clear();
  }
  // Reset here and not at connect time, so a manager that accepts connections but refuses sessions
  // still gets the back-off between attempts.
  setBackoffTime(0);
}

// Waits on the connection's own thread and then asks again on the same connection. The delay grows
// with each call and is set back to 0 by work() for each new connection.
void M2Connection::retryNewSession() {
  // The deadline is taken before the delay is known to others, so a clock
  // moved after it counts in full.
  const int64_t start = qvl::currentClock().monotonicTicks();
  int delay;
  {
    qvl::ScopedLock lock(stateMutex);
    // The first delay is 5 to 9 seconds, random so that devices do not ask in step. Later ones
    // grow by 1.3 and are cut to whole seconds: 5, 6, 7, 9, 11, 14 and so on. From 175 the product
    // is 227, which the cap below turns into 180.
    if (newSessionRetryDelay == 0)
      newSessionRetryDelay = 5 + std::rand() % 5;
    else
      newSessionRetryDelay = static_cast<int32_t>(newSessionRetryDelay * 1.3);
    if (newSessionRetryDelay > kMaxNewSessionRetryDelay - 1) newSessionRetryDelay = kMaxNewSessionRetryDelay;
    delay = newSessionRetryDelay;
  }
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE, "Dirigon not ready for this device - will ask again")
      .addInt("delay", delay);
  // The I/O loop pauses meanwhile; a shut-down wakes the wait.
  const int64_t deadline = start + int64_t{delay} * 1'000'000;
  // A wake may have other causes than a shut-down, so each one only leads to a new look at the
  // flag and the clock. The wait is cut into slices of at most one second, and an early wake does
  // not shorten the delay.
  for (;;) {
    if (shutDown.load()) return;
    const int64_t now = qvl::currentClock().monotonicTicks();
    if (now >= deadline) break;
    wakeup.waitUntil(std::min(deadline, now + 1'000'000));
    wakeup.drain();
  }
  // Starts over without a signature; if the manager wants one it sends a challenge again.
  sendNewSession(std::string());
}

bool M2Connection::renewSession() {
  auto* request = new M2Message(M2_RENEW_SESSION, getSessionId(), new JsonHash, M2_SUCCESS);
  return sendM2(new M2SessionRenewalStatusHandler(request, getMessageTimeout()), 0);
}

// With bit 4 set and a disconnected mode timeout configured, the manager is told how many minutes
// the device will stay away.
bool M2Connection::endSession(unsigned flags) {
  auto* payload = new JsonHash;
  const int offline = getDisconnectedModeTimeout();
  if ((flags & 4) != 0 && offline > 0) {
    payload->add("offline", offline);
    // Minutes become microseconds: 30 gives 1,800,000,000. The 64-bit cast is needed because a
    // 32-bit product would overflow from 36 minutes on.
    if (stats) tm_store(&stats->next_reconnect, get_monotonic_time() + int64_t{offline} * 60'000'000);
  }
  return sendM2(new M2Message(M2_END_SESSION, getSessionId(), payload, M2_SUCCESS),
                QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING, 0);
}

// Answers a challenge within a running session: the signature travels as a published "m2_auth"
// message and no new_session is sent. If signing fails, the old cookie stays and the connection is
// given up.
void M2Connection::reAuthenticateM2Session(const std::string& challenge) {
  std::string signature;
  if (!CryptoUtils::signAuthChallenge(challenge, signature)) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Error signing m2_auth challenge").add("challenge", challenge);
    setErrorFlag(true);
    return;
  }
  auto* auth = new JsonHash;
  auth->add("signature", signature);
  auto* data = new JsonHash;
  data->add("m2_auth", auth);
  publish(M2Utils::makeVantorChannel("yrd_notify"), data, 0);
  // Taken only after publish() has returned, so the lock is not held while the message is sent.
  // From here on the new challenge is the cookie.
  qvl::ScopedLock lock(stateMutex);
  sessionCookie = challenge;
}

// Compares the manager with the stored pin of two parts. One matching part is enough, and the
// other is then updated, which lets a manager change its certificate or its key, but not both at
// once. Returns false when the session must be refused.
bool M2Connection::verifyDirigonIdentity(const std::string& sharedKey) {
  const std::string path = identityPath();
  ConfigUtils::Values stored;
  bool loaded;
  {
    // Held over both the read and the removal, so writeIdentityLocked() on another thread cannot
    // put a new file in place between them.
    qvl::ScopedLock lock(stateMutex);
    loaded = ConfigUtils::getConfig(path, stored, '=');
    if (!loaded && FileUtils::pathExists(path)) {
      // Trusting the next manager would give up the pinned identity: only a
      // missing or incomplete file means first use.
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Cannot read Dirigon identity file - refusing the session")
          .add("path", path);
      return false;
    }
    if (loaded && !completeIdentity(stored)) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Removing Dirigon identity file in verify");
      stored.clear();
      FileUtils::removeFile(path);
      loaded = false;
    }
  }

  // A certificate without a HIT (an EC key) or a connection without a peer
  // address names no manager: its placeholder text must never become the
  // pin, or every other such manager would match it.
  std::string observed;
  // The text stored under "cert_sha" is the HIT from the peer's certificate on an SSL connection,
  // and the peer's address otherwise.
  if (connection.isSSL()) {
    const IPAddress hit = connection.getHITFromPeerCert();
    if (hit.isValid()) observed = hit.toString();
  } else {
    const SockAddr peer = getConnectedAddress();
    if (peer.isValid()) observed = peer.toString();
  }
  if (observed.empty()) {
    m2conn_detail::logTrustFailure(connection.getPeerAddress().toString(), "no identity in certificate");
    return false;
  }
  qvl::ScopedLock lock(stateMutex);
  // First use: whatever the manager presents becomes the pin in memory. This branch does not write
  // the file.
  if (!loaded) {
    dirigonIdentity = {{"cert_sha", observed}, {"shared_key", sharedKey}};
    return true;
  }
  // Example with A and K stored: B with K passes and stores B, A with L passes and stores L, B
  // with L is refused. Both stored values are non-empty here, as incomplete files were dropped
  // above.
  const bool certMatches = stored["cert_sha"] == observed;
  const bool keyMatches = stored["shared_key"] == sharedKey;
  if (certMatches && keyMatches) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "Dirigon cert and key match");
    dirigonIdentity = stored;
    return true;
  }
  if (certMatches) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE,
            "Dirigon cert matches, key doesn't match. Writing new config.");
    stored["shared_key"] = sharedKey;
  } else if (keyMatches) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE,
            "Dirigon key matches, cert doesn't match. Writing new config.");
    stored["cert_sha"] = observed;
  } else {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN,
            "Cached Dirigon identity (cert and shared key) don't match, disconnecting...");
    m2conn_detail::logTrustFailure(connection.getPeerAddress().toString(), "identity does not match");
    return false;
  }
  dirigonIdentity = stored;
  writeIdentityLocked();
  return true;
}

// Takes over a key that the manager announces during operation, and writes the file only when the
// key differs from the one held.
void M2Connection::updateDirigonIdentity(const std::string& sharedKey) {
  bool empty;
  {
    qvl::ScopedLock lock(stateMutex);
    empty = dirigonIdentity.empty();
  }
  if (empty) {
    ConfigUtils::Values fromFile;
    const bool loaded = ConfigUtils::getConfig(identityPath(), fromFile, '=');
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Loading Dirigon identity from file")
        .addBool("loaded", loaded);
    qvl::ScopedLock lock(stateMutex);
    // The file was read without the lock, so the check is repeated: an identity set in the
    // meantime is newer and must not be overwritten.
    if (dirigonIdentity.empty()) dirigonIdentity = fromFile;
  }
  // An empty key leaves the stored one as it is. The load above has taken place all the same.
  if (sharedKey.empty()) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Got empty Dirigon identity shared key");
    return;
  }
  bool changed;
  {
    qvl::ScopedLock lock(stateMutex);
    std::string& stored = dirigonIdentity["shared_key"];
    changed = stored != sharedKey;
    // The key itself never goes into a log line.
    if (changed) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE, "Updating Dirigon identity shared key")
          .addBool("had_key", !stored.empty());
      stored = sharedKey;
    }
  }
  // Called after the block has released the lock, since saveDirigonIdentity() takes it itself.
  if (changed) saveDirigonIdentity();
}

void M2Connection::saveDirigonIdentity() {
  qvl::ScopedLock lock(stateMutex);
  writeIdentityLocked();
}

// Called from poll() when a second passes idle. The first test avoids the lock in the usual case;
// the second is needed because another thread may have written the file while this one waited for
// the lock.
void M2Connection::retryDirigonIdentitySave() {
  if (!dirigonIdentityUnsaved.load()) return;
  qvl::ScopedLock lock(stateMutex);
  if (dirigonIdentityUnsaved.load()) writeIdentityLocked();
}

// Under stateMutex. A failed write (a full disk) leaves the old file whole;
// it is logged once and tried again until it goes through.
void M2Connection::writeIdentityLocked() {
  const std::string path = identityPath();
  if (writeSecretConfig(path, dirigonIdentity, '=')) {
    // exchange() returns the old value, so messages mark changes only: two failures followed by a
    // success give one error and one notice, and a plain success gives none.
    if (dirigonIdentityUnsaved.exchange(false))
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_NOTICE, "Dirigon identity file written").add("path", path);
    return;
  }
  if (!dirigonIdentityUnsaved.exchange(true))
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Cannot write Dirigon identity file - will retry")
        .add("path", path);
}
