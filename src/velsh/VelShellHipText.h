// Helpers the HIP command units share: padding, the device's own peer
// entry and the commands' help.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"

class VelShell;

namespace hipcmd {

// Padded with blanks to `width`, on the right when `left`; longer texts are
// kept whole.
std::string pad(const std::string& text, size_t width, bool left);

inline std::string ownUid() {
  return DeviceUtils::getQTF_UID();
}

// Whether a peer record's UID names this device.
bool isOwnEntry(const std::string& uid, const std::string& own);

// The usage of the command named by the word, as "help <word>" shows it.
bool showCommandHelp(VelShell& shell, const std::string& commandWord);

}  // namespace hipcmd
