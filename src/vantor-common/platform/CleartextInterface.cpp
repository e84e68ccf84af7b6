// The overlay's cleartext interface, the link its DNS settings belong to.
#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

NetInterface OSUtils::determineCleartextInterface() {
  return NetInterface("hip1");
}
