#include "vantor-common/qvl-basic/validation/JsonValidator.h"

#include <charconv>
#include <stdexcept>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

BasicLog::Source& jsonValidatorLog() {
  static auto source = BasicLog::make_logsource_instance("basiclib");
  return *source;
}

// One field under one rule. `data` is where "required" conditions are
// looked up; for an array element it is the object holding the array.
struct Check {
  const std::string& key;
  const JsonNode* field;
  const JsonHash* data;
  const JsonNode* rule;
  JsonHash* errors;

  void add(const std::string& message) const { JsonValidator::addError(errors, key, message); }

  // The field is absent or null: blank when required, and nothing more to check.
  bool absent() const {
    if (field != nullptr && !field->isNull()) return false;
    if (JsonValidator::isRequired(data, rule)) add("can't be blank");
    return true;
  }

  // "min" or "max" when it is a number.
  bool limit(const char* name, int& out) const {
    const JsonNode* n = rule == nullptr ? nullptr : rule->get(name);
    if (n == nullptr || n->asNumValue() == nullptr) return false;
    out = n->asInt();
    return true;
  }

  bool countLimit(const char* name, size_t& out) const {
    int v = 0;
    if (!limit(name, v) || v < 0) return false;
    out = static_cast<size_t>(v);
    return true;
  }

  std::string ruleString(const char* name) const {
    return rule == nullptr ? std::string() : rule->getStringValue(name);
  }
};

void checkItem(const std::string& type, const Check& c);

// The number's own text must be the plain decimal form of a 32-bit integer.
bool integerValue(const JsonNum& num, int& out) {
  const std::string text = num.getValue();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && std::to_string(out) == text;
}

void checkInt(const Check& c) {
  if (c.absent()) return;
  const JsonNum* num = c.field->asNumValue();
  int n = 0;
  if (num == nullptr || !integerValue(*num, n)) {
    c.add("must be an integer");
    return;
  }
  int bound = 0;
  if (c.limit("min", bound) && bound > n) c.add("can't be less than " + std::to_string(bound));
  if (c.limit("max", bound) && bound < n) c.add("can't be greater than " + std::to_string(bound));
}

// The field's text, or null after "must be a string" or "can't be blank".
const JsonString* textField(const Check& c) {
  const JsonString* str = c.field->asStringValue();
  if (str == nullptr) {
    c.add("must be a string");
    return nullptr;
  }
  if (str->getStr().empty()) {
    if (JsonValidator::isRequired(c.data, c.rule)) c.add("can't be blank");
    return nullptr;
  }
  return str;
}

void checkString(const Check& c) {
  if (c.absent()) return;
  const JsonString* str = c.field->asStringValue();
  if (str == nullptr) {
    c.add("must be a string");
    return;
  }
  // A copy: with errors and data one object, a message may replace the field.
  const std::string s = str->getStr();
  if (s.empty() && JsonValidator::isRequired(c.data, c.rule)) {
    c.add("can't be blank");
    return;
  }
  if (const JsonArray* options = c.rule == nullptr ? nullptr : c.rule->getArrayValue("one_of")) {
    bool found = false;
    for (const JsonNode* option : *options) {
      const JsonString* o = option->asStringValue();
      if (o != nullptr && o->getStr() == s) {
        found = true;
        break;
      }
    }
    if (!found) c.add("invalid option " + s);
  }
  size_t bound = 0;
  if (c.countLimit("min", bound) && s.size() < bound)
    c.add("cannot be less than " + std::to_string(bound) + " characters");
  if (c.countLimit("max", bound) && s.size() > bound)
    c.add("cannot be more than " + std::to_string(bound) + " characters");
}

void checkArray(const Check& c) {
  if (c.absent()) return;
  const JsonArray* array = c.field->asArray();
  if (array == nullptr) {
    c.add("must be an array");
    return;
  }
  // The elements are read before any message is added: with errors and
  // data one object, a message may replace the array.
  const size_t count = array->size();
  const std::string subtype = c.ruleString("subtype");
  // Without an element rule the elements are checked by their bare type.
  const JsonNode* elementRule = c.rule == nullptr ? nullptr : c.rule->getObjectValue("element_validation");
  JsonHash elementErrors;
  size_t index = 0;
  for (const JsonNode* element : *array) {
    const std::string name = std::to_string(index++);
    checkItem(subtype, Check{name, element, c.data, elementRule, &elementErrors});
  }

  size_t bound = 0;
  if (c.countLimit("min", bound) && count < bound)
    c.add("must have at least " + std::to_string(bound) + " elements");
  if (c.countLimit("max", bound) && count > bound)
    c.add("must have less than " + std::to_string(bound) + " elements");
  if (!elementErrors.isEmpty()) c.errors->add(c.key, elementErrors.clone());
}

void checkBool(const Check& c) {
  if (c.absent()) return;
  if (c.field->asBoolValue() == nullptr) c.add("must be a boolean");
}

void checkIp(const Check& c) {
  if (c.absent()) return;
  const JsonString* str = textField(c);
  if (str != nullptr && !IPAddress(str->getStr()).isValid()) c.add("must be a valid IP address");
}

// A prefix needs its length: a bare address, in whatever spelling, is no CIDR.
bool validCidr(const std::string& text) {
  if (text.find('/') == std::string::npos) return false;
  try {
    return IPCidr(text).isValid();
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

void checkCidr(const Check& c) {
  if (c.absent()) return;
  const JsonString* str = textField(c);
  if (str != nullptr && !validCidr(str->getStr())) c.add("must be a valid CIDR");
}

void checkItem(const std::string& type, const Check& c) {
  if (type == "int") {
    checkInt(c);
  } else if (type == "string") {
    checkString(c);
  } else if (type == "array") {
    checkArray(c);
  } else if (type == "bool") {
    checkBool(c);
  } else if (type == "ip") {
    checkIp(c);
  } else if (type == "cidr") {
    checkCidr(c);
  } else {
    JsonValidator::addError(c.errors, "base", "Found invalid type: " + type);
  }
}

Check fieldCheck(const std::string& key, const JsonHash* data, const JsonNode* rule, JsonHash* errors) {
  return Check{key, data == nullptr ? nullptr : data->get(key), data, rule, errors};
}

// Moves one rule's findings into the caller's error object, as if the rule
// had written there directly.
void mergeFindings(const JsonHash& found, JsonHash* errors) {
  for (const auto& [name, node] : found.getMap()) {
    const JsonArray* messages = dynamic_cast<const JsonArray*>(node);
    if (messages == nullptr) {
      errors->add(name, node->clone());
      continue;
    }
    for (const JsonNode* m : *messages) JsonValidator::addError(errors, name, m->asString());
  }
}

}  // namespace

JsonValidator::~JsonValidator() = default;

bool JsonValidator::validate(const JsonHash* data, const JsonArray* rules, JsonHash* errors) {
  if (data == nullptr || rules == nullptr || errors == nullptr) {
    QVL_LOG(&jsonValidatorLog(), QVL_LOGLEVEL_ERROR, "JsonValidator received null argument and will abort.");
    return false;
  }
  // Each rule writes into a fresh object first, so a message is seen even
  // under a name the caller's object already held.
  bool clean = true;
  for (const JsonNode* rule : *rules) {
    if (rule->asObject() == nullptr) continue;
    const std::string key = rule->getStringValue("key");
    if (key.empty()) continue;
    JsonHash found;
    validateItem(rule->getStringValue("type"), key, data, rule, &found);
    if (found.isEmpty()) continue;
    clean = false;
    mergeFindings(found, errors);
  }
  return clean;
}

void JsonValidator::validateItem(std::string type, std::string key, const JsonHash* data,
                                 const JsonNode* rule, JsonHash* errors) {
  if (errors != nullptr) checkItem(type, fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateInt(std::string key, const JsonHash* data, const JsonNode* rule,
                                JsonHash* errors) {
  if (errors != nullptr) checkInt(fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateString(std::string key, const JsonHash* data, const JsonNode* rule,
                                   JsonHash* errors) {
  if (errors != nullptr) checkString(fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateArray(std::string key, const JsonHash* data, const JsonNode* rule,
                                  JsonHash* errors) {
  if (errors != nullptr) checkArray(fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateBool(std::string key, const JsonHash* data, const JsonNode* rule,
                                 JsonHash* errors) {
  if (errors != nullptr) checkBool(fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateIp(std::string key, const JsonHash* data, const JsonNode* rule,
                               JsonHash* errors) {
  if (errors != nullptr) checkIp(fieldCheck(key, data, rule, errors));
}

void JsonValidator::validateCidr(std::string key, const JsonHash* data, const JsonNode* rule,
                                 JsonHash* errors) {
  if (errors != nullptr) checkCidr(fieldCheck(key, data, rule, errors));
}

bool JsonValidator::isRequired(const JsonHash* data, const JsonNode* rule) {
  const JsonNode* required = rule == nullptr ? nullptr : rule->get("required");
  if (required == nullptr) return false;
  if (const JsonBool* b = required->asBoolValue()) return b->value();
  const JsonHash* conditions = required->asObject();
  if (conditions == nullptr) return false;
  for (const auto& [name, condition] : conditions->getMap()) {
    const std::string actual = data == nullptr ? std::string() : data->getValue(name);
    if (condition->getValue() != actual) return false;
  }
  return true;
}

void JsonValidator::addError(JsonHash* errors, const std::string& key, const std::string& message) {
  if (errors == nullptr) return;
  // Only a real array is appended to: one parsed from raw text would not
  // show the message when written out.
  JsonArray* messages = dynamic_cast<JsonArray*>(errors->get(key));
  if (messages == nullptr) {
    messages = new JsonArray();
    errors->add(key, messages);
  }
  messages->push_back(new JsonString(message));
}
