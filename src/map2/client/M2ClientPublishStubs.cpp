// Placeholders for the publications the client makes on session start until
// the publishing unit lands; this file goes away with it.
#include "map2/client/M2Client.h"

void M2Client::publishVantorClearCert() {}
void M2Client::publishVantorInfo() {}
bool M2Client::publishFactoryReset(bool) {
  return false;
}
