/*
 * Keeps the set of capability names that the rest of the program queries, and reads the hotfix
 * list. The shared set capabilities is filled on first use: each accessor calls loadCapabilities
 * when it finds the set empty, so an empty set stands for "not loaded yet". App products take
 * their names from a built-in table, other products from two files in the configuration folder.
 * The hotfix list is not cached but read again on each call.
 */
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/device/FeatureNames.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

// Trimmed, non-blank lines of a list file; false when it cannot be read.
bool readNameList(const std::string& path, std::set<std::string>& out) {
  std::vector<std::string> lines;
  if (!DeviceUtils::readFile2(path, lines)) return false;
  for (std::string& line : lines) {
    // Trimming comes before the blank test, so a line of spaces is dropped as well. The set merges
    // duplicates, and names already in out stay.
    string_trim(line);
    if (!line.empty()) out.insert(line);
  }
  return true;
}

}  // namespace

void DeviceUtils::loadCapabilities() {
  const std::string type = getProductType();
  if (type == "vantor_app" || type == "vantor_app_corvane") {
    // The built-in table replaces whatever the set held, whereas the file branch below adds to it.
    capabilities.clear();
    for (const char* name : feature_names::builtinCapabilityNames) {
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_TRACE, "loadCapabilities adding item")
          .add("name", name);
      capabilities.insert(name);
    }
    if (capabilities.empty())
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_FATAL,
              "No product capabilites included in this build.");
    return;
  }
  const std::string common = getConfigPath("capabilities-common");
  // The common file is optional and its absence goes unmentioned; a missing product file is logged
  // as a warning. A name listed in both files is kept once.
  if (FileUtils::fileExists(common)) readNameList(common, capabilities);
  const std::string own = getConfigPath("capabilities");
  if (FileUtils::fileExists(own)) {
    readNameList(own, capabilities);
  } else {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "no Velomar capabilities file found")
        .add("file", own);
  }
}

JsonArray* DeviceUtils::getCapabilities() {
  if (capabilities.empty()) loadCapabilities();
  return new JsonArray(capabilities);
}

// Splits each entry at its first '='. "a=5" becomes the number 5, "a=b=c" the string "b=c" under
// "a", and both "a" and "a=" become true. The result is newly allocated on each call and no
// pointer to it is kept here.
JsonHash* DeviceUtils::getCapabilitiesHash() {
  if (capabilities.empty()) loadCapabilities();
  auto* out = new JsonHash();
  for (const std::string& cap : capabilities) {
    const size_t eq = cap.find('=');
    const std::string name = cap.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : cap.substr(eq + 1);
    long number = 0;
    if (value.empty()) {
      out->add(name, true);
    } else if (parse_decimal64(number, value)) {
      out->add(name, number);
    } else {
      out->add(name, value);
    }
  }
  return out;
}

// Compares the whole entry, value included: with "a=5" in the set, asking for "a" gives false.
bool DeviceUtils::haveCapability(const std::string& name) {
  if (capabilities.empty()) loadCapabilities();
  return capabilities.count(name) != 0;
}

// Matches the text anywhere in an entry, unlike removeCapabilityPartial, which matches only at the
// start.
bool DeviceUtils::haveCapabilityPartial(const std::string& text) {
  if (capabilities.empty()) loadCapabilities();
  for (const std::string& cap : capabilities) {
    if (cap.find(text) != std::string::npos) return true;
  }
  return false;
}

bool DeviceUtils::addCapability(const std::string& name, bool persist) {
  // Loading has to come first: an insertion into a set not yet loaded would make it non-empty, and
  // the accessors would then never read the configured names.
  if (capabilities.empty()) loadCapabilities();
  // second is false when the name was already there. With persist the set is written out in that
  // case too.
  const bool added = capabilities.insert(name).second;
  if (persist) writeCapabilities();
  return added;
}

// Changes only the set in memory; unlike addCapability it has no option to write the change out.
bool DeviceUtils::removeCapability(const std::string& name) {
  if (capabilities.empty()) loadCapabilities();
  return capabilities.erase(name) != 0;
}

bool DeviceUtils::removeCapabilityPartial(const std::string& text) {
  if (capabilities.empty()) loadCapabilities();
  bool removed = false;
  for (auto it = capabilities.begin(); it != capabilities.end();) {
    // Prefix match: "ab" removes "ab" and "abc=1" but not "cab". An entry shorter than the text
    // compares unequal and stays. An empty text matches every entry.
    if (it->compare(0, text.size(), text) == 0) {
      // erase() invalidates the iterator it is given, so the loop goes on from the one it returns.
      it = capabilities.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// A missing file and an unreadable one both give an empty set; only the missing one is logged
// here.
std::set<std::string> DeviceUtils::loadHotfixList() {
  std::set<std::string> out;
  const std::string path = getConfigPath("qvl_hotfix_list");
  if (!FileUtils::fileExists(path)) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_TRACE, "no hotfix list file found").add("path", path);
    return out;
  }
  readNameList(path, out);
  return out;
}

JsonArray* DeviceUtils::getHotfixList() {
  return new JsonArray(loadHotfixList());
}
