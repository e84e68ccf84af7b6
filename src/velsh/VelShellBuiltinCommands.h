// The shell's own commands: leaving, clearing the screen, colour, history,
// help and, in remote sessions, `dragon`. None talks to the daemon.
#pragma once

#include "velsh/VelShellCommand.h"

class VelShellBuiltinCommand : public VelShellCommand {
 public:
  VelShellBuiltinCommand(std::string name, std::string help, std::string usage, Callback callback,
                         CompletionFunction completion = {})
      : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_BUILTIN,
                        std::move(callback), std::move(completion)) {}
  ~VelShellBuiltinCommand() override = default;
};

class VelShellBuiltinCommands {
 public:
  static void loadCommands(VelShell& shell);
};
