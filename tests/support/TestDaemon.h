// A stand-in for the daemon's local JSON-RPC socket, for the shell's tests:
// the real server on "velomar.sock" of the current profile (or a given
// path), answering the methods a test chooses with chosen results or errors,
// staying silent, holding replies until released, sending notifications to
// the requesting connection or to every client, restarting on demand, and
// recording every request to the methods it binds. Methods no test chose get the server's own
// "method not found". "velsh_ping" is answered here as the agent answers a
// target that replies: a key, then "started", one "update" in which the
// target answers, and "done".
//
// The HIP half's methods are served from a peer list and a policy cache the
// test sets: "peer" (a substring search over UID, HIT, LSI and addresses),
// "tunnel" (answered; a probe then broadcasts one "tunnel" notification for
// each probed peer that has a probe state), "dump_policy_cache" and
// "clear_policy_cache" (which empties the cache).
//
// Handlers run on the server's thread. Only inside runInPrivateMounts, as the
// socket lives in the profile folder under "/opt/qvl". One at a time in a
// process: the method bindings are the process's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class JsonRpcServer;

namespace velomar::test {

class TestDaemon {
 public:
  struct Request {
    std::string method;
    std::string params;  // the params member's JSON text, "" without one
    int id = -1;         // -1 for a notification
    int fd = -1;         // the connection it came on
    std::string text;    // the message as received
  };

  // One request being answered, handed to a handler.
  class Exchange {
   public:
    const Request& request;
    void reply(const std::string& resultJson);
    void error(int code, const std::string& message);
    // To the connection that sent the request.
    void notify(const std::string& method, const std::string& paramsJson);
    // To every connected client.
    void notifyAll(const std::string& method, const std::string& paramsJson);
    // The reply is kept until releaseHeld().
    void holdReply(const std::string& resultJson);

   private:
    friend class TestDaemon;
    Exchange(TestDaemon& daemon, JsonRpcServer& server, const Request& req)
        : request(req), daemon_(daemon), server_(server) {}
    TestDaemon& daemon_;
    JsonRpcServer& server_;
  };
  using Handler = std::function<void(Exchange&)>;

  // A peer the HIP half knows.
  struct HipPeer {
    std::string uid;  // "qtf_uid"
    std::string hit;
    std::string lsi;
    std::string ulIp;
    std::string ipNat;       // empty: not behind NAT
    std::string probeState;  // empty: a probe gets no result for it
    std::string srcAddr = "192.0.2.1:10500";
    std::string dstAddr = "198.51.100.2:10500";
  };

  // The current profile's "velomar.sock".
  TestDaemon();
  explicit TestDaemon(const std::string& socketPath);
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  void on(const std::string& method, Handler handler);
  void answer(const std::string& method, const std::string& resultJson);
  void fail(const std::string& method, int code, const std::string& message);
  void silent(const std::string& method);
  // Recorded, then answered as the server answers a method nobody serves.
  void notFound(const std::string& method);
  // Serves "set_log_level" as the agent does: the level, lower-cased, under
  // the log name's key of "vantor.conf" in the configuration folder.
  void serveSetLogLevel();
  // Answers with the result only at the next releaseHeld().
  void late(const std::string& method, const std::string& resultJson);
  // Sends the held replies; how many went.
  int releaseHeld();
  bool notifyAll(const std::string& method, const std::string& paramsJson);

  void setHipPeers(std::vector<HipPeer> peers);
  // Entries as JSON texts (each an array of fields, as the daemon sends them).
  void setPolicyCache(std::vector<std::string> entries, int maxEntries = 4096);
  // The params of one probe result.
  static std::string probeResult(const std::string& hit, const std::string& state, const std::string& src,
                                 const std::string& dst);

  // Stops listening, drops every client, and serves again on the same path.
  void restart();
  // Stops serving: the socket file is gone until restart().
  void stop();

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& method) const;
  // Waits until `count` requests have been answered (or left unanswered) by
  // their handlers.
  bool waitHandled(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  const std::string& path() const { return path_; }

 private:
  struct Held {
    int id;
    int fd;
    std::string result;
  };
  void start();
  void closeServer();
  void bind(const std::string& method);
  void handle(const std::string& method, const Request& request);
  void serveHip();

  std::string path_;
  std::unique_ptr<JsonRpcServer> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::shared_ptr<void>> bindings_;
  std::vector<Request> requests_;
  std::vector<Held> held_;
  size_t handled_ = 0;
  int pingJobs_ = 0;
  std::vector<HipPeer> hipPeers_;
  std::vector<std::string> policyEntries_;
  int policyMax_ = 4096;
};

}  // namespace velomar::test
