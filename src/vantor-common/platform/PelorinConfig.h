// The network configuration of the partner's QXG gateways: the JSON file
// "default" of the partner's "netconfig.d" folder. Loads it, finds one
// interface's JSON by its Linux name, adds entries and saves it back.
#pragma once

#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonHash.h"

class JsonArray;
class JsonNode;

class PelorinConfig {
 public:
  PelorinConfig();
  virtual ~PelorinConfig();

  // The first search folder's "default" that is a regular file, or "".
  std::string locatePelorinConfigPath();
  bool load();
  bool load(const std::string& json);
  // An empty path saves to the located file.
  bool save(const std::string& path);
  // "eth", "wifi", "cell" by the name's first three letters, else "".
  std::string ifcNameToJsonSection(const std::string& name);
  // Owned by the configuration; null when absent.
  JsonNode* getInterfaceJson(const std::string& name);
  void add(const std::string& key, const JsonNode* node);
  // The parent's array under the key, made when missing; null, and nothing
  // added, when the parent is not an object.
  JsonArray* getInterfaceArray(JsonNode* parent, const std::string& key);
  bool isValid() const;

 private:
  bool loaded_ = false;
  JsonHash config_;
  std::vector<std::string> searchPaths_;
};
