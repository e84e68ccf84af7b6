// The daemon's replies that the HIP commands print: a policy cache dump
// through the table, and probe notifications through the probe wait.
// Input: one byte of options (bit 0 colour, bits 1-2 verbosity, bit 3 a
// filter), then NUL-separated parts: the dump's result object, the probed
// HITs separated by blanks, then one JSON-RPC message per part.
//
// Checked: the probe wait returns true and, when no message came, prints
// only "TIMEOUT" lines, at least one and at most one per probed HIT.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellHipCommands.h"
#include "velsh/lineedit/MemoryTerminal.h"

namespace {

std::vector<std::string> splitParts(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t end = text.find('\0', from);
    parts.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size == 0) return 0;
  const unsigned options = data[0];
  const std::vector<std::string> parts =
      splitParts(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  VelShell shell;
  auto owned = std::make_unique<lineedit::MemoryTerminal>();
  lineedit::MemoryTerminal* term = owned.get();
  shell.set_terminal(std::move(owned));
  shell.colorEnabled = (options & 1) != 0;
  const int verbosity = static_cast<int>((options >> 1) & 3);
  static const std::regex filter("tx_pg|drop|^\\s*1\\s", std::regex::ECMAScript | std::regex::icase);

  std::unique_ptr<JsonNode> dump(JsonUtil::parse(parts[0]));
  if (dump && dump->asObject() != nullptr)
    VelShellHipCommands::policy_print_result(shell, dump->asObject(), verbosity,
                                             (options & 8) != 0 ? &filter : nullptr);
  term->output.clear();

  std::vector<std::string> hits;
  if (parts.size() > 1) {
    std::istringstream words(parts[1]);
    std::string word;
    while (words >> word && hits.size() < 64) hits.push_back(word);
  }
  size_t next = 2;
  const bool ok = VelShellHipCommands::tunnel_print_probe_results(shell, hits, [&](long) -> JsonRpcMessage* {
    if (next >= parts.size()) return nullptr;
    return new JsonRpcMessage(parts[next++], -1);
  });
  if (!ok) std::abort();
  if (parts.size() <= 2 && !shell.colorEnabled) {
    // Nothing came: after the two heading lines, one "TIMEOUT" line per
    // probed peer (texts of one address count once).
    std::istringstream lines(term->output);
    std::string line;
    size_t n = 0;
    for (int skip = 0; skip < 2; ++skip) std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (line.rfind("TIMEOUT ", 0) != 0) std::abort();
      ++n;
    }
    if (n > hits.size() || (n == 0) != hits.empty()) std::abort();
  }
  return 0;
}
