// JSON object: owns its members and keeps them in ascending byte order of
// their names, which is also the order they are written in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

class JsonHash : public JsonNode {
 public:
  using Map = std::map<std::string, JsonNode*>;

  static const JsonHash EMPTY_HASH;

  JsonHash() = default;
  JsonHash(const JsonHash& other);
  JsonHash& operator=(const JsonHash& other);
  ~JsonHash() override;

  using JsonNode::operator==;
  bool operator==(const JsonNode& other) const override;
  int getType() const override { return 0; }
  const JsonNode* get(const std::string& name) const override;
  JsonNode* get(const std::string& name) override;
  JsonNode* take(const std::string& name) override;
  JsonHash* takeHash(const std::string& name) override;
  std::map<std::string, const JsonNode*> query(
      const std::function<bool(const std::string&)>& pred) const override;
  std::map<std::string, JsonNode*> query(const std::function<bool(const std::string&)>& pred) override;
  const std::string& getStringValue(const std::string& name) const override;
  // A string member's text to keep beyond the tree, shared with it when long
  // (JsonString::sharedText); empty when the member is no string.
  qvl::SharedText getSharedText(const std::string& name) const;
  bool getBoolValue(const std::string& name) const override;
  int getIntValue(const std::string& name) const override;
  std::optional<long> getLongValue(const std::string& name) const override;
  std::optional<double> getDoubleValue(const std::string& name) const override;
  const JsonArray* getArrayValue(const std::string& name) const override;
  JsonArray* getArrayValue(const std::string& name) override;
  const JsonHash* getObjectValue(const std::string& name) const override;
  JsonHash* getObjectValue(const std::string& name) override;
  using JsonNode::getValue;
  std::string getValue(const std::string& name) const override;
  void serialize(std::ostream& out) const override;
  std::string toString() const override;
  JsonHash* clone() const override;

  // Every add replaces (and deletes) a member of the same name.
  JsonHash* add(const std::string& name, JsonNode* node);
  JsonHash* add(const std::string& name, const char* text);
  JsonHash* add(const std::string& name, const std::string& text);
  JsonHash* add(const std::string& name, bool value);
  JsonHash* add(const std::string& name, double value);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  JsonHash* add(const std::string& name, T value) {
    JsonNum* num = new JsonNum(std::string());
    num->set(value);
    return add(name, num);
  }
  template <class T, std::enable_if_t<std::is_base_of_v<JsonNode, T>, int> = 0>
  JsonHash* add(const std::string& name, std::unique_ptr<T>& node) {
    return add(name, static_cast<JsonNode*>(node.release()));
  }
  template <class T, std::enable_if_t<std::is_base_of_v<JsonNode, T>, int> = 0>
  JsonHash* add(const std::string& name, std::unique_ptr<T>&& node) {
    return add(name, static_cast<JsonNode*>(node.release()));
  }

  void erase(const std::string& name);
  // Without deleteNodes the caller must already hold the nodes.
  void clear(bool deleteNodes);
  // One level deep: a member present on both sides is replaced whole or kept.
  void merge(const JsonHash& other, bool overwrite);
  void getKeys(std::vector<std::string>& names) const;
  bool contains(const std::string& name) const { return members_.count(name) != 0; }
  size_t size() const { return members_.size(); }
  bool isEmpty() const { return members_.empty(); }
  const Map& getMap() const { return members_; }
  Map& getMap() { return members_; }

 private:
  void copyFrom(const JsonHash& other);

  Map members_;
};
