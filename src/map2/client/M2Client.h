// The management client: one per process, the owner of the manager
// connection. Every other component reaches the connection through
// M2Client::getInstance()->getConnection(). The connection calls the entries
// below on its own thread ("m2conn"); a subclass may observe them.
//
// The client's configuration cache is attached by the agent (setCache); until
// then the cache reads below answer "not set" and the connection uses its
// defaults.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class M2Connection;
class M2Message;
namespace M2 {
class M2Cache;
}

class M2Client {
 public:
  using ConnectionFactory = std::function<M2Connection*(M2Client*)>;

  // The installed client, else the process's default one, made on first use.
  static M2Client* getInstance();
  // Installs `client` for the whole process (nullptr: back to the default).
  // The caller keeps it alive while it is installed.
  static void setInstance(M2Client* client);

  M2Client();
  // A client whose connection `make` builds (a subclass, for example).
  explicit M2Client(const ConnectionFactory& make);
  virtual ~M2Client();
  M2Client(const M2Client&) = delete;
  M2Client& operator=(const M2Client&) = delete;

  M2Connection* getConnection() const { return connection_.get(); }
  // The configuration cache everyone else uses; null until one is attached.
  // The caller of setCache keeps the cache alive while it is attached.
  M2::M2Cache* getCache() const { return cache_.load(); }
  void setCache(M2::M2Cache* cache) { cache_.store(cache); }

  // A session started; `managed` is the reply's "managed" when it had one.
  virtual void connected(const M2Message* reply, const bool* managed);
  // A connection that was made has ended.
  virtual void disconnected();
  // Every message from the manager that is not a status reply.
  virtual void handlePollResponse(M2Message* message);
  // The status reply of a subscribe; `markerGiven` when the request had a marker.
  virtual void handleSubscriptionStatus(const M2Message* reply, const M2Message* request, bool markerGiven);
  // Seconds between session renewals.
  virtual int renewInterval() const { return renewInterval_.load(); }
  void renewInterval(int seconds) { renewInterval_.store(seconds); }

  // Configuration cache reads: false when the value is not set.
  virtual bool cacheBool(const std::string& channel, const std::string& key, bool& value) const;
  virtual bool cacheString(const std::string& channel, const std::string& key, std::string& value) const;

 private:
  std::unique_ptr<M2Connection> connection_;
  std::atomic<M2::M2Cache*> cache_{nullptr};
  std::atomic<int> renewInterval_{120};
};
