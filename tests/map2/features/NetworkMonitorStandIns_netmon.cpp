// Do-nothing members of the network monitor's status report, linked until
// the report's own unit is in the tree.
#include "map2/features/NetworkMonitorFeatureLinux.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

// Gives the linker a body for each report method: the publishing calls send nothing, the two
// builders return null, and the one heap object handed over is still freed.
void NetworkMonitorFeaturePluggableImpl::publishStatus() {}
void NetworkMonitorFeaturePluggableImpl::connected() {}
void NetworkMonitorFeaturePluggableImpl::publishPlatformStatus() {}
void NetworkMonitorFeaturePluggableImpl::publishDeltaStatus(const std::string&, const std::string&,
                                                            const PlatformConfig&) {}
JsonHash* NetworkMonitorFeaturePluggableImpl::linkCfgPlatformStatus(Netlink&, const PlatformConfig&,
                                                                    const LinkConfig&, const std::string&,
                                                                    const std::string&,
                                                                    const std::map<int, std::string>&) {
  // The caller owns the result, as the tests' unique_ptr shows, so null leaves it nothing to free.
  return nullptr;
}
JsonHash* NetworkMonitorFeaturePluggableImpl::ifStatus(const std::string&, Netlink&, const std::string&) {
  return nullptr;
}
// Takes ownership of status even though nothing is sent, so a caller must not touch the array
// afterwards. Deleting null is harmless.
void NetworkMonitorFeaturePluggableImpl::doPublishPlatformStatus(JsonArray* status, bool) { delete status; }
bool NetworkMonitorFeaturePluggableImpl::updateStatusCache(const std::string&, const JsonHash&) { return false; }
