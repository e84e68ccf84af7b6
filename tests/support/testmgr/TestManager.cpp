/*
 * Plays the manager's side of the wire protocol for tests and also answers plain HTTP requests on
 * the same listeners. Bytes arrive on a connection's own thread in onData, where the first chunk
 * decides between web and protocol. Protocol messages are recorded, passed to handle, and answered
 * through reply, which applies any fault the test has set, and then sendOn. Test threads script
 * the answers and wait on the records meanwhile, so both sides share the state under mutex_.
 * Helpers marked as called with the lock held must not take it again, since the mutex is not
 * recursive.
 */
#include "testmgr/TestManager.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace velomar::testmgr {
namespace {

using Clock = std::chrono::steady_clock;

std::string nowMicros() {
  using namespace std::chrono;
  // Wall-clock time since the epoch, as decimal text; the steady clock used for records has no
  // such epoch.
  return std::to_string(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Gives two lower-case digits per byte, high half first, so randomHex(8) is 16 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 32 bytes the buffer
  // is 4 * 11 + 1 = 45, n is 44, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns false for empty text, a length that is no multiple of four, or characters the decoder
// rejects. The length check also makes the look at the last two characters valid.
bool unbase64(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte goes for each '='. A
  // 44-character text ending in a single '=' decodes to 33 bytes and is cut to 32.
  if (text.back() == '=') --len;
  if (text[text.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

}  // namespace

// What the manager knows of one connection. The reader, seenData, web and webBuffer are used on
// the connection's thread without the lock; the fields other threads also read, such as sessionId,
// cookie and subscriptions, change under mutex_.
struct TestManager::Session {
  std::shared_ptr<Conn> conn;
  int number = 0;
  WireReader reader;
  std::string sessionId;
  // Base64 text of the challenge still waiting for an answer; empty when there is none.
  std::string challenge;
  std::string cookie;     // the challenge whose answer opened the session
  std::string cookieHit;  // the HIT of the key that answered it
  std::set<std::string> subscriptions;
  std::string netns;  // of the listener that took the connection
  bool seenData = false;
  bool web = false;
  std::string webBuffer;
};

// The direction must always agree; an empty text field accepts anything. The predicate runs last,
// and the searches over the records call it with mutex_ held, so it must not call back into the
// manager.
bool Match::matches(const Record& r) const {
  if (r.fromAgent != fromAgent) return false;
  const WireMessage& m = r.msg;
  if (!verb.empty() && m.verb != verb) return false;
  if (!id.empty() && m.id != id) return false;
  if (!sessionId.empty() && m.sessionId != sessionId) return false;
  if (!channel.empty() && m.str("channel") != channel) return false;
  return !pred || pred(m);
}

TestManager::TestManager(const TestPki& pki) : pki_(pki) {}

TestManager::~TestManager() {
  // Listeners first: they end every connection thread, which call into here.
  std::vector<std::unique_ptr<Listener>> listeners;
  {
    // The listeners are taken out under the lock but destroyed after it is released. A connection
    // thread may be waiting for mutex_ in onData, and ending it with the lock held would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.swap(listeners_);
  }
  listeners.clear();
}

Listener& TestManager::listen(const ListenerOptions& options) {
  // The listener accepts as soon as it is made, so onConnect can run before it is in listeners_.
  // Making it before taking the lock lets that call proceed. The namespace name is captured by
  // value because the options belong to the caller.
  auto listener = std::make_unique<Listener>(
      options, [this, netns = options.netns](const std::shared_ptr<Conn>& c) { onConnect(c, netns); });
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(listener));
  // The list holds pointers, so this reference stays valid when later calls to listen grow the
  // vector.
  return *listeners_.back();
}

void TestManager::onConnect(const std::shared_ptr<Conn>& conn, const std::string& netns) {
  auto s = std::make_shared<Session>();
  s->conn = conn;
  s->netns = netns;
  // The session owns the connection and the connection owns this handler; a strong pointer here
  // would close a cycle and neither would be freed. Locking it in the handler keeps the session
  // alive during onData.
  std::weak_ptr<Session> weak = s;
  conn->setDataHandler([this, weak](Conn&, std::string_view bytes) {
    if (auto session = weak.lock()) onData(*session, bytes);
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(s);
    s->number = static_cast<int>(sessions_.size());
  }
  cv_.notify_all();
}

std::shared_ptr<Conn> TestManager::latestConnection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.empty() ? nullptr : sessions_.back()->conn;
}

// The argument is a zero-based index: 0 waits for the first session, 1 for the second. It applies
// to the present list, and a connection leaves that list once its first bytes show a web request.
std::shared_ptr<Conn> TestManager::waitForConnection(size_t count, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return sessions_.size() > count; })) return nullptr;
  return sessions_[count]->conn;
}

// Needs mutex_ held. Wakes waitFor, which can look at the new record once the caller lets go of
// the lock.
void TestManager::record(bool fromAgent, int conn, const WireMessage& m) {
  records_.push_back({fromAgent, conn, Clock::now(), m});
  cv_.notify_all();
}

std::vector<Record> TestManager::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<WireMessage> TestManager::received(const Match& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WireMessage> out;
  for (const Record& r : records_) {
    if (match.matches(r)) out.push_back(r.msg);
  }
  return out;
}

size_t TestManager::count(const Match& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const Record& r) { return match.matches(r); }));
}

// Skips the first `after` matches, counting those already recorded: with after = 2 the third match
// is returned. Taking count() before an action and passing it here waits for a message newer than
// that. The result is empty when the time runs out.
std::optional<WireMessage> TestManager::waitFor(const Match& match, Millis timeout, size_t after) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<WireMessage> found;
  cv_.wait_for(lock, timeout, [&] {
    // Counting starts again at each wake-up, because the predicate walks the whole list every
    // time.
    size_t seen = 0;
    for (const Record& r : records_) {
      if (match.matches(r) && seen++ == after) {
        found = r.msg;
        return true;
      }
    }
    return false;
  });
  return found;
}

void TestManager::setSessionPolicy(const SessionPolicy& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = policy;
}

std::vector<std::string> TestManager::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionIds_;
}

std::vector<std::pair<std::string, bool>> TestManager::challenges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return challenges_;
}

// Replaces the channel's data, with anything but an object stored as an empty one. Subscribers are
// not told; pushUpdate does that.
std::string TestManager::setChannel(const std::string& channel, const Json& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Channel& c = channels_[channel];
  c.data = data.is_object() ? data : Json::object();
  // One counter serves all channels, so a new marker differs from those handed out before,
  // whichever channel they were for.
  c.serial = ++markerSerial_;
  return std::to_string(c.serial);
}

void TestManager::removeChannel(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.erase(channel);
}

// An empty code lifts the refusal. A refusal wins over the channel's data, which stays stored
// meanwhile.
void TestManager::refuseChannel(const std::string& channel, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code.empty()) {
    refused_.erase(channel);
  } else {
    refused_[channel] = code;
  }
}

std::string TestManager::marker(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? "" : std::to_string(it->second.serial);
}

std::string TestManager::pushUpdate(const std::string& channel, const Json& data, bool toAll) {
  std::lock_guard<std::mutex> lock(mutex_);
  Channel& c = channels_[channel];
  // The merge replaces whole top-level keys: {"a":{"x":1}} updated with {"a":{"y":2}} leaves
  // {"a":{"y":2}}. A later subscriber gets this merged state, while the message below carries just
  // the pushed part.
  if (data.is_object()) c.data.update(data);
  c.serial = ++markerSerial_;
  const std::string marker = std::to_string(c.serial);
  const Json body{{"channel", channel}, {"marker", marker}, {"data", data}};
  for (auto& s : sessions_) {
    // Without toAll, only open connections that subscribed get the update; with it, every open one
    // does, which lets a test send updates nobody asked for.
    if (s->conn->closed() || (!toAll && s->subscriptions.count(channel) == 0)) continue;
    sendOn(*s, "update", std::to_string(++unknownId_), s->sessionId, body);
  }
  return marker;
}

std::vector<std::string> TestManager::clearedMarkers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleared_;
}

void TestManager::setPublicKey(const std::string& hit, const std::string& pem) {
  std::lock_guard<std::mutex> lock(mutex_);
  publicKeys_[hit] = pem;
}

void TestManager::setCertificate(const std::string& digest, const std::string& pem) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificates_[digest] = pem;
}

void TestManager::setGetData(const std::string& channel, const std::string& key, const Json& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same channel and key joined by a slash are looked up in the "get" branch of handle, where
  // this data goes ahead of the key and certificate tables.
  getData_[channel + "/" + key] = data;
}

void TestManager::setPublishStatus(const std::string& code, const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The code stored under the empty channel name is the fallback for channels without their own.
  publishStatus_[channel] = code;
}

void TestManager::setFault(const std::string& verb, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by the verb of the request, not of the answer; a second fault for a verb replaces the
  // first.
  faults_[verb] = fault;
}

void TestManager::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void TestManager::releaseWithheld() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Held> held;
  // Emptying the list first means a second call does not send the same answers again.
  held.swap(withheld_);
  for (Held& h : held) {
    // Goes straight to sendOn, so a fault still set for the verb does not catch the answer a
    // second time. Answers whose session is gone are dropped.
    if (auto s = h.session.lock()) sendOn(*s, "status", h.request.id, h.sessionId, h.body);
  }
}

void TestManager::sendRaw(const std::string& bytes, const std::vector<size_t>& cuts) {
  // These bytes are not entered in the records, unlike those that go through sendOn. Nothing
  // happens when there is no session.
  auto conn = latestConnection();
  if (!conn) return;
  if (cuts.empty()) {
    conn->send(bytes);
  } else {
    conn->sendSplit(bytes, cuts);
  }
}

void TestManager::send(const std::string& verb, const std::string& id, const std::string& sessionId,
                       const Json& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sessions_.empty()) return;
  // The session id is sent as given, not taken from the session, so a test can send a wrong one.
  sendOn(*sessions_.back(), verb, id, sessionId, payload);
}

// Called with mutex_ held.
void TestManager::sendOn(Session& s, const std::string& verb, const std::string& id,
                         const std::string& sessionId, const Json& payload, Millis delay) {
  WireMessage m;
  m.verb = verb;
  m.id = id;
  m.sessionId = sessionId;
  m.json = payload;
  m.raw = wireJson(verb, id, sessionId, payload);
  m.canonical = true;
  // This only queues the bytes, so a slow client does not hold up the thread that has the lock.
  s.conn->sendAfter(m.raw, delay);
  // Recorded when queued, so a delayed message shows in the records before it leaves.
  record(false, s.number, m);
}

void TestManager::onData(Session& s, std::string_view bytes) {
  if (!s.seenData) {
    s.seenData = true;
    // Only the first chunk is tested, and a method counts only with its trailing space.
    for (const char* method : {"GET ", "POST ", "HEAD ", "PUT ", "DELETE "}) {
      if (bytes.substr(0, std::strlen(method)) == method) s.web = true;
    }
    if (s.web) {
      // A web connection moves out of sessions_ so that latestConnection, send and pushUpdate keep
      // to protocol sessions. webSessions_ then keeps it alive, as the data handler holds just a
      // weak pointer.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(sessions_.begin(), sessions_.end(),
                             [&](const std::shared_ptr<Session>& p) { return p.get() == &s; });
      if (it != sessions_.end()) {
        webSessions_.push_back(*it);
        sessions_.erase(it);
      }
    }
  }
  if (s.web) {
    onWebData(s, bytes);
    return;
  }
  std::vector<WireMessage> messages = s.reader.feed(bytes);
  // The lock covers recording and handling of the whole chunk. A test that sees a subscribe
  // through waitFor can therefore call pushUpdate at once: the subscription is already in place
  // and its answer has been dealt with.
  std::lock_guard<std::mutex> lock(mutex_);
  for (WireMessage& m : messages) {
    record(true, s.number, m);
    handle(s, std::move(m));
  }
}

// Called with mutex_ held.
void TestManager::reply(Session& s, const WireMessage& request, Json body, const std::string& sessionId) {
  // By now handle has applied the request, so a fault changes the answer but not effects such as a
  // new subscription or session id.
  auto it = faults_.find(request.verb);
  Fault fault;
  // A positive count is used up one answer at a time, zero means spent, and a negative count lasts
  // until the fault is replaced or cleared. With times = 2, the third request is answered
  // normally.
  if (it != faults_.end() && it->second.times != 0) {
    fault = it->second;
    if (it->second.times > 0) --it->second.times;
  }
  std::string id = request.id;
  switch (fault.kind) {
    case Fault::None:
    case Fault::Delay:
      break;
    case Fault::Withhold:
      // Only a reference to the session is at hand, so the list is searched for its shared
      // pointer. The answer is kept ready-made for releaseWithheld.
      for (auto& shared : sessions_) {
        if (shared.get() == &s) withheld_.push_back({shared, request, body, sessionId});
      }
      return;
    case Fault::UnknownId:
      id = std::to_string(++unknownId_);
      break;
    case Fault::Close:
      s.conn->close();
      return;
    case Fault::StopReading:
      // The request stays unanswered, and reading stays off until someone calls setReading(true)
      // on the connection.
      s.conn->setReading(false);
      return;
    case Fault::Error:
      // The body is replaced, but the session id still goes out, even that of a session just
      // opened.
      body = statusBody(fault.code);
      break;
  }
  // The connection sends its queue in order, so a delayed answer also holds back those queued
  // after it.
  sendOn(s, "status", id, sessionId, body, fault.kind == Fault::Delay ? fault.delay : Millis(0));
}

// Called with mutex_ held.
void TestManager::handle(Session& s, WireMessage&& m) {
  if (!m.fault.empty()) return;  // recorded; a manager has nothing to answer
  const std::string& verb = m.verb;
  if (verb == "new_session") {
    // Stays empty unless newSessionReply opens a session, so refusals and challenges go out
    // without an id.
    std::string sessionId;
    Json body = newSessionReply(s, m, sessionId);
    reply(s, m, std::move(body), sessionId);
  } else if (verb == "renew_session") {
    // The first test keeps a request with an empty id from matching a connection that has no
    // session yet.
    const bool known = !s.sessionId.empty() && m.sessionId == s.sessionId;
    Json body = statusBody(known ? "success" : "not_initialized");
    if (known) body["time"] = policy_.time.empty() ? nowMicros() : policy_.time;
    reply(s, m, std::move(body), m.sessionId);
  } else if (verb == "end_session") {
    reply(s, m, statusBody("success"), m.sessionId);
  } else if (verb == "subscribe") {
    const std::string channel = m.str("channel");
    auto refused = refused_.find(channel);
    auto found = channels_.find(channel);
    if (refused != refused_.end()) {
      reply(s, m, statusBody(refused->second), m.sessionId);
    } else if (found == channels_.end()) {
      reply(s, m, statusBody("not_allowed"), m.sessionId);
    } else {
      // Noted before the answer goes out, so updates reach this session even when a fault
      // withholds the answer. The refused and unknown cases above leave no subscription.
      s.subscriptions.insert(channel);
      Json body = statusBody("success");
      body["channel"] = channel;
      body["marker"] = std::to_string(found->second.serial);
      body["data"] = found->second.data;
      reply(s, m, std::move(body), m.sessionId);
    }
  } else if (verb == "get") {
    const std::string channel = m.str("channel");
    const std::string key = m.str("key");
    const auto* table = channel == "public_keys::attributes"    ? &publicKeys_
                        : channel == "certificates::attributes" ? &certificates_
                                                                : nullptr;
    // Without a table the iterator just needs some value of the right type; the null test further
    // down comes first, so it is not compared with another map's end.
    auto it = table != nullptr ? table->find(key) : publicKeys_.end();
    auto given = getData_.find(channel + "/" + key);
    if (given != getData_.end()) {
      Json body = statusBody("success");
      body["channel"] = channel;
      // Data set by the test is sent as it stands, whereas a table entry is wrapped as an object
      // with the key as its one member.
      body["data"] = given->second;
      reply(s, m, std::move(body), m.sessionId);
    } else if (table == nullptr || it == table->end()) {
      reply(s, m, statusBody("not_allowed"), m.sessionId);
    } else {
      Json body = statusBody("success");
      body["channel"] = channel;
      body["data"] = Json{{key, it->second}};
      reply(s, m, std::move(body), m.sessionId);
    }
  } else if (verb == "publish") {
    const bool silent = m.isProto ? (m.proto && m.proto->silent_publish())
                                  : (m.json.contains("silent_publish") && m.json["silent_publish"] == true);
    // Leaving before reply means a silent publish does not use up a counted fault.
    if (silent) return;
    // Protobuf publishes are looked up under the empty name and so get the fallback code.
    const std::string channel = m.isProto ? "" : m.str("channel");
    auto it = publishStatus_.find(channel);
    // The channel's own code comes first, then the fallback, then "success". With just "" set to
    // "not_allowed", every publish that is not silent gets "not_allowed".
    if (it == publishStatus_.end()) it = publishStatus_.find("");
    reply(s, m, statusBody(it == publishStatus_.end() ? "success" : it->second), m.sessionId);
  } else if (verb == "clear_marker") {
    // Kept as channel, space, marker for clearedMarkers; this verb gets no answer.
    cleared_.push_back(m.str("channel") + " " + m.str("marker"));
  }
  // Anything else from the agent (update, status, unknown verbs) is only recorded.
}

// Called with mutex_ held.
Json TestManager::newSessionReply(Session& s, const WireMessage& m, std::string& sessionId) {
  // With AuthRequired, opening a session takes two requests: the first is given a challenge, the
  // second brings its signature. Open skips this, and the other modes return before any session
  // exists.
  const SessionPolicy& p = policy_;
  switch (p.mode) {
    case SessionPolicy::NotInitialized:
      return statusBody("not_initialized");
    case SessionPolicy::Refuse:
      return statusBody(p.refuseCode);
    case SessionPolicy::AuthRequired: {
      const std::string signature = m.str("signature");
      // A signature with no challenge pending cannot be checked, so it gets a fresh challenge too.
      // An unsigned request replaces a challenge still pending.
      if (signature.empty() || s.challenge.empty()) {
        std::string raw(32, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32);
        // The 32 random bytes become 44 characters of text; the agent signs the bytes, not the
        // text.
        s.challenge = base64(raw);
        Json body = statusBody("auth_required");
        body["challenge"] = s.challenge;
        return body;
      }
      const bool ok = verifySignature(&s, s.challenge, signature);
      challenges_.emplace_back(s.challenge, ok);
      if (ok) {
        // The answered challenge becomes the cookie that web requests may present, tied to the
        // signer's HIT. It must be copied before the challenge is cleared below.
        s.cookie = s.challenge;
        in6_addr hit{};
        char text[INET6_ADDRSTRLEN] = {};
        if (CryptoUtils::qvl_getHITFromCert(signerCert(&s).get(), hit) == 0 &&
            ::inet_ntop(AF_INET6, &hit, text, sizeof text) != nullptr)
          s.cookieHit = text;
      }
      // Cleared whether or not the signature held, so each challenge can be answered once and a
      // failed attempt must start over.
      s.challenge.clear();
      if (!ok) return statusBody("not_allowed");
      break;
    }
    case SessionPolicy::Open:
      break;
  }
  // Each success gives the connection a new id, and renew_session then accepts only the latest.
  // sessionIds_ keeps the earlier ones for the test.
  s.sessionId = randomHex(8);
  sessionId = s.sessionId;
  sessionIds_.push_back(s.sessionId);
  Json body = statusBody("success");
  body["shared_key"] = p.sharedKey;
  body["version"] = p.version;
  body["instance_uid"] = p.instanceUid;
  body["time"] = p.time.empty() ? nowMicros() : p.time;
  body["session_timeout"] = p.sessionTimeout;
  // Left out entirely when the policy does not set it, so a test can tell a missing field from
  // false.
  if (p.managed) body["managed"] = *p.managed;
  if (!p.capabilities.is_null()) body["capabilities"] = p.capabilities;
  return body;
}

void TestManager::setWebReply(const std::string& path, int code, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path must equal the request's target exactly, including any query string.
  webReplies_[path] = {code, body};
}

std::vector<WebRequest> TestManager::webRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webRequests_;
}

// Called with mutex_ held.
bool TestManager::liveCookie(const std::string& cookie, const std::string& hit) const {
  // Missing headers arrive here as empty strings, and a session opened without a challenge has an
  // empty cookie. Without this check the two would match.
  if (cookie.empty() || hit.empty()) return false;
  for (const auto& t : sessions_) {
    // The cookie lasts as long as its protocol connection is open. The HIT is compared as text, so
    // the header must be spelled the way inet_ntop writes it.
    if (t->cookie == cookie && !t->sessionId.empty() && !t->conn->closed() && t->cookieHit == hit)
      return true;
  }
  return false;
}

void TestManager::onWebData(Session& s, std::string_view bytes) {
  // A request may come in several chunks. Each call parses the buffer from the start and returns
  // until the head and the whole body are there.
  s.webBuffer.append(bytes);
  const size_t end = s.webBuffer.find("\r\n\r\n");
  if (end == std::string::npos) return;
  WebRequest r;
  r.netns = s.netns;
  r.head = s.webBuffer.substr(0, end);
  // Header values by lower-case name.
  std::map<std::string, std::string> headers;
  // pos stands on the line break before each header. In "GET / HTTP/1.1\r\nHost: a" it is 14, so
  // the line starts at 16 and gives "host" with the value "a". A repeated header keeps its last
  // value.
  size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos && pos < r.head.size()) {
    const size_t next = r.head.find("\r\n", pos + 2);
    const std::string line =
        r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      headers[name] = line.substr(v);
    }
    pos = next;
  }
  const size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
  // The 4 is the length of the blank-line separator found above.
  if (s.webBuffer.size() < end + 4 + length) return;
  r.body = s.webBuffer.substr(end + 4, length);
  const size_t sp1 = r.head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : r.head.find(' ', sp1 + 1);
  // A request line without two spaces leaves method and path empty.
  if (sp2 != std::string::npos) {
    r.method = r.head.substr(0, sp1);
    r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::string body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r.byCertificate = s.conn->transport() == Transport::Tls && s.conn->hasClientCert();
    r.byCookie = liveCookie(headers["x-qvl-cookie"], headers["x-hit"]);
    // A request needs a client certificate or a live cookie, except for the reachability path.
    // That path still gets 404 unless a reply was set for it.
    if (!r.byCertificate && !r.byCookie && r.path != kReachabilityCheck) {
      r.status = 401;
    } else {
      auto it = webReplies_.find(r.path);
      r.status = it == webReplies_.end() ? 404 : it->second.first;
      if (it != webReplies_.end()) body = it->second.second;
    }
    // Stored before the response is queued, so a test that has seen the client get its answer
    // finds the request in webRequests.
    webRequests_.push_back(r);
  }
  cv_.notify_all();
  std::string reply = "HTTP/1.1 " + std::to_string(r.status) +
                      " Status\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
  // For HEAD the Content-Length above still gives the size the body would have had.
  if (r.method != "HEAD") reply += body;
  s.conn->send(reply);
  // One request per connection, as the Connection header announces; the close waits for the queued
  // response.
  s.conn->closeAfterSend();
}

bool TestManager::checkSignature(const std::string& challenge, const std::string& signature) const {
  std::lock_guard lock(mutex_);
  // Uses the latest session for the choice of certificate; with none, the policy's or the test
  // device's certificate decides.
  return verifySignature(sessions_.empty() ? nullptr : sessions_.back().get(), challenge, signature);
}

// Called with mutex_ held.
X509Ptr TestManager::signerCert(const Session* s) const {
  // The policy's credential comes first, then the certificate the client showed in TLS, then the
  // test device's. A policy credential without a certificate falls through to the test device's,
  // not to the client's.
  X509Ptr cert = policy_.authCert != nullptr ? policy_.authCert->cert
                 : s != nullptr              ? s->conn->clientCert()
                                             : X509Ptr();
  return cert ? cert : pki_.device().cert;
}

bool TestManager::verifySignature(const Session* s, const std::string& challenge,
                                  const std::string& signature) const {
  std::string message, sig;
  // Both texts are base64, and the signature is checked over the decoded challenge bytes with
  // SHA-256. Text that does not decode counts as a failed check.
  if (!unbase64(challenge, message) || !unbase64(signature, sig)) return false;
  const X509Ptr cert = signerCert(s);
  // X509_get_pubkey returns a reference of its own, which is why the key is freed below.
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr && ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both free functions accept null, so this also covers a missing key or context.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace velomar::testmgr
