/*
 * Turns one element of the link manager's selection into a LinkInfo and compares links field by
 * field, which is how selectUnderlay recognises a repeated selection.
 */
#include "util/cfg-qvl/LinkManagerStatus.h"

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

LinkInfo::LinkInfo(const JsonNode& element) {
  const JsonHash* h = element.asObject();
  if (h == nullptr) {
    // All bits set, the same mask a missing "traffic" gives: -1 & 0xFFFF is 0xFFFF.
    traffic = 0xFFFF;
    return;
  }
  iface = h->getStringValue("iface");
  ifindex = iface.empty() ? 0 : static_cast<int32_t>(OSUtils::ifNameToIndex(iface));
  pg_id = h->getIntValue("pg_id");
  ip = IPAddress(h->getStringValue("ip"));
  if (const JsonArray* groups = h->getArrayValue("lm_groups"); groups != nullptr && groups->size() > 0) {
    const JsonNode* first = (*groups)[0];
    // Only the first group counts; if it is not a number, lm_group stays -1.
    if (first != nullptr && first->asNumValue() != nullptr) lm_group = first->asInt();
  }
  traffic = static_cast<uint16_t>(h->getIntValue("traffic") & 0xFFFF);
  priority = h->getIntValue("priority");
}

// Includes ifindex, so an interface that returns under a new index counts as a change.
bool LinkInfo::operator==(const LinkInfo& o) const {
  return iface == o.iface && ifindex == o.ifindex && pg_id == o.pg_id && ip == o.ip &&
         lm_group == o.lm_group && traffic == o.traffic && priority == o.priority;
}

LinkManagerStatus::~LinkManagerStatus() = default;
