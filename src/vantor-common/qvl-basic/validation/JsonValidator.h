// Checks one JSON object against a list of field rules (itself JSON) and
// collects readable messages per field. It only reports: the data is never
// changed and defaults are never filled in. Nothing here throws.
#pragma once

#include <string>

class JsonNode;
class JsonHash;
class JsonArray;

class JsonValidator {
 public:
  virtual ~JsonValidator();

  // Applies every rule in order, adding its messages to `errors` (entries
  // already there stay). True when this call added no message. Null
  // arguments are logged and give false.
  static bool validate(const JsonHash* data, const JsonArray* rules, JsonHash* errors);

  // Type "int", "string", "array", "bool", "ip" or "cidr"; any other adds
  // "Found invalid type: " under "base".
  static void validateItem(std::string type, std::string key, const JsonHash* data, const JsonNode* rule,
                           JsonHash* errors);
  static void validateInt(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);
  static void validateString(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);
  static void validateArray(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);
  static void validateBool(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);
  static void validateIp(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);
  static void validateCidr(std::string key, const JsonHash* data, const JsonNode* rule, JsonHash* errors);

  // "required" true, or an object whose every member's text equals the text
  // of data's member of that name.
  static bool isRequired(const JsonHash* data, const JsonNode* rule);

  // Appends under `key`, first replacing whatever is there that is no array.
  static void addError(JsonHash* errors, const std::string& key, const std::string& message);
};
