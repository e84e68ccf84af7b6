/*
 * Turns each request for a person into one onUserRequest() call on the registered sink and returns
 * its answer, so false means either no sink or a request not taken. Both methods load the sink
 * pointer once and test that same copy, so removing the sink between test and call cannot lead to
 * a null call.
 */
#include "map2/service/AppMgrEvents.h"

#include <sstream>

#include "map2/feature/interfaces/UAuthFeature.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

const char* const kAppMgrRequestNames[5] = {"keyfile", "uauth", "provisioning", "lockdown", "driver"};

std::atomic<AppMgrEventsInterface*> AppMgrEventsInterface::spInstance{nullptr};

bool AppMgrEventsInterface::RequestKeyfilePass(bool strict) {
  AppMgrEventsInterface* sink = get();
  if (sink == nullptr) return false;
  return sink->onUserRequest(APPMGR_REQUEST_KEYFILE, {}, strict);
}

bool AppMgrEventsInterface::RequestUserToAuth(bool strict) {
  const std::map<std::string, std::string> providers =
      PluggableFeature<UAuthFeatureInterface>::getWrapper(&UAuthFeatureInterface::getAuthProviders)();
  AppMgrEventsInterface* sink = get();
  // Without providers a strict request ends here, with a status for the front end; one that is not
  // strict goes on and sends "[]".
  if (strict && providers.empty()) {
    if (sink != nullptr) sink->onStatus(3, 1, "No authentication providers are configured by Dirigon!");
    return false;
  }
  // A JSON array of the display names (the key where a name is empty), in key order.
  std::ostringstream list;
  list << '[';
  bool first = true;
  for (const auto& [key, name] : providers) {
    if (!first) list << ',';
    first = false;
    JsonUtil::encodeString(name.empty() ? key : name, list, true);
  }
  list << ']';
  if (sink == nullptr) return false;
  return sink->onUserRequest(APPMGR_REQUEST_UAUTH, {{"providers", list.str()}}, strict);
}
