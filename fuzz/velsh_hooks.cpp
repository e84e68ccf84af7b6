// The shell's completion, hint and colouring hooks over arbitrary lines and
// command names. Input: a flags byte, a slack byte, then NUL-separated
// fields: the typed line, then pairs of command name and usage text.
//
// Checked: context lengths lie within the word the line ends with; the
// colour list keeps its size, and stays untouched with colour off;
// completions and hints of names begin with that word; the editor takes
// whatever the hooks report (the line typed with a Tab, then Enter).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"
#include "velsh/lineedit/Utf8.h"

using lineedit::Color;

namespace {

std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find('\0', from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static VelShell* shell = [] {
    auto* s = new VelShell;
    s->installHooks();
    return s;
  }();
  const uint8_t flags = data[0];
  const int slack = data[1] % 9 - 4;
  const auto parts = fields(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  const std::string& line = parts[0];

  shell->commands.clear();
  for (size_t i = 1; i < parts.size(); i += 2) {
    const std::string usage = i + 1 < parts.size() ? parts[i + 1] : "";
    // Completion functions from a usage-only record, and one that offers the
    // names, as `help` does.
    VelShellCommand::CompletionFunction names;
    if (flags & 2)
      names = [](VelShell& s, const std::string&, std::vector<VelShell::Completion>& out) {
        std::vector<std::string> list;
        s.getCommandList(list);
        for (auto& n : list) out.push_back({n, Color::DEFAULT});
      };
    shell->registerCommand(VelShellCommand(parts[i], "", usage, VelShellCommand::GROUP_DIAG, nullptr, names));
  }
  shell->colorEnabled = (flags & 1) != 0;

  const std::string word = line.substr(line.size() - static_cast<size_t>(context_len(line.c_str())));
  const int wordPoints = utf8str_codepoint_len(word.c_str(), static_cast<int>(word.size()));

  int contextLen = -7;
  auto completions = shell->tabCompletionHook(line, contextLen);
  // A backslash before the word joins it.
  if (contextLen != wordPoints && contextLen != wordPoints + 1) std::abort();
  if (line.find(' ') == std::string::npos)
    for (const auto& c : completions)
      if (c.text.compare(0, word.size(), word) != 0 && c.text.compare(0, word.size() + 1, "\\" + word) != 0)
        std::abort();

  contextLen = -7;
  Color hintColour = Color::GRAY;
  auto hints = shell->hintHook(line, contextLen, hintColour);
  if (contextLen != wordPoints) std::abort();
  if (hints.size() > shell->commands.size()) std::abort();
  for (const auto& h : hints)
    if (h.compare(0, word.size(), word) != 0) std::abort();
  if (hintColour != Color::GRAY && !(hintColour == Color::GREEN && hints.size() == 1 && shell->colorEnabled))
    std::abort();

  const long points = static_cast<long>(lineedit::utf8ToCodePoints(line).size());
  const size_t listSize = static_cast<size_t>(points + slack < 0 ? 0 : points + slack);
  std::vector<Color> colours(listSize, Color::DEFAULT);
  shell->syntaxHighlighterHook(line, colours);
  if (colours.size() != listSize) std::abort();
  if (!shell->colorEnabled)
    for (Color c : colours)
      if (c != Color::DEFAULT) std::abort();

  // Through the editor: the line, a Tab (twice in a row with flag 4), Enter.
  if (line.find_first_of(std::string("\0\t\r\n\x03\x04\x1b", 7)) == std::string::npos) {
    auto owned = std::make_unique<lineedit::MemoryTerminal>();
    owned->type(line + ((flags & 4) ? "\t\t" : "\t") + "n\r");
    shell->set_terminal(std::move(owned));
    shell->set_no_color((flags & 8) != 0);
    shell->set_completion_count_cutoff((flags & 16) ? 1 : 128);
    if (shell->input("> ") == nullptr) std::abort();
  }
  return 0;
}
