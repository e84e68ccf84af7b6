#include "vantor-common/overlay/M2VlanPolicy.h"

#include <cstdlib>
#include <sstream>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

M2VlanPolicy::M2VlanPolicy(const JsonHash* h) {
  if (h == nullptr) return;
  const bool tagged = h->getBoolValue("allow_tagged");
  allowUntagged = h->getBoolValue("allow_untagged");
  taggedMode = tagged ? kTaggedAll : kTaggedNone;
  // The tags are kept even when tagged frames are off: the JSON form lists them.
  if (parseVlanIds(h->getStringValue("allowed_tags")) > 0 && tagged) taggedMode = kTaggedList;
}

int M2VlanPolicy::parseVlanIds(const std::string& text) {
  allowedTags.reset();
  int taken = 0;
  size_t start = 0;
  // A comma at the very end adds no token; an empty token elsewhere reads as 0.
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string token = text.substr(start, comma - start);
    // Automatic base, stops at the first non-digit, clamps: what the
    // manager's lists have always been read with.
    const long long value = std::strtoll(token.c_str(), nullptr, 0);
    if (value >= 0 && value <= 4095) {
      allowedTags.set(static_cast<size_t>(value));
      ++taken;
    }
    start = comma + 1;
  }
  return taken;
}

bool M2VlanPolicy::isVlanIdAllowed(const uint16_t* vlanId) const {
  if (vlanId == nullptr) return allowUntagged;
  if (taggedMode == kTaggedAll) return true;
  return allowedTags.test(*vlanId & 0x0fff);
}

std::string M2VlanPolicy::tagList() const {
  std::string out;
  for (size_t id = 0; id < 4095; ++id) {
    if (!allowedTags.test(id)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

std::string M2VlanPolicy::toString() const {
  std::string out = "{allow_tagged: ";
  out += taggedMode != kTaggedNone ? "true" : "false";
  out += ", allow_untagged: ";
  out += allowUntagged ? "true" : "false";
  if (taggedMode != kTaggedNone) out += ", allowed_tags: " + tagList();
  out += "}";
  return out;
}

std::ostream& M2VlanPolicy::toJson(std::ostream& out) const {
  out << "{\"config\": {\"allow_tagged\": " << (taggedMode != kTaggedNone ? "true" : "false")
      << ", \"allow_untagged\": " << (allowUntagged ? "true" : "false") << ", \"allowed_tags\": \""
      << tagList() << "\" }}";
  return out;
}

bool InsensitiveCompare::operator()(const std::string& a, const std::string& b) const {
  return compare_nocase(a, b) < 0;
}
