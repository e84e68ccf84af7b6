// "status capture": how a host installation routes its local traffic
// (containers, pods, host processes, DNS) through the overlay, from the
// installation's constants file and the platform script's live overlay
// address. It changes nothing.
#pragma once

class VelShell;

class VelShellStatusCapture {
 public:
  // Shell-style assignments in the configuration folder.
  static constexpr const char* kConstantsFile = "velomar-constants.sh";
  static constexpr const char* kPlatformScript = "/usr/bin/plat_utils.sh";
  // The capability of a host installation, without which the view says it
  // is not available.
  static constexpr const char* kCapability = "ubuntu";
};

// Always true.
bool status_capture(VelShell& shell);
