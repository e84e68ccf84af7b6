#include "velsh/VelShellBuiltinCommands.h"

#include <climits>

#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

const char kColorUsage[] =
    "color          - toggle terminal color\n"
    "color on       - enable colors in the terminal\n"
    "color off      - disable colors in the terminal\n";
const char kDragonUsage[] = "dragon [off]    - enable or disable certain commands remotely, after prompt";
const char kHelpUsage[] = "help tree      - show tree of available commands\n";
const char kHistoryUsage[] =
    "history        - display command history\n"
    "history <n>    - display the last <n> commands from history\n"
    "history clear  - clear command history\n"
    "!<number>      - invoke <number> item from history\n";

constexpr int kDefaultHistoryCount = 30;

std::vector<std::string> parameters(const std::string& line) {
  std::string first;
  std::vector<std::string> rest;
  split_command_line(line, first, rest);
  return rest;
}

bool clear_callback(VelShell& shell, const std::string&) {
  shell.clear_screen();
  return true;
}

bool velsh_velsh_callback(VelShell& shell, const std::string&) {
  return shell.printErr("error: ", "extra 'velsh'");
}

bool color_callback(VelShell& shell, const std::string& line) {
  const auto params = parameters(line);
  bool on = !shell.colorEnabled;
  if (!params.empty()) {
    if (params[0] == "on")
      on = true;
    else if (params[0] == "off")
      on = false;
    else
      return false;
  }
  if (!shell.setVelshellConfigValue("color", on ? "true" : "false"))
    shell.printColor("Error saving color preference.", Color::RED, true);
  shell.colorEnabled = on;
  shell.set_no_color(!on);
  shell.print("color is now %s\n", on ? "on" : "off");
  return true;
}

bool dragon_callback(VelShell& shell, const std::string& line) {
  const auto params = parameters(line);
  if (params.empty()) {
    if (shell.dragonMode) {
      shell.print("dragon mode is already on\n");
      return true;
    }
    for (const char* text : {"*******************************", "WARNING: There be dragons here!",
                             "*******************************",
                             "Certain commands have been disabled for this remote Velshell session",
                             "because they may render this Velomar inaccessible.\n"})
      shell.printColor(text, Color::YELLOW, true);
    if (!shell.confirmationPrompt("enable dragon mode -- are you sure? (y/n)")) return true;
    shell.dragonMode = true;
    // Rebuilds this command's own record too: nothing of it is used after.
    shell.loadCommands();
    shell.print("dragon mode is now on\n");
    return true;
  }
  if (params[0] == "off") {
    shell.dragonMode = false;
    shell.loadCommands();
    shell.print("dragon mode is now off\n");
    return true;
  }
  return shell.printErr("invalid argument:", params[0]);
}

bool help_callback(VelShell& shell, const std::string& line) {
  return shell.showHelp(line);
}

void help_completions_callback(VelShell& shell, const std::string&, std::vector<VelShell::Completion>& out) {
  std::vector<std::string> names;
  shell.getCommandList(names);
  for (auto& name : names) out.push_back({std::move(name), Color::DEFAULT});
}

bool history_callback(VelShell& shell, const std::string& line) {
  const auto params = parameters(line);
  int count = kDefaultHistoryCount;
  if (!params.empty()) {
    const std::string& param = params[0];
    if (param == "clear") {
      shell.set_max_history_size(0);
      shell.set_max_history_size(VelShell::kMaxHistory);
      return true;
    }
    if (param.find_first_not_of("0123456789") != std::string::npos)
      return shell.printErr("invalid number:", param);
    long long value = 0;
    for (char c : param) {
      value = value * 10 + (c - '0');
      if (value > INT_MAX) break;
    }
    count = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  }
  const int size = shell.history_size();
  const int first = count < size ? size - count : 0;
  auto scan = shell.history_scan();
  for (int number = 0; scan.next(); ++number) {
    if (number < first) continue;
    shell.print("%4d: %s\n", number, scan.get().c_str());
  }
  return true;
}

struct Registration {
  Registration() {
    VelShell::addCommandLoader(VelShell::LOAD_BUILTIN, VelShellBuiltinCommands::loadCommands);
  }
} registration;

}  // namespace

void VelShellBuiltinCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(VelShellBuiltinCommand("exit", "", "", nullptr));
  shell.registerCommand(VelShellBuiltinCommand("quit", "", "", nullptr));
  shell.registerCommand(VelShellBuiltinCommand("clear", "clear the terminal", "", clear_callback));
  shell.registerCommand(VelShellBuiltinCommand("velsh", "", "", velsh_velsh_callback));
  shell.registerCommand(
      VelShellBuiltinCommand("color", "turn terminal color on/off\n", kColorUsage, color_callback));
  if (shell.remoteSession)
    shell.registerCommand(VelShellBuiltinCommand("dragon", "enable certain commands remotely\n", kDragonUsage,
                                                 dragon_callback));
  shell.registerCommand(
      VelShellBuiltinCommand("help", "", kHelpUsage, help_callback, help_completions_callback));
  shell.registerCommand(
      VelShellBuiltinCommand("history", "display command history", kHistoryUsage, history_callback));
}

bool VelShell::dragonAllows(const std::string& action) {
  if (!remoteSession || dragonMode) return true;
  return printErr("error: ", "'" + action + "' is disabled in this remote session; enable it with 'dragon'");
}
