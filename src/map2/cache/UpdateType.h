// What one channel update asks for: the bits of the mask that classification
// gives it, and one row of the table that classification reads.
#pragma once

#include <cstdint>
#include <string>

namespace M2 {

enum UpdateType : int32_t {
  // Configuration-update types: whole configurations to rebuild and send.
  UPDATE_DELTA = 0x1,
  UPDATE_SAVE = 0x2,
  UPDATE_POLICY = 0x4,
  UPDATE_OVERLAY = 0x8,
  UPDATE_WIFI = 0x10,
  // How the one update itself is handled.
  UPDATE_TRANSIENT = 0x10000,
  UPDATE_DELTA_HIP = 0x20000,
  UPDATE_DELTA_FEATURES = 0x40000,
  UPDATE_DELTA_ALWAYS = 0x80000,
  UPDATE_CLEAR_MARKER = 0x100000,
  UPDATE_RESUBSCRIBE = 0x200000,
  UPDATE_WHOLE_CHANNEL = 0x400000,
  UPDATE_SAVE_NOW = 0x800000,
  UPDATE_ELIMINATE_KEYS = 0x1000000,
  UPDATE_DEPENDENT_DATA = 0x2000000,
};

// Every bit that a mask may carry.
inline constexpr int32_t kAllUpdateTypes = 0x1F | 0x3FF0000;
// What a key (or a stale channel) gets when no row says otherwise: a delta
// to the features.
inline constexpr int32_t kDefaultUpdateType = UPDATE_DELTA | UPDATE_DELTA_FEATURES;

// One row of the classification table. A channel name matches when it
// begins with `channelType` and ends with `attribute` (an empty text tests
// nothing); the row applies to the data key `key`, or to every key when that
// is empty.
struct UpdateMapping {
  std::string channelType;
  std::string attribute;
  std::string key;
  int32_t updateType = 0;

  bool matchesChannel(const std::string& channel) const;
  bool operator==(const UpdateMapping&) const = default;
};

}  // namespace M2
