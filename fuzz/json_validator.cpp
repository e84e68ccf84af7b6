// The validator on outside JSON: a platform entry checked against a rule
// list of the platform configuration's kind, or the input taken as the rule
// list over a fixed entry. It never throws, and it answers true exactly
// when it added no message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/validation/JsonValidator.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const char* const kRules = R"([
  {"key":"name","type":"string","required":true,"min":1,"max":15},
  {"key":"role","type":"string","one_of":["wan","lan","mgmt"],"default":"lan"},
  {"key":"mtu","type":"int","min":1280,"max":9001,"default":1500},
  {"key":"proto","type":"string","required":true,"one_of":["static","dhcp","none"]},
  {"key":"address","type":"cidr","required":{"proto":"static"}},
  {"key":"gateway","type":"ip"},
  {"key":"vlan","type":"bool"},
  {"key":"vlan_id","type":"int","min":1,"max":4094,"required":{"vlan":true}},
  {"key":"dns","type":"array","subtype":"ip","max":3,"element_validation":{"type":"ip"}},
  {"key":"routes","type":"array","subtype":"cidr","element_validation":{"type":"cidr","required":true}},
  {"key":"members","type":"array","subtype":"string","min":1,"element_validation":{"type":"string","max":15}}
])";

const char* const kEntry =
    R"({"name":"eth0","role":"wan","mtu":1500,"proto":"static","address":"10.0.0.2/24",)"
    R"("gateway":"10.0.0.1","vlan":true,"vlan_id":5,"dns":["10.0.0.53"],"routes":["0.0.0.0/0"],"members":["a"]})";

void run(const JsonHash& data, const JsonArray& rules) {
  JsonHash errors;
  bool valid = JsonValidator::validate(&data, &rules, &errors);
  require(valid == errors.isEmpty());
  std::unique_ptr<JsonNode> reread(JsonUtil::parse(errors.toString()));
  require(reread != nullptr && *reread == static_cast<const JsonNode&>(errors));

  // Names already present must not hide new findings.
  JsonHash seeded(errors);
  seeded.add("name", new JsonArray());
  seeded.add("base", new JsonArray());
  require(JsonValidator::validate(&data, &rules, &seeded) == valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<JsonNode> rules(JsonUtil::parse(kRules));
  static const std::unique_ptr<JsonNode> entry(JsonUtil::parse(kEntry));
  require(rules != nullptr && rules->asArray() != nullptr && entry != nullptr);

  std::unique_ptr<JsonNode> input(JsonUtil::limited_parse(reinterpret_cast<const char*>(data), size));
  if (input == nullptr) return 0;
  if (const JsonHash* object = input->asObject()) run(*object, *rules->asArray());
  if (const JsonArray* list = input->asArray()) run(*entry->asObject(), *list);
  return 0;
}
