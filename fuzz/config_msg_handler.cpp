// Feeds arbitrary lines from the agent to the configuration message handler,
// as its thread would get them: every message name and member shape, parsed
// or not, must end in a call, a log line or nothing, never in a crash. The
// two actions that leave this process or change the host (a restart for new
// settings, the cleartext interface's DNS) are stood in for.
#include <cstddef>
#include <cstdint>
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigMsgHandler* handler = [] {
    auto* plugin = new FuzzPlugin;  // sets the logger up: quieted after it
    quietLogging();
    return new ConfigMsgHandler(*plugin);
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto message = std::make_unique<JsonMessage>(line);
  handler->handle(message.get());
  return 0;
}
