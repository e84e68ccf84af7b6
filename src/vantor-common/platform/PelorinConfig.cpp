/*
 * Keeps a gateway's network configuration as one JSON tree that is loaded from a file or a string,
 * looked up or extended in memory, and written back on request. Both load() forms replace the
 * whole tree, so pointers from getInterfaceJson() and getInterfaceArray() must not be used after a
 * new load. Edits through those pointers or add() reach the disk only when save() is called. An
 * interface name is mapped to a section of the tree and a position in that section's array.
 */
#include "vantor-common/platform/PelorinConfig.h"

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

PelorinConfig::PelorinConfig()
    : searchPaths_{"/zqk/pelorin/netconfig.d", "/opt/pelorin/qxg-data/netconfig.d"} {}

PelorinConfig::~PelorinConfig() = default;

std::string PelorinConfig::locatePelorinConfigPath() {
  for (const std::string& folder : searchPaths_) {
    const std::string path = folder + "/default";
    if (FileUtils::fileExists(path)) return path;
  }
  return std::string();
}

bool PelorinConfig::load() {
  // The old tree and flag are dropped before anything can fail, so a failed load doesn't leave the
  // previous configuration looking current.
  config_.clear(true);
  loaded_ = false;
  const std::string path = locatePelorinConfigPath();
  if (path.empty()) {
    std::string folders;
    for (const std::string& folder : searchPaths_) folders += "'" + folder + "'";
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "file not found").add("search paths:", folders);
    return false;
  }
  std::string text;
  DeviceUtils::readFile1(path, text);
  if (!JsonUtil::parse(text, config_)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "invalid netconfig config").add("json", text);
    return false;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "PeolrinConfig loaded config").add("path", path);
  loaded_ = true;
  return true;
}

bool PelorinConfig::load(const std::string& json) {
  config_.clear(true);
  loaded_ = false;
  if (!JsonUtil::parse(json, config_)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "invalid netconfig config").add("json", json);
    return false;
  }
  loaded_ = true;
  return true;
}

bool PelorinConfig::save(const std::string& path) {
  const std::string target = path.empty() ? locatePelorinConfigPath() : path;
  if (target.empty()) QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Pelorin config path not found");
  // Refusing an empty tree keeps a save after a failed load from overwriting a good file with
  // nothing.
  if (config_.isEmpty()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Empty netconfig configuration!");
    return false;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "PelorinConfig saving file")
      .add("save_path", target);
  return FileUtils::writeFile(target, config_.toString(), true).is_success();
}

std::string PelorinConfig::ifcNameToJsonSection(const std::string& name) {
  const std::string head = name.substr(0, 3);
  if (head == "eth") return "eth";
  if (head == "wla") return "wifi";
  if (head == "ppp") return "cell";
  return std::string();
}

JsonNode* PelorinConfig::getInterfaceJson(const std::string& name) {
  JsonNode* interfaces = config_.get("interfaces");
  if (interfaces == nullptr || name.empty()) return nullptr;
  const std::string section = ifcNameToJsonSection(name);
  // The last character gives the position: "wlan0" is entry 0 of "wifi". A character below '0'
  // wraps to a huge unsigned number, which the size check further down turns into null.
  uint64_t index =
      static_cast<uint64_t>(static_cast<unsigned char>(name.back())) - static_cast<uint64_t>('0');
  JsonArray* array = interfaces->getArrayValue(section);
  if (array == nullptr) return nullptr;
  // Dotted eth names are shifted by two: "eth0.2" becomes entry 0 and "eth0.3" entry 1, while a
  // plain "eth3" stays at 3.
  if (section == "eth" && index > 1 && name.find('.') != std::string::npos) index -= 2;
  if (index >= array->size()) return nullptr;
  return *(array->begin() + static_cast<std::ptrdiff_t>(index));
}

void PelorinConfig::add(const std::string& key, const JsonNode* node) {
  // A clone is stored, so the caller keeps its own node and later changes to it don't show up
  // here.
  if (node != nullptr) config_.add(key, node->clone());
}

JsonArray* PelorinConfig::getInterfaceArray(JsonNode* parent, const std::string& key) {
  if (parent == nullptr) return nullptr;
  if (JsonArray* existing = parent->getArrayValue(key)) return existing;
  JsonHash* object = parent->asObject();
  // Tested before the array is allocated, so a parent that isn't an object leaks nothing.
  if (object == nullptr) return nullptr;
  auto* array = new JsonArray();
  object->add(key, array);
  return array;
}

bool PelorinConfig::isValid() const {
  // A successfully loaded but empty object counts as valid, and so does a tree built up with add()
  // without a load.
  return loaded_ || !config_.isEmpty();
}
