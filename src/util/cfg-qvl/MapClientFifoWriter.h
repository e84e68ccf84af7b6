// The plug-in's writer of messages for the agent: one operation per message,
// each a one-line JSON object for the dispatcher "m2mh".
//
//   MapClientFifoWriter::getInstance()->getUnderlayInfo();
#pragma once

#include <string>

#include "util/cfg-qvl/MapClientMsgDirectWriter.h"

class JsonHash;
struct M2UserAuth;

class MapClientFifoWriter : public MapClientMsgDirectWriter {
 public:
  // Made on the first call, safely from several threads at once.
  static MapClientFifoWriter* getInstance();

  void reloadConfig();
  void getUnderlayInfo();
  void reconnectDirigon();
  void supportStatus(const std::string& key, const JsonHash& options);
  // Null: user authentication is off.
  void userAuth(const M2UserAuth* settings);
  void sendStatus(const std::string& status, const std::string& op, const std::string& source);
  // Blank-separated addresses; IPv4 ones rank above IPv6 ones.
  void publishUnderlayIpAddress(const std::string& addresses);
};
