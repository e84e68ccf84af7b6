// The plug-in's end of the daemon-to-agent message path: each one-line JSON
// message goes straight into the queue of the agent's dispatcher "m2mh",
// except "reconnect", which asks the manager connection to start over.
// Callable from any daemon thread.
#pragma once

#include <string>

class MapClientMsgDirectWriter {
 public:
  MapClientMsgDirectWriter() = default;
  virtual ~MapClientMsgDirectWriter() = default;
  MapClientMsgDirectWriter(const MapClientMsgDirectWriter&) = delete;
  MapClientMsgDirectWriter& operator=(const MapClientMsgDirectWriter&) = delete;

  static MapClientMsgDirectWriter* getInstance();

  // Never fails towards the caller; `buffered` has no meaning on this path.
  void sendMessage(const std::string& line, bool buffered);
  void flush() {}
  void hello(const std::string& source);

 private:
  static MapClientMsgDirectWriter instance;
};
