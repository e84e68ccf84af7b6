// One stored channel of the configuration cache: the channel's data are the
// object's own members, beside its name, the manager's marker of its last
// update, two flags and its row in the "m2_channels" statistics table.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

namespace M2 {

// A row of "m2_channels". Every byte is zero before the fields are set, so
// the row's bytes are what readers see.
struct M2ChannelStats {
  char name[64];       // first 64 bytes of the name, no terminator when it fills the field
  uint32_t marker;     // the marker's leading decimal number
  uint32_t keys;       // data members after the last change
  uint32_t upd;        // updates of the channel that changed its data
  uint32_t noop;       // updates of the channel that changed nothing
  int64_t subscribed;  // seconds since 1970 when the channel object was built
  int64_t last_upd;    // seconds since 1970 of the last change

  static const tmcol* cols();
};
static_assert(sizeof(M2ChannelStats) == 96, "the row layout readers rely on");

using ChannelStatsTable = tmstat::table<M2ChannelStats>;

// The marker's leading decimal number; 0 when it has none. A number past 32
// bits reads as 0xffffffff.
uint32_t markerNumber(const std::string& marker);

// True for an object that carries a member "unset": as a new value it
// removes the member instead of being stored.
bool isUnsetValue(const JsonNode& node);

class M2ChannelMetadata : public JsonHash {
 public:
  static constexpr uint8_t STALE = 0x01;
  static constexpr uint8_t FORCE_UPDATE = 0x02;

  // Takes `data` (never null) and deletes it before returning: the members of
  // an object are kept, except "unset" values; anything else leaves no
  // members. With a table, the channel's row is made in it.
  M2ChannelMetadata(const std::string& name, const std::string& marker, JsonNode* data,
                    ChannelStatsTable* table);
  ~M2ChannelMetadata() override;
  M2ChannelMetadata(const M2ChannelMetadata&) = delete;
  // Name, marker and a deep copy of the data; flags and the row stay.
  M2ChannelMetadata& operator=(const M2ChannelMetadata& other);

  using JsonHash::operator==;
  // Names equal and data deep-equal; markers and flags are not compared.
  bool operator==(const M2ChannelMetadata& other) const;

  const std::string& getName() const { return name_; }
  Map::const_iterator begin() const { return getMap().begin(); }
  Map::const_iterator end() const { return getMap().end(); }

  bool isStale() const { return (flags_ & STALE) != 0; }
  void setStale(bool on) { setFlag(STALE, on); }
  bool isForceUpdate() const { return (flags_ & FORCE_UPDATE) != 0; }
  void setForceUpdate(bool on) { setFlag(FORCE_UPDATE, on); }

  const std::string& getMarker() const { return marker_; }
  void setMarker(const std::string& marker) { marker_ = marker; }

  // Takes `node`: an "unset" value removes the member, anything else
  // replaces it.
  void update(const std::string& key, JsonNode* node);

  // The member `key`, or with a sub-key the node at key/subKey; borrowed.
  const JsonNode* digChannelData(const std::string& key, const std::string& subKey) const;
  // A new object (the caller's) of deep copies of the members not excluded;
  // without dataOnly wrapped as {"channel", "marker", "data"}.
  JsonHash* getAll(bool dataOnly, const std::vector<std::string>* excludedKeys) const;
  // The channel's cache-file line without its line feed, or only its data.
  void serializeChannel(std::ostream& out, bool dataOnly, const std::vector<std::string>* excludedKeys) const;
  std::string toString() const override;

  // The row in "m2_channels"; empty when built without a table or when the
  // row could not be made.
  tmstat::row<M2ChannelStats>& stats() { return stats_; }
  const tmstat::row<M2ChannelStats>& stats() const { return stats_; }

 private:
  void setFlag(uint8_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }

  std::string name_;
  std::string marker_;
  tmstat::row<M2ChannelStats> stats_;
  uint8_t flags_ = STALE;
};

}  // namespace M2
