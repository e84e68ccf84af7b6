// Operating-system services the base library needs.
#pragma once

class OSUtils {
 public:
  // Ends the process with status 0, leaving the restart to the service manager.
  [[noreturn]] static void restartDaemon();
  [[noreturn]] static void emergencyRestartDaemon();
};
