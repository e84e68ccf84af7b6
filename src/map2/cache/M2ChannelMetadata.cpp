/*
 * Holds one channel's entries as a JSON object together with its name and marker, and can publish
 * a statistics row for it. Construction takes over a parsed object, and later changes arrive one
 * key at a time; on both paths a value holding an "unset" member means removal and is not stored.
 * Readers get a borrowed node, a detached copy of the channel or its JSON text. Nothing here takes
 * a lock.
 */
#include "map2/cache/M2ChannelMetadata.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#include "map2/cache/CacheLog.h"
#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace M2 {

const tmcol* M2ChannelStats::cols() {
  // Static because callers keep only a pointer; the entry with the null name ends the list. Sizes
  // and offsets must follow the fields of M2ChannelStats.
  static const tmcol columns[] = {
      {"name", 64, offsetof(M2ChannelStats, name), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"marker", 4, offsetof(M2ChannelStats, marker), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"keys", 4, offsetof(M2ChannelStats, keys), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"upd", 4, offsetof(M2ChannelStats, upd), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"noop", 4, offsetof(M2ChannelStats, noop), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"subscribed", 8, offsetof(M2ChannelStats, subscribed), TMCOL_TYPE_TIME, TMCOL_RULE_KEY},
      {"last_upd", 8, offsetof(M2ChannelStats, last_upd), TMCOL_TYPE_TIME, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}

// Reads leading digits only: "12ab" gives 12, and an empty marker or one starting with a letter
// gives 0.
uint32_t markerNumber(const std::string& marker) {
  uint64_t value = 0;
  for (char c : marker) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the marker is;
    // "4294967296" gives UINT32_MAX.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// Only the presence of the member counts; its value is not looked at.
bool isUnsetValue(const JsonNode& node) {
  const JsonHash* object = node.asObject();
  return object != nullptr && object->contains("unset");
}

namespace {

// Whole keys are compared, without patterns; a null list excludes nothing.
bool excluded(const std::vector<std::string>* keys, const std::string& key) {
  return keys != nullptr && std::find(keys->begin(), keys->end(), key) != keys->end();
}

int64_t metadataNowSeconds() {
  return current_time_usec1970() / 1000000;
}

}  // namespace

// Takes ownership of data, which must not be null. Anything but an object leaves the channel empty
// and is still freed.
M2ChannelMetadata::M2ChannelMetadata(const std::string& name, const std::string& marker, JsonNode* data,
                                     ChannelStatsTable* table)
    : name_(name), marker_(marker) {
  if (JsonHash* object = data->asObject()) {
    Map& from = object->getMap();
    Map& mine = getMap();
    // Nodes move over without copying. Erasing each entry from the source keeps the delete below
    // from freeing nodes that now belong here. Both maps share one order, so the end is the right
    // hint.
    for (auto it = from.begin(); it != from.end(); it = from.erase(it)) {
      if (isUnsetValue(*it->second))
        delete it->second;
      else
        mine.emplace_hint(mine.end(), it->first, it->second);
    }
  }
  delete data;
  if (table == nullptr) return;
  M2ChannelStats initial;
  memset(&initial, 0, sizeof initial);
  memcpy(initial.name, name_.data(), std::min(name_.size(), sizeof initial.name));
  initial.marker = markerNumber(marker_);
  // Counted after the unset entries were dropped.
  initial.keys = static_cast<uint32_t>(size());
  initial.subscribed = initial.last_upd = metadataNowSeconds();
  // Statistics are not worth losing a channel over.
  try {
    stats_ = tmstat::row<M2ChannelStats>(*table, &initial);
  } catch (const std::exception& e) {
    QVL_LOG(m2cache_detail::storeLog(), QVL_LOGLEVEL_ERROR, "cannot make m2_channels row")
        .add("channel", name_)
        .add("error", e.what());
  }
}

M2ChannelMetadata::~M2ChannelMetadata() {
  stats_.drop();
}

// The statistics row is not assigned: each object keeps its own.
M2ChannelMetadata& M2ChannelMetadata::operator=(const M2ChannelMetadata& other) {
  if (this != &other) {
    name_ = other.name_;
    marker_ = other.marker_;
    JsonHash::operator=(other);
  }
  return *this;
}

// The marker is left out, so channels with equal name and data match even at different markers.
bool M2ChannelMetadata::operator==(const M2ChannelMetadata& other) const {
  return name_ == other.name_ && JsonHash::operator==(static_cast<const JsonNode&>(other));
}

// Takes ownership of node in every case; null changes nothing.
void M2ChannelMetadata::update(const std::string& key, JsonNode* node) {
  if (node == nullptr) return;
  if (isUnsetValue(*node)) {
    if (contains(key)) {
      QVL_LOG(m2cache_detail::storeLog(), QVL_LOGLEVEL_TRACE, "M2ChannelMetadata deleting entry")
          .add("key", key);
      erase(key);
    }
    delete node;
    return;
  }
  add(key, node);
}

const JsonNode* M2ChannelMetadata::digChannelData(const std::string& key, const std::string& subKey) const {
  if (subKey.empty()) return get(key);
  return dig(key + "/" + subKey);
}

// The caller owns the result, whose nodes are copies independent of this channel.
JsonHash* M2ChannelMetadata::getAll(bool dataOnly, const std::vector<std::string>* excludedKeys) const {
  auto* data = new JsonHash;
  for (const auto& [key, node] : getMap()) {
    if (excluded(excludedKeys, key)) continue;
    if (JsonNode* copy = copyTypedNode(*node)) data->add(key, copy);
  }
  if (dataOnly) return data;
  auto* wrapped = new JsonHash;
  wrapped->add("channel", name_);
  wrapped->add("marker", marker_);
  wrapped->add("data", data);
  return wrapped;
}

// Writes straight from the stored nodes, sparing the copy that getAll makes.
void M2ChannelMetadata::serializeChannel(std::ostream& out, bool dataOnly,
                                         const std::vector<std::string>* excludedKeys) const {
  if (!dataOnly) {
    // The counts are the literals' lengths without the terminator and must change with the text.
    jsonWrite(out, "{\"channel\":", 11);
    JsonUtil::encodeString(name_, out, true);
    jsonWrite(out, ",\"marker\":", 10);
    JsonUtil::encodeString(marker_, out, true);
    jsonWrite(out, ",\"data\":", 8);
  }
  jsonPut(out, '{');
  // Tracks entries written, not visited, so an excluded first key leaves no stray comma.
  bool first = true;
  for (const auto& [key, node] : getMap()) {
    if (excluded(excludedKeys, key)) continue;
    if (!first) jsonPut(out, ',');
    first = false;
    JsonUtil::encodeString(key, out, true);
    jsonPut(out, ':');
    node->serialize(out);
  }
  jsonPut(out, '}');
  if (!dataOnly) jsonPut(out, '}');
}

std::string M2ChannelMetadata::toString() const {
  std::ostringstream out;
  serializeChannel(out, false, nullptr);
  return out.str();
}

}  // namespace M2
