// A stand-in for the Docker engine's HTTP API on a unix socket: a canned
// container list, and containers by name or id that can be inspected,
// created and started with the statuses a test chooses. Created containers
// get fresh hexadecimal ids; a started one gets the sandbox key that the
// test's callback hands out (a namespace the test made).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/HttpsTestServer.h"

namespace velomar::test {

class FakeDockerEngine {
 public:
  struct Container {
    std::string id;
    std::string name;
    std::string status = "running";
    std::string sandboxKey;
  };

  explicit FakeDockerEngine(const std::string& socketPath);

  // A running container as the list answers it: image "img", created at 5,
  // `networks` the JSON object of its networks by name.
  static std::string listed(const std::string& id, const std::string& name, const std::string& networks);

  const std::string& socketPath() const { return path_; }
  // The answer to "/containers/json" (200 with "[]" until set).
  void setList(int code, const std::string& body);
  void add(const Container& container);
  void remove(const std::string& name);
  // Status of the next creates (201 by default) and the warnings they carry.
  void setCreateStatus(int code, const std::string& warningsJson = "null");
  // Status of the next starts (204 by default).
  void setStartStatus(int code);
  // Status of inspections, whatever the container (0: the real answer).
  void setInspectStatus(int code);
  void onStart(std::function<std::string(const std::string& name)> sandboxFor);
  bool find(const std::string& nameOrId, Container& out) const;
  std::vector<HttpsTestServer::Request> requests() const { return server_->requests(); }

 private:
  void handle(const HttpsTestServer::Request& request, int& code, std::string& body);
  Container* lookup(const std::string& nameOrId);

  std::string path_;
  mutable std::mutex mutex_;
  int listCode_ = 200;
  std::string listBody_ = "[]";
  int createCode_ = 201;
  std::string warnings_ = "null";
  int startCode_ = 204;
  int inspectCode_ = 0;
  int nextId_ = 1;
  std::function<std::string(const std::string&)> sandboxFor_;
  std::vector<Container> containers_;
  std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace velomar::test
