// A reader of configuration message lines from the run folder's
// "hipconfig-fifo", feeding the plug-in's handler queue. Nothing in the
// product starts it: the agent reaches the plug-in in-process.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/rpc/FifoReader.h"

class HipConfigFifoReader : public FifoReader {
 public:
  // Made on the first call (not started: run() starts its thread).
  static HipConfigFifoReader* getInstance();

  HipConfigFifoReader(const std::string& name, const std::string& path);
  ~HipConfigFifoReader() override;

  void hello(const std::string&) {}

 protected:
  void newMessage(const std::string& line) override;
};
