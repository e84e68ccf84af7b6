/*
 * Builds the agent's requests as one-line JSON messages. Each request method names its operation
 * in a MessageLine, adds the members it needs and passes the text to the inherited sendMessage,
 * which parses it and queues it for the dispatcher. The writer holds no state between calls, so
 * they need no set order.
 */
#include "util/cfg-qvl/MapClientFifoWriter.h"

#include <sstream>

#include "map2/conn/UnderlayIPs.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/msg/MessageLine.h"
#include "vantor-common/overlay/M2Peer.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

MapClientFifoWriter* MapClientFifoWriter::getInstance() {
  // Never deleted, so the pointer stays usable while other statics are being destroyed at exit.
  static MapClientFifoWriter* const instance = new MapClientFifoWriter();
  return instance;
}

void MapClientFifoWriter::reloadConfig() {
  sendMessage(MessageLine("reload_config").str(), true);
}

void MapClientFifoWriter::getUnderlayInfo() {
  sendMessage(MessageLine("get_underlay_info").text("client", "hip").str(), true);
}

void MapClientFifoWriter::reconnectDirigon() {
  // Queued like the others: sendMessage singles out only the exact name "reconnect".
  sendMessage(MessageLine("reconnect_dirigon").str(), true);
}

void MapClientFifoWriter::supportStatus(const std::string& key, const JsonHash& options) {
  sendMessage(MessageLine("support")
                  .text("request", "status")
                  .text("key", key)
                  .json("options", options.toString())
                  .str(),
              true);
}

void MapClientFifoWriter::userAuth(const M2UserAuth* settings) {
  MessageLine line("user_auth");
  if (settings == nullptr) {
    // The message then carries no providers or storage member.
    line.boolean("enabled", false);
  } else {
    std::ostringstream providers;
    providers << '[';
    for (size_t i = 0; i < settings->providers.size(); ++i) {
      // The comma goes before every element but the first, so no providers give "[]".
      if (i) providers << ',';
      JsonUtil::encodeString(settings->providers[i], providers, true);
    }
    providers << ']';
    line.boolean("enabled", true).json("providers", providers.str()).boolean("storage", settings->storage);
  }
  sendMessage(line.str(), true);
}

void MapClientFifoWriter::sendStatus(const std::string& status, const std::string& op,
                                     const std::string& source) {
  sendMessage(MessageLine("status").text("status", status).text("op", op).text("source", source).str(), true);
}

void MapClientFifoWriter::publishUnderlayIpAddress(const std::string& addresses) {
  QVL_LOG(plugin_detail::logsrc(), QVL_LOGLEVEL_TRACE, "publishUnderlayIpAddress");
  UnderlayIPs list;
  size_t start = 0;
  for (;;) {
    const size_t end = addresses.find(' ', start);
    const std::string ip =
        addresses.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A dot marks IPv4: "a.b c:d" is cut at position 3 into "a.b" with 20 and "c:d" with 10.
    list.addIP(ip, "1", ip.find('.') != std::string::npos ? 20 : 10);
    // Must come before the step below: npos + 1 wraps to 0 and the loop would start over without
    // end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  sendMessage(MessageLine("underlay_ips").json("ips", list.asJson()).str(), true);
}
