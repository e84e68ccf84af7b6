// The agent's dispatch thread "m2mh": everything that changes the features
// runs here, one message at a time, in posting order. Any thread posts;
// the idle pass moves due debounced jobs into the queue and ticks the
// service's timers and delayed functions.
//
//   M2MsgHandler::getInstance()->runAsync("refresh", [](const JsonHash* m) { ... });
//   M2MsgHandler::getInstance()->debounce("save", fn, 5);  // once, 5 s after the first call
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "map2/client/MessageHandler.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

class JsonNode;

class M2MsgHandler : public MessageHandler<JsonMessage> {
 public:
  using Job = std::function<void(const JsonHash*)>;

  // The process's dispatcher, created on first use and never destroyed; its
  // first call also hooks the feature framework's debouncer and timer
  // runners to it.
  static M2MsgHandler* getInstance();

  // A dispatcher of its own (tests); the process uses getInstance().
  M2MsgHandler();
  // Stops the thread; debounced jobs still pending are dropped unrun.
  ~M2MsgHandler() override;

  void handle(JsonMessage* message) override;
  void idle() override;

  // A job from "{}" with "tag" = tag.
  void runAsync(const std::string& tag, Job fn);
  // A job from `text` with "tag" = tag; a text with a "msg" of its own is
  // dispatched under that name and its callable is not called (unless the
  // name is "run_async").
  void runAsync(const std::string& tag, Job fn, const std::string& text);
  // Delay 0 queues at once. Otherwise one job per tag waits in the pending
  // table: the first callable stays, the deadline only moves later, and it
  // runs at the first idle pass strictly after the deadline.
  void debounce(const std::string& tag, Job fn, uint32_t delaySeconds);

  // {"msg":"config","type":type,"config":<node or {}>}
  void sendConfig(const JsonNode* config, const std::string& type);
  // {"msg":"reload_config"} plus "feature" when the name is not empty.
  void reload(const std::string& feature);
  // {"msg":"posix_signal","signum":n}
  void handleSignal(int signum);

  // Debounced jobs waiting for their deadline.
  size_t pendingCount();

 private:
  std::map<std::string, JsonMessage*> pending;  // guarded by queueMutex
};
