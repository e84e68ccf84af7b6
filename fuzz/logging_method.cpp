// Parameters of the "logging" method from a local client: levels, source
// names and rate-limit arrays of any shape. The input is the "params" value.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/LoggingMethod.h"

namespace {

bool prepare() {
  quietLogging();
  // Names the seeds use, so that their settings are applied.
  static auto a = BasicLog::make_logsource_instance("fa");
  static auto b = BasicLog::make_logsource_instance("fb");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = prepare();
  (void)ready;
  const std::string text = R"({"jsonrpc":"2.0","method":"logging","id":1,"params":)" +
                           std::string(reinterpret_cast<const char*>(data), size) + "}";
  JsonRpcMessage message(text, -1);
  if (message.parse()) handleLoggingJRPC(&message);
  return 0;
}
