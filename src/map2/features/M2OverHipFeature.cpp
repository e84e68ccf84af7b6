#include "map2/features/M2OverHipFeature.h"

#include <string>

#include "map2/client/M2Client.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

M2OverHipFeaturePluggableImpl M2OverHipFeaturePluggableImpl_ementation;

namespace {

// The "hit" of the manager described as a peer, from the client's cache
// reads; "" when the cache does not have it.
std::string managerHitFromCache() {
  std::string text;
  if (!M2Client::getInstance()->cacheString("peer:-1:attributes", "hit", text)) text.clear();
  return text;
}

}  // namespace

bool M2OverHipFeaturePluggableImpl::getDirigonInfo(std::list<SockAddr>& servers) {
  servers.clear();
  IPAddress hit(managerHitFromCache());
  // Without it in the cache, the HIT of the manager's certificate.
  if (!hit.isValid()) DeviceUtils::loadDirigonIdentity(hit, nullptr);
  if (!hit.isValid()) return false;
  servers.emplace_back(hit, kPort);
  return true;
}
