// For targets whose dispatch thread never runs: takes what was queued for it.
#pragma once

#include <list>
#include <mutex>

#include "map2/client/M2MsgHandler.h"

class DispatchTaker : public MessageHandler<JsonMessage> {
 public:
  static std::list<JsonMessage*> take(MessageHandler<JsonMessage>& handler) {
    std::list<JsonMessage*> taken;
    std::lock_guard lock(handler.*&DispatchTaker::queueMutex);
    taken.swap(handler.*&DispatchTaker::queue);
    return taken;
  }

 private:
  DispatchTaker() : MessageHandler<JsonMessage>("none") {}
};
