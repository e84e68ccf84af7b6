// For tests of the DNS subscriptions of bypass host names: an overlay model
// naming hosts, and the plug-in's end of the agent's "resolved_ip" messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/client/MessageHandler.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace cachetest {

// The plug-in's end: keeps what the agent sends it.
class PluginSink : public MessageHandler<JsonMessage> {
 public:
  PluginSink() : MessageHandler<JsonMessage>("plugin-sink") {
    HipConfigMsgDirectWriter::setConfigMsgHandler(this);
  }
  ~PluginSink() override {
    HipConfigMsgDirectWriter::setConfigMsgHandler(nullptr);
    stop();
  }
  void handle(JsonMessage* message) override {
    if (message->getStringValue("msg") != "resolved_ip") return;
    const JsonArray* ips = message->getArrayValue("ips");
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(message->getStringValue("name") + (message->getBoolValue("add") ? " add " : " del ") +
                    (ips != nullptr ? ips->toString() : "-"));
    changed.notify_all();
  }
  // The lines once there are `count`; what there is after a generous wait.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
    return lines;
  }
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

inline std::shared_ptr<M2OverlayConfig> modelWithHosts(const std::vector<std::string>& hosts) {
  auto model = std::make_shared<M2OverlayConfig>();
  int64_t id = 1;
  for (const std::string& host : hosts)
    model->bypassHosts[host] = std::make_shared<M2BypassHost>(id++, nullptr, host, "host " + host);
  return model;
}

}  // namespace cachetest
