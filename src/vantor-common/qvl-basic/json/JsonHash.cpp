/*
 * Keeps an object's members in a sorted map that owns its nodes through raw pointers, so whatever
 * removes an entry must delete the node or hand it over. The typed getters find the node with get
 * and ask it for a typed view, so a missing name and a member of another kind end in the same
 * fallback. The add overloads wrap their value in a node and meet in the one that takes a node.
 * Copying, comparing and querying all lean on the map's order.
 */
#include "vantor-common/qvl-basic/json/JsonHash.h"

#include <ostream>
#include <sstream>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

const JsonHash JsonHash::EMPTY_HASH;

JsonHash::JsonHash(const JsonHash& other) : JsonNode() {
  copyFrom(other);
}

JsonHash& JsonHash::operator=(const JsonHash& other) {
  if (this != &other) {
    // The old members must go first: copyFrom inserts without replacing, so a name already present
    // would keep its old node and the new copy would leak.
    clear(true);
    copyFrom(other);
  }
  return *this;
}

JsonHash::~JsonHash() {
  clear(true);
}

void JsonHash::copyFrom(const JsonHash& other) {
  for (const auto& [name, node] : other.members_) {
    JsonNode* copy = copyTypedNode(*node);
    // The source is walked in ascending order, so each name belongs at the end and the hint spares
    // a search. A child whose copy is null is dropped, leaving fewer members than the source.
    if (copy != nullptr) members_.emplace_hint(members_.end(), name, copy);
  }
}

bool JsonHash::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 0) return false;
  const JsonHash* o = other.cast<JsonHash>();
  if (o == nullptr || o->members_.size() != members_.size()) return false;
  // Both maps are sorted and of equal size, so one parallel walk pairs the names and `it` cannot
  // run past the end. Names a, b against a, c differ at the second pair.
  auto it = o->members_.begin();
  for (const auto& [name, node] : members_) {
    if (name != it->first || !(*node == *it->second)) return false;
    ++it;
  }
  return true;
}

const JsonNode* JsonHash::get(const std::string& name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : it->second;
}

JsonNode* JsonHash::get(const std::string& name) {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : it->second;
}

JsonNode* JsonHash::take(const std::string& name) {
  auto it = members_.find(name);
  if (it == members_.end()) return nullptr;
  JsonNode* node = it->second;
  // Removes the entry but not the node, which now belongs to the caller.
  members_.erase(it);
  return node;
}

JsonHash* JsonHash::takeHash(const std::string& name) {
  auto it = members_.find(name);
  if (it == members_.end() || it->second->getType() != 0) return nullptr;
  JsonHash* hash = it->second->cast<JsonHash>();
  // The entry is erased only if the cast gave the very node it holds; otherwise that node would be
  // left without an owner.
  if (hash != it->second) return nullptr;
  members_.erase(it);
  return hash;
}

// The result borrows the nodes: its pointers last only as long as the members stay in this object.
std::map<std::string, const JsonNode*> JsonHash::query(
    const std::function<bool(const std::string&)>& pred) const {
  std::map<std::string, const JsonNode*> found;
  for (const auto& [name, node] : members_) {
    if (pred(name)) found.emplace_hint(found.end(), name, node);
  }
  return found;
}

std::map<std::string, JsonNode*> JsonHash::query(const std::function<bool(const std::string&)>& pred) {
  std::map<std::string, JsonNode*> found;
  for (const auto& [name, node] : members_) {
    if (pred(name)) found.emplace_hint(found.end(), name, node);
  }
  return found;
}

const std::string& JsonHash::getStringValue(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonString* s = node == nullptr ? nullptr : node->asStringValue();
  // The result is a reference, so the fallback must be a lasting string; a temporary would be gone
  // on return.
  return s == nullptr ? JsonUtil::EMPTY_STRING : s->getStr();
}

qvl::SharedText JsonHash::getSharedText(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonString* s = node == nullptr ? nullptr : node->asStringValue();
  return s == nullptr ? qvl::SharedText() : s->sharedText();
}

bool JsonHash::getBoolValue(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonBool* b = node == nullptr ? nullptr : node->asBoolValue();
  return b != nullptr && b->value();
}

int JsonHash::getIntValue(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonNum* n = node == nullptr ? nullptr : node->asNumValue();
  // A stored -1 looks the same as a missing or non-numeric member; getLongValue tells them apart.
  // JsonNode's own version, for nodes that are no object, returns 0 instead.
  return n == nullptr ? -1 : n->intValue();
}

std::optional<long> JsonHash::getLongValue(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonNum* n = node == nullptr ? nullptr : node->asNumValue();
  if (n == nullptr) return std::nullopt;
  return n->longValue();
}

std::optional<double> JsonHash::getDoubleValue(const std::string& name) const {
  const JsonNode* node = get(name);
  const JsonNum* n = node == nullptr ? nullptr : node->asNumValue();
  if (n == nullptr) return std::nullopt;
  return n->doubleValue();
}

const JsonArray* JsonHash::getArrayValue(const std::string& name) const {
  const JsonNode* node = get(name);
  return node == nullptr ? nullptr : node->asArray();
}

JsonArray* JsonHash::getArrayValue(const std::string& name) {
  JsonNode* node = get(name);
  return node == nullptr ? nullptr : node->asArray();
}

const JsonHash* JsonHash::getObjectValue(const std::string& name) const {
  const JsonNode* node = get(name);
  return node == nullptr ? nullptr : node->asObject();
}

JsonHash* JsonHash::getObjectValue(const std::string& name) {
  JsonNode* node = get(name);
  return node == nullptr ? nullptr : node->asObject();
}

std::string JsonHash::getValue(const std::string& name) const {
  const JsonNode* node = get(name);
  return node == nullptr ? std::string() : node->getValue();
}

void JsonHash::serialize(std::ostream& out) const {
  jsonPut(out, '{');
  for (auto it = members_.begin(); it != members_.end();) {
    // The references stay on this member while `it` moves ahead, so a single increment serves both
    // the prefetch and the comma test below: with members a and b, a comma follows a and none
    // follows b.
    const auto& [name, node] = *it;
    // The walk is bound by memory latency: start loading the next member
    // while this one is written.
    if (++it != members_.end()) __builtin_prefetch(it->second);
    jsonPut(out, '"');
    JsonUtil::encodeString(name, out, false);
    jsonWrite(out, "\":", 2);
    node->serialize(out);
    if (it != members_.end()) jsonPut(out, ',');
  }
  jsonPut(out, '}');
}

std::string JsonHash::toString() const {
  return JsonNode::toString();
}

JsonHash* JsonHash::clone() const {
  return new JsonHash(*this);
}

JsonHash* JsonHash::add(const std::string& name, JsonNode* node) {
  // A null node changes nothing: a member already held under the name stays.
  if (node == nullptr) return this;
  // One lookup serves both cases. When the name exists try_emplace leaves the entry untouched, and
  // the old node is deleted before its pointer is overwritten.
  auto [it, inserted] = members_.try_emplace(name, node);
  // Adding the node already held under the name must not delete it.
  if (!inserted && it->second != node) {
    delete it->second;
    it->second = node;
  }
  return this;
}

// Without this overload a string literal would choose the bool one, since pointer to bool is a
// built-in conversion and std::string needs a constructor. Null is stored as an empty text because
// std::string cannot be built from it.
JsonHash* JsonHash::add(const std::string& name, const char* text) {
  return add(name, new JsonString(std::string(text == nullptr ? "" : text)));
}

JsonHash* JsonHash::add(const std::string& name, const std::string& text) {
  return add(name, new JsonString(text));
}

JsonHash* JsonHash::add(const std::string& name, bool value) {
  return add(name, new JsonBool(value));
}

JsonHash* JsonHash::add(const std::string& name, double value) {
  return add(name, new JsonNum(value));
}

void JsonHash::erase(const std::string& name) {
  auto it = members_.find(name);
  if (it == members_.end()) return;
  delete it->second;
  members_.erase(it);
}

void JsonHash::clear(bool deleteNodes) {
  if (deleteNodes) {
    for (auto& [name, node] : members_) delete node;
  }
  members_.clear();
}

// Merging a: 2, b: 3 into a: 1 gives a: 2, b: 3 with overwrite, and a: 1, b: 3 without. Nodes are
// cloned, so the two objects never own the same one.
void JsonHash::merge(const JsonHash& other, bool overwrite) {
  if (&other == this) return;
  for (const auto& [name, node] : other.members_) {
    if (!overwrite && members_.count(name) != 0) continue;
    add(name, node->clone());
  }
}

void JsonHash::getKeys(std::vector<std::string>& names) const {
  // Appends in ascending order; names already in the vector are kept.
  for (const auto& [name, node] : members_) names.push_back(name);
}
