// DNS resolvers: questions for names and record types with a time-out,
// answered as records, addresses or through a callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/dns/DNSRR.h"

class DNSResolv;

// The books of one query call: questions still open, a reference count, the
// callback and a deadline. Whoever takes the count to zero deletes it.
class DNSResolvScoreBoard {
 public:
  using Callback = std::function<void(const std::vector<DNSRR>&)>;

  DNSResolvScoreBoard(DNSResolv* resolver, const Callback& callback, long deadline);
  ~DNSResolvScoreBoard();
  DNSResolvScoreBoard(const DNSResolvScoreBoard&) = delete;
  DNSResolvScoreBoard& operator=(const DNSResolvScoreBoard&) = delete;

  // True when the question was not open yet.
  bool submitQuery(const std::string& name, int type, int cls);
  // True when the caller must now delete the board.
  bool processResponse(const std::string& name, int type, int cls, const std::vector<DNSRR>& records);
  bool wait();
  bool reportResolverError();
  void incRefCount();
  int decRefCount();

 private:
  qvl::Mutex mutex_;
  std::condition_variable_any cond_;
  DNSResolv* resolver_;
  int32_t refCount_ GUARDED_BY(mutex_) = 0;
  std::function<void(std::vector<DNSRR>)> callback_ GUARDED_BY(mutex_);
  long deadline_ GUARDED_BY(mutex_);
  std::set<std::tuple<std::string, int, int>> open_ GUARDED_BY(mutex_);
};

class DNSResolv {
 public:
  using Callback = DNSResolvScoreBoard::Callback;

  static const std::map<std::string, int> rr_types;

  DNSResolv() = default;
  virtual ~DNSResolv();
  DNSResolv(const DNSResolv&) = delete;
  DNSResolv& operator=(const DNSResolv&) = delete;

  virtual bool getNameservers(std::vector<IPAddress>& out);
  virtual bool setNameservers(const std::vector<IPAddress>& list);
  virtual bool setLocalInterface(const std::string& name);
  virtual bool setLocalIP(const IPAddress& ip);
  virtual void submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) REQUIRES(mutex_);
  // True while the back end still has work for the calling loop.
  virtual bool process_queries() REQUIRES(mutex_);
  virtual bool initialize();

  // The c-ares back end, initialized; owned by the caller.
  static std::unique_ptr<DNSResolv> createResolver();
  static std::vector<int> mapTypes(const std::vector<std::string>& names);

  // Registers the question; false when it is already open on the board.
  static bool registerQuestion(DNSResolvScoreBoard* board, const std::string& name, int type);
  // Answers a question and deletes the board when that was its last reference.
  static void answer(DNSResolvScoreBoard* board, const std::string& name, int type, int cls,
                     const std::vector<DNSRR>& records);
  // Drops a question's reference without an answer.
  static void dropQuestion(DNSResolvScoreBoard* board, bool raiseError);

  void reportResolverError();
  bool errorFlag() const { return error_; }

  // While one lives, the look-ups of its thread end unanswered once
  // `stopped` says so: a thread told to stop does not wait out a name
  // server that never answers. Scopes nest; the inner one counts.
  class StopScope {
   public:
    explicit StopScope(std::function<bool()> stopped);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

   private:
    std::function<bool()> outer_;
  };
  // True when the calling thread's look-ups are to end.
  static bool stopRequested();

  // How the calling thread's last question that gave no address ended ("no
  // such name", "no answer", "refused", "no reply", ...) and the name
  // servers it was sent to: for a caller that reports a name it could not
  // find. Empty after `clearLastFailure` until a question fails.
  struct Failure {
    std::string outcome;
    std::vector<IPAddress> servers;
    // The servers are the resolver library's fallback, as the host has no
    // /etc/resolv.conf.
    bool noResolvConf = false;
  };
  static Failure lastFailure();
  static void clearLastFailure();
  static void noteServers(const std::vector<IPAddress>& servers, bool noResolvConf = false);
  static void noteFailure(const std::string& outcome);

  // Time-outs are in microseconds.
  std::vector<DNSRR> query(const std::string& name, const std::string& type, long timeout);
  std::vector<DNSRR> query(const std::string& name, int type, long timeout);
  std::vector<DNSRR> query(const std::string& name, const std::vector<std::string>& types, long timeout);
  std::vector<DNSRR> query(const std::string& name, const std::vector<int>& types, long timeout);
  std::vector<DNSRR> query(const std::vector<std::string>& names, const std::vector<std::string>& types,
                           long timeout);
  std::vector<DNSRR> query(const std::vector<std::string>& names, const std::vector<int>& types,
                           long timeout);
  void query(const std::string& name, const std::vector<std::string>& types, long timeout,
             const Callback& cb);
  void query(const std::string& name, const std::vector<int>& types, long timeout, const Callback& cb);
  void query(const std::vector<std::string>& names, const std::vector<std::string>& types, long timeout,
             const Callback& cb);
  std::vector<IPAddress> queryHost(const std::string& name, const std::vector<std::string>& types,
                                   long timeout);
  std::vector<IPAddress> queryHost(const std::string& name, const std::vector<int>& types, long timeout);
  // The core query: blocks until the back end has finished every question.
  void query(const std::vector<std::string>& names, const std::vector<int>& types, long timeout,
             const Callback& cb, bool collecting);

 protected:
  // Ends the questions in flight without an answer.
  virtual void cancel_queries() REQUIRES(mutex_) {}

  // Serialises the look-ups and the back end's settings; the back end's
  // state is its own, touched under it (or before the resolver is shared).
  qvl::Mutex mutex_;
  // Raised from the back end's callbacks, which the analysis cannot follow.
  std::atomic<bool> error_{false};
};

// Answers A and AAAA through the system's getaddrinfo.
class DNSResolvOS : public DNSResolv {
 public:
  bool getNameservers(std::vector<IPAddress>& out) override;
  bool setNameservers(const std::vector<IPAddress>& list) override;
  bool setLocalInterface(const std::string& name) override;
  bool setLocalIP(const IPAddress& ip) override;
  void submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) override;
  bool process_queries() REQUIRES(mutex_) override;
};
