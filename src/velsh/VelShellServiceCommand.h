// The "service" command: starts, stops, restarts and reports the systemd
// unit "velomar" that runs the daemon.
#pragma once

#include <string>

#include "velsh/VelShellCommand.h"

class VelShell;

class VelShellServiceCommand {
 public:
  static constexpr const char* kSystemctl = "/bin/systemctl";
  static constexpr const char* kUnitFile = "/etc/systemd/system/velomar.service";

  // The command as the status module registers it.
  static VelShellCommand makeCommand();
};

// True when systemd reports the unit active. A missing systemctl or unit
// file is reported (each on its own error line) and counts as not running.
bool isServiceRunning(VelShell& shell);
bool service_callback(VelShell& shell, const std::string& line);
