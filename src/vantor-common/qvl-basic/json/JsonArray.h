// JSON array: owns its elements, in insertion order.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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
  // A list of numbers kept as their texts joined by commas (no number's text
  // holds one; an empty text is an empty list): what the parser makes of a
  // long list of numbers. Each number is a node of 24 bytes and a pointer, many times its
  // text; so the nodes are made only when an element is asked for, and
  // copies share the text.
  static JsonArray* fromNumberTexts(std::string&& joined);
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

  size_t size() const { return textsOnly() ? packed_->count : elements_.size(); }
  iterator begin() {
    unpack();
    return elements_.begin();
  }
  iterator end() {
    unpack();
    return elements_.end();
  }
  const_iterator begin() const {
    makeNodes();
    return elements_.cbegin();
  }
  const_iterator end() const {
    makeNodes();
    return elements_.cend();
  }
  const JsonNode* operator[](unsigned int index) const {
    if (index >= size()) return nullptr;
    makeNodes();
    return elements_[index];
  }
  JsonNode* operator[](unsigned int index) {
    if (index >= size()) return nullptr;
    unpack();
    return elements_[index];
  }
  // Whether the elements are (still) held as one shared text.
  bool isPacked() const { return packed_ != nullptr; }
  // Whether that text's nodes were made (by begin(), end() or []).
  bool nodesMade() const { return packed_ != nullptr && !textsOnly(); }

  // Calls fn(const JsonNode&) with each element in order; fn may return
  // false to stop. The elements of a packed list are made one at a time and
  // gone once fn returns, so fn must keep no pointer to them: its nodes,
  // many times its text, are not made for a read.
  template <class F>
  void forEachElement(F&& fn) const {
    if (textsOnly()) {
      const std::string_view text(packed_->text);
      for (size_t at = 0; at <= text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        const JsonNum element{std::string(text.substr(at, comma - at))};
        if (!visit(fn, element)) return;
        at = comma + 1;
      }
      return;
    }
    for (const JsonNode* element : elements_)
      if (!visit(fn, *element)) return;
  }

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
    forEachElement([&](const JsonNode& e) {
      const JsonNum* n = e.asNumValue();
      if (n == nullptr)
        all = false;
      else
        out.insert(static_cast<T>(n->longValue()));
    });
    return all;
  }

  template <class It>
  static JsonArray* stringArrayfromCollection(It first, It last) {
    JsonArray* array = new JsonArray();
    for (It it = first; it != last; ++it) array->push_back(new JsonString((*it).toString()));
    return array;
  }

 private:
  struct Packed {
    std::atomic<long> refs{1};
    size_t count = 0;
    std::string text;
  };

  template <class F>
  static bool visit(F& fn, const JsonNode& element) {
    if constexpr (std::is_same_v<decltype(fn(element)), bool>) {
      return fn(element);
    } else {
      fn(element);
      return true;
    }
  }

  void copyFrom(const JsonArray& other);
  // Only the text, no nodes made from it yet.
  bool textsOnly() const { return packed_ != nullptr && !made_.load(std::memory_order_acquire); }
  // The nodes made from the text; the text stays the truth (readers on other
  // threads may still be looking at it).
  void makeNodes() const;
  // The nodes become the truth, as the caller may change them.
  void unpack();
  void dropPacked();

  // While packed_ is set the elements are its text; elements_ holds nodes
  // made from it once one was asked for (made_).
  mutable std::vector<JsonNode*> elements_;
  Packed* packed_ = nullptr;
  mutable std::atomic<bool> made_{false};
};
