#include "vantor-common/qvl-basic/json/JsonNode.h"

#include <sstream>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

JsonNode::~JsonNode() = default;

bool JsonNode::operator==(const std::string&) const {
  return false;
}
bool JsonNode::operator!=(const JsonNode& other) const {
  return !(*this == other);
}
bool JsonNode::isNull() const {
  return false;
}
bool JsonNode::isTruthy() const {
  return true;
}
bool JsonNode::isRaw() const {
  return false;
}
const JsonNode* JsonNode::get(const std::string&) const {
  return nullptr;
}
JsonNode* JsonNode::get(const std::string&) {
  return nullptr;
}
JsonNode* JsonNode::take(const std::string&) {
  return nullptr;
}
JsonHash* JsonNode::takeHash(const std::string&) {
  return nullptr;
}

std::map<std::string, const JsonNode*> JsonNode::query(const std::function<bool(const std::string&)>&) const {
  return {};
}

std::map<std::string, JsonNode*> JsonNode::query(const std::function<bool(const std::string&)>&) {
  return {};
}

const std::string& JsonNode::getStringValue(const std::string&) const {
  return JsonUtil::EMPTY_STRING;
}
bool JsonNode::getBoolValue(const std::string&) const {
  return false;
}
int JsonNode::getIntValue(const std::string&) const {
  return 0;
}
std::optional<long> JsonNode::getLongValue(const std::string&) const {
  return std::nullopt;
}
std::optional<double> JsonNode::getDoubleValue(const std::string&) const {
  return std::nullopt;
}
const JsonArray* JsonNode::getArrayValue(const std::string&) const {
  return nullptr;
}
JsonArray* JsonNode::getArrayValue(const std::string&) {
  return nullptr;
}
const JsonHash* JsonNode::getObjectValue(const std::string&) const {
  return nullptr;
}
JsonHash* JsonNode::getObjectValue(const std::string&) {
  return nullptr;
}
std::string JsonNode::getValue() const {
  return std::string();
}
std::string JsonNode::getValue(const std::string&) const {
  return std::string();
}

std::string JsonNode::toString() const {
  std::ostringstream os;
  serialize(os);
  return os.str();
}

JsonNode* JsonNode::parseNode() const {
  return nullptr;
}

bool JsonNode::asBool() const {
  const JsonBool* b = asBoolValue();
  return b != nullptr && b->value();
}

int JsonNode::asInt() const {
  const JsonNum* n = asNumValue();
  return n == nullptr ? 0 : n->intValue();
}

long JsonNode::asLong() const {
  const JsonNum* n = asNumValue();
  return n == nullptr ? 0 : n->longValue();
}

std::string JsonNode::asString() const {
  const JsonString* s = asStringValue();
  return s == nullptr ? std::string() : s->getStr();
}
