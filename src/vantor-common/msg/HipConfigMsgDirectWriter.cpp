/*
 * Passes messages to one process-wide handler through an atomic pointer. Both sendMessage() forms
 * load the pointer once, so the null check and the call use the same handler, and give up
 * ownership of the message to addMessage().
 */
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"

#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/msg/MessageSink.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

std::atomic<MessageSink<JsonMessage>*> HipConfigMsgDirectWriter::m_spHandler{nullptr};

void HipConfigMsgDirectWriter::setConfigMsgHandler(MessageSink<JsonMessage>* handler) {
  // Pairs with the acquire load: a thread that sees the pointer also sees what was written to the
  // handler before this store.
  m_spHandler.store(handler, std::memory_order_release);
}

MessageSink<JsonMessage>* HipConfigMsgDirectWriter::configMsgHandler() {
  return m_spHandler.load(std::memory_order_acquire);
}

bool HipConfigMsgDirectWriter::sendMessage(const std::string& line, bool) {
  MessageSink<JsonMessage>* handler = configMsgHandler();
  if (handler == nullptr) return false;
  // A line that does not parse is logged by JsonMessage and still queued:
  // the handler reports it as unsupported.
  handler->addMessage(new JsonMessage(line));
  return true;
}

bool HipConfigMsgDirectWriter::sendMessage(std::unique_ptr<JsonMessage> message) {
  MessageSink<JsonMessage>* handler = configMsgHandler();
  // The message was taken by value, so on a false return it is destroyed here and the caller
  // cannot retry with it.
  if (handler == nullptr || message == nullptr) return false;
  handler->addMessage(message.release());
  return true;
}

void HipConfigMsgDirectWriter::hello(const std::string& source) {
  sendMessage(MessageLine("hello").text("source", source).str(), false);
}
