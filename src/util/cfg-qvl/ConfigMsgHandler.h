// The daemon's end of the agent-to-daemon message path: the thread
// "plugin-mh" takes the JSON messages that the agent's writers queue (lines
// parsed, and the configuration as its tree) and turns each into a call on
// the plug-in; its idle work is the plug-in's periodic save pass and giving
// the freed heap back.
//
//   ConfigMsgHandler::getInstance()->start();   // hipcfg_start
//   HipConfigFifoWriter::getInstance()->setRelayEnabled(true);   // any agent thread
#pragma once

#include "map2/client/MessageHandler.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

class HipConfigPlugin;

class ConfigMsgHandler : public MessageHandler<JsonMessage> {
 public:
  // The process's handler, created on the first call and never destroyed;
  // from then on every agent-to-daemon line queues here.
  static ConfigMsgHandler* getInstance();

  // A handler of its own for `plugin` (tests, the fuzzer): it is not made
  // the destination of the agent's lines.
  explicit ConfigMsgHandler(HipConfigPlugin& plugin);
  ~ConfigMsgHandler() override;

  void handle(JsonMessage* message) override;
  void idle() override;

 private:
  struct Process {};
  explicit ConfigMsgHandler(Process);
  void dhcpPassthrough(const JsonMessage& message);

  HipConfigPlugin& plugin_;
};

extern "C" void* c_configmsghandler_getinstance();
