/*
 * Keeps a process-wide table of listeners, sorted by subscription, and passes channel updates to
 * those that match. A channel string is parsed into type, id and channel attribute, and an empty
 * field in a subscription works as a wildcard. Subscribing, unsubscribing, delivery and the RPC
 * listing share one table under one mutex. The sort order is part of the design: m2Updated() uses
 * it to skip types that cannot match.
 */
#include "map2/feature/M2Listener.h"

#include <tuple>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

JsonRpcDispatcher::Binding __jsonRpcStaticBinding_m2listener_subscriptions("m2listener_subscriptions",
                                                                           [](JsonRpcMessage* m) {
                                                                             M2Listener::handleRpc(m);
                                                                           });

namespace {

// An empty string on either side matches, so the test is symmetric.
bool fieldMatches(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

}  // namespace

// The type has to be compared first: m2Updated() relies on wildcard types coming first and on
// equal types lying together.
bool M2Listener::Subscription::operator<(const Subscription& other) const {
  return std::tie(type, channelAttribute, attribute, id) <
         std::tie(other.type, other.channelAttribute, other.attribute, other.id);
}

bool M2Listener::Subscription::operator==(const Subscription& other) const {
  return type == other.type && channelAttribute == other.channelAttribute && attribute == other.attribute &&
         id == other.id;
}

bool M2Listener::Subscription::matches(const Subscription& other) const {
  return fieldMatches(type, other.type) && fieldMatches(channelAttribute, other.channelAttribute) &&
         fieldMatches(attribute, other.attribute) && fieldMatches(id, other.id);
}

M2Listener::Table& M2Listener::table() {
  static Table listeners;
  return listeners;
}

qvl::Mutex& M2Listener::tableMutex() {
  static qvl::Mutex mutex;
  return mutex;
}

// Duplicates are not filtered: a listener that subscribes twice under one key has two entries and
// is called twice per update.
void M2Listener::subscribe(M2ListenerInterface* listener, const std::string& type, const std::string& id,
                           const std::string& channelAttribute, const std::string& attribute) {
  Subscription key{type, channelAttribute, attribute, id};
  qvl::ScopedLock lock(tableMutex());
  auto entry = std::make_unique<M2Listener>();
  entry->listener = listener;
  entry->subscription = key;
  table()[key].push_back(std::move(entry));
}

void M2Listener::subscribe(M2ListenerInterface* listener, const std::string& channel,
                           const std::string& attribute) {
  std::string type, id, channelAttribute;
  // A channel that cannot be parsed subscribes nothing, and the caller is not told.
  if (!M2Utils::parseChannel(channel, type, id, channelAttribute)) return;
  subscribe(listener, type, id, channelAttribute, attribute);
}

void M2Listener::unsubscribe(M2ListenerInterface* listener, const std::string& type, const std::string& id,
                             const std::string& channelAttribute, const std::string& attribute) {
  const Subscription key{type, channelAttribute, attribute, id};
  const Subscription catchAll{};
  qvl::ScopedLock lock(tableMutex());
  Table& listeners = table();
  for (auto entry = listeners.begin(); entry != listeners.end();) {
    // Besides the exact key, the listener also leaves the entry whose four fields are all empty.
    // Its subscriptions under other, partly empty keys stay.
    if (entry->first == key || entry->first == catchAll) {
      entry->second.remove_if(
          [listener](const std::unique_ptr<M2Listener>& l) { return l->listener == listener; });
      if (entry->second.empty()) {
        // erase() returns the next entry, so the loop must not advance again. Dropping emptied
        // keys also keeps them out of the handleRpc() listing.
        entry = listeners.erase(entry);
        continue;
      }
    }
    ++entry;
  }
}

void M2Listener::unsubscribe(M2ListenerInterface* listener, const std::string& channel,
                             const std::string& attribute) {
  std::string type, id, channelAttribute;
  if (!M2Utils::parseChannel(channel, type, id, channelAttribute)) return;
  unsubscribe(listener, type, id, channelAttribute, attribute);
}

void M2Listener::m2Updated(const std::string& channel, const JsonHash* data) {
  std::string type, id, channelAttribute;
  if (!M2Utils::parseChannel(channel, type, id, channelAttribute)) return;
  // The attribute is left empty so that matches() accepts subscriptions for any attribute; whether
  // the data has it is tested for each listener below.
  const Subscription update{type, channelAttribute, std::string(), id};
  // Empty strings sort lowest, so this key is a lower bound for all keys of the type.
  const Subscription firstOfType{type, std::string(), std::string(), std::string()};

  qvl::ScopedLock lock(tableMutex());
  Table& listeners = table();
  // Wildcard types sort first and are all visited; of the others only the
  // update's own type can match, so the walk jumps to it.
  for (auto entry = listeners.begin(); entry != listeners.end(); ++entry) {
    // With key types "", "a", "b", "c" and an update of type "b", the walk visits "", jumps from
    // "a" to the first "b" and stops at "c". If no "b" exists, the jump lands on "c" and the next
    // test ends the walk.
    if (!entry->first.type.empty() && entry->first.type < type) {
      entry = listeners.lower_bound(firstOfType);
      if (entry == listeners.end()) break;
    }
    if (entry->first.type > type) break;
    if (!entry->first.matches(update)) continue;
    for (const std::unique_ptr<M2Listener>& l : entry->second) {
      const std::string& attribute = l->subscription.attribute;
      // A listener for one attribute is skipped when the update carries no data or lacks that
      // attribute.
      if (!attribute.empty() && (data == nullptr || !data->contains(attribute))) continue;
      // Called with the table lock held, so an unsubscribe() on another thread waits until this
      // walk is over.
      l->listener->m2Updated(channel, data);
    }
  }
}

void M2Listener::handleRpc(JsonRpcMessage* message) {
  JsonArray list;
  {
    qvl::ScopedLock lock(tableMutex());
    for (const auto& [key, entries] : table()) {
      auto* item = new JsonHash();
      // The id goes in the middle here, though it sorts last in the key: type "a" with id "1" and
      // no channel attribute gives "a:1:".
      item->add("channel", key.type + ":" + key.id + ":" + key.channelAttribute);
      if (!key.attribute.empty()) item->add("attribute", key.attribute);
      item->add("listener_count", static_cast<long>(entries.size()));
      list.push_back(item);
    }
  }
  // Sent after the lock is released, so a slow reply does not hold up updates.
  message->replyResult(list.toString());
}
