// The manager's side of the agent's connection, for tests: listeners, the
// wire form, sessions, channels, key and certificate look-ups, publishes
// and faults on demand. Every message in either direction is recorded.
//
//   TestManager mgr;
//   Listener& l = mgr.listen({});                       // TLS on 127.0.0.1, client certificate required
//   mgr.setChannel("vantor:UID:attributes", {{"name", "dev1"}});
//   ... point the agent at 127.0.0.1:l.port() ...
//   auto sub = mgr.waitFor({.verb = "subscribe", .channel = "vantor:UID:attributes"});
//   mgr.pushUpdate("vantor:UID:attributes", {{"name", "dev2"}});
//   mgr.waitFor({.verb = "clear_marker"});
//   mgr.setFault("renew_session", {Fault::Withhold});   // the next renewals get no reply
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testmgr/Listener.h"
#include "testmgr/TestPki.h"
#include "testmgr/Wire.h"

namespace velomar::testmgr {

// One message as the manager saw it: received (from the agent) or sent.
struct Record {
  bool fromAgent = true;
  int conn = 0;  // the connection's number, from 1 in order of arrival
  std::chrono::steady_clock::time_point at;
  WireMessage msg;
};

// Which recorded messages a wait looks for; empty fields match anything.
struct Match {
  std::string verb{};
  std::string id{};
  std::string sessionId{};
  std::string channel{};  // the JSON member "channel"
  bool fromAgent = true;
  std::function<bool(const WireMessage&)> pred{};
  bool matches(const Record& r) const;
};

// How new_session is answered.
struct SessionPolicy {
  enum Mode { Open, AuthRequired, NotInitialized, Refuse } mode = Open;
  std::string refuseCode = "not_allowed";  // the error code of Refuse
  std::string sharedKey = "test-shared-key";
  std::string version = "9.9.9";
  std::string instanceUid = "test-instance";
  std::string time;  // "" sends the current time, microseconds since 1970, as text
  int sessionTimeout = 120;
  std::optional<bool> managed = true;               // nullopt leaves "managed" out
  Json capabilities = Json{{"public_keys", true}};  // null leaves "capabilities" out
  // The certificate whose key checks a challenge's signature; null: the
  // connection's client certificate, else the shared PKI's device.
  const Credential* authCert = nullptr;
};

// A fault applied to the replies of one verb.
struct Fault {
  enum Kind {
    None,
    Withhold,     // no reply until releaseWithheld()
    Delay,        // the reply goes out `delay` later
    UnknownId,    // the reply carries an id nobody asked
    Close,        // the connection closes instead of replying
    StopReading,  // the reply is not sent and the connection stops reading
    Error,        // the reply is {"status":"error","error_code":code}
  } kind = None;
  Millis delay{0};
  std::string code = "bad_request";
  int times = -1;  // how many replies it applies to; -1: all
};

// One request to the web interface, as the manager saw and answered it.
struct WebRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers
  std::string body;
  std::string netns;           // of the listener it came in on; empty: the manager's own
  bool byCertificate = false;  // the connection carried a verified client certificate
  bool byCookie = false;       // a live session's cookie with that device's HIT in "x-hit"
  int status = 0;
};

class TestManager {
 public:
  explicit TestManager(const TestPki& pki = TestPki::shared());
  ~TestManager();
  TestManager(const TestManager&) = delete;
  TestManager& operator=(const TestManager&) = delete;

  // A listener that speaks the manager protocol; lives as long as the manager.
  Listener& listen(const ListenerOptions& options);
  // The newest connection; null when none.
  std::shared_ptr<Conn> latestConnection() const;
  // Waits for a connection beyond the first `count` (`count`+1-th overall).
  std::shared_ptr<Conn> waitForConnection(size_t count = 0, Millis timeout = kDefaultWait);

  // Recorded messages and the bounded wait for one; `after` skips that many matches.
  std::vector<Record> records() const;
  std::vector<WireMessage> received(const Match& match = {}) const;
  std::optional<WireMessage> waitFor(const Match& match, Millis timeout = kDefaultWait, size_t after = 0);
  size_t count(const Match& match) const;

  // Sessions.
  void setSessionPolicy(const SessionPolicy& policy);
  // Session ids given out so far, oldest first; and the ends with their JSON.
  std::vector<std::string> sessions() const;
  // Challenges issued and whether the signature that answered each verified.
  std::vector<std::pair<std::string, bool>> challenges() const;
  // Whether `signature` signs `challenge` (both base64) with the key of the
  // newest connection's client certificate (the policy's authCert first,
  // the shared PKI's device without either), as a challenge answer is checked.
  bool checkSignature(const std::string& challenge, const std::string& signature) const;

  // Channels: each change gives the channel a new marker.
  std::string setChannel(const std::string& channel, const Json& data);
  void removeChannel(const std::string& channel);
  // Subscribe requests for the channel are answered with this error code.
  void refuseChannel(const std::string& channel, const std::string& code);
  std::string marker(const std::string& channel) const;
  // Merges data into the channel and sends an update ({"channel","marker","data"})
  // to every connection that subscribed it (every open one with toAll).
  std::string pushUpdate(const std::string& channel, const Json& data, bool toAll = false);
  // Markers the agent acknowledged with clear_marker, as "channel marker".
  std::vector<std::string> clearedMarkers() const;

  // Answers of get: "public_keys::attributes" by HIT, "certificates::attributes" by digest.
  void setPublicKey(const std::string& hit, const std::string& pem);
  void setCertificate(const std::string& digest, const std::string& pem);
  // The "data" of the answer to a get of `key` on `channel`, in place of the
  // tables above (a reply with other members, or of another form).
  void setGetData(const std::string& channel, const std::string& key, const Json& data);

  // The status that tracked publishes on a channel get ("" for every channel); "success" by default.
  void setPublishStatus(const std::string& code, const std::string& channel = "");

  // Faults on the replies to a verb ("new_session", "subscribe", ...).
  void setFault(const std::string& verb, const Fault& fault);
  void clearFaults();
  // Sends the replies held back by Withhold.
  void releaseWithheld();

  // The HTTPS web interface shares the listeners: a connection whose first
  // bytes are an HTTP request gets one answer and is closed. A request is
  // granted only with a verified client certificate (ListenerOptions::
  // clientAuth Optional lets the other kind in) or with the cookie of a live
  // session in "X-QVL-Cookie" and the HIT of the key that opened that
  // session in "x-hit" (over TLS or plain connections);
  // others get 401. Granted requests get the reply set for their path, 404
  // without one. Web connections do not count as manager connections.
  void setWebReply(const std::string& path, int code, const std::string& body);
  std::vector<WebRequest> webRequests() const;

  // Sends raw bytes on the newest connection (cut at `cuts` when given).
  void sendRaw(const std::string& bytes, const std::vector<size_t>& cuts = {});
  // Sends a message on the newest connection; recorded like a reply.
  void send(const std::string& verb, const std::string& id, const std::string& sessionId,
            const Json& payload);

 private:
  struct Session;
  void onConnect(const std::shared_ptr<Conn>& conn, const std::string& netns);
  void onData(Session& s, std::string_view bytes);
  void onWebData(Session& s, std::string_view bytes);
  bool liveCookie(const std::string& cookie, const std::string& hit) const;
  void handle(Session& s, WireMessage&& m);
  void reply(Session& s, const WireMessage& request, Json body, const std::string& sessionId = "");
  void sendOn(Session& s, const std::string& verb, const std::string& id, const std::string& sessionId,
              const Json& payload, Millis delay = Millis(0));
  void record(bool fromAgent, int conn, const WireMessage& m);
  Json newSessionReply(Session& s, const WireMessage& m, std::string& sessionId);
  // The certificate whose key a challenge answer is checked with.
  X509Ptr signerCert(const Session* s) const;
  bool verifySignature(const Session* s, const std::string& challenge, const std::string& signature) const;

  const TestPki& pki_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<Record> records_;
  SessionPolicy policy_;
  std::vector<std::string> sessionIds_;
  std::vector<std::pair<std::string, bool>> challenges_;
  std::string openChallenge_;
  struct Channel {
    Json data = Json::object();
    unsigned serial = 0;
  };
  std::map<std::string, Channel> channels_;
  std::map<std::string, std::string> refused_;
  std::vector<std::string> cleared_;
  std::map<std::string, std::string> publicKeys_, certificates_;
  std::map<std::string, Json> getData_;  // by channel + "/" + key
  std::map<std::string, std::string> publishStatus_;
  std::map<std::string, Fault> faults_;
  // A manager answers its reachability check ("dirigon ping") to anyone.
  std::map<std::string, std::pair<int, std::string>> webReplies_{{kReachabilityCheck, {200, ""}}};
  static constexpr const char* kReachabilityCheck = "/m2_check";
  std::vector<WebRequest> webRequests_;
  std::vector<std::shared_ptr<Session>> webSessions_;
  struct Held {
    std::weak_ptr<Session> session;
    WireMessage request;
    Json body;
    std::string sessionId;
  };
  std::vector<Held> withheld_;
  unsigned markerSerial_ = 0;
  unsigned long long unknownId_ = 900000000;
};

}  // namespace velomar::testmgr
