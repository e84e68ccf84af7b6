// The "license" command: where the software's open-source components and
// their licence texts are found and, on the platforms that carry a local
// copy, fetching that copy from the notice repository and listing it.
#pragma once

#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class VelShell;

class VelShellLicenseCommand {
 public:
  static constexpr const char* kCurl = "/usr/bin/curl";
  static constexpr const char* kTar = "/bin/tar";

  // The command as the status module registers it; the usage text depends
  // on the shell's platform.
  static VelShellCommand makeCommand(VelShell& shell);
};

// The local notice folder, with its final "/".
extern const std::string osc_path;
// The notice repository: an https:// URL ending in "/osc/", a build setting
// (VELOMAR_NOTICE_URL). Tests point it at their own server.
extern std::string download_uri;

// "820v-108" and "921v-108" keep a local copy of the notices.
bool is_notice_platform(const std::string& platform);

bool license_callback(VelShell& shell, const std::string& line);
// Always true.
bool license_summary(VelShell& shell);
// Fetches and unpacks both archives unless the sources folder exists; true
// when it exists afterwards. Nothing is put in place unless both archives
// were fetched, passed the member checks and unpacked whole.
bool license_download(VelShell& shell);
// Always true.
bool license_datapath(VelShell& shell, const std::vector<std::string>& args);
