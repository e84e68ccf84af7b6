// What the configuration cache hands to the dispatch thread "m2mh" and to
// the daemon's plug-in, taken from their queues while their threads do not
// run, so a test sees every message in the order it was queued.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map2/client/M2MsgHandler.h"
#include "map2/client/MessageHandler.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace cacheupdatetest {

class QueuedMessages : public MessageHandler<JsonMessage> {
 public:
  // The queued messages, oldest first, taken out of the queue.
  static std::vector<std::unique_ptr<JsonMessage>> take(MessageHandler<JsonMessage>& handler) {
    std::list<JsonMessage*> taken;
    {
      std::lock_guard lock(handler.*&QueuedMessages::queueMutex);
      taken.swap(handler.*&QueuedMessages::queue);
    }
    std::vector<std::unique_ptr<JsonMessage>> out;
    for (JsonMessage* m : taken) out.emplace_back(m);
    return out;
  }
  // How many messages wait, left in the queue.
  static size_t count(MessageHandler<JsonMessage>& handler) {
    std::lock_guard lock(handler.*&QueuedMessages::queueMutex);
    return (handler.*&QueuedMessages::queue).size();
  }
  // "<msg>" or "config <type>" of each queued message, taking them.
  static std::vector<std::string> names(MessageHandler<JsonMessage>& handler) {
    std::vector<std::string> out;
    for (const auto& m : take(handler)) out.push_back(describe(*m));
    return out;
  }
  static std::string describe(const JsonMessage& m) {
    const std::string name = m.getStringValue("msg");
    return name == "config" ? "config " + m.getStringValue("type") : name;
  }
  // Runs the queued jobs as "m2mh" would; returns the other messages.
  static std::vector<std::unique_ptr<JsonMessage>> runJobs(M2MsgHandler& handler) {
    std::vector<std::unique_ptr<JsonMessage>> others;
    for (auto& m : take(handler)) {
      if (m->getMessageName() == "run_async")
        handler.handle(m.get());
      else
        others.push_back(std::move(m));
    }
    return others;
  }

 private:
  QueuedMessages() : MessageHandler<JsonMessage>("none") {}
};

// The plug-in's end of the agent's writer; its thread never runs.
class PluginQueue : public MessageHandler<JsonMessage> {
 public:
  PluginQueue() : MessageHandler<JsonMessage>("plugin-queue") {
    HipConfigMsgDirectWriter::setConfigMsgHandler(this);
  }
  ~PluginQueue() override { HipConfigMsgDirectWriter::setConfigMsgHandler(nullptr); }
  void handle(JsonMessage*) override {}
};

}  // namespace cacheupdatetest
