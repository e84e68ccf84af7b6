// JSON array: owns its elements, in insertion order.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

class JsonArray : public JsonNode {
 public:
  using iterator = std::vector<JsonNode*>::iterator;
  using const_iterator = std::vector<JsonNode*>::const_iterator;

  // Takes over the nodes; null entries are skipped.
  explicit JsonArray(const std::vector<JsonNode*>& nodes = {});
  explicit JsonArray(const std::set<std::string>& texts);
  JsonArray(const JsonArray& other);
  virtual JsonArray& operator=(const JsonArray& other);
  ~JsonArray() override;

  using JsonNode::operator==;
  bool operator==(const JsonNode& other) const override;
  int getType() const override { return 2; }
  void serialize(std::ostream& out) const override;
  JsonArray* clone() const override;

  JsonArray* push_back(JsonNode* node);
  JsonArray* push_back(const std::string& text);
  template <class T, std::enable_if_t<std::is_base_of_v<JsonHash, T>, int> = 0>
  JsonArray* push_back(std::unique_ptr<T>& node) {
    return push_back(static_cast<JsonNode*>(node.release()));
  }
  template <class T, std::enable_if_t<std::is_base_of_v<JsonHash, T>, int> = 0>
  JsonArray* push_back(std::unique_ptr<T>&& node) {
    return push_back(static_cast<JsonNode*>(node.release()));
  }

  size_t size() const { return elements_.size(); }
  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  const JsonNode* operator[](unsigned int index) const { return index < size() ? elements_[index] : nullptr; }
  JsonNode* operator[](unsigned int index) { return index < size() ? elements_[index] : nullptr; }

  // Out of range the node stays with the caller.
  void assign(unsigned int index, JsonNode* node);
  iterator erase(iterator position, bool deleteNode);
  void clear(bool deleteNodes);
  // Negative indexes count from the back; the caller owns the result.
  JsonNode* takeAt(int index);

  // True only when every element was a number.
  template <class T>
  bool asSet(std::set<T>& out) const {
    bool all = true;
    for (const JsonNode* e : elements_) {
      const JsonNum* n = e->asNumValue();
      if (n == nullptr) {
        all = false;
        continue;
      }
      out.insert(static_cast<T>(n->longValue()));
    }
    return all;
  }

  template <class It>
  static JsonArray* stringArrayfromCollection(It first, It last) {
    JsonArray* array = new JsonArray();
    for (It it = first; it != last; ++it) array->push_back(new JsonString((*it).toString()));
    return array;
  }

 private:
  void copyFrom(const JsonArray& other);

  std::vector<JsonNode*> elements_;
};
