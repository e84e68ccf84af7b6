/*
 * Answers queries on a piece of JSON text through a tree built from it on first need, while output
 * comes from the text itself. Queries pass through parseNode, mostly by way of ask, which supplies
 * a fallback when there is no tree. text_ is the master copy and parsed_ a cache owned by this
 * object, so assignment drops the cache, and removing a member rewrites the text from the tree.
 */
#include "vantor-common/qvl-basic/json/RawJson.h"

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

// Nodes handed out earlier by get, dig or query point into the old tree and dangle after this.
// Self-assignment is left out so that it keeps the tree and such pointers alive.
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

// The tree stays owned by this object, so callers must not delete the result. parsed_ is mutable
// so that const queries can fill it.
JsonNode* RawJson::parseNode() const {
  if (parsed_ == nullptr) parsed_ = JsonUtil::parse(text_);
  return parsed_;
}

namespace {

// The tree's answer, or `otherwise` when the text does not parse.
template <class R, class Node, class F>
R ask(Node* tree, R otherwise, F&& f) {
  return tree == nullptr ? otherwise : f(*tree);
}

}  // namespace

bool RawJson::operator==(const JsonNode& other) const {
  // Identity is tested first, so a text that does not parse still equals itself.
  return &other == this || ask(tree(), false, [&](const JsonNode& t) { return t == other; });
}

bool RawJson::operator==(const std::string& text) const {
  return ask(tree(), false, [&](const JsonNode& t) { return t == text; });
}

int RawJson::getType() const {
  return ask(tree(), -1, [](const JsonNode& t) { return t.getType(); });
}

bool RawJson::isNull() const {
  // False for a text that does not parse, which keeps it distinct from a JSON null.
  return ask(tree(), false, [](const JsonNode& t) { return t.isNull(); });
}

bool RawJson::isTruthy() const {
  return ask(tree(), false, [](const JsonNode& t) { return t.isTruthy(); });
}

const JsonNode* RawJson::get(const std::string& name) const {
  // R is spelled out because it cannot be deduced from nullptr as a node pointer.
  return ask<const JsonNode*>(tree(), nullptr, [&](const JsonNode& t) { return t.get(name); });
}

JsonNode* RawJson::get(const std::string& name) {
  return ask<JsonNode*>(parseNode(), nullptr, [&](JsonNode& t) { return t.get(name); });
}

const JsonNode* RawJson::dig(const std::string& path) const {
  return ask<const JsonNode*>(tree(), nullptr, [&](const JsonNode& t) { return t.dig(path); });
}

int RawJson::digAll(const std::string& path, std::vector<const JsonNode*>& out) const {
  // Cleared before parsing, so a failed parse leaves no stale results from the caller's last
  // search.
  out.clear();
  return ask(tree(), 0, [&](const JsonNode& t) { return t.digAll(path, out); });
}

JsonNode* RawJson::take(const std::string& name) {
  // A null result leaves text_ byte for byte as it was; a successful take loses the original
  // spacing.
  return keepTextInStep(ask<JsonNode*>(parseNode(), nullptr, [&](JsonNode& t) { return t.take(name); }));
}

JsonHash* RawJson::takeHash(const std::string& name) {
  return keepTextInStep(ask<JsonHash*>(parseNode(), nullptr, [&](JsonNode& t) { return t.takeHash(name); }));
}

std::map<std::string, const JsonNode*> RawJson::query(
    const std::function<bool(const std::string&)>& pred) const {
  return ask(tree(), std::map<std::string, const JsonNode*>(),
             [&](const JsonNode& t) { return t.query(pred); });
}

std::map<std::string, JsonNode*> RawJson::query(const std::function<bool(const std::string&)>& pred) {
  return ask(parseNode(), std::map<std::string, JsonNode*>(), [&](JsonNode& t) { return t.query(pred); });
}

const std::string& RawJson::getStringValue(const std::string& name) const {
  const JsonNode* t = tree();
  // Skips ask, whose deduced result would be a copy; the static empty string gives the reference
  // something lasting to refer to.
  return t == nullptr ? JsonUtil::EMPTY_STRING : t->getStringValue(name);
}

bool RawJson::getBoolValue(const std::string& name) const {
  return ask(tree(), false, [&](const JsonNode& t) { return t.getBoolValue(name); });
}

int RawJson::getIntValue(const std::string& name) const {
  return ask(tree(), 0, [&](const JsonNode& t) { return t.getIntValue(name); });
}

std::optional<long> RawJson::getLongValue(const std::string& name) const {
  // An empty optional marks the failed parse, where getIntValue gives a 0 that could also be a
  // real value.
  return ask(tree(), std::optional<long>(), [&](const JsonNode& t) { return t.getLongValue(name); });
}

std::optional<double> RawJson::getDoubleValue(const std::string& name) const {
  return ask(tree(), std::optional<double>(), [&](const JsonNode& t) { return t.getDoubleValue(name); });
}

const JsonArray* RawJson::getArrayValue(const std::string& name) const {
  return ask<const JsonArray*>(tree(), nullptr, [&](const JsonNode& t) { return t.getArrayValue(name); });
}

JsonArray* RawJson::getArrayValue(const std::string& name) {
  return ask<JsonArray*>(parseNode(), nullptr, [&](JsonNode& t) { return t.getArrayValue(name); });
}

const JsonHash* RawJson::getObjectValue(const std::string& name) const {
  return ask<const JsonHash*>(tree(), nullptr, [&](const JsonNode& t) { return t.getObjectValue(name); });
}

JsonHash* RawJson::getObjectValue(const std::string& name) {
  return ask<JsonHash*>(parseNode(), nullptr, [&](JsonNode& t) { return t.getObjectValue(name); });
}

std::string RawJson::getValue() const {
  return ask(tree(), std::string(), [](const JsonNode& t) { return t.getValue(); });
}

std::string RawJson::getValue(const std::string& name) const {
  return ask(tree(), std::string(), [&](const JsonNode& t) { return t.getValue(name); });
}

void RawJson::serialize(std::ostream& out) const {
  // Needs no tree, so even a text that does not parse is written as it stands.
  jsonWrite(out, text_.data(), static_cast<std::streamsize>(text_.size()));
}
