// Feeds arbitrary lines from the agent to the configuration message handler,
// as its thread would get them: every message name and member shape, parsed
// or not, must end in a call, a log line or nothing, never in a crash. The
// actions that leave this process or change the host (a restart for new
// settings, SIGTERM for a new master interface, the cleartext interface's
// DNS, the neighbour cache flush of an HA deactivation) are stood in for;
// "hip.conf" and the state files live in a folder of the target's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace {

class FuzzPlugin : public HipConfigPlugin {
 public:
  void resetCleartextDns() override {}
  void restartDaemon() override {}
  int terminateProcess() override { return 0; }
  void flushNeighbourCache() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigMsgHandler* handler = [] {
    const std::string& dir = fuzzWorkFolder("config_msg_handler");
    ::setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QVL_STATE_DIR", dir.c_str(), 1);
    auto* plugin = new FuzzPlugin;  // sets the logger up: quieted after it
    quietLogging();
    return new ConfigMsgHandler(*plugin);
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto message = std::make_unique<JsonMessage>(line);
  handler->handle(message.get());
  return 0;
}
