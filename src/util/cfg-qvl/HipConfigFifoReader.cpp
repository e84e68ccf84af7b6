/*
 * Sorts incoming lines by their "msg" value: a greeting is dropped, a nameless line prompts a new
 * hello, and the rest is queued for the configuration handler.
 */
#include "util/cfg-qvl/HipConfigFifoReader.h"

#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

HipConfigFifoReader* HipConfigFifoReader::getInstance() {
  // Never deleted, so the destructor's shutDown() does not run for this instance at exit.
  static HipConfigFifoReader* const instance =
      new HipConfigFifoReader("hipconfig-fifo", DeviceUtils::getRunPath("hipconfig-fifo"));
  return instance;
}

HipConfigFifoReader::HipConfigFifoReader(const std::string& name, const std::string& path)
    : FifoReader(name, path) {}

HipConfigFifoReader::~HipConfigFifoReader() {
  // Must happen here: once the base destructor runs, a virtual call no longer reaches this class's
  // newMessage.
  shutDown();
}

void HipConfigFifoReader::newMessage(const std::string& line) {
  auto message = std::make_unique<JsonMessage>(line);
  const std::string name = message->getStringValue("msg");
  if (name == "hello") return;
  if (name.empty()) {
    QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "Bad JSON received on HipConfigFifoReader. Re-sending hello");
    MapClientFifoWriter::getInstance()->hello("hip");
    return;
  }
  // Ownership leaves with release(); do not touch the message afterwards.
  ConfigMsgHandler::getInstance()->addMessage(message.release());
}
