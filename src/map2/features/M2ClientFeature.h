// The "M2Client" feature: connection control for the rest of the agent
// (connect, disconnect, reconnect, disconnected mode), the connection's two
// timers ("renew_session" and "offline_mode"), the renewal interval setting
// and the local methods "map_control", "map_connection_status" and
// "disconnected_mode_status". Everything acts on the process's client's
// connection (M2Client::currentConnection()).
//
// Disconnected mode with a time-out of N minutes: once the cache is
// complete the device ends its session and drops the connection, and every
// N minutes it connects only to catch up with the configuration.
#pragma once

#include <map>
#include <string>

#include "map2/feature/interfaces/M2ClientFeature.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class M2ClientFeaturePluggableImpl : public M2ClientFeaturePluggable {
 public:
  M2ClientFeaturePluggableImpl();

  void connect() override;
  // Flags as M2Connection::disconnect: 1 ends the session first, 4 enters
  // disconnected mode (refused while a blocker is held).
  void disconnect(unsigned int flags) override;
  void reConnect(unsigned int flags) override;
  void mapRpcControl(JsonRpcMessage* message) override;
  // Minutes; below 1 turns the mode off and connects.
  void setDisconnectedMode(int minutes) override;
  // Drops the connection when the mode is on, the cache complete and a
  // session up; otherwise waits for the next call.
  void enterDisconnectedMode() override;

  void initialize(const std::map<std::string, std::string>& settings,
                  const PlatformConfig* platform) override;
  void reload(const std::map<std::string, std::string>& settings, const PlatformConfig* platform) override;
  void doPeriodic(const std::string& name) override;

  void mapConnectionStatus(JsonRpcMessage* message);
  // Reports the mode to the host's event sink; no reply.
  void disconnectedModeStatus(JsonRpcMessage* message);

 private:
  // After connect, disconnect and reConnect: a running mode keeps its timer.
  void applyOfflineTimer();

  JsonRpcDispatcher::Binding mapControlBinding;
  JsonRpcDispatcher::Binding disconnectedModeStatusBinding;
  JsonRpcDispatcher::Binding mapConnectionStatusBinding;
};

// The feature object, registered under "M2Client" before main.
extern M2ClientFeaturePluggableImpl M2ClientFeaturePluggableImpl_ementation;
