/*
 * Delivers message lines inside the process. A line is parsed first, because its "msg" member
 * decides between the dispatcher's queue and the manager connection.
 */
#include "util/cfg-qvl/MapClientMsgDirectWriter.h"

#include <memory>

#include "map2/cache/M2ClientLink.h"
#include "map2/client/M2MsgHandler.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/msg/MessageLine.h"

MapClientMsgDirectWriter MapClientMsgDirectWriter::instance;

MapClientMsgDirectWriter* MapClientMsgDirectWriter::getInstance() {
  return &instance;
}

void MapClientMsgDirectWriter::sendMessage(const std::string& line, bool) {
  M2MsgHandler* dispatcher = M2MsgHandler::getInstance();
  auto message = std::make_unique<JsonMessage>(line);
  if (message->getStringValue("msg") != "reconnect") {
    // release() gives the message up to the dispatcher; nothing here may use or delete it
    // afterwards.
    dispatcher->addMessage(message.release());
    return;
  }
  M2::ClientLink& link = M2::clientLink();
  // Runs in the calling thread, so a reconnect can overtake messages still queued. Without a
  // connection it is dropped, not kept for later.
  if (link.isConnected()) {
    link.reConnect();
  } else {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "ignoring reconnect request because not connected to MAP");
  }
}

void MapClientMsgDirectWriter::hello(const std::string& source) {
  sendMessage(MessageLine("hello").text("source", source).str(), true);
}
