/*
 * Drives the client's connection to the manager from settings, timers, RPC messages and direct
 * calls. Two named timers share doPeriodic: one renews a live session, the other reconnects after
 * the disconnected-mode timeout. That timeout is kept on the M2Connection, so setDisconnectedMode
 * must store it before enterDisconnectedMode reads it. Most entry points do nothing when there is
 * no connection object, and changes of the mode are reported to the host through
 * AppMgrEventsInterface.
 */
#include "map2/features/M2ClientFeature.h"

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/service/AppMgrEvents.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

M2ClientFeaturePluggableImpl M2ClientFeaturePluggableImpl_ementation;

namespace {

const char kRenewTimer[] = "renew_session";
const char kOfflineTimer[] = "offline_mode";

// Without a registered sink the event is dropped. The last sync time is in milliseconds, the
// timeout in minutes.
void tellHost(bool active, int64_t lastSyncMs, int64_t timeoutMinutes) {
  if (AppMgrEventsInterface* sink = AppMgrEventsInterface::get())
    sink->DisconnectedModeChanged(active, lastSyncMs, timeoutMinutes);
}

// A missing setting goes on as null, which leaves the choice of interval to renewIntervalFrom.
int renewIntervalOf(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("map_renew_interval");
  return M2Client::renewIntervalFrom(it == settings.end() ? nullptr : &it->second);
}

}  // namespace

// The bindings tie three RPC method names to members of this object; the lambdas hold `this`, so
// it must outlive them, as the global above does.
M2ClientFeaturePluggableImpl::M2ClientFeaturePluggableImpl()
    : mapControlBinding("map_control", [this](JsonRpcMessage* m) { mapRpcControl(m); }),
      disconnectedModeStatusBinding("disconnected_mode_status",
                                    [this](JsonRpcMessage* m) { disconnectedModeStatus(m); }),
      mapConnectionStatusBinding("map_connection_status",
                                 [this](JsonRpcMessage* m) { mapConnectionStatus(m); }) {}

void M2ClientFeaturePluggableImpl::initialize(const std::map<std::string, std::string>& settings,
                                              const PlatformConfig*) {
  M2Client* client = M2Client::getInstance();
  const int seconds = renewIntervalOf(settings);
  client->renewInterval(seconds);
  PluggablePeriodical::add(this, static_cast<unsigned>(seconds), kRenewTimer);
  if (M2Connection* conn = client->getConnection()) conn->initialize();
  // The features learn that there is no session yet.
  client->disconnected();
}

void M2ClientFeaturePluggableImpl::reload(const std::map<std::string, std::string>& settings,
                                          const PlatformConfig*) {
  M2Client* client = M2Client::getInstance();
  const int seconds = renewIntervalOf(settings);
  // The timer is registered again only if the interval really changed; the reconnect below happens
  // on each reload either way.
  if (seconds != client->renewInterval()) {
    client->renewInterval(seconds);
    PluggablePeriodical::add(this, static_cast<unsigned>(seconds), kRenewTimer);
  }
  if (M2Connection* conn = client->getConnection()) conn->reConnect(2);
}

void M2ClientFeaturePluggableImpl::doPeriodic(const std::string& name) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) return;
  if (name == kRenewTimer) {
    // Without a session there is nothing to renew, so the tick passes with no effect.
    if (conn->isConnectedWithSession()) conn->renewSession();
  } else if (name == kOfflineTimer) {
    if (conn->isConnected()) return;
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "Reconnect timeout expired. Trying to connect to get config updates")
        .addInt("timeout", conn->getDisconnectedModeTimeout());
    conn->connect();
  }
}

// Registers the offline timer from the stored timeout, converting minutes to seconds: 5 becomes
// 300. A timeout of zero or less registers nothing, and it does not remove a timer that is already
// there.
void M2ClientFeaturePluggableImpl::applyOfflineTimer() {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) return;
  const int minutes = conn->getDisconnectedModeTimeout();
  if (minutes > 0) PluggablePeriodical::add(this, static_cast<unsigned>(minutes) * 60u, kOfflineTimer);
}

void M2ClientFeaturePluggableImpl::connect() {
  if (M2Connection* conn = M2Client::currentConnection()) conn->connect();
  applyOfflineTimer();
}

void M2ClientFeaturePluggableImpl::disconnect(unsigned int flags) {
  if (M2Connection* conn = M2Client::currentConnection()) conn->disconnect(flags);
  applyOfflineTimer();
}

void M2ClientFeaturePluggableImpl::reConnect(unsigned int flags) {
  if (M2Connection* conn = M2Client::currentConnection()) conn->reConnect(flags);
  applyOfflineTimer();
}

void M2ClientFeaturePluggableImpl::setDisconnectedMode(int minutes) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) return;
  const int old = conn->getDisconnectedModeTimeout();
  QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_INFO, "Set disconnected mode")
      .addInt("old timeout", old)
      .addInt("new timeout", minutes);
  // An unchanged timeout ends here, so repeating the same value neither disconnects again nor
  // touches the timer.
  if (minutes == old) return;
  conn->setDisconnectedModeTimeout(minutes);
  enterDisconnectedMode();
  if (minutes < 1) {
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_INFO, "Canceling disconnected mode");
    // enterDisconnectedMode has already removed the offline timer by now, so the connection must
    // be brought back here.
    if (!conn->isConnected()) conn->connect();
  } else {
    PluggablePeriodical::add(this, static_cast<unsigned>(minutes) * 60u, kOfflineTimer);
  }
}

// Acts on the stored timeout. Below 1 it drops the offline timer and tells the host that the mode
// is off. Otherwise it needs a complete cache and a live session before it disconnects, since the
// device will then work from the cached configuration.
void M2ClientFeaturePluggableImpl::enterDisconnectedMode() {
  M2Client* client = M2Client::getInstance();
  M2Connection* conn = client->getConnection();
  if (conn == nullptr) return;
  const int timeout = conn->getDisconnectedModeTimeout();
  if (timeout < 1) {
    PluggablePeriodical::remove(this, kOfflineTimer);
    tellHost(false, 0, 0);
    return;
  }
  if (client->getCache()->getState() != M2::Complete || !conn->isConnectedWithSession()) {
    QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_INFO,
            "Not entering disconnected mode (cache is inconsistent)")
        .addInt("delay", 10);
    return;
  }
  // Microseconds since 1970 divided by 1000 give the milliseconds that tellHost expects. The time
  // is stored before the disconnect, while the session still vouches for the cache.
  const long now = current_time_usec1970() / 1000;
  QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_INFO, "Entering disconnected mode")
      .addInt("timeout", timeout)
      .addInt("last_sync", now);
  conn->setDisconnectedModeLastSyncTime(now);
  tellHost(true, now, timeout);
  conn->disconnect(4);
}

// An unknown command changes nothing and, like the three known ones, is answered with the
// connection status. That reply shows the state right after the call, so a connection still being
// set up reads as false.
void M2ClientFeaturePluggableImpl::mapRpcControl(JsonRpcMessage* message) {
  if (message == nullptr) return;
  const JsonHash* params = message->getObjectValue("params");
  if (params == nullptr) {
    message->replyError(-32602, "missing params");
    return;
  }
  const std::string& command = params->getStringValue("command");
  if (command == "connect") {
    connect();
  } else if (command == "disconnect") {
    disconnect(0);
  } else if (command == "reconnect") {
    reConnect(0);
  }
  mapConnectionStatus(message);
}

void M2ClientFeaturePluggableImpl::mapConnectionStatus(JsonRpcMessage* message) {
  if (message == nullptr) return;
  M2Connection* conn = M2Client::currentConnection();
  // A connection without a session is reported as not connected.
  message->replyResult(conn != nullptr && conn->isConnectedWithSession() ? R"({"connected":true})"
                                                                         : R"({"connected":false})");
}

// The status travels as a host event through tellHost, and the message itself is not used.
void M2ClientFeaturePluggableImpl::disconnectedModeStatus(JsonRpcMessage*) {
  M2Connection* conn = M2Client::currentConnection();
  if (conn == nullptr) return;
  const int timeout = conn->getDisconnectedModeTimeout();
  tellHost(timeout > 0, conn->getDisconnectedModeLastSyncTime(), timeout);
}
