// A "logging" result of any shape printed as "log status <service>" prints
// it: sources of any type, counters past 64 bits or negative, rate-limit
// arrays and bucket counts of any shape and value.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellLogCommand.h"
#include "velsh/lineedit/MemoryTerminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static VelShell* shell = [] {
    auto* s = new VelShell();
    s->set_terminal(std::make_unique<lineedit::MemoryTerminal>());
    s->colorEnabled = false;
    return s;
  }();
  std::unique_ptr<JsonNode> result(JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size)));
  const JsonHash* hash = result ? result->asObject() : nullptr;
  if (hash == nullptr) return 0;
  static_cast<lineedit::MemoryTerminal&>(shell->terminal()).output.clear();
  log_status_print_result(*shell, "hip", *hash);
  return 0;
}
