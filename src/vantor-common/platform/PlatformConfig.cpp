/*
 * Holds the platform configuration as a JSON tree: reads it from platform.json, checks it, answers
 * lookups on its ports, interfaces and links, and writes it back. Both file loads go through
 * readFile, which parses the text, tests its shape with shapeProblem and, if asked, validates the
 * schema. What is wrong is logged with repeats held back, and the last refusal is kept for
 * lastRefusal; that state is shared by the whole process and guarded by mutexes. Lookups return
 * pointers into the tree, which must not be kept across another load.
 */
#include "vantor-common/platform/PlatformConfig.h"

#include <unistd.h>
#include <climits>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/platform/PlatformConfigLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonErrorPlace.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace platform_config_detail {

BasicLog::Source* logsrc() {
  // The static pointer keeps the source alive, so the raw pointer returned stays good for later
  // log calls.
  static const std::shared_ptr<BasicLog::Source> source = BasicLog::make_logsource_instance("vncommon");
  return source.get();
}

// Turns the two exceptions into a default IPCidr, so callers test isValid() instead of catching.
// Other exceptions still pass through.
IPCidr readCidr(const std::string& text) {
  try {
    return IPCidr(text);
  } catch (const std::invalid_argument&) {
    return IPCidr();
  } catch (const std::out_of_range&) {
    return IPCidr();
  }
}

}  // namespace platform_config_detail

using platform_config_detail::forEachObject;

namespace {

const char* const kFileName = "platform.json";

bool interfacesHoldName(const JsonHash* port, const std::string& name) {
  bool found = false;
  forEachObject(port->getArrayValue("interfaces"), [&](const JsonHash* ifc) {
    // The callback has no way to end the walk, so the flag spares the remaining entries the
    // comparison. The lookups below use their match pointer in the same way, which also makes the
    // first match win.
    if (!found && ifc->getStringValue("ifname") == name) found = true;
  });
  return found;
}

const JsonHash* firstPortWithInterface(const JsonArray* ports, const std::string& name) {
  const JsonHash* match = nullptr;
  forEachObject(ports, [&](const JsonHash* port) {
    if (match == nullptr && interfacesHoldName(port, name)) match = port;
  });
  return match;
}

const JsonHash* firstInterface(const JsonArray* ports, const std::string& name) {
  const JsonHash* match = nullptr;
  forEachObject(ports, [&](const JsonHash* port) {
    forEachObject(port->getArrayValue("interfaces"), [&](const JsonHash* ifc) {
      if (match == nullptr && ifc->getStringValue("ifname") == name) match = ifc;
    });
  });
  return match;
}

// A disabled link matches no value, so findLinkBy and findAllLinksBy do not see it.
bool linkMatches(const JsonHash* link, const std::string& key, const std::string& value) {
  return !link->getBoolValue("disabled") && link->getStringValue(key) == value;
}

// Writes `text` to a fresh temporary file beside `target` and renames it over
// the target; the temporary file never outlives a failure. A target that is a
// link (into persistent storage) is followed, so the link stays.
bool replaceFile(const std::string& linkOrFile, const std::string& text) {
  std::string target = linkOrFile;
  char resolved[PATH_MAX];
  // realpath fails when the file does not exist yet; the path is then used as given. Resolving
  // first also puts the temporary file beside the real file and not beside the link, so the move
  // stays within one directory.
  if (::realpath(linkOrFile.c_str(), resolved) != nullptr) target = resolved;
  std::string tmpPath;
  FILE* f = FileUtils::makeUniqueFile(target, tmpPath, 0644);
  if (f == nullptr) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformConfig::save - Error creating temp file");
    return false;
  }
  // The text is flushed and synced before the move, so that after a power loss the target name
  // does not stand for data that never reached the disk.
  size_t written = std::fwrite(text.data(), 1, text.size(), f);
  // A full disk may only show when the buffer is flushed or the file closed.
  bool flushed = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
  // Closed on its own line and not as part of the test, so the handle is released even when the
  // write or the flush has failed.
  bool closed = std::fclose(f) == 0;
  if (written != text.size() || !flushed || !closed) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error saving platform configuration!")
        .add("tmp_path", tmpPath);
    FileUtils::removeFile(tmpPath);
    return false;
  }
  // The target is only touched here, once the new text is complete; a failure before this leaves
  // the old file as it was.
  if (!FileUtils::moveFile(tmpPath, target, true).is_success()) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error saving platform configuration!")
        .add("tmp_path", tmpPath)
        .add("save_path", target);
    FileUtils::removeFile(tmpPath);
    return false;
  }
  return true;
}

// The agent's parts each load the file: what is wrong with one text of it
// is said once, not by each of them.
void reportOnce(const std::string& path, const std::string& text, const std::string& what) {
  static qvl::Mutex guard;
  // Only the latest key is remembered, for all paths together: problems in text A, then B, then A
  // again are logged three times.
  static size_t reported = 0;
  // `what` is not part of the key, so a second message about the same text would be dropped. That
  // is why readFile sends further violations to reportOncePerStart.
  const size_t key = std::hash<std::string>()(path + '\n' + text);
  {
    qvl::ScopedLock lock(guard);
    if (reported == key) return;
    reported = key;
  }
  // Logged after the lock is released, so other threads do not wait for the log.
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, what.c_str()).add("path", path);
}

// The line of the file's last refusal, as the log has it; empty once a read
// of the file used it.
struct PlatformRefusal {
  qvl::Mutex mutex;
  std::string line GUARDED_BY(mutex);
};
// One instance for the process, created on first use and shared by each PlatformConfig that reads
// the file.
PlatformRefusal& platformRefusal() {
  static PlatformRefusal refusal;
  return refusal;
}
// Replaces the earlier line; an empty string clears it.
void notePlatformRefusal(const std::string& line) {
  PlatformRefusal& refusal = platformRefusal();
  qvl::ScopedLock lock(refusal.mutex);
  refusal.line = line;
}

// A text of the file that is not used: said once, and kept as its refusal.
void refusePlatformText(const std::string& path, const std::string& text, const std::string& what) {
  // Only the logging is limited. The refusal is set on each call, since a good read in between may
  // have cleared it.
  reportOnce(path, text, what);
  notePlatformRefusal(what + ": path=" + path);
}

// Words for the "expected, found" messages of shapeProblem. A missing member arrives as null and
// reads as "nothing".
const char* typeName(const JsonNode* node) {
  if (node == nullptr) return "nothing";
  if (node->asObject() != nullptr) return "an object";
  if (node->asArray() != nullptr) return "a list";
  if (node->asStringValue() != nullptr) return "a string";
  if (node->asNumValue() != nullptr) return "a number";
  return "another value";
}

// The messages of a validation report, each after its JSON path: ports
// before links, members by name, list entries by index ("base" adds no step).
void violations(const JsonNode* node, const std::string& at, std::vector<std::string>& out) {
  // Walks the report depth first, extending the path in `at` on the way down. For example
  // {"links":{"2":{"role":["bad"]}}} goes through "links", "links[2]" and "links[2].role" and
  // gives "links[2].role: bad".
  if (node == nullptr) return;
  const JsonHash* members = node->asObject();
  if (members == nullptr) {
    auto add = [&](const std::string& text) {
      if (!text.empty()) out.push_back(at.empty() ? text : at + ": " + text);
    };
    // A list holds several messages for one place, so each gets the same path; any other leaf is a
    // single message.
    if (const JsonArray* messages = node->asArray(); messages != nullptr) {
      for (const JsonNode* m : *messages)
        if (m != nullptr) add(m->getValue());
    } else {
      add(node->getValue());
    }
    return;
  }
  std::vector<std::pair<std::string, const JsonNode*>> order;
  // An object counts as a list when it has members and each key consists of digits only. The test
  // for an empty map is needed because all_of is true for one.
  const bool list = !members->getMap().empty() &&
                    std::all_of(members->getMap().begin(), members->getMap().end(), [](const auto& m) {
                      return !m.first.empty() && m.first.find_first_not_of("0123456789") == std::string::npos;
                    });
  for (const char* first : {"ports", "links"})
    if (const JsonNode* n = members->get(first)) order.emplace_back(first, n);
  for (const auto& [key, n] : members->getMap())
    if (key != "ports" && key != "links") order.emplace_back(key, n);
  // Sorted by number, as the text order would put "10" before "2".
  if (list)
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return std::stoul(a.first) < std::stoul(b.first); });
  for (const auto& [key, n] : order) {
    std::string step = at;
    if (list)
      step += "[" + key + "]";
    else if (key != "base")
      step += (at.empty() ? "" : ".") + key;
    violations(n, step, out);
  }
}

// Each further violation of the schema is said once in a process's life:
// the file is used as it stands, and every part of the agent that reads it
// again would repeat them.
void reportOncePerStart(const std::string& path, const std::string& what) {
  static qvl::Mutex guard;
  static std::set<std::string> reported;
  {
    qvl::ScopedLock lock(guard);
    // insert reports false for a line seen before. The file's text is not in the key, so an edited
    // file with the same violation stays silent until the process restarts.
    if (!reported.insert(path + '\n' + what).second) return;
  }
  QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, what.c_str()).add("path", path);
}

// The first place where the document's shape is not a platform
// configuration's, as "<JSON path>: <what>"; empty when none. A document
// without links stays `usable`: it configures nothing, but is no broken one.
std::string shapeProblem(const JsonHash& config, bool& usable) {
  // Callers may read `usable` only together with a message: for a document without a problem it
  // ends as false as well.
  usable = false;
  const JsonNode* ports = config.get("ports");
  // A missing "ports" is accepted, and the entries of the list are not looked at.
  if (ports != nullptr && ports->asArray() == nullptr)
    return std::string("ports: a list expected, found ") + typeName(ports);
  const JsonNode* links = config.get("links");
  const JsonArray* list = links != nullptr ? links->asArray() : nullptr;
  // Set before the returns below, so the two messages about missing and empty links arrive with
  // `usable` true.
  usable = links == nullptr || (list != nullptr && list->size() == 0);
  if (links == nullptr) return "links: missing (no link is configured)";
  if (list == nullptr) return std::string("links: a list expected, found ") + typeName(links);
  if (list->size() == 0) return "links: empty (no link is configured)";
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string at = "links[" + std::to_string(i) + "]";
    const JsonHash* link = (*list)[i] != nullptr ? (*list)[i]->asObject() : nullptr;
    if (link == nullptr) return at + ": an object expected, found " + typeName((*list)[i]);
    const JsonNode* id = link->get("id");
    // The id is required, while role and interfaces are only checked when present. A third link
    // without an id gives "links[2].id: a number expected, found nothing".
    if (id == nullptr || id->asNumValue() == nullptr)
      return at + ".id: a number expected, found " + typeName(id);
    const JsonNode* role = link->get("role");
    if (role != nullptr && role->asStringValue() == nullptr)
      return at + ".role: a string expected, found " + typeName(role);
    const JsonNode* interfaces = link->get("interfaces");
    if (interfaces != nullptr && interfaces->asArray() == nullptr)
      return at + ".interfaces: a list expected, found " + typeName(interfaces);
  }
  return std::string();
}

}  // namespace

// Copies member by member, so a new member needs its own line here.
PlatformConfig& PlatformConfig::operator=(const PlatformConfig& other) {
  if (this != &other) {
    valid = other.valid;
    config = other.config;
    errors = other.errors;
  }
  return *this;
}

// Keeps a document whose shape is wrong and returns true for it; only a missing file or text that
// does not parse gives false.
bool PlatformConfig::load() {
  return readFile(false);
}

// Also gives false, with an empty configuration, for a document of the wrong shape. Violations of
// the schema are logged but still give true.
bool PlatformConfig::loadChecked() {
  return readFile(true);
}

bool PlatformConfig::readFile(bool checked) {
  // Emptied before anything can fail, so a failed read does not leave the previous configuration
  // in place.
  config.clear(true);
  valid = false;
  const std::string path = DeviceUtils::getConfigPath(kFileName);
  if (!FileUtils::fileExists(path)) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PlatformConfig::load file not found")
        .add("path", path);
    // Returns without touching the refusal line: a missing file neither sets nor clears it.
    return false;
  }
  std::string text;
  DeviceUtils::readFile1(path, text);
  if (!JsonUtil::parse(text, config)) {
    // Half a document is no configuration: nothing of it stays.
    config.clear(true);
    unsigned line = 0, column = 0;
    json_error_place(text, line, column);
    refusePlatformText(path, text,
                       "platform.json is not valid JSON (line " + std::to_string(line) + ", column " +
                           std::to_string(column) + ")");
    return false;
  }
  bool usable = true;
  if (const std::string problem = shapeProblem(config, usable); !problem.empty()) {
    // Missing or empty links are logged, but the document is used, so an earlier refusal is
    // cleared. The schema is not validated in this case, even for loadChecked.
    if (usable) {
      reportOnce(path, text, "platform.json: " + problem);
      notePlatformRefusal(std::string());
      return true;
    }
    // Like a file that does not parse: what cannot be read as a
    // configuration is not used (a read without the checks keeps it).
    refusePlatformText(path, text, "platform.json: " + problem);
    if (!checked) return true;
    config.clear(true);
    return false;
  }
  notePlatformRefusal(std::string());
  if (!checked || validateSchema()) return true;
  // A violation of the schema is said, not refused: the file is used as it
  // stands, and what it configures well is built.
  std::vector<std::string> found;
  // violations returns at once on null, so a report without "config" yields no messages.
  violations(errors.get("config"), "", found);
  // With the errors gone isValid() is true for the loaded document, so sortPorts works on it and
  // save does not warn.
  errors.clear(true);
  for (size_t i = 0; i < found.size(); ++i) {
    // The first violation goes through reportOnce and can be logged again after another text was
    // reported; the rest are held back for the life of the process.
    if (i == 0)
      reportOnce(path, text, "platform.json: " + found[i]);
    else
      reportOncePerStart(path, "platform.json: " + found[i]);
  }
  return true;
}

// Returns a copy made under the lock. A plain load sets the line for a wrong shape too, although
// it keeps the document.
std::string PlatformConfig::lastRefusal() {
  PlatformRefusal& refusal = platformRefusal();
  qvl::ScopedLock lock(refusal.mutex);
  return refusal.line;
}

// Parses the given text without the checks on shape and schema, and leaves the refusal line of the
// file alone.
bool PlatformConfig::load(const std::string& text) {
  config.clear(true);
  valid = false;
  if (!JsonUtil::parse(text, config)) {
    config.clear(true);
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformConfig::load invalid platform config")
        .add("json", text);
    return false;
  }
  return true;
}

bool PlatformConfig::save(const std::string& path) {
  const std::string target = path.empty() ? DeviceUtils::getConfigPath(kFileName) : path;
  // Refused so that an object that was never loaded, or whose load failed, does not overwrite the
  // file with an empty document.
  if (config.isEmpty()) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Empty platform configuration!");
    return false;
  }
  const std::string text = config.toString();
  // A failed validation is only worth a warning here; the text is still written below.
  if (!isValid()) {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_WARN,
            "Saving platform.json that failed validation")
        .add("errors", errors.toString())
        .add("json", text);
  } else {
    QVL_LOG(platform_config_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "PlatformConfig saving file")
        .add("save_path", target);
  }
  return replaceFile(target, text);
}

bool PlatformConfig::isValid() const {
  // A document that was loaded but not validated passes through the second half: no errors are
  // recorded and it is not empty.
  return valid || (errors.isEmpty() && !config.isEmpty());
}

std::unique_ptr<RawJson> PlatformConfig::getConfig() {
  std::string text;
  // Reads the file afresh, so changes not yet saved are missing from the result. Null stands for
  // an unreadable or an empty file.
  if (!DeviceUtils::readFile1(DeviceUtils::getConfigPath(kFileName), text) || text.empty()) return nullptr;
  return std::make_unique<RawJson>(text);
}

void PlatformConfig::getPorts(std::vector<PortConfig>& out) const {
  // Cleared before the null test, so a configuration without ports gives an empty vector and not
  // the caller's old content.
  out.clear();
  const JsonArray* ports = getPorts();
  if (ports == nullptr) return;
  out.reserve(ports->size());
  forEachObject(ports, [&](const JsonHash* port) { out.push_back(PortConfig::wrap(port)); });
}

// Disabled links are not filtered out here, unlike in findLinkBy.
void PlatformConfig::getLinks(std::vector<LinkConfig>& out) const {
  out.clear();
  const JsonArray* links = getLinks();
  if (links == nullptr) return;
  out.reserve(links->size());
  forEachObject(links, [&](const JsonHash* link) { out.push_back(LinkConfig::wrap(link)); });
}

// Orders by slot, then by number within the slot: (1,2), (0,5), (1,1) become (0,5), (1,1), (1,2).
// Does nothing while the configuration is not valid.
void PlatformConfig::sortPorts() {
  JsonArray* ports = getPorts();
  if (!isValid() || ports == nullptr) return;
  auto key = [](const JsonNode* port) {
    const JsonHash* h = port->asObject();
    // Entries that are no objects get (-1, -1) and so go ahead of ports numbered from 0.
    return h == nullptr ? std::make_pair(-1, -1)
                        : std::make_pair(h->getIntValue("slot"), h->getIntValue("num"));
  };
  // The stable sort keeps ports with equal slot and number in their present order.
  std::stable_sort(ports->begin(), ports->end(),
                   [&](const JsonNode* a, const JsonNode* b) { return key(a) < key(b); });
}

JsonHash* PlatformConfig::findPortByIfName(const std::string& name) {
  // as_const selects the const overload; without it this method would call itself without end.
  // Dropping const is sound as this object is not const here.
  return const_cast<JsonHash*>(std::as_const(*this).findPortByIfName(name));
}

const JsonHash* PlatformConfig::findPortByIfName(const std::string& name) const {
  return firstPortWithInterface(getPorts(), name);
}

JsonHash* PlatformConfig::findInterfaceByName(const std::string& name) {
  return const_cast<JsonHash*>(std::as_const(*this).findInterfaceByName(name));
}

const JsonHash* PlatformConfig::findInterfaceByName(const std::string& name) const {
  return firstInterface(getPorts(), name);
}

// Does not test "disabled", so a disabled link is found as well; setOverlayIP can therefore edit
// one.
const JsonHash* PlatformConfig::findLinkByIfName(const std::string& name) const {
  const JsonHash* match = nullptr;
  forEachObject(getLinks(), [&](const JsonHash* link) {
    if (match != nullptr) return;
    const JsonArray* names = link->getArrayValue("interfaces");
    if (names == nullptr) return;
    for (const JsonNode* n : *names) {
      const JsonString* s = n->asStringValue();
      // Entries of the list that are not strings are passed over.
      if (s != nullptr && s->getStr() == name) {
        match = link;
        return;
      }
    }
  });
  return match;
}

// Gives the first enabled link in document order, or null.
const JsonHash* PlatformConfig::findLinkBy(const std::string& key, const std::string& value) const {
  const JsonHash* match = nullptr;
  forEachObject(getLinks(), [&](const JsonHash* link) {
    if (match == nullptr && linkMatches(link, key, value)) match = link;
  });
  return match;
}

// Appends to `out` without clearing it, unlike getPorts and getLinks. The nodes still belong to
// this configuration.
void PlatformConfig::findAllLinksBy(const std::string& key, const std::string& value,
                                    std::vector<const JsonNode*>& out) const {
  forEachObject(getLinks(), [&](const JsonHash* link) {
    if (linkMatches(link, key, value)) out.push_back(link);
  });
}

int PlatformConfig::getNextPortGroupID() const {
  // Starting at 0 makes the first id 1 when there are no links. Gaps are not filled: ids 1, 2, 5
  // give 6.
  int highest = 0;
  forEachObject(getLinks(),
                [&](const JsonHash* link) { highest = std::max(highest, link->getIntValue("id")); });
  if (highest < INT32_MAX) return highest + 1;
  // The top id has no successor: the smallest free one instead of an
  // overflow.
  std::set<int> used;
  forEachObject(getLinks(), [&](const JsonHash* link) { used.insert(link->getIntValue("id")); });
  // With ids 1, 2 and INT32_MAX this gives 3. The search ends because the set is finite.
  int id = 1;
  while (used.count(id) != 0) ++id;
  return id;
}
