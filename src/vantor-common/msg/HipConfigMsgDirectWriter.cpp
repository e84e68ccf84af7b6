#include "vantor-common/msg/HipConfigMsgDirectWriter.h"

#include "map2/client/MessageHandler.h"
#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

std::atomic<MessageHandler<JsonMessage>*> HipConfigMsgDirectWriter::m_spHandler{nullptr};

void HipConfigMsgDirectWriter::setConfigMsgHandler(MessageHandler<JsonMessage>* handler) {
  m_spHandler.store(handler, std::memory_order_release);
}

MessageHandler<JsonMessage>* HipConfigMsgDirectWriter::configMsgHandler() {
  return m_spHandler.load(std::memory_order_acquire);
}

bool HipConfigMsgDirectWriter::sendMessage(const std::string& line, bool) {
  MessageHandler<JsonMessage>* handler = configMsgHandler();
  if (handler == nullptr) return false;
  // A line that does not parse is logged by JsonMessage and still queued:
  // the handler reports it as unsupported.
  handler->addMessage(new JsonMessage(line));
  return true;
}

void HipConfigMsgDirectWriter::hello(const std::string& source) {
  sendMessage(MessageLine("hello").text("source", source).str(), false);
}
