/*
 * Runs systemctl on the velomar unit for the shell. An invocation first asks systemd for the
 * unit's state, and that one answer decides whether start, stop or restart goes ahead or ends in a
 * message. Stop and restart must also pass dragonAllows before systemctl runs. Status, also the
 * default without arguments, shows systemctl's own output whatever the state.
 */
#include "velsh/VelShellServiceCommand.h"

#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

const char* const kServiceUsage =
    "service start   - start the velomar service (if not running)\n"
    "service stop    - stops the velomar service (if running)\n"
    "service restart - restarts the velomar service (if running)\n"
    "service status  - reports the status of the velomar service\n";

const char* const kIsActive = "/bin/systemctl is-active velomar";
const char* const kStatus = "/bin/systemctl status velomar";
const char* const kStart = "/bin/systemctl start velomar";
const char* const kStop = "/bin/systemctl stop velomar";
const char* const kRestart = "/bin/systemctl restart velomar";

}  // namespace

VelShellCommand VelShellServiceCommand::makeCommand() {
  return VelShellCommand("service", "[start|stop|restart|status] velomar service", kServiceUsage,
                         VelShellCommand::GROUP_STATUS, service_callback);
}

bool isServiceRunning(VelShell& shell) {
  if (!FileUtils::fileExists(VelShellServiceCommand::kSystemctl)) {
    shell.printErr("", "Systemd controller not found at /bin/systemctl.\n");
    return false;
  }
  if (!FileUtils::fileExists(VelShellServiceCommand::kUnitFile)) {
    shell.printErr("", "Quarvel Systems velomar.service not found at /etc/systemd/system/velomar.service.\n");
    return false;
  }
  std::string state;
  // The comparison below is exact, so it needs the bare state word without a newline; "activating"
  // or "failed" counts as not running, and a start is then still let through.
  DeviceUtils::runCmdOutput(kIsActive, state, true);
  return state == "active";
}

bool service_callback(VelShell& shell, const std::string& line) {
  // Asked first, so a missing tool or unit is reported whatever follows.
  const bool running = isServiceRunning(shell);
  std::string word;
  std::vector<std::string> args;
  split_command_line(line, word, args);
  if (args.empty() || args[0] == "status") return shell.showCmdOutput(kStatus, Color::DEFAULT);
  // A further word rules out every action: "service stop now" has two arguments and ends at the
  // help text.
  if (args.size() == 1) {
    const std::string& action = args[0];
    if (action == "start") {
      if (running) return shell.printErr("", "Velomar service is already running\n");
      return shell.showCmdOutput(kStart, Color::DEFAULT);
    }
    if (action == "stop") {
      if (!running) return shell.printErr("", "Velomar service is not running.\n");
      // A remote operator's session runs inside the service it would stop.
      if (!shell.dragonAllows("service stop")) return false;
      return shell.showCmdOutput(kStop, Color::DEFAULT);
    }
    if (action == "restart") {
      // systemctl restart would start a stopped unit, so this check keeps a restart from acting as
      // a start.
      if (!running) return shell.printErr("", "Can not restart. Velomar service is not running.\n");
      if (!shell.dragonAllows("service restart")) return false;
      return shell.showCmdOutput(kRestart, Color::DEFAULT);
    }
  }
  shell.showHelpCommand("service");
  return true;
}
