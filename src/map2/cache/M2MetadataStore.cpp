/*
 * Keeps configuration channels in memory, decides whether an incoming update changes one, and
 * carries them to and from a file of JSON lines. The map owns its channel objects through raw
 * pointers, so whatever takes an entry out also deletes the object. Changes that the file must
 * reflect raise saveNeeded_, which save() reads to skip needless writes and lowers only once the
 * new file is in place. load() skips names already in the map, so a channel stored earlier wins
 * over the file's. The views pick channels by name pattern and leave the map as it is.
 */
#include "map2/cache/M2MetadataStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "map2/cache/CacheLog.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/files/SecretFiles.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace M2 {

using m2cache_detail::storeLog;

ChannelStatsTable* M2MetadataStore::stats_table = nullptr;

namespace {

std::once_flag tableOnce;

int64_t storeNowSeconds() {
  return current_time_usec1970() / 1000000;
}

// Same key lists, values aside.
bool sameKeys(const JsonHash::Map& a, const JsonHash::Map& b) {
  // The sizes are compared first because the loop tests only the end of a; without that, j could
  // run past the end of b. Entries are paired by position, so {a, b} against {a, c} stops at the
  // second pair.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
  }
  return true;
}

std::string textOf(const JsonNode* node) {
  return node == nullptr ? std::string("NULL") : node->toString();
}

bool matches(const std::string& name, const std::string& prefix, const std::string& suffix) {
  return M2Utils::match_channel_name(name, prefix, "", suffix);
}

}  // namespace

M2MetadataStore::M2MetadataStore(const std::string& path) : path_(path) {
  std::call_once(tableOnce, [] {
    // Made at once, on the building thread's segment: the table must not be
    // made lazily by whichever thread writes the first row.
    try {
      auto* table =
          new ChannelStatsTable(tmstat::Singleton::getSegment(), "m2_channels", M2ChannelStats::cols());
      table->getTable();
      // Set only after getTable() returned, so it holds a finished table or stays null.
      stats_table = table;
    } catch (const std::exception& e) {
      // Caught inside the once block, so the attempt counts as done: later stores do not try
      // again, and channels are built without rows.
      QVL_LOG(storeLog(), QVL_LOGLEVEL_ERROR, "cannot make m2_channels").add("error", e.what());
    }
  });
}

M2MetadataStore::~M2MetadataStore() {
  for (auto& [name, channel] : channels_) delete channel;
}

void M2MetadataStore::setInstanceId(const std::string& id) {
  if (id == instanceId_) return;
  instanceId_ = id;
  saveNeeded_ = true;
}

void M2MetadataStore::clear() {
  instanceId_.clear();
  for (auto& [name, channel] : channels_) delete channel;
  channels_.clear();
}

bool M2MetadataStore::update(const std::string& channel, const JsonHash* data, const std::string& marker,
                             bool partial) {
  // A nameless channel could not be read back: the whole file would fail to load.
  if (channel.empty() || data == nullptr) return false;
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_TRACE, "M2MetadataStore::update() - adding new channel")
        .add("name", channel);
    JsonNode* copy = copyTypedNode(*data);
    // The constructor needs a non-null node, so a failed copy becomes an empty object and the
    // channel is stored without members.
    if (copy == nullptr) copy = new JsonHash;
    auto* added = new M2ChannelMetadata(channel, marker, copy, stats_table);
    channels_.emplace(channel, added);
    saveNeeded_ = true;
    added->setStale(false);
    return true;
  }
  M2ChannelMetadata* stored = it->second;
  bool changed = false;
  // Whole content with other keys empties the channel first, since the loop below works only
  // through the new keys and would leave dropped members behind. Stored {a, b} and new {a}: both
  // go, then a is put back. Partial data skip this, because a key they lack means unchanged.
  if (!partial && !sameKeys(data->getMap(), stored->getMap())) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_TRACE, "M2MetadataStore::update() - Channel data change (keys differ)")
        .add("channel", channel);
    stored->clear(true);
    changed = true;
    saveNeeded_ = true;
  }
  for (const auto& [key, value] : data->getMap()) {
    const JsonNode* have = stored->get(key);
    // Members are compared by value, so an equal one costs neither a copy nor a save.
    if (have != nullptr && !(*have != *value)) continue;
    JsonNode* copy = copyTypedNode(*value);
    if (copy == nullptr) continue;
    // Logged before stored->update(), which replaces the member that `have` points at.
    QVL_LOG(storeLog(), QVL_LOGLEVEL_TRACE, "M2MetadataStore::update() - Channel data change")
        .add("channel", channel)
        .add("key", key)
        .add("have", textOf(have))
        .add("new", textOf(copy));
    stored->update(key, copy);
    changed = true;
    saveNeeded_ = true;
  }
  // A pending force flag makes this update count as a change even when the data are equal. It
  // works once, as it is cleared here, and does not by itself ask for a save.
  if (stored->isForceUpdate()) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_TRACE,
            "M2MetadataStore::update() - Channel data change (FORCE_UPDATE = true)")
        .add("channel", channel);
    changed = true;
    stored->setForceUpdate(false);
  }
  // The marker is handled apart from the data: a new marker over equal data still returns false,
  // yet needs a save so that the file keeps the latest one.
  if (stored->getMarker() != marker) {
    stored->setMarker(marker);
    if (auto& row = stored->stats()) row->marker = markerNumber(marker);
    saveNeeded_ = true;
  }
  // An update of a channel already stored raises either upd or noop by one. The size is read after
  // the loop, so keys counts the final members.
  if (auto& row = stored->stats()) {
    if (changed) {
      row->upd++;
      row->keys = static_cast<uint32_t>(stored->size());
      row->last_upd = storeNowSeconds();
    } else {
      row->noop++;
    }
  }
  stored->setStale(false);
  return changed;
}

bool M2MetadataStore::erase(const std::string& channel, const std::string& key) {
  M2ChannelMetadata* stored = findChannel(channel);
  if (stored == nullptr) return false;
  const bool had = stored->contains(key);
  if (had) {
    // Removal goes through the channel's update() with an "unset" object, the same way as removals
    // that arrive in update data. The object is consumed there and not stored.
    auto* unset = new JsonHash;
    unset->add("unset", true);
    stored->update(key, unset);
    // The store now differs from the file.
    saveNeeded_ = true;
  }
  if (auto& row = stored->stats()) {
    if (had) {
      row->upd++;
      row->keys = static_cast<uint32_t>(stored->size());
      row->last_upd = storeNowSeconds();
    } else {
      row->noop++;
    }
  }
  return had;
}

void M2MetadataStore::deleteChannel(const std::string& channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  delete it->second;
  channels_.erase(it);
  saveNeeded_ = true;
}

void M2MetadataStore::setStale(const std::string& channel) {
  if (channel.empty()) {
    for (auto& [name, stored] : channels_) stored->setStale(true);
    return;
  }
  if (M2ChannelMetadata* stored = findChannel(channel)) stored->setStale(true);
}

bool M2MetadataStore::isStale(const std::string& channel) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored != nullptr && stored->isStale();
}

void M2MetadataStore::setForceUpdate(const std::string& channel) {
  if (M2ChannelMetadata* stored = findChannel(channel)) stored->setForceUpdate(true);
}

void M2MetadataStore::clearMarkers() {
  // The data stay readable; a subscribe sent with the empty marker asks for the channel's whole
  // content.
  for (auto& [name, stored] : channels_) stored->setMarker(std::string());
}

bool M2MetadataStore::isEmpty(const std::string& channel) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr || stored->isEmpty();
}

bool M2MetadataStore::keyExists(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored != nullptr && stored->contains(key);
}

std::string M2MetadataStore::getMarker(const std::string& channel) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr ? std::string() : stored->getMarker();
}

const JsonNode* M2MetadataStore::get(const std::string& channel, const std::string& key,
                                     const std::string& subKey) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr ? nullptr : stored->digChannelData(key, subKey);
}

JsonHash* M2MetadataStore::get(const std::string& channel) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  // Even an unknown name gives a new object, so the caller has one to delete in both cases and
  // needs no null test.
  return stored == nullptr ? new JsonHash : stored->getAll(true, nullptr);
}

const std::string& M2MetadataStore::getStringValue(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  // The returned reference must outlive the call, so a miss gives the shared empty string rather
  // than a temporary.
  return stored == nullptr ? JsonUtil::EMPTY_STRING : stored->getStringValue(key);
}

int M2MetadataStore::getIntValue(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr ? 0 : stored->getIntValue(key);
}

std::optional<long> M2MetadataStore::getLongValue(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr ? std::nullopt : stored->getLongValue(key);
}

bool M2MetadataStore::getBoolValue(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored != nullptr && stored->getBoolValue(key);
}

std::string M2MetadataStore::getValue(const std::string& channel, const std::string& key) const {
  const M2ChannelMetadata* stored = findChannel(channel);
  return stored == nullptr ? std::string() : stored->getValue(key);
}

const JsonArray* M2MetadataStore::getArrayValue(const std::string& channel, const std::string& key,
                                                const std::string& subKey) const {
  const JsonNode* node = get(channel, key, subKey);
  return node == nullptr ? nullptr : node->asArray();
}

M2ChannelMetadata* M2MetadataStore::findChannel(const std::string& channel) {
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second;
}

const M2ChannelMetadata* M2MetadataStore::findChannel(const std::string& channel) const {
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second;
}

// Parses the patterns once, then tries them on each channel. With withoutKey "*", the pattern
// "x:y:z" drops the channels it matches, while "x:y:z/k" keeps them and lists k; with a null
// withoutKey the first pattern is skipped. A channel that no pattern matches appears with an empty
// key list, so absence from the result means dropped.
std::map<std::string, std::vector<std::string>> M2MetadataStore::selection(
    const std::vector<std::string>* exclusions, const char* withoutKey) const {
  struct Pattern {
    std::string prefix, middle, suffix, key;
  };
  std::vector<Pattern> patterns;
  if (exclusions != nullptr) {
    for (const std::string& text : *exclusions) {
      const size_t slash = text.find('/');
      if (slash == std::string::npos && withoutKey == nullptr) continue;
      Pattern p;
      // Only the first slash splits, so a key may contain more of them: "x:y/a/b" gives the key
      // "a/b".
      p.key = slash == std::string::npos ? std::string(withoutKey) : text.substr(slash + 1);
      // Fields a pattern leaves out match any name.
      const std::vector<std::string> fields = split_string(text.substr(0, slash), ':');
      if (fields.size() > 0) p.prefix = fields[0];
      if (fields.size() > 1) p.middle = fields[1];
      if (fields.size() > 2) p.suffix = fields[2];
      patterns.push_back(std::move(p));
    }
  }
  std::map<std::string, std::vector<std::string>> chosen;
  for (const auto& [name, stored] : channels_) {
    std::vector<std::string> keys;
    bool dropped = false;
    for (const Pattern& p : patterns) {
      if (!M2Utils::match_channel_name(name, p.prefix, p.middle, p.suffix)) continue;
      if (p.key == "*") {
        dropped = true;
        break;
      }
      keys.push_back(p.key);
    }
    if (!dropped) chosen.emplace_hint(chosen.end(), name, std::move(keys));
  }
  return chosen;
}

JsonHash* M2MetadataStore::getAll(const std::vector<std::string>* exclusions) const {
  auto* all = new JsonHash;
  for (const auto& [name, keys] : selection(exclusions, "*"))
    all->add(name, channels_.at(name)->getAll(true, &keys));
  return all;
}

JsonHash* M2MetadataStore::getAll(const std::string& prefix, const std::string& suffix) const {
  auto* all = new JsonHash;
  for (const auto& [name, stored] : channels_) {
    if (matches(name, prefix, suffix)) all->add(name, stored->getAll(true, nullptr));
  }
  return all;
}

void M2MetadataStore::writeView(std::ostream& out, const std::vector<std::string>* exclusions,
                                const char* withoutKey) const {
  jsonPut(out, '{');
  bool first = true;
  for (const auto& [name, keys] : selection(exclusions, withoutKey)) {
    if (!first) jsonPut(out, ',');
    first = false;
    JsonUtil::encodeString(name, out, true);
    jsonPut(out, ':');
    channels_.at(name)->serializeChannel(out, true, &keys);
  }
  jsonPut(out, '}');
}

std::string M2MetadataStore::toString(const std::vector<std::string>* exclusions) const {
  std::ostringstream out;
  // The null withoutKey makes patterns without a key take nothing away here, whereas serialize()
  // passes "*" and drops the channels they match.
  writeView(out, exclusions, nullptr);
  return out.str();
}

void M2MetadataStore::serialize(std::ostream& out, const std::vector<std::string>* exclusions) const {
  writeView(out, exclusions, "*");
}

void M2MetadataStore::collect(const std::string& prefix, const std::string& suffix,
                              const std::set<std::string>& keys,
                              std::map<std::string, JsonHash*>& out) const {
  for (const auto& [name, stored] : channels_) {
    if (!matches(name, prefix, suffix)) continue;
    // Made even when the channel has none of the keys, so `out` tells such a channel from one that
    // does not match.
    auto* picked = new JsonHash;
    for (const std::string& key : keys) {
      const JsonNode* node = stored->get(key);
      if (node == nullptr) continue;
      if (JsonNode* copy = copyTypedNode(*node)) picked->add(key, copy);
    }
    // `out` owns its objects: one left under this name by an earlier call is deleted before it is
    // replaced. For a new name operator[] yields null, on which delete does nothing.
    JsonHash*& slot = out[name];
    delete slot;
    slot = picked;
  }
}

void M2MetadataStore::collectValues(const std::string& prefix, const std::string& suffix,
                                    const std::string& key, std::set<std::string>& out) const {
  for (const auto& [name, stored] : channels_) {
    if (matches(name, prefix, suffix)) out.insert(stored->getValue(key));
  }
}

// Also takes back the instance id and the channels that earlier lines had added, so a bad file
// does not leave half a store.
bool M2MetadataStore::cancelLoad(const char* message) {
  QVL_LOG(storeLog(), QVL_LOGLEVEL_ERROR, message);
  clear();
  return false;
}

bool M2MetadataStore::load() {
  struct stat st;
  const bool found = ::stat(path_.c_str(), &st) == 0;
  if (!found && errno == ENOENT) return false;
  std::ifstream in(path_, std::ios::binary);
  // On Linux, opening a directory for reading can succeed and fail only at the first read, so a
  // directory is ruled out by its mode.
  if (!found || !in.is_open() || S_ISDIR(st.st_mode)) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_ERROR, "cannot load metadata store").add("file", path_);
    return false;
  }
  bool first = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::unique_ptr<JsonNode> node(JsonUtil::parseObject(line));
    JsonHash* object = node == nullptr ? nullptr : node->asObject();
    if (object == nullptr)
      return cancelLoad("M2MetadataStore::load(): metadata store is corrupt - cancelling load");
    if (first) {
      first = false;
      instanceId_ = object->getStringValue("instance_id");
      continue;
    }
    const std::string& name = object->getStringValue("channel");
    const JsonNode* data = object->get("data");
    // Checked before take() below, since the channel's constructor would turn data of another kind
    // into a channel without members.
    if (name.empty() || data == nullptr || data->asObject() == nullptr)
      return cancelLoad("M2MetadataStore::load(): empty metadata channel name or data - cancelling load");
    if (channels_.count(name) != 0) continue;
    // take() hands the data node over, so the parsed line no longer owns it and it is not freed
    // twice. The channel starts stale and stays so until its next update().
    auto* loaded =
        new M2ChannelMetadata(name, object->getStringValue("marker"), object->take("data"), stats_table);
    channels_.emplace(name, loaded);
  }
  // A read that failed part-way is no complete store.
  if (in.bad()) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_ERROR, "cannot load metadata store").add("file", path_);
    clear();
    return false;
  }
  saveNeeded_ = false;
  return true;
}

bool M2MetadataStore::writeFile(const std::string& tmp) const {
  // The cache holds the manager's shared key: the file is its owner's alone.
  std::ofstream out;
  if (prepareSecretFile(tmp)) out.open(tmp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    QVL_LOG(storeLog(), saveFailing_ ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_ERROR, "cannot save m2_cache")
        .add("file", tmp);
    return false;
  }
  // The counts are the literals' lengths in bytes, 15 here and 2 for the closing brace with its
  // line feed; a changed text needs a changed count.
  jsonWrite(out, "{\"instance_id\":", 15);
  JsonUtil::encodeString(instanceId_, out, true);
  jsonWrite(out, "}\n", 2);
  out.flush();
  for (const auto& [name, stored] : channels_) {
    if (!out) break;
    stored->serializeChannel(out, false, nullptr);
    jsonPut(out, '\n');
    out.flush();
  }
  out.close();
  // A full disk shows only here: installing a cut file would lose the cache
  // at the next start.
  if (!out) {
    QVL_LOG(storeLog(), saveFailing_ ? QVL_LOGLEVEL_DEBUG : QVL_LOGLEVEL_ERROR, "cannot save m2_cache")
        .add("file", tmp)
        .add("error", "write failed");
    // Only the temporary file goes; path_ has not been touched, so the last complete cache
    // remains.
    FileUtils::removeFile(tmp);
    return false;
  }
  return true;
}

void M2MetadataStore::save() const {
  if (!saveNeeded_) return;
  QVL_LOG(storeLog(), QVL_LOGLEVEL_TRACE, "M2MetadataStore::save()");
  const std::string tmp = path_ + ".tmp";
  if (!writeFile(tmp)) {
    saveFailing_ = true;
    return;
  }
  // The old file stays until the finished new one is moved over it. When the move fails,
  // saveNeeded_ stays set and the next save() writes everything again.
  if (FileUtils::moveFile(tmp, path_, true).is_error()) {
    QVL_LOG(storeLog(), QVL_LOGLEVEL_ERROR, "cannot save m2_cache - move error")
        .add("from", tmp)
        .add("tp", path_);
    return;
  }
  // Reported only after an earlier write failure; lowering the flag below makes the next such
  // failure an error in the log again.
  if (saveFailing_) QVL_LOG(storeLog(), QVL_LOGLEVEL_NOTICE, "m2_cache saved").add("file", path_);
  saveFailing_ = false;
  saveNeeded_ = false;
}

}  // namespace M2
