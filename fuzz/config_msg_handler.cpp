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

#include "PluginFuzzSupport.h"
#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigMsgHandler* handler = [] {
    return new ConfigMsgHandler(*makeFuzzPlugin("config_msg_handler"));
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  auto message = std::make_unique<JsonMessage>(line);
  handler->handle(message.get());
  return 0;
}
