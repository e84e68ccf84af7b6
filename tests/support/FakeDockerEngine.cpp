/*
 * Plays the container part of the Docker API over an HttpsTestServer that speaks plain HTTP on a
 * unix socket. The server's thread passes each request to handle(), which picks a route from the
 * path and answers from the container list and the statuses the test set. A create appends a
 * container, a start changes its status and sandbox key, and an inspection or find() shows the
 * result. The test's thread and the server's thread share this state, so the public setters,
 * find() and handle() take mutex_.
 */
#include "support/FakeDockerEngine.h"

#include <cstdio>

namespace velomar::test {

namespace {
constexpr const char* kPrefix = "/v1.41/containers/";

// Quotes text as a JSON string by putting a backslash before each quote or backslash: a"b becomes
// "a\"b".
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

FakeDockerEngine::FakeDockerEngine(const std::string& socketPath) : path_(socketPath) {
  HttpsTestServer::Options o;
  o.tls = false;
  o.unixPath = socketPath;
  server_ = std::make_unique<HttpsTestServer>(o);
  // The handler captures this, which holds because server_ is the last member: it is destroyed
  // first, and its destructor joins the thread before the mutex and the containers go.
  server_->setHandler(
      [this](const HttpsTestServer::Request& r, int& code, std::string& body) { handle(r, code, body); });
}

std::string FakeDockerEngine::listed(const std::string& id, const std::string& name,
                                     const std::string& networks) {
  return R"({"Id":")" + id + R"(","Names":["/)" + name +
         R"("],"State":"running","Image":"img","Created":5,)" + R"("NetworkSettings":{"Networks":)" +
         networks + "}}";
}

void FakeDockerEngine::setList(int code, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  listCode_ = code;
  listBody_ = body;
}

void FakeDockerEngine::add(const Container& container) {
  std::lock_guard<std::mutex> lock(mutex_);
  containers_.push_back(container);
}

// Matches by name only, not by id, and drops every container of that name; an unknown name changes
// nothing.
void FakeDockerEngine::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(containers_, [&](const Container& c) { return c.name == name; });
}

void FakeDockerEngine::setCreateStatus(int code, const std::string& warningsJson) {
  std::lock_guard<std::mutex> lock(mutex_);
  createCode_ = code;
  warnings_ = warningsJson;
}

void FakeDockerEngine::setStartStatus(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  startCode_ = code;
}

void FakeDockerEngine::setInspectStatus(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  inspectCode_ = code;
}

// The callback runs on the server's thread with mutex_ held, so it must not call back into this
// object's locking methods, or it would deadlock.
void FakeDockerEngine::onStart(std::function<std::string(const std::string&)> sandboxFor) {
  std::lock_guard<std::mutex> lock(mutex_);
  sandboxFor_ = std::move(sandboxFor);
}

// Hands out a copy, since a pointer into containers_ could dangle once the lock is released. When
// nothing matches, out keeps its old value.
bool FakeDockerEngine::find(const std::string& nameOrId, Container& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Container& c : containers_) {
    if (c.name == nameOrId || c.id == nameOrId) {
      out = c;
      return true;
    }
  }
  return false;
}

// The caller must hold mutex_, and the pointer is good only until containers_ next changes. With
// duplicates the first added wins.
FakeDockerEngine::Container* FakeDockerEngine::lookup(const std::string& nameOrId) {
  for (Container& c : containers_)
    if (c.name == nameOrId || c.id == nameOrId) return &c;
  return nullptr;
}

void FakeDockerEngine::handle(const HttpsTestServer::Request& request, int& code, std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& path = request.path;
  // Returning with code still 0 passes the request back to the server, which has no fixed replies
  // here and so answers 404.
  if (path.rfind(kPrefix, 0) != 0) return;
  const std::string rest = path.substr(std::string(kPrefix).size());
  if (rest == "json" || rest.rfind("json?", 0) == 0) {
    code = listCode_;
    body = listBody_;
    return;
  }
  if (rest.rfind("create?name=", 0) == 0 && request.method == "POST") {
    code = createCode_;
    if (createCode_ >= 400) {
      body = R"({"message":"create refused"})";
      return;
    }
    // 64 hexadecimal digits and the terminating NUL; the first id is 63 zeros and a 1.
    char id[65];
    std::snprintf(id, sizeof id, "%064x", nextId_++);
    // The name is what follows the 12 characters of "create?name=". The sandbox key stays empty
    // until a start.
    containers_.push_back(Container{id, rest.substr(12), "created", ""});
    body = R"({"Id":")" + std::string(id) + R"(","Warnings":)" + warnings_ + "}";
    return;
  }
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return;
  const std::string key = rest.substr(0, slash);
  const std::string action = rest.substr(slash + 1);
  Container* c = lookup(key);
  if (action == "start" && request.method == "POST") {
    if (c == nullptr) {
      code = 404;
      body = R"({"message":"no such container"})";
    } else if (startCode_ >= 400) {
      code = startCode_;
      body = R"({"message":"start refused"})";
    } else {
      // Any start status below 400 marks the container running, even one that was running already.
      code = startCode_;
      c->status = "running";
      if (sandboxFor_) c->sandboxKey = sandboxFor_(c->name);
    }
    return;
  }
  if (action != "json") return;
  // A forced status comes before the lookup result, so it also hides a missing container.
  if (inspectCode_ != 0) {
    code = inspectCode_;
    body = R"({"message":"inspect refused"})";
  } else if (c == nullptr) {
    code = 404;
    body = R"({"message":"No such container: )" + key + "\"}";
  } else {
    code = 200;
    body = R"({"Id":)" + jsonText(c->id) + R"(,"Name":)" + jsonText("/" + c->name) +
           R"(,"State":{"Status":)" + jsonText(c->status) + R"(},"NetworkSettings":{"SandboxKey":)" +
           jsonText(c->sandboxKey) + "}}";
  }
}

}  // namespace velomar::test
