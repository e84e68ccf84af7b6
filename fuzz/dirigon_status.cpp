// The shell's manager status view over arbitrary state files: "map.state",
// "mapconfig.static" and "dns_srv", in that order, separated by the first
// two NUL bytes of the input.
//
// Checked: both forms print; the summary is one line; the detail ends with
// the device's line.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDirigonCommands.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    const std::string made = fuzzWorkFolder("dirigon_status");
    ::setenv("QVL_LOCK_DIR", (made + "/locks").c_str(), 1);
    ::setenv("QVL_CONFIG_DIR", made.c_str(), 1);
    ::setenv("QVL_STATE_DIR", made.c_str(), 1);
    DeviceUtils::resetPaths();
    return made;
  }();
  return dir;
}

void put(const std::string& name, const std::string& text) {
  std::ofstream(folder() + "/" + name, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
  put("map.state", input.substr(0, first));
  put("mapconfig.static", first == std::string::npos ? "" : input.substr(first + 1, second - first - 1));
  put("dns_srv", second == std::string::npos ? "" : input.substr(second + 1));

  static VelShell* shell = [] {
    auto* s = new VelShell();
    s->set_terminal(std::make_unique<lineedit::MemoryTerminal>());
    s->colorEnabled = true;
    return s;
  }();
  auto& term = static_cast<lineedit::MemoryTerminal&>(shell->terminal());
  term.output.clear();
  dirigon_status_print(*shell, false);
  const std::string line = term.output;
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  term.output.clear();
  dirigon_status_print(*shell, true);
  if (term.output.find("Velomar Device ID: ") == std::string::npos) std::abort();
  term.output.clear();
  return 0;
}
