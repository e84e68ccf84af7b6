/*
 * Turns each line of a local FIFO into a message object and passes it to the dispatcher's queue,
 * except a reconnect request, which acts on the current connection directly. The base class does
 * the reading and calls newMessage for each line. getInstance ties the one shared reader to its
 * FIFO path.
 */
#include "map2/client/M2FifoReader.h"

#include <memory>

#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/conn/M2Connection.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

using m2client_detail::logsrc;

M2FifoReader* M2FifoReader::getInstance() {
  static M2FifoReader* const instance = new M2FifoReader("vnm2-fifo", DeviceUtils::getRunPath("vnm2-fifo"));
  return instance;
}

M2FifoReader::M2FifoReader(const std::string& name, const std::string& path) : FifoReader(name, path) {}

M2FifoReader::~M2FifoReader() {
  // Reading must end while this class's newMessage still exists, since the base destructor runs
  // after this part of the object is gone.
  shutDown();
}

void M2FifoReader::newMessage(const std::string& line) {
  // A line that does not parse is logged by JsonMessage and still queued:
  // the dispatcher reports it as unsupported.
  auto message = std::make_unique<JsonMessage>(line);
  if (message->getMessageName() != "reconnect") {
    M2MsgHandler::getInstance()->addMessage(message.release());
    return;
  }
  M2Connection* connection = M2Client::currentConnection();
  // "force" only replaces the session check: with no connection object at all, the request is
  // still ignored.
  if (connection != nullptr && (connection->isConnectedWithSession() || message->getBoolValue("force"))) {
    connection->reConnect(0);
    return;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "ignoring reconnect request because vnm2 is not connected to MAP");
}
