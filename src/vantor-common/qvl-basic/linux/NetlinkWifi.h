// Parsing of nl80211 replies: pure functions over one netlink message, so
// that radio data (outside input) can be checked without a radio.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

// Bytes copied as they are, every byte outside 0x20..0x7E made '?'.
std::string safe_ssid(const char* bytes, size_t length);

namespace nl80211 {

// A family-lookup reply: the family id (0 when none) and the multicast
// groups; the first entry of a name is kept.
void parseFamily(const nlmsghdr* msg, uint16_t& id, std::map<std::string, uint32_t>& groups);

// An interface object of a NEW_INTERFACE message with name and index; null otherwise.
std::unique_ptr<JsonHash> parseInterface(const nlmsghdr* msg);

// A BSS object of a NEW_SCAN_RESULTS message; null otherwise. nowUsec is
// the monotonic clock, for the age of boot-time stamps.
std::unique_ptr<JsonHash> parseBss(const nlmsghdr* msg, long nowUsec);

// Adds the station keys of a NEW_STATION message to station; false when it is none.
bool parseStation(const nlmsghdr* msg, JsonHash& station);

// What a message seen while waiting for a scan means.
enum class ScanEvent { Other, Done, Aborted };
ScanEvent scanEvent(const nlmsghdr* msg);

unsigned channelFromFrequency(unsigned mhz);

}  // namespace nl80211
