#include "vantor-common/qvl-basic/json/JsonArray.h"

#include <ostream>

#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

JsonArray::JsonArray(const std::vector<JsonNode*>& nodes) {
  elements_.reserve(nodes.size());
  for (JsonNode* node : nodes) {
    if (node != nullptr) elements_.push_back(node);
  }
}

JsonArray::JsonArray(const std::set<std::string>& texts) {
  elements_.reserve(texts.size());
  for (const std::string& text : texts) elements_.push_back(new JsonString(text));
}

JsonArray::JsonArray(const JsonArray& other) : JsonNode() {
  copyFrom(other);
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
  if (this != &other) {
    clear(true);
    copyFrom(other);
  }
  return *this;
}

JsonArray::~JsonArray() {
  clear(true);
}

void JsonArray::copyFrom(const JsonArray& other) {
  elements_.reserve(other.elements_.size());
  for (const JsonNode* node : other.elements_) {
    JsonNode* copy = copyTypedNode(*node);
    if (copy != nullptr) elements_.push_back(copy);
  }
}

bool JsonArray::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 2) return false;
  const JsonArray* o = other.cast<JsonArray>();
  if (o == nullptr || o->elements_.size() != elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!(*elements_[i] == *o->elements_[i])) return false;
  }
  return true;
}

void JsonArray::serialize(std::ostream& out) const {
  jsonPut(out, '[');
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) jsonPut(out, ',');
    // The walk is bound by memory latency: the elements ahead start loading
    // while this one is written.
    if (i == 0 && elements_.size() > 1) __builtin_prefetch(elements_[1]);
    if (i + 2 < elements_.size()) __builtin_prefetch(elements_[i + 2]);
    elements_[i]->serialize(out);
  }
  jsonPut(out, ']');
}

JsonArray* JsonArray::clone() const {
  return new JsonArray(*this);
}

JsonArray* JsonArray::push_back(JsonNode* node) {
  if (node != nullptr) elements_.push_back(node);
  return this;
}

JsonArray* JsonArray::push_back(const std::string& text) {
  return push_back(new JsonString(text));
}

void JsonArray::assign(unsigned int index, JsonNode* node) {
  if (index >= elements_.size() || node == nullptr) return;
  // Assigning the element already in place must not delete it.
  if (elements_[index] == node) return;
  delete elements_[index];
  elements_[index] = node;
}

JsonArray::iterator JsonArray::erase(iterator position, bool deleteNode) {
  if (deleteNode) delete *position;
  return elements_.erase(position);
}

void JsonArray::clear(bool deleteNodes) {
  if (deleteNodes) {
    for (JsonNode* node : elements_) delete node;
  }
  elements_.clear();
}

JsonNode* JsonArray::takeAt(int index) {
  long n = static_cast<long>(elements_.size());
  long i = index;
  if (i < 0) i += n;
  if (i < 0 || i >= n) return nullptr;
  JsonNode* node = elements_[i];
  elements_.erase(elements_.begin() + i);
  return node;
}
