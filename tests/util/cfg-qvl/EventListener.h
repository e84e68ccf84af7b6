// The agent's end of the plug-in's events, for a test body that runs in
// private mounts with the current profile set: a JSON-RPC server on the
// profile's "velomar.sock" that keeps every "velomar_event" notification,
// decoded the way the agent decodes reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AgentSocket.h"
#include "Background.h"
#include "proto/M2ReportNotification.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace plugintest {

struct ReceivedEvent {
  bool hasData = false;
  std::string data;      // the base64 text as sent
  bool decoded = false;  // the agent's decoder took it
  VelomarEvent event;

  // The address columns hold the address bytes.
  static IPAddress address(const std::string& bytes) {
    if (bytes.size() == 4) return IPAddress(AF_INET, bytes.data());
    if (bytes.size() == 16) return IPAddress(AF_INET6, bytes.data());
    return IPAddress();
  }
};

class EventListener {
 public:
  EventListener()
      : binding_("velomar_event", [this](JsonRpcMessage* m) { keep(m->getObjectValue("params")); }),
        server_(plugintest::kAgentSocket) {}
  ~EventListener() { server_.shutdownAndWait(); }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // True once the server takes connections.
  bool start() {
    if (!server_.listen()) return false;
    return velomar::test::waitFor(plugintest::agentSocketListening, std::chrono::seconds(30));
  }

  // Waits until `done` holds for the events received (or a time-out); the
  // events received by then, in order.
  std::vector<ReceivedEvent> waitUntil(const std::function<bool(const std::vector<ReceivedEvent>&)>& done) {
    velomar::test::waitFor(
        [&] {
          std::lock_guard lock(mutex_);
          return done(events_);
        },
        std::chrono::seconds(30));
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<ReceivedEvent> waitFor(size_t n) {
    return waitUntil([n](const std::vector<ReceivedEvent>& got) { return got.size() >= n; });
  }

 private:
  void keep(const JsonHash* params) {
    ReceivedEvent received;
    if (params != nullptr && params->get("data") != nullptr) {
      received.hasData = true;
      received.data = params->getStringValue("data");
    }
    if (received.hasData && !received.data.empty()) {
      std::unique_ptr<M2MessagePB> envelope = M2ReportNotification::receive("velomar_event", params, 1);
      if (envelope != nullptr && envelope->has_velomar_event()) {
        received.decoded = true;
        received.event = envelope->velomar_event();
      }
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(received));
  }

  std::mutex mutex_;
  std::vector<ReceivedEvent> events_;
  JsonRpcDispatcher::Binding binding_;
  JsonRpcServer server_;
};

}  // namespace plugintest
