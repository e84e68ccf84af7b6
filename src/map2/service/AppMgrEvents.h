// The event sink a host application (a graphical front end) may register
// with the agent, and the requests for a person that go through it. No part
// of this system registers one: without a sink every request answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// Kinds of requests to the front end, in the order of their names.
enum AppMgrRequestKind {
  APPMGR_REQUEST_KEYFILE = 0,
  APPMGR_REQUEST_UAUTH,
  APPMGR_REQUEST_PROVISIONING,
  APPMGR_REQUEST_LOCKDOWN,
  APPMGR_REQUEST_DRIVER
};
extern const char* const kAppMgrRequestNames[5];

class AppMgrEventsInterface {
 public:
  virtual ~AppMgrEventsInterface() = default;

  // Asks the front end to get something from the user; true when it took the request.
  virtual bool onUserRequest(int kind, const std::map<std::string, std::string>& params, bool strict) = 0;
  virtual void onStatus(int code, int level, const std::string& text) = 0;
  // Disconnected mode was switched or reported: whether it is on, the last
  // sync (milliseconds since 1970) and the time-out in minutes.
  virtual void DisconnectedModeChanged(bool /*active*/, int64_t /*lastSyncMs*/, int64_t /*timeoutMinutes*/) {}
  // The daemon's configuration plug-in changed its peers, or saved its state.
  virtual void onPeersChanged() {}
  virtual void onStateSaved() {}
  // The manager changed the support contact settings, or the access portal setting.
  virtual void SupportInfoChanged() {}
  virtual void AgentAccessPortalChanged(bool /*enabled*/) {}
  // The user authentication of the peers, or of this device, changed.
  virtual void onPeersAuthChanged() {}
  virtual void onOwnAuthChanged() {}
  // The plug-in took a new underlay selection from the link manager.
  virtual void onUnderlayChanged() {}
  // The manager gave the agent tunnel a new overlay address (or took it).
  virtual void AgentOverlayIPChanged() {}
  // The configuration plug-in formed the address of the manager's access
  // portal for this device, with a signed token.
  virtual void onLandingPageURI(const std::string& /*uri*/) {}

  // The registered sink or null.
  static AppMgrEventsInterface* get() { return spInstance.load(std::memory_order_acquire); }
  // Registers `sink` (not owned; null removes it). A host registers before
  // it starts the agent and keeps the sink to the end of the process.
  static void registerSink(AppMgrEventsInterface* sink) { spInstance.store(sink, std::memory_order_release); }

  // Both act on the registered sink; false without one.
  static bool RequestKeyfilePass(bool strict);
  static bool RequestUserToAuth(bool strict);

 private:
  static std::atomic<AppMgrEventsInterface*> spInstance;
};
