/*
 * Runs a real JSON-RPC server inside the test process and lets a table of handlers, keyed by
 * method name, decide what it answers. A request enters through the binding of its method, which
 * copies it into a Request and passes it to handle(); that records it, runs the handler with an
 * Exchange to answer through, and then counts it as handled. The handlers, the recorded requests,
 * the held replies and the peer and policy data are shared between the server's thread and the
 * test's, under one mutex. Handlers are registered before the server starts, and they outlive a
 * stop or restart.
 */
#include "TestDaemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace velomar::test {
namespace {

std::string currentSocket() {
  std::string path;
  if (!ProfileUtils::file_in_current(path, "velomar.sock"))
    throw std::runtime_error("test daemon: no current profile");
  return path;
}

// The server binds in its own thread: connect until it listens. Bounded for
// a loaded machine.
bool waitListening(const std::string& path) {
  // 1500 attempts with 20 ms between them give the server about 30 seconds.
  for (int attempt = 0; attempt < 1500; ++attempt) {
    // The type has to match the server's socket, since connecting to a Unix socket of another type
    // fails.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zero left by addr{} still ends the
    // path.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Turns text into a JSON string literal, with the escaping done by JsonHash. For abc the hash
// prints as {"s":"abc"}, 11 characters with the colon at 4, so 5 characters from position 5 are
// taken: "abc" with its quotes. The first colon is the one after the key, so colons inside the
// text do no harm.
std::string quoted(const std::string& text) {
  JsonHash h;
  h.add("s", text);
  const std::string all = h.toString();  // {"s":"..."}
  const size_t colon = all.find(':');
  return all.substr(colon + 1, all.size() - colon - 2);
}

}  // namespace

void TestDaemon::Exchange::reply(const std::string& resultJson) {
  server_.sendResult(request.id, resultJson, request.fd);
}

void TestDaemon::Exchange::error(int code, const std::string& message) {
  server_.sendError(request.id, code, message, request.fd);
}

void TestDaemon::Exchange::notify(const std::string& method, const std::string& paramsJson) {
  server_.sendNotification(method, paramsJson, request.fd);
}

void TestDaemon::Exchange::notifyAll(const std::string& method, const std::string& paramsJson) {
  server_.sendNotification(method, paramsJson, -1);
}

// Keeps the id and descriptor by value, because the request itself is gone by the time
// releaseHeld() sends the reply.
void TestDaemon::Exchange::holdReply(const std::string& resultJson) {
  std::lock_guard<std::mutex> lock(daemon_.mutex_);
  daemon_.held_.push_back({request.id, request.fd, resultJson});
}

TestDaemon::TestDaemon() : TestDaemon(currentSocket()) {}

TestDaemon::TestDaemon(const std::string& socketPath) : path_(socketPath) {
  on("velsh_ping", [this](Exchange& x) {
    int job = 0;
    {
      // The lock covers just the counter. Job numbers start at 1 and go on counting across
      // restart().
      std::lock_guard<std::mutex> lock(mutex_);
      job = ++pingJobs_;
    }
    std::unique_ptr<JsonNode> sent(JsonUtil::parse(x.request.params));
    const JsonHash* asked = sent ? sent->asObject() : nullptr;
    const std::string target = asked ? asked->getStringValue("ip_address") : "";
    // The key carries its own JSON quotes, so it can be pasted into each text below: the first job
    // gives "ping-1".
    const std::string key = "\"ping-" + std::to_string(job) + "\"";
    x.reply("{\"key\":" + key + "}");
    x.notify("ping_ovl", "{\"key\":" + key + ",\"status\":\"started\"}");
    // The target came from the client, so it goes through quoted(); a request without an address
    // yields an empty string here.
    x.notify("ping_ovl", "{\"key\":" + key + ",\"status\":\"update\",\"replies\":[" + quoted(target) +
                             "],\"latencies\":[0.25]}");
    x.notify("ping_ovl", "{\"key\":" + key + ",\"status\":\"done\"}");
  });
  serveHip();
  start();
}

TestDaemon::~TestDaemon() {
  // The server's thread is joined before the handlers it might run go.
  closeServer();
  bindings_.clear();
  ::unlink(path_.c_str());
}

void TestDaemon::start() {
  auto server = std::make_unique<JsonRpcServer>(path_);
  // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
  // reference stays good and listen() can run without the lock.
  JsonRpcServer& listening = *server;
  {
    // server_ is set before listening starts, as handle() runs no handler while it is null.
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = std::move(server);
  }
  if (!listening.listen() || !waitListening(path_))
    throw std::runtime_error("test daemon: not listening on " + path_);
}

void TestDaemon::closeServer() {
  // Handlers read `server_` under the lock; the server, which joins its
  // thread, goes outside it, since a running handler takes the lock too.
  std::unique_ptr<JsonRpcServer> server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server = std::move(server_);
  }
  server.reset();
}

void TestDaemon::stop() {
  closeServer();
  ::unlink(path_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // Held replies name connections of the server just closed, so they cannot be sent after a
  // restart.
  held_.clear();
}

void TestDaemon::restart() {
  stop();
  start();
}

void TestDaemon::bind(const std::string& method) {
  // One binding per method is enough: it finds the handler by name on each request, so a later
  // on() for the same method just replaces the handler.
  if (bindings_.count(method) != 0) return;
  auto binding =
      std::make_shared<JsonRpcDispatcher::Binding>(method, [this, method](JsonRpcMessage* message) {
        Request request;
        request.method = method;
        const JsonNode* params = message->get("params");
        request.params = params == nullptr ? "" : params->toString();
        request.id = message->getMessageId();
        request.fd = message->getReturnFd();
        request.text = message->toString();
        handle(method, request);
      });
  bindings_[method] = binding;
}

// Copies the handler under the lock and runs it outside, since handlers such as the ping one or
// holdReply() take the same non-recursive mutex. A handler replaced by on() while it runs finishes
// on its copy.
void TestDaemon::handle(const std::string& method, const Request& request) {
  Handler handler;
  JsonRpcServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so a client that already has its answer finds the request
    // in requests().
    requests_.push_back(request);
    auto it = handlers_.find(method);
    if (it != handlers_.end()) handler = it->second;
    server = server_.get();
  }
  if (handler && server != nullptr) {
    Exchange exchange(*this, *server, request);
    handler(exchange);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted after the handler returns, and also when none ran, so waitHandled() does not wake
    // for a request still being answered.
    ++handled_;
  }
  changed_.notify_all();
}

void TestDaemon::on(const std::string& method, Handler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[method] = std::move(handler);
  }
  // Bound after the handler is stored, so the first request through a new binding finds it.
  bind(method);
}

void TestDaemon::answer(const std::string& method, const std::string& resultJson) {
  on(method, [resultJson](Exchange& x) { x.reply(resultJson); });
}

void TestDaemon::fail(const std::string& method, int code, const std::string& message) {
  on(method, [code, message](Exchange& x) { x.error(code, message); });
}

void TestDaemon::notFound(const std::string& method) {
  fail(method, -32601, "method not found");
}

void TestDaemon::silent(const std::string& method) {
  // An empty handler still binds the method, so the request is recorded and counted while the
  // client gets no answer.
  on(method, [](Exchange&) {});
}

void TestDaemon::late(const std::string& method, const std::string& resultJson) {
  on(method, [resultJson](Exchange& x) { x.holdReply(resultJson); });
}

// A level of "DEBUG" for the log name "hip" writes hipd.log_level=debug and answers "set
// hipd.log_level=debug". The level is checked for being empty, not against a list of known levels.
void TestDaemon::serveSetLogLevel() {
  on("set_log_level", [](Exchange& x) {
    std::unique_ptr<JsonNode> sent(JsonUtil::parse(x.request.params));
    const JsonHash* params = sent ? sent->asObject() : nullptr;
    if (params == nullptr) return x.error(-32602, "missing params");
    std::string level = params->getStringValue("level");
    DeviceUtils::toLower(level);
    if (level.empty()) return x.error(-32602, "invalid log level");
    const std::string& name = params->getStringValue("log_name");
    const std::string key = name == "global" ? "log_level"
                            : name == "hip"  ? "hipd.log_level"
                            : name == "vnm2" ? "vnm2.log_level"
                                             : "";
    if (key.empty()) return x.error(-32602, "invalid log name");
    if (!ConfigUtils::setConfigValue(DeviceUtils::getConfigPath("vantor.conf"), key, level))
      return x.error(-32602, "error writing config value (" + key + "=" + level + ")");
    x.reply(quoted("set " + key + "=" + level));
  });
}

int TestDaemon::releaseHeld() {
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the list under the lock, so each held reply is tried once; one that fails
    // to send is not counted and not put back.
    held.swap(held_);
  }
  int sent = 0;
  for (const auto& h : held)
    if (server_ && server_->sendResult(h.id, h.result, h.fd)) ++sent;
  return sent;
}

bool TestDaemon::notifyAll(const std::string& method, const std::string& paramsJson) {
  return server_ && server_->sendNotification(method, paramsJson, -1);
}

std::vector<TestDaemon::Request> TestDaemon::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<TestDaemon::Request> TestDaemon::requests(const std::string& method) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.method == method) out.push_back(r);
  return out;
}

// The count is a total since construction, not since this call: after three handled requests,
// waiting for the next one takes a count of 4. Returns false when the time runs out first.
bool TestDaemon::waitHandled(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

void TestDaemon::setHipPeers(std::vector<HipPeer> peers) {
  std::lock_guard<std::mutex> lock(mutex_);
  hipPeers_ = std::move(peers);
}

void TestDaemon::setPolicyCache(std::vector<std::string> entries, int maxEntries) {
  std::lock_guard<std::mutex> lock(mutex_);
  policyEntries_ = std::move(entries);
  policyMax_ = maxEntries;
}

std::string TestDaemon::probeResult(const std::string& hit, const std::string& state, const std::string& src,
                                    const std::string& dst) {
  JsonHash params;
  params.add("command", "probe");
  params.add("state", state);
  params.add("peer_hit", hit);
  params.add("src_addr", src);
  params.add("dst_addr", dst);
  return params.toString();
}

void TestDaemon::serveHip() {
  on("peer", [this](Exchange& x) {
    std::unique_ptr<JsonNode> sent(JsonUtil::parse(x.request.params));
    const JsonHash* asked = sent ? sent->asObject() : nullptr;
    if (asked == nullptr || asked->getStringValue("command") != "search") {
      x.error(-32602, "invalid params");
      return;
    }
    const std::string& text = asked->getStringValue("search");
    std::vector<HipPeer> peers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peers = hipPeers_;
    }
    auto* list = new JsonArray();
    for (const auto& p : peers) {
      // The newlines keep a search from matching across two fields: with uid "ab" and hit "cd",
      // "bc" finds nothing. An empty search text matches each peer.
      if ((p.uid + "\n" + p.hit + "\n" + p.lsi + "\n" + p.ulIp + "\n" + p.ipNat).find(text) ==
          std::string::npos)
        continue;
      auto* record = new JsonHash();
      record->add("qtf_uid", p.uid);
      record->add("hit", p.hit);
      record->add("lsi", p.lsi);
      record->add("ul_ip", p.ulIp);
      record->add("ip_nat", p.ipNat);
      list->push_back(record);
    }
    JsonHash result;
    result.add("peers", list);
    x.reply(result.toString());
  });
  on("tunnel", [this](Exchange& x) {
    std::unique_ptr<JsonNode> sent(JsonUtil::parse(x.request.params));
    const JsonHash* asked = sent ? sent->asObject() : nullptr;
    if (asked == nullptr || asked->getStringValue("command").empty()) {
      x.error(-32602, "invalid params");
      return;
    }
    x.reply("{}");
    const JsonArray* hits = asked->getArrayValue("peer_hits");
    // Commands other than probe end here with the empty result as their whole answer.
    if (asked->getStringValue("command") != "probe" || hits == nullptr) return;
    std::vector<HipPeer> peers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peers = hipPeers_;
    }
    // After the reply: the shell reads the reply first, then the results.
    for (const JsonNode* hit : *hits) {
      // Results follow the order of the hits asked for; a hit listed twice is announced twice, an
      // unknown one not at all.
      for (const auto& p : peers)
        if (hit != nullptr && hit->getValue() == p.hit && !p.probeState.empty())
          x.notifyAll("tunnel", probeResult(p.hit, p.probeState, p.srcAddr, p.dstAddr));
    }
  });
  on("dump_policy_cache", [this](Exchange& x) {
    std::string entries;
    int max = 0;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Entries are already JSON texts, so they are joined unquoted: [1] and [2] become [1],[2].
      // Reading them with the limit and the count under one lock keeps the three consistent.
      for (const auto& e : policyEntries_) entries += (entries.empty() ? "" : ",") + e;
      max = policyMax_;
      count = policyEntries_.size();
    }
    x.reply("{\"policy_cache\":{\"num_entries\":" + std::to_string(count) +
            ",\"max_entries\":" + std::to_string(max) + ",\"entries\":[" + entries + "]}}");
  });
  on("clear_policy_cache", [this](Exchange& x) {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The size is taken before clearing: with three entries the first call answers 3, and a
      // repeat answers 0.
      count = policyEntries_.size();
      policyEntries_.clear();
    }
    x.reply("{\"original_size\":" + std::to_string(count) + "}");
  });
}

}  // namespace velomar::test
