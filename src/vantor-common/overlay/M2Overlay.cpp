/*
 * Builds an overlay from its channel, applies later attribute changes and prints it. The
 * constructor and updateAttributes both read members through readMembers but treat absent values
 * differently: the constructor gives them defaults, while an update leaves the overlay's current
 * value.
 */
#include "vantor-common/overlay/M2Overlay.h"

#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

using MemberSet = std::set<std::string, InsensitiveCompare>;

MemberSet readMembers(const JsonArray* array) {
  MemberSet out;
  if (array == nullptr) return out;
  for (const JsonNode* node : *array) {
    // Elements that are not strings are skipped; of names the set holds equal, the first one
    // stays.
    if (const JsonString* s = node->asStringValue()) out.insert(s->getStr());
  }
  return out;
}

// Exact comparison: a change of case alone is a change.
bool sameMembers(const MemberSet& a, const MemberSet& b) {
  // Equal sizes let both sets be walked in step without running past the end of b. {"Ann"} and
  // {"ann"} are equal to InsensitiveCompare but differ here.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

}  // namespace

// Starts disabled, against the member's default of true, so JSON that is no object yields a
// disabled overlay without name or members.
M2Overlay::M2Overlay(int64_t overlayId, const JsonNode* json) : enabled(false) {
  const JsonHash* h = overlay_detail::asObject(json);
  vlanPolicy = M2VlanPolicy(h == nullptr ? nullptr : h->getObjectValue("vlan_policy"));
  id = overlayId;
  if (h == nullptr) return;
  name = h->getStringValue("name");
  enabled = h->getBoolValue("enabled");
  members = readMembers(h->getArrayValue("members"));
}

M2Overlay::M2Overlay(int64_t overlayId, const std::string& overlayName) : id(overlayId), name(overlayName) {}

bool M2Overlay::updateAttributes(const JsonHash& attributes) {
  bool changed = false;
  for (const auto& [key, node] : attributes.getMap()) {
    if (key == "name") {
      const JsonString* s = node->asStringValue();
      // A value of the wrong type is ignored, and an equal one does not count as a change.
      if (s != nullptr && s->getStr() != name) {
        name = s->getStr();
        changed = true;
      }
    } else if (key == "enabled") {
      const JsonBool* b = node->asBoolValue();
      if (b != nullptr && b->value() != enabled) {
        enabled = b->value();
        changed = true;
      }
    } else if (key == "vlan_policy") {
      const JsonHash* h = node->asObject();
      if (h == nullptr) continue;
      M2VlanPolicy policy(h);
      if (policy != vlanPolicy) {
        vlanPolicy = policy;
        changed = true;
      }
    } else if (key == "members") {
      const JsonArray* a = node->asArray();
      if (a == nullptr) continue;
      // An empty array is a valid list and removes the current members.
      MemberSet fresh = readMembers(a);
      if (!sameMembers(fresh, members)) {
        members = std::move(fresh);
        changed = true;
      }
    }
  }
  return changed;
}

std::ostream& M2Overlay::serialize(std::ostream& out) const {
  out << "{\"type\":\"m2_overlay\",\"id\":\"" << id << "\",\"name\":";
  JsonUtil::encodeString(name, out, true);
  out << ",\"enabled\":" << (enabled ? "true" : "false") << ",\"vlan_policy\":";
  vlanPolicy.toJson(out);
  out << ",\"members\":[";
  bool first = true;
  for (const std::string& m : members) {
    if (!first) out << ',';
    first = false;
    JsonUtil::encodeString(m, out, true);
  }
  out << "]}";
  return out;
}
