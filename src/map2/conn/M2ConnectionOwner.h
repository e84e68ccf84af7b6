// What the manager connection asks of the client that owns it, on the
// connection's thread ("m2conn"): it hands over the start and end of each
// session, the replies to subscribe requests and every other message that is
// no status reply, and it reads the session's renewal interval and the cached
// settings that choose its transport. The management client implements it
// (map2/client/M2Client.h); the connection knows nothing else of the client.
#pragma once

#include <string>

class M2Message;

class M2ConnectionOwner {
 public:
  virtual ~M2ConnectionOwner() = default;

  // A session started; `managed` is the reply's "managed" when it had one.
  virtual void connected(const M2Message* reply, const bool* managed) = 0;
  // A connection that was made has ended.
  virtual void disconnected() = 0;
  // The status callback of a subscribe; `partial` when it carried a marker.
  virtual void handleSubscriptionStatus(const M2Message* reply, const M2Message* request, bool partial) = 0;
  // Every message from the manager that is not a status reply: the updates.
  virtual void handlePollResponse(M2Message* message) = 0;

  // Seconds between session renewals; the manager may grant another.
  virtual int renewInterval() const = 0;
  virtual void renewInterval(int seconds) = 0;
  // Cache reads: false when the value is not set.
  virtual bool cacheBool(const std::string& channel, const std::string& key, bool& value) const = 0;
  virtual bool cacheString(const std::string& channel, const std::string& key, std::string& value) const = 0;
};
