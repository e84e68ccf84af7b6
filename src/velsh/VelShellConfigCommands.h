// The configuration commands: "activate", which hands the device's
// enrolment settings to the agent or shows how far enrolment has come, and
// "conf", which forwards settings to the commands that own them.
#pragma once

#include <string>

#include "velsh/VelShellCommand.h"

class VelShellConfigCommand : public VelShellCommand {
 public:
  VelShellConfigCommand(std::string name, std::string help, std::string usage, Callback callback,
                        CompletionFunction completion = {});
  ~VelShellConfigCommand() override;
};

class VelShellConfigCommands {
 public:
  static const char* const kActivateUsage;
  static const char* const kConfUsage;

  static void loadCommands(VelShell& shell);
  static bool activate_callback(VelShell& shell, const std::string& line);
  static bool config_callback_agent(VelShell& shell, const std::string& line);
};
