// The HA view of the cache: the secondary of a pair runs on the primary's
// configuration (its updates copied onto the secondary's own channels, the
// primary's peer id rewritten to the secondary's), the deltas for the
// features follow the same rules, and both members use the pair's shared
// HIT and LSI. Beside it, the encapsulation ids of the peers' HITs.
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2Cache.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

// The whole text as a decimal integer.
std::optional<int64_t> decimalInteger(const std::string& text) {
  // The checks refuse text that is only partly a number: "12" gives 12 and "-5" gives -5, while
  // "12a", "+5", " 5", an empty text and a value beyond 64 bits give nothing.
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A number's value when it is a whole number ("7" and "7.0", not "7.5").
std::optional<int64_t> integerValue(const JsonNum& number) {
  const std::string text = number.getValue();
  // The exact reading goes first because a double cannot hold every integer above 2^53. Only forms
  // such as "7.0" or "1e3" (1000) go on to strtod.
  if (auto exact = decimalInteger(text)) return exact;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value != std::trunc(value))
    return std::nullopt;
  // The bound lies just inside the 64-bit range, about 9.22e18, so the cast below cannot overflow.
  if (value < -9.2e18 || value > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Ids in use, for the whole process; guarded by the cache's lock.
std::vector<bool>& encapIdsInUse() {
  static std::vector<bool> bits;
  return bits;
}

// Grows the bitmap in steps of 64 when an id is marked: id 70 makes it (70 / 64 + 1) * 64 = 128
// long. Freeing an id past the end does nothing, as what lies there counts as unused.
void markEncapId(uint32_t id, bool used) {
  std::vector<bool>& bits = encapIdsInUse();
  if (id >= bits.size()) {
    if (!used) return;
    bits.resize((static_cast<size_t>(id) / 64 + 1) * 64, false);
  }
  bits[id] = used;
}

}  // namespace

// The caller holds the lock. Both ids must be known: with only one of them the device is not yet
// treated as a secondary.
bool M2Cache::isHASecondaryWithLock() const {
  return !primaryHAUID_.empty() && !primaryHAPeerId_.empty();
}

// Works out this device's role from the ha channel, with the lock held by the caller. Taking one
// role clears the fields of the other, so the primary's ids and the secondary's peer id are not
// set together. A missing or empty ha channel ends the pairing.
void M2Cache::setHAVars() {
  const M2ChannelMetadata* ha = store_.findChannel(M2Utils::makeVantorChannel("ha"));
  if (ha != nullptr && !ha->isEmpty()) {
    const std::string uid = DeviceUtils::getQTF_UID();
    const std::string secondary = ha->getValue("secondary");
    const std::string primary = ha->getValue("primary");
    if (!secondary.empty() && secondary == uid) {
      const std::string primaryPeer = ha->getValue("primary_peer_id");
      // The fields are written, and the role logged, only when something differs, as this runs
      // with each calculation of the dynamic channels.
      if (primaryHAUID_ != primary || primaryHAPeerId_ != primaryPeer) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG,
                "M2Cache::setHAVars - local is secondary in HA pairing")
            .add("uid", ha->getValue("ha_uid"));
        primaryHAUID_ = primary;
        primaryHAPeerId_ = primaryPeer;
        secondaryHAPeerId_.clear();
      }
    } else if (!primary.empty() && primary == uid) {
      const std::string secondaryPeer = ha->getValue("secondary_peer_id");
      if (secondaryHAPeerId_ != secondaryPeer) {
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG,
                "M2Cache::setHAVars - local is primary in HA pairing")
            .add("uid", ha->getValue("ha_uid"));
        primaryHAUID_.clear();
        primaryHAPeerId_.clear();
        secondaryHAPeerId_ = secondaryPeer;
      }
    }
    return;
  }
  if (!primaryHAUID_.empty() || !primaryHAPeerId_.empty() || !secondaryHAPeerId_.empty()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG,
            "M2Cache::setHAVars - clear ha::attributes channel data");
    primaryHAUID_.clear();
    primaryHAPeerId_.clear();
    secondaryHAPeerId_.clear();
  }
}

// Stores one update the way a secondary needs it, and returns whether the store reported a change.
// The channel picks the way: the primary's are copied onto the own ones, the own ones are cut down
// to their local keys, groups and relays get the peer id rewritten, and the rest is stored as it
// came. The branch for the own channels does not test the role, so call this only on a secondary.
bool M2Cache::updateTransformHA(const std::string& channel, const JsonHash& data, const std::string& marker,
                                bool partial) {
  Lock lock(mutex_);
  const std::string localPeer = store_.getValue(M2Utils::makeVantorChannel("attributes"), "peer_id");
  const std::string uid = DeviceUtils::getQTF_UID();
  std::string type;
  std::string id;
  std::string attribute;
  if (!M2Utils::parseChannel(channel, type, id, attribute)) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_ERROR, "transformHA: Invalid channel")
        .add("channel", channel);
    return false;
  }

  const bool primaryVantor = type == "vantor" && !primaryHAUID_.empty() && id == primaryHAUID_;
  // Of the primary's peer channels only the attributes are copied. Another attribute falls through
  // to the plain store at the end.
  const bool primaryPeer =
      type == "peer" && !primaryHAPeerId_.empty() && id == primaryHAPeerId_ && attribute == "attributes";
  if (primaryVantor || primaryPeer) {
    bool changed = false;
    // Without a peer id of its own the secondary has no peer channel to
    // copy onto.
    if (primaryVantor || !localPeer.empty()) {
      const std::string target = primaryVantor ? M2Utils::makeChannel("vantor", uid, attribute)
                                               : M2Utils::makeChannel("peer", localPeer, attribute);
      if (attribute == "attributes") {
        JsonHash shared;
        for (const auto& [key, node] : data.getMap()) {
          // The local keys belong to this device, so the primary's values for them are left out.
          // Nodes are cloned because data is const and keeps its own.
          if (haLocalKeys_.count(key) == 0) shared.add(key, node->clone());
        }
        // Partial whatever the caller asked for: shared lacks the local keys, and a full
        // replacement would wipe the ones this device has.
        changed = store_.update(target, &shared, "", true);
      } else {
        changed = store_.update(target, &data, "", partial);
      }
    }
    // The update is also kept under the primary's own name, and only this copy gets the marker.
    // The result is held in a variable so that both updates run before the two are combined.
    const bool own = store_.update(channel, &data, marker, partial);
    return changed || own;
  }

  // The mirror image of the copy above: from the device's own attributes only the local keys are
  // taken, so the shared ones keep the primary's values. The ha channel is stored whole, since the
  // role is read from it.
  if ((type == "vantor" && id == uid) || (type == "peer" && id == localPeer)) {
    if (attribute == "ha") return store_.update(channel, &data, marker, partial);
    if (attribute != "attributes") return false;  // the primary's version stands
    JsonHash local;
    for (const auto& [key, node] : data.getMap()) {
      if (haLocalKeys_.count(key) != 0) local.add(key, node->clone());
    }
    return store_.update(channel, &local, marker, partial);
  }

  const bool group = type == "device_group" && attribute == "attributes";
  const bool relay = type == "relay" && attribute == "attributes";
  if (group || relay) {
    const std::optional<int64_t> primaryId = decimalInteger(primaryHAPeerId_);
    const std::optional<int64_t> localId = decimalInteger(localPeer);
    if (!primaryId || !localId) {
      // Nothing to rewrite with: keep the update as it came.
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "transformHA: peer ids are not numbers, stored unchanged")
          .add("channel", channel)
          .add("primary", primaryHAPeerId_)
          .add("local", localPeer);
      return store_.update(channel, &data, marker, partial);
    }
    JsonHash rewritten;
    for (const auto& [key, node] : data.getMap()) {
      JsonNode* copy = node->clone();
      if (relay) {
        // A relay's value is searched to any depth. With primary 12 and local 34, a group1 of [12,
        // 7] becomes [34, 7].
        replaceInt(copy, *primaryId, *localId);
      } else if (JsonHash* member = copy->asObject()) {
        // In a device group only the member's own peer_id is compared, so another field that
        // happens to hold the same number is left alone.
        JsonNode* peerId = member->get("peer_id");
        JsonNum* number = peerId == nullptr ? nullptr : peerId->asNumValue();
        if (number != nullptr && integerValue(*number) == primaryId) *number = static_cast<long>(*localId);
      }
      rewritten.add(key, copy);
    }
    return store_.update(channel, &rewritten, marker, partial);
  }

  return store_.update(channel, &data, marker, partial);
}

// Applies the same rules to a delta on its way to the features. False tells the caller to drop the
// update, true to go on with the delta, which may now carry the channel under another name. A
// channel name that cannot be parsed passes unchanged.
bool M2Cache::transformHADeltaUpdate(JsonHash& delta, const std::string& channel) const {
  std::string primaryUid;
  std::string primaryPeer;
  std::string secondaryPeer;
  int64_t localPeer = 0;
  {
    // The ids are copied under the lock as one consistent set, and the rest works on the copies
    // without holding it.
    Lock lock(mutex_);
    primaryUid = primaryHAUID_;
    primaryPeer = primaryHAPeerId_;
    secondaryPeer = secondaryHAPeerId_;
    localPeer = localPeerId_;
  }
  const std::string localPeerText = std::to_string(localPeer);

  if (!primaryUid.empty() && !primaryPeer.empty()) {
    std::string type;
    std::string id;
    std::string attribute;
    if (!M2Utils::parseChannel(channel, type, id, attribute)) return true;
    const std::string uid = DeviceUtils::getQTF_UID();
    const bool fromPrimary = type == "vantor" && id == primaryUid;
    if (fromPrimary || (type == "peer" && id == primaryPeer)) {
      const std::string replacement = fromPrimary ? M2Utils::makeChannel("vantor", uid, attribute)
                                                  : M2Utils::makeChannel("peer", localPeerText, attribute);
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
              "M2Cache::transformHADeltaUpdate - replacing primary ID")
          .add("channel", channel)
          .add("replacement", replacement);
      // Moves the member to the device's own channel name. If the delta has no such member there
      // is nothing to rename, and the result is still true.
      JsonNode* member = delta.take(channel);
      if (member != nullptr) {
        // The primary's peer_id must not appear under the secondary's name, where it would be
        // taken for this device's own.
        if (JsonHash* object = fromPrimary ? member->asObject() : nullptr) object->erase("peer_id");
        delta.add(replacement, member);
      }
      return true;
    }
    // On a secondary the own configuration comes from the primary, so updates to the own channels
    // are dropped. The three attributes named here still pass.
    const bool ownVantor =
        type == "vantor" && id == uid && attribute != "ha" && attribute != "publish" && attribute != "notify";
    if (ownVantor || (type == "peer" && id == localPeerText)) {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
              "M2Cache::transformHADeltaUpdate - dropping update")
          .add("channel", channel);
      return false;
    }
    return true;
  }

  // On a primary, updates about the partner's peer are dropped. The colons make the id match
  // whole: for partner 34, "peer:34:attributes" is dropped and "peer:134:attributes" is not.
  if (!secondaryPeer.empty() && channel.compare(0, 4, "peer") == 0 &&
      channel.find(":" + secondaryPeer + ":") != std::string::npos) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE,
            "M2Cache::transformHADeltaUpdate - dropping update")
        .add("channel", channel);
    return false;
  }
  return true;
}

// Changes the nodes in place and returns whether at least one number matched. Only number nodes
// are compared, so the string "12" stays when 12 is replaced.
bool M2Cache::replaceInt(JsonNode* node, int64_t from, int64_t to) const {
  if (node == nullptr) return false;
  if (JsonNum* number = node->asNumValue()) {
    if (integerValue(*number) != from) return false;
    *number = static_cast<long>(to);
    return true;
  }
  bool replaced = false;
  if (JsonHash* object = node->asObject()) {
    // The recursive call stands before the "||" on purpose. The other way round, the first match
    // would stop the remaining children from being visited. The array loop does the same.
    for (auto& [key, child] : object->getMap()) replaced = replaceInt(child, from, to) || replaced;
  } else if (JsonArray* array = node->asArray()) {
    for (JsonNode* child : *array) replaced = replaceInt(child, from, to) || replaced;
  }
  return replaced;
}

std::string M2Cache::getPrimaryHAUID() const {
  Lock lock(mutex_);
  return primaryHAUID_;
}

std::string M2Cache::getPrimaryHAPeerId() const {
  Lock lock(mutex_);
  return primaryHAPeerId_;
}

std::string M2Cache::getSecondaryHAPeerId() const {
  Lock lock(mutex_);
  return secondaryHAPeerId_;
}

// AF_INET6 asks for the HIT, any other family for the LSI. The value in the peer's "ha" object
// wins and the peer's own is used when that object or key is absent. An unknown channel or a value
// that is not a string gives an empty string.
std::string M2Cache::getHASafeHIT(const std::string& channel, uint16_t family) const {
  Lock lock(mutex_);
  const M2ChannelMetadata* peer = store_.findChannel(channel);
  if (peer == nullptr) return {};
  const char* key = family == AF_INET6 ? "hit" : "lsi";
  const JsonHash* shared = peer->getObjectValue("ha");
  const JsonNode* node = shared != nullptr && shared->contains(key) ? shared->get(key) : peer->get(key);
  const JsonString* text = node == nullptr ? nullptr : node->asStringValue();
  return text == nullptr ? std::string() : text->getStr();
}

void M2Cache::updatePeerHitEncapIdMapping() {
  // The lock also guards the process-wide bitmap.
  Lock lock(mutex_);
  updatePeerHitEncapIdMapping(DeviceUtils::isFirmware());
}

// Gives each peer HIT in the store an id in three steps: take over the stored ids, assign new
// ones, free those no longer used. The order matters, since the stored ids must be marked before a
// free one is sought. The caller holds the lock.
void M2Cache::updatePeerHitEncapIdMapping(bool firmware) {
  constexpr uint32_t kMaxStoredId = 4094;
  std::map<IPAddress, uint32_t> ids;
  if (firmware) {
    const JsonNode* stored = store_.get("local::attributes", "peer_encap_map", "");
    if (const JsonHash* map = stored == nullptr ? nullptr : stored->asObject()) {
      for (const auto& [name, value] : map->getMap()) {
        const JsonNum* number = value->asNumValue();
        const std::optional<int64_t> parsed = number == nullptr ? std::nullopt : integerValue(*number);
        // 0 (no number) is refused below like any id out of range.
        const int64_t id = parsed.value_or(0);
        const IPAddress hit(name);
        if (id < 1 || id > kMaxStoredId || !hit.isHIT()) continue;
        ids[hit] = static_cast<uint32_t>(id);
        markEncapId(static_cast<uint32_t>(id), true);
      }
    }
  }

  bool changed = false;
  std::set<IPAddress> seen;
  uint32_t candidate = 2;  // 1 stays free
  for (const auto& [name, peer] : store_) {
    if (!M2Utils::match_channel_name(name, "peer", "", "attributes")) continue;
    const JsonHash* shared = peer->getObjectValue("ha");
    // Both members of a pair present the shared HIT here, so they end up with one entry and one
    // id. If the "ha" object exists, its HIT is the only one looked at.
    const IPAddress hit(shared != nullptr ? shared->getStringValue("hit") : peer->getStringValue("hit"));
    if (!hit.isHIT()) {
      QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
              "updatePeerHitEncapIdMapping peer doesn't have valid HIT")
          .add("peer", peer->toString());
      continue;
    }
    seen.insert(hit);
    if (ids.count(hit) != 0) continue;
    const std::vector<bool>& used = encapIdsInUse();
    while (candidate < used.size() && used[candidate]) ++candidate;
    ids[hit] = candidate;
    markEncapId(candidate, true);
    changed = true;
  }

  // Every HIT in seen has an entry in ids by now, so a smaller count means that some ids belong to
  // peers that are gone. They are freed only here, after the new ids are given out, so an id is
  // not passed to another peer within the same run.
  if (seen.size() < ids.size()) {
    for (auto it = ids.begin(); it != ids.end();) {
      if (seen.count(it->first) != 0) {
        ++it;
        continue;
      }
      markEncapId(it->second, false);
      it = ids.erase(it);
    }
  }

  // Only firmware reads the map back, so only there is it written, and only when a new id was
  // given.
  if (!changed || !firmware) return;
  JsonHash update;
  auto* map = new JsonHash;
  update.add("peer_encap_map", map);
  for (const auto& [hit, id] : ids) map->add(hit.toString(), new JsonNum(static_cast<unsigned int>(id)));
  store_.update("local::attributes", &update, "", true);
}

}  // namespace M2
