#include "vantor-common/qvl-basic/json/RawJson.h"

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

RawJson& RawJson::operator=(const RawJson& other) {
  if (this != &other) {
    delete parsed_;
    parsed_ = nullptr;
    text_ = other.text_;
  }
  return *this;
}

RawJson::~RawJson() {
  delete parsed_;
}

JsonNode* RawJson::parseNode() const {
  if (parsed_ == nullptr) parsed_ = JsonUtil::parse(text_);
  return parsed_;
}

bool RawJson::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  const JsonNode* tree = parseNode();
  return tree != nullptr && *tree == other;
}

bool RawJson::operator==(const std::string& text) const {
  const JsonNode* tree = parseNode();
  return tree != nullptr && *tree == text;
}

int RawJson::getType() const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? -1 : tree->getType();
}

bool RawJson::isNull() const {
  const JsonNode* tree = parseNode();
  return tree != nullptr && tree->isNull();
}

bool RawJson::isTruthy() const {
  const JsonNode* tree = parseNode();
  return tree != nullptr && tree->isTruthy();
}

const JsonNode* RawJson::get(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->get(name);
}

JsonNode* RawJson::get(const std::string& name) {
  JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->get(name);
}

const JsonNode* RawJson::dig(const std::string& path) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->dig(path);
}

int RawJson::digAll(const std::string& path, std::vector<const JsonNode*>& out) const {
  const JsonNode* tree = parseNode();
  if (tree != nullptr) return tree->digAll(path, out);
  out.clear();
  return 0;
}

void RawJson::keepTextInStep(const JsonNode* taken) {
  if (taken != nullptr) text_ = parsed_->toString();
}

JsonNode* RawJson::take(const std::string& name) {
  JsonNode* tree = parseNode();
  JsonNode* taken = tree == nullptr ? nullptr : tree->take(name);
  keepTextInStep(taken);
  return taken;
}

JsonHash* RawJson::takeHash(const std::string& name) {
  JsonNode* tree = parseNode();
  JsonHash* taken = tree == nullptr ? nullptr : tree->takeHash(name);
  keepTextInStep(taken);
  return taken;
}

std::map<std::string, const JsonNode*> RawJson::query(
    const std::function<bool(const std::string&)>& pred) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? std::map<std::string, const JsonNode*>() : tree->query(pred);
}

std::map<std::string, JsonNode*> RawJson::query(const std::function<bool(const std::string&)>& pred) {
  JsonNode* tree = parseNode();
  return tree == nullptr ? std::map<std::string, JsonNode*>() : tree->query(pred);
}

const std::string& RawJson::getStringValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? JsonUtil::EMPTY_STRING : tree->getStringValue(name);
}

bool RawJson::getBoolValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree != nullptr && tree->getBoolValue(name);
}

int RawJson::getIntValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? 0 : tree->getIntValue(name);
}

std::optional<long> RawJson::getLongValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? std::nullopt : tree->getLongValue(name);
}

std::optional<double> RawJson::getDoubleValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? std::nullopt : tree->getDoubleValue(name);
}

const JsonArray* RawJson::getArrayValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->getArrayValue(name);
}

JsonArray* RawJson::getArrayValue(const std::string& name) {
  JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->getArrayValue(name);
}

const JsonHash* RawJson::getObjectValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->getObjectValue(name);
}

JsonHash* RawJson::getObjectValue(const std::string& name) {
  JsonNode* tree = parseNode();
  return tree == nullptr ? nullptr : tree->getObjectValue(name);
}

std::string RawJson::getValue() const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? std::string() : tree->getValue();
}

std::string RawJson::getValue(const std::string& name) const {
  const JsonNode* tree = parseNode();
  return tree == nullptr ? std::string() : tree->getValue(name);
}

void RawJson::serialize(std::ostream& out) const {
  jsonWrite(out, text_.data(), static_cast<std::streamsize>(text_.size()));
}
