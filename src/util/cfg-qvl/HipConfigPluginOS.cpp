// Operations the plug-in hands to the operating system.
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

// A default-built settings object goes to the interface OSUtils determines at the time of the
// call; the plug-in remembers no interface itself.
void HipConfigPlugin::resetCleartextDns() {
  OSUtils::setInterfaceDNSSettings(OSUtils::determineCleartextInterface(), InterfaceDNSSettings{});
}

void HipConfigPlugin::restartDaemon() {
  OSUtils::restartDaemon();
}
