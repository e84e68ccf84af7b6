// Listeners of manager channels: features that react to one channel, or to
// one member of a channel's data, subscribe here and are called with every
// update whose channel name and data match.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class JsonHash;
class JsonRpcMessage;

class M2ListenerInterface {
 public:
  // Called with the table's mutex held: no subscribe, unsubscribe or
  // listing from here; long work goes to another thread.
  virtual void m2Updated(const std::string& channel, const JsonHash* data) = 0;

 protected:
  ~M2ListenerInterface() = default;
};

class M2Listener {
 public:
  // An empty field is a wildcard.
  struct Subscription {
    std::string type;
    std::string channelAttribute;
    std::string attribute;  // a member the update's data must contain
    std::string id;

    bool operator<(const Subscription& other) const;
    bool operator==(const Subscription& other) const;
    // Every field empty on either side or equal.
    bool matches(const Subscription& other) const;
  };

  // The same listener under the same key twice is called twice.
  static void subscribe(M2ListenerInterface* listener, const std::string& type, const std::string& id,
                        const std::string& channelAttribute, const std::string& attribute);
  // A channel name that does not split registers nothing.
  static void subscribe(M2ListenerInterface* listener, const std::string& channel,
                        const std::string& attribute);
  // Also drops the listener's catch-all subscription.
  static void unsubscribe(M2ListenerInterface* listener, const std::string& type, const std::string& id,
                          const std::string& channelAttribute, const std::string& attribute);
  static void unsubscribe(M2ListenerInterface* listener, const std::string& channel,
                          const std::string& attribute);

  // Calls every matching listener: by key order, then subscription order,
  // once per matching key.
  static void m2Updated(const std::string& channel, const JsonHash* data);

  // "m2listener_subscriptions": the table as a JSON array.
  static void handleRpc(JsonRpcMessage* message);

  M2ListenerInterface* listener;
  Subscription subscription;

 private:
  using Table = std::map<Subscription, std::list<std::unique_ptr<M2Listener>>>;
  // Made on first use, so subscriptions from static initialisers are safe.
  static Table& table() REQUIRES(tableMutex());
  static qvl::Mutex& tableMutex();
};
