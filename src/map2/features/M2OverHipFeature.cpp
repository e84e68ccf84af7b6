#include "map2/features/M2OverHipFeature.h"

#include <string>

#include "map2/client/M2Client.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

M2OverHipFeaturePluggableImpl M2OverHipFeaturePluggableImpl_ementation;

bool M2OverHipFeaturePluggableImpl::getDirigonInfo(std::list<SockAddr>& servers) {
  servers.clear();
  std::string text;
  // The manager described as a peer; its certificate when the cache has none.
  if (!M2Client::getInstance()->cacheString("peer:-1:attributes", "hit", text)) text.clear();
  IPAddress hit(text);
  if (!hit.isValid()) DeviceUtils::loadDirigonIdentity(hit, nullptr);
  if (!hit.isValid()) return false;
  servers.emplace_back(hit, kPort);
  return true;
}
