// What the configuration cache and the subscription tracker need of the
// management client, its manager connection and its cache: one small
// interface, so they can be built and tested before the client exists. The
// client installs its own link at start; until then an unwired link answers
// as a device with no session would.
#pragma once

#include <map>
#include <memory>
#include <string>

class JsonHash;

namespace M2 {

class ClientLink {
 public:
  virtual ~ClientLink() = default;

  // The device is managed by the manager. Takes the cache's mutex, so
  // callers ask before they take a lock of their own.
  virtual bool isDeviceManaged() const = 0;
  // The cache counts the channel as one it subscribed for the configuration's
  // sake (and so one it may drop again). Takes the cache's mutex, like
  // isDeviceManaged.
  virtual bool isDynamicChannel(const std::string& channel, bool managed) const = 0;

  // Queues a subscribe for the channel in the current session; false when
  // there is no session or the message could not be queued. An empty marker
  // asks for the channel's whole content.
  virtual bool subscribe(const std::string& channel, const std::string& marker) = 0;
  // The connection has a session with the manager.
  virtual bool hasSession() const = 0;
  // Flags the connection to start over (reconnect) at its next pass.
  virtual void setConnectionError() = 0;

  // What the agent service needs of the client. Not pure, so links made for
  // the cache alone keep compiling; the defaults answer as the unwired link.
  //
  // The connection, the cache and the client take the main settings anew.
  virtual void reload(const std::map<std::string, std::string>& settings);
  // Publishes `data` on `channel` in the current session, untracked and not
  // resent; true only when it went out (false without a session).
  virtual bool publish(const std::string& channel, std::unique_ptr<JsonHash> data);
  // Tells the manager of a factory reset (waiting for its answer when
  // `wait`) and leaves the "factory_reset" marker; false when not sent.
  virtual bool doFactoryReset(bool wait);
  virtual void setDeviceManaged(bool managed);
  // Publishes an alert record of the device to the manager; false when it
  // did not go out.
  virtual bool publishVantorAlert(std::unique_ptr<JsonHash> alert);

  // What the daemon's "reconnect" request needs of the connection: whether
  // it is in its connected state (by default: it has a session), and a new
  // connection from scratch (by default: flagged for the next pass).
  virtual bool isConnected() const;
  virtual void reConnect();
};

// The link in force: the client's once it installed one, else the unwired
// default (not managed, no session, nothing dynamic, nothing sent).
ClientLink& clientLink();
// Installs `link` for the whole process; nullptr restores the unwired
// default. The caller keeps `link` alive while it is installed.
void setClientLink(ClientLink* link);

}  // namespace M2
