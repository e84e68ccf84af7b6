// The agent's reader of "vnm2-fifo" in the run folder: each line a local
// process writes there is one JSON message for the dispatch thread "m2mh",
// as if an in-process component had posted it. "reconnect" is handled here:
// it restarts the manager connection when a session is up, or when the
// message says "force". The agent does not start it.
//
//   M2FifoReader::getInstance()->run();   // creates the FIFO, reads it until shutDown()
#pragma once

#include <string>

#include "vantor-common/qvl-basic/rpc/FifoReader.h"

class M2FifoReader : public FifoReader {
 public:
  // Made on the first call, never deleted; not started.
  static M2FifoReader* getInstance();

  M2FifoReader(const std::string& name, const std::string& path);
  ~M2FifoReader() override;

 protected:
  void newMessage(const std::string& line) override;
};
