// The agent's end of the in-process path to the configuration plug-in: each
// one-line JSON message is parsed and queued for the plug-in's handler
// thread, and a message already built (the configuration) is queued as it
// is. No file or socket lies between the two halves.
//
//   HipConfigMsgDirectWriter::setConfigMsgHandler(handler);   // the handler's constructor
//   writer.sendMessage(R"({"msg":"hello","source":"vnm2"})" "\n", false);
#pragma once

#include <atomic>
#include <memory>
#include <string>

template <class T>
class MessageSink;
class JsonMessage;

class HipConfigMsgDirectWriter {
 public:
  HipConfigMsgDirectWriter() = default;
  virtual ~HipConfigMsgDirectWriter() = default;

  // The destination of every line from now on; set once, by the plug-in's
  // handler (a MessageHandler of the agent's).
  static void setConfigMsgHandler(MessageSink<JsonMessage>* handler);
  static MessageSink<JsonMessage>* configMsgHandler();

  // Without a registered handler the line is lost (the plug-in has not
  // started); `buffered` is accepted and has no meaning on this path.
  // True when a handler took the line.
  bool sendMessage(const std::string& line, bool buffered);
  // A message already built: handed over as it is, not written as a line
  // and parsed again (a large configuration would be held twice more).
  bool sendMessage(std::unique_ptr<JsonMessage> message);
  void flush() {}
  void hello(const std::string& source);

 private:
  static std::atomic<MessageSink<JsonMessage>*> m_spHandler;
};
