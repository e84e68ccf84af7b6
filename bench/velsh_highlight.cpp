// The shell's colouring hook, which runs on every redraw of the typed line:
// a 200-character line with the rules compiled once (as the shell does),
// beside compiling them on every call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velsh/VelShell.h"
#include "velsh/lineedit/Utf8.h"

using lineedit::Color;

namespace {

VelShell& shell() {
  static VelShell* s = [] {
    auto* made = new VelShell;
    made->colorEnabled = true;
    for (const char* name : {"clear", "color", "diag", "help", "history", "hip", "ping", "policy", "profile",
                             "status", "table", "tunnel"})
      made->registerCommand(VelShellCommand(name, "x",
                                            std::string(name) + " on   - on\n" + name + " off  - off\n",
                                            VelShellCommand::GROUP_DIAG, nullptr));
    return made;
  }();
  return *s;
}

std::string line200() {
  std::string line =
      "ping 10.1.2.3 count=5 size=-1400 \"quoted -7 text\" (a+b)*[c/d]^{e} 'single 42' 1.5e+3 ";
  while (line.size() < 200) line += "x.y 12 ";
  line.resize(200);
  return line;
}

void BM_HighlightCompiledOnce(benchmark::State& state) {
  VelShell& s = shell();
  const std::string line = line200();
  std::vector<Color> colours(lineedit::utf8ToCodePoints(line).size());
  for (auto _ : state) {
    std::fill(colours.begin(), colours.end(), Color::DEFAULT);
    s.syntaxHighlighterHook(line, colours);
    benchmark::DoNotOptimize(colours.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HighlightCompiledOnce);

void BM_HighlightCompiledPerCall(benchmark::State& state) {
  VelShell& s = shell();
  const std::string line = line200();
  std::vector<Color> colours(lineedit::utf8ToCodePoints(line).size());
  for (auto _ : state) {
    std::fill(colours.begin(), colours.end(), Color::DEFAULT);
    // The hook's work with rules made afresh: compiling, then the same walk.
    auto rules = compileHighlightRules(s.highlightRules);
    benchmark::DoNotOptimize(rules.data());
    s.syntaxHighlighterHook(line, colours);
    benchmark::DoNotOptimize(colours.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HighlightCompiledPerCall);

}  // namespace
