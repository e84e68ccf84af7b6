// A "tmstat_query" result of any shape printed as the table command prints
// it: cells of every kind, rows longer or shorter than the columns, columns
// without names, widths from 1 to 256. Input: a width byte, then the result.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellTableCommand.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace {

struct Shell {
  VelShell shell;
  lineedit::MemoryTerminal* term;
  Shell() {
    auto t = std::make_unique<lineedit::MemoryTerminal>();
    term = t.get();
    shell.set_terminal(std::move(t));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  static Shell* s = new Shell();
  if (size < 1) return 0;
  s->term->width = 1 + data[0];
  s->term->output.clear();
  s->shell.colorEnabled = (data[0] & 1) != 0;
  std::unique_ptr<JsonNode> result(
      JsonUtil::parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  if (!result) return 0;
  static const JsonArray empty;
  const JsonArray* rows = result->getArrayValue("rows");
  const JsonArray* cols = result->getArrayValue("cols");
  table_print_rows(s->shell, rows ? *rows : empty, cols ? *cols : empty);
  return 0;
}
