// A shell whose output a terminal in memory takes, for tests that call its
// functions directly.
#pragma once

#include <memory>
#include <string>

#include "velsh/VelShell.h"
#include "velsh/lineedit/MemoryTerminal.h"

struct MemoryShell {
  VelShell shell;
  lineedit::MemoryTerminal* term;
  explicit MemoryShell(bool colour = false) {
    auto t = std::make_unique<lineedit::MemoryTerminal>();
    term = t.get();
    shell.set_terminal(std::move(t));
    shell.colorEnabled = colour;
  }
  // What the shell wrote since the last call.
  std::string take() {
    std::string out = term->output;
    term->output.clear();
    return out;
  }
};
