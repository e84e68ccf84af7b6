/*
 * Works out which further channel names a cached policy or device refers to and inserts them into
 * the caller's set. The set is not cleared, so the results of several calls add up and duplicates
 * collapse. Null or unfitting entries add nothing.
 */
#include "map2/cache/M2Channels.h"

#include <vector>

#include "map2/cache/CacheLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

namespace M2 {

// The keys are copied out first and each is looked up again, so a member gone by its turn is
// skipped.
void M2Channels::channelForEachKey(
    const JsonHash* data, const std::function<void(const std::string& key, const JsonNode* value)>& fn) {
  if (data == nullptr) return;
  std::vector<std::string> keys;
  data->getKeys(keys);
  for (const std::string& key : keys) {
    if (const JsonNode* value = data->get(key)) fn(key, value);
  }
}

void M2Channels::collectPolicyRelations(const std::string&, const JsonNode* policy,
                                        std::set<std::string>& out) {
  const JsonHash* object = policy == nullptr ? nullptr : policy->asObject();
  // The overlay id gates the groups too: with overlay 0 they are not looked at. With overlay 4 and
  // groups [7, 9] three names go in.
  if (object == nullptr || object->getIntValue("overlay") <= 0) return;
  out.insert(M2Utils::makeChannel("overlay", object->getValue("overlay"), "attributes"));
  const JsonArray* groups = object->getArrayValue("device_groups");
  if (groups == nullptr) return;
  // Element by element: a long list of numbers stays its text.
  groups->forEachElement([&](const JsonNode& group) {
    if (group.asNumValue() != nullptr) {
      out.insert(M2Utils::makeDeviceGroupAttributesChannel(group.getValue()));
    } else {
      // An element that is no number is logged and skipped; the rest still count.
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_ERROR,
              "collectPolicyRelations() - unexpected value in policy tuple")
          .add("value", group.toString());
    }
  });
}

void M2Channels::collectDeviceRelations(const std::string&, const JsonNode* device,
                                        std::set<std::string>& out) {
  const JsonNode* peerId = device == nullptr ? nullptr : device->get("peer_id");
  const JsonNum* number = peerId == nullptr ? nullptr : peerId->asNumValue();
  if (number != nullptr && number->intValue() > 0)
    out.insert(M2Utils::makeChannel("peer", number->getValue(), "attributes"));
}

}  // namespace M2
