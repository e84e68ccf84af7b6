// The configuration cache's channel store: every stored channel by name,
// whether an update changes anything, the cache file "m2_cache" (JSON lines:
// the manager instance's id, then one line per channel) and one row per
// channel in the statistics table "m2_channels".
//
// The store has no lock of its own: the cache calls it only under its own
// mutex, and pointers into the store are good only while that is held.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "map2/cache/M2ChannelMetadata.h"

namespace M2 {

class M2MetadataStore {
 public:
  using Channels = std::map<std::string, M2ChannelMetadata*>;

  // Shared by every store; made by the first store built, never freed.
  static ChannelStatsTable* stats_table;

  explicit M2MetadataStore(const std::string& path);
  // Deletes the channels; does not save.
  virtual ~M2MetadataStore();
  M2MetadataStore(const M2MetadataStore&) = delete;
  M2MetadataStore& operator=(const M2MetadataStore&) = delete;

  // Adds the file's channels to the store; false (and an empty store) when
  // the file is missing, unreadable or breaks its format.
  bool load();
  // Writes the file through "<path>.tmp" when the store differs from it.
  void save() const;
  bool needSave() const { return saveNeeded_; }
  const std::string& getPath() const { return path_; }

  const std::string& getInstanceId() const { return instanceId_; }
  void setInstanceId(const std::string& id);
  // Forgets the instance id and every channel.
  void clear();

  // Stores one update; true when the channel's data changed. `partial` data
  // carry only changed members; otherwise they are the channel's whole
  // content. `data` stays the caller's.
  bool update(const std::string& channel, const JsonHash* data, const std::string& marker, bool partial);
  bool erase(const std::string& channel, const std::string& key);
  void deleteChannel(const std::string& channel);
  // An empty name marks every channel.
  void setStale(const std::string& channel);
  bool isStale(const std::string& channel) const;
  void setForceUpdate(const std::string& channel);
  void clearMarkers();

  bool isEmpty(const std::string& channel) const;
  bool keyExists(const std::string& channel, const std::string& key) const;
  std::string getMarker(const std::string& channel) const;
  // Borrowed from the store.
  const JsonNode* get(const std::string& channel, const std::string& key, const std::string& subKey) const;
  // A new object of copies; empty for an unknown channel.
  JsonHash* get(const std::string& channel) const;
  const std::string& getStringValue(const std::string& channel, const std::string& key) const;
  int getIntValue(const std::string& channel, const std::string& key) const;
  std::optional<long> getLongValue(const std::string& channel, const std::string& key) const;
  bool getBoolValue(const std::string& channel, const std::string& key) const;
  std::string getValue(const std::string& channel, const std::string& key) const;
  const JsonArray* getArrayValue(const std::string& channel, const std::string& key,
                                 const std::string& subKey) const;

  M2ChannelMetadata* findChannel(const std::string& channel);
  const M2ChannelMetadata* findChannel(const std::string& channel) const;
  Channels::iterator begin() { return channels_.begin(); }
  Channels::iterator end() { return channels_.end(); }
  Channels::const_iterator begin() const { return channels_.begin(); }
  Channels::const_iterator end() const { return channels_.end(); }
  size_t size() const { return channels_.size(); }

  // Channel name to a copy of its data, less what the exclusion patterns
  // ("prefix:middle:suffix" and optionally "/key"; no key drops the channel)
  // take away. A null list keeps everything.
  JsonHash* getAll(const std::vector<std::string>* exclusions) const;
  // Channel name to a copy of its data, for names with that prefix and suffix.
  JsonHash* getAll(const std::string& prefix, const std::string& suffix) const;
  // JSON text of getAll(exclusions), except that a pattern without a key is
  // skipped.
  std::string toString(const std::vector<std::string>* exclusions) const;
  // The text of getAll(exclusions) byte for byte, written into `out` without
  // copying the channels first.
  void serialize(std::ostream& out, const std::vector<std::string>* exclusions) const;
  // For each matching channel, out[name] becomes the copies of its members
  // named in `keys`.
  void collect(const std::string& prefix, const std::string& suffix, const std::set<std::string>& keys,
               std::map<std::string, JsonHash*>& out) const;
  // getValue(name, key) of each matching channel, the empty text included.
  void collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                     std::set<std::string>& out) const;

 private:
  bool cancelLoad(const char* message);
  // Channel name to the keys the patterns exclude; channels dropped whole are
  // absent. `withoutKey` gives the key of a pattern without "/" ("*" or null to skip it).
  std::map<std::string, std::vector<std::string>> selection(const std::vector<std::string>* exclusions,
                                                            const char* withoutKey) const;
  void writeView(std::ostream& out, const std::vector<std::string>* exclusions, const char* withoutKey) const;
  bool writeFile(const std::string& tmp) const;

  std::string path_;
  std::string instanceId_;
  Channels channels_;
  mutable bool saveNeeded_ = false;
  // The last save failed: its error was logged, the retries' are quieter.
  mutable bool saveFailing_ = false;
};

}  // namespace M2
