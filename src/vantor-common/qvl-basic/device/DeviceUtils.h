// Facts about the device: for now only where the daemon's working files go.
#pragma once

#include <string>

class DeviceUtils {
 public:
  // A path text used as a folder prefix: with QVL_CONFIG_DIR set, that
  // folder's path of "vantor.conf"; otherwise the working folder and "/"
  // ("./" when it cannot be read).
  static std::string determineWorkingDir();
};
