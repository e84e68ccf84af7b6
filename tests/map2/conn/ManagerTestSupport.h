// The management client and its connection as the connection's tests see
// them: a client that records what the connection tells it and answers
// cache reads from a table, and a connection whose inner state a test may
// read and set.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2StatusHandler.h"
#include "map2/conn/SendBuffer.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace conntest {

class TestConnection : public M2Connection {
 public:
  using M2Connection::M2Connection;

  bool haveViableLink() override {
    ++viableAsked;
    return viable.load();
  }
  bool bufferAccepts(size_t) override { return !bufferFull.load(); }

  // Inner state, for tests that drive the connection without its thread.
  using M2Connection::closeChannels;
  void setState(ConnectionState state) { connectionState = state; }
  void setSession(const std::string& id) {
    setSessionId(id);
    haveSession = !id.empty();
  }
  void setUri(const std::string& uri) {
    qvl::ScopedLock lock(stateMutex);
    currentUri = uri;
  }
  // The interface the live connection counts as bound to (as underlay selection sets it).
  void setLocalInterface(const std::string& name) {
    qvl::ScopedLock lock(stateMutex);
    localSource.interfaceName = name;
  }
  std::set<std::string> blockers() {
    qvl::ScopedLock lock(stateMutex);
    return disconnectBlockers;
  }
  std::string boundInterface() {
    qvl::ScopedLock lock(stateMutex);
    std::string name;
    connection.getBoundInterface(name);
    return name;
  }
  map_connection_stats row() {
    map_connection_stats copy{};
    if (stats) tm_row_read(&copy, stats.operator->(), sizeof copy);
    return copy;
  }
  void setWriteStateFile(bool on) {
    qvl::ScopedLock lock(stateMutex);
    writeStateFile = on;
  }
  size_t handlerCount() {
    qvl::ScopedLock lock(stateMutex);
    return statusHandlers.size();
  }
  size_t resendCount() {
    qvl::ScopedLock lock(stateMutex);
    return resendQueue.size();
  }
  std::vector<uint16_t> handlerResends() {
    qvl::ScopedLock lock(stateMutex);
    std::vector<uint16_t> out;
    for (M2StatusHandler* h : statusHandlers) out.push_back(h->getResendCount());
    return out;
  }
  // The bytes queued and not yet taken by the I/O loop.
  std::string queued() {
    qvl::ScopedLock lock(stateMutex);
    return sendBuffer != nullptr ? std::string(sendBuffer->data, sendBuffer->length) : std::string();
  }
  int socket() const { return connection.getSocket(); }
  unsigned short connectTimeout() const { return connection.getConnectTimeout(); }
  int16_t messageTimeoutNow() {
    qvl::ScopedLock lock(stateMutex);
    return messageTimeout;
  }

  // Session state, read under the state mutex.
  std::string version() {
    qvl::ScopedLock lock(stateMutex);
    return dirigonVersion;
  }
  int retryDelay() {
    qvl::ScopedLock lock(stateMutex);
    return newSessionRetryDelay;
  }
  void setRetryDelay(int seconds) {
    qvl::ScopedLock lock(stateMutex);
    newSessionRetryDelay = seconds;
  }
  std::map<std::string, std::string> identity() {
    qvl::ScopedLock lock(stateMutex);
    return dirigonIdentity;
  }
  int64_t nextReconnect() { return stats ? tm_load(&stats->next_reconnect) : -1; }

  std::atomic<bool> viable{true};
  std::atomic<int> viableAsked{0};
  std::atomic<bool> bufferFull{false};
};

class TestClient : public M2Client {
 public:
  TestClient() : M2Client([](M2Client* self) { return new TestConnection(self); }) {}
  // A client whose connection is a TestConnection subclass that `make` builds.
  explicit TestClient(const ConnectionFactory& make) : M2Client(make) {}

  TestConnection* conn() const { return static_cast<TestConnection*>(getConnection()); }

  // The connection's own part of a session start; the client's session
  // handling has tests of its own.
  void connected(const M2Message*, const bool* managed) override {
    conn()->externalizeMapState(true);
    note([&] {
      ++connects;
      managedSeen.push_back(managed == nullptr ? "null" : *managed ? "true" : "false");
    });
  }
  void disconnected() override {
    note([&] { ++disconnects; });
  }
  void handlePollResponse(M2Message* message) override {
    note([&] { polled.push_back(message->log(true)); });
    if (onPoll) onPoll(message);
  }
  void handleSubscriptionStatus(const M2Message* reply, const M2Message*, bool markerGiven) override {
    note([&] { subscriptions.emplace_back(reply != nullptr ? reply->getStatus() : -1, markerGiven); });
  }
  bool cacheBool(const std::string& channel, const std::string& key, bool& value) const override {
    std::lock_guard lock(mutex);
    auto it = bools.find(channel + "/" + key);
    if (it == bools.end()) return false;
    value = it->second;
    return true;
  }

  // Waits (real time, bounded) until pred holds under the client's lock.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  int connectCount() {
    std::lock_guard lock(mutex);
    return connects;
  }
  int disconnectCount() {
    std::lock_guard lock(mutex);
    return disconnects;
  }
  void setBool(const std::string& channelKey, bool value) {
    std::lock_guard lock(mutex);
    bools[channelKey] = value;
  }

  mutable std::mutex mutex;
  std::condition_variable cv;
  int connects = 0;
  int disconnects = 0;
  // "true", "false" or "null" (no "managed" in the reply) per session start.
  std::vector<std::string> managedSeen;
  std::vector<std::string> polled;
  std::vector<std::pair<int, bool>> subscriptions;
  std::map<std::string, bool> bools;
  // Called on "m2conn" with each message that is not a status reply.
  std::function<void(M2Message*)> onPoll;

 private:
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    cv.notify_all();
  }
};

// The connection posts the "wss_fallback" monitor's on and off jobs to the
// process's dispatcher, which these tests never start: what a test's client
// left queued there goes when the test ends (declared before the client, so
// after it), or the next test that starts the dispatcher would run it.
class DispatcherQueueCleared {
 public:
  DispatcherQueueCleared() = default;
  ~DispatcherQueueCleared() { M2MsgHandler::getInstance()->clear(); }
  DispatcherQueueCleared(const DispatcherQueueCleared&) = delete;
  DispatcherQueueCleared& operator=(const DispatcherQueueCleared&) = delete;
};

// Installs a client for the life of this object.
// A connection that reaches the manager at one URI ("hip://...",
// "https://[::1]:...", "unix://..."), whatever the configuration says.
class UriConnection : public TestConnection {
 public:
  using TestConnection::TestConnection;
  void lookupMapServers(std::list<MapServerInfo>& out, bool, bool) override {
    MapServerInfo server;
    server.setUri(uri);
    out.push_back(server);
  }
  std::string uri;
};

class ScopedClient {
 public:
  explicit ScopedClient(M2Client& client) { M2Client::setInstance(&client); }
  ~ScopedClient() { M2Client::setInstance(nullptr); }
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;
};

// Sets a file's modification time `seconds` away from now.
inline void setModified(const std::string& path, long seconds) {
  timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

}  // namespace conntest
