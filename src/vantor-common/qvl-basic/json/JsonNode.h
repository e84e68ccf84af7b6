// The abstract JSON value. Trees are linked by raw pointers: a container owns
// its children, getters and queries hand out borrowed pointers, and nothing
// here throws for a missing or wrong-typed value.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

class JsonHash;
class JsonArray;
class JsonString;
class JsonNum;
class JsonBool;

class JsonNode {
 public:
  JsonNode() = default;
  JsonNode(const JsonNode&) {}
  JsonNode& operator=(const JsonNode&) { return *this; }

  virtual ~JsonNode();
  virtual bool operator==(const JsonNode& other) const = 0;
  virtual bool operator==(const std::string& text) const;
  virtual bool operator!=(const JsonNode& other) const;
  // Type codes: 0 object, 1 string, 2 array, 3 boolean, 4 number, 5 null.
  virtual int getType() const = 0;
  virtual bool isNull() const;
  virtual bool isTruthy() const;
  virtual bool isRaw() const;
  virtual const JsonNode* get(const std::string& name) const;
  virtual JsonNode* get(const std::string& name);
  virtual const JsonNode* dig(const std::string& path) const;
  virtual int digAll(const std::string& path, std::vector<const JsonNode*>& out) const;
  virtual JsonNode* take(const std::string& name);
  virtual JsonHash* takeHash(const std::string& name);
  virtual std::map<std::string, const JsonNode*> query(
      const std::function<bool(const std::string&)>& pred) const;
  virtual std::map<std::string, JsonNode*> query(const std::function<bool(const std::string&)>& pred);
  virtual const std::string& getStringValue(const std::string& name) const;
  virtual bool getBoolValue(const std::string& name) const;
  virtual int getIntValue(const std::string& name) const;
  virtual std::optional<long> getLongValue(const std::string& name) const;
  virtual std::optional<double> getDoubleValue(const std::string& name) const;
  virtual const JsonArray* getArrayValue(const std::string& name) const;
  virtual JsonArray* getArrayValue(const std::string& name);
  virtual const JsonHash* getObjectValue(const std::string& name) const;
  virtual JsonHash* getObjectValue(const std::string& name);
  virtual std::string getValue() const;
  virtual std::string getValue(const std::string& name) const;
  virtual void serialize(std::ostream& out) const = 0;
  virtual std::string toString() const;
  virtual JsonNode* clone() const = 0;
  // Only a node holding unparsed text answers with a (borrowed) parsed node.
  virtual JsonNode* parseNode() const;

  // The node as the asked class, looking through unparsed text; null when it
  // is of another kind.
  template <class T>
  const T* cast() const {
    if (isRaw()) {
      const JsonNode* parsed = parseNode();
      return parsed == nullptr ? nullptr : dynamic_cast<const T*>(parsed);
    }
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* cast() {
    if (isRaw()) {
      JsonNode* parsed = parseNode();
      return parsed == nullptr ? nullptr : dynamic_cast<T*>(parsed);
    }
    return dynamic_cast<T*>(this);
  }

  const JsonNum* asNumValue() const { return cast<JsonNum>(); }
  JsonNum* asNumValue() { return cast<JsonNum>(); }
  const JsonString* asStringValue() const { return cast<JsonString>(); }
  JsonString* asStringValue() { return cast<JsonString>(); }
  const JsonBool* asBoolValue() const { return cast<JsonBool>(); }
  JsonBool* asBoolValue() { return cast<JsonBool>(); }
  const JsonHash* asObject() const { return cast<JsonHash>(); }
  JsonHash* asObject() { return cast<JsonHash>(); }
  const JsonArray* asArray() const { return cast<JsonArray>(); }
  JsonArray* asArray() { return cast<JsonArray>(); }

  // For nodes known to be of the kind; another kind gives false, 0 or "".
  bool asBool() const;
  int asInt() const;
  long asLong() const;
  std::string asString() const;

  // Path queries: with no list, the first node designated; with one, every
  // designated node is appended and the last one returned.
  const JsonNode* find(const std::string& path, std::vector<const JsonNode*>* out) const;
  std::string digValue(const std::string& path) const;
  const JsonHash* digObject(const std::string& path) const;
  const std::string& digStringValue(const std::string& path) const;
  bool digBoolValue(const std::string& path) const;
  long digLongValue(const std::string& path) const;
};
