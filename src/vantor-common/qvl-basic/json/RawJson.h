// A JSON value kept as text: written out unchanged, parsed once on the first
// query and answered through the parsed tree from then on. A text that does
// not parse answers as an empty value (no members, false, 0, "") and has the
// type -1, so copies of a container skip it.
#pragma once

#include <string>

#include "vantor-common/qvl-basic/json/JsonNode.h"

class RawJson : public JsonNode {
 public:
  RawJson() = default;
  explicit RawJson(const std::string& text) : text_(text) {}
  // The tree is not copied; the copy parses its own on first use.
  RawJson(const RawJson& other) : JsonNode(), text_(other.text_) {}
  RawJson& operator=(const RawJson& other);
  ~RawJson() override;

  bool operator==(const JsonNode& other) const override;
  bool operator==(const std::string& text) const override;
  int getType() const override;
  bool isNull() const override;
  bool isTruthy() const override;
  bool isRaw() const override { return true; }
  bool isValid() const { return parseNode() != nullptr; }
  const JsonNode* get(const std::string& name) const override;
  JsonNode* get(const std::string& name) override;
  const JsonNode* dig(const std::string& path) const override;
  int digAll(const std::string& path, std::vector<const JsonNode*>& out) const override;
  // Keeps the text in step with the tree, which then gives its compact form.
  JsonNode* take(const std::string& name) override;
  JsonHash* takeHash(const std::string& name) override;
  std::map<std::string, const JsonNode*> query(
      const std::function<bool(const std::string&)>& pred) const override;
  std::map<std::string, JsonNode*> query(const std::function<bool(const std::string&)>& pred) override;
  const std::string& getStringValue(const std::string& name) const override;
  bool getBoolValue(const std::string& name) const override;
  int getIntValue(const std::string& name) const override;
  std::optional<long> getLongValue(const std::string& name) const override;
  std::optional<double> getDoubleValue(const std::string& name) const override;
  const JsonArray* getArrayValue(const std::string& name) const override;
  JsonArray* getArrayValue(const std::string& name) override;
  const JsonHash* getObjectValue(const std::string& name) const override;
  JsonHash* getObjectValue(const std::string& name) override;
  std::string getValue() const override;
  std::string getValue(const std::string& name) const override;
  void serialize(std::ostream& out) const override;
  std::string toString() const override { return text_; }
  RawJson* clone() const override { return new RawJson(text_); }
  // Parses on the first call; a text that does not parse is tried again at
  // every call. Not safe for two threads at once, even through const.
  JsonNode* parseNode() const override;

 private:
  const JsonNode* tree() const { return parseNode(); }
  // A member taken out of the tree is taken out of the text too.
  template <class T>
  T* keepTextInStep(T* taken) {
    if (taken != nullptr) text_ = parsed_->toString();
    return taken;
  }

  std::string text_;
  mutable JsonNode* parsed_ = nullptr;
};
