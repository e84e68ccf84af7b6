/*
 * Turns generic netlink messages about radios into JSON objects, a family id with its groups, or a
 * scan event. Each attribute parser first spreads the message's attributes into a table indexed by
 * type, then reads values through helpers that check an attribute's presence and size before
 * copying. Nested attributes get tables of their own in the same way. No state is kept between
 * calls, and the tables point into the message, so it must stay in place while a parser runs.
 */
#include "vantor-common/qvl-basic/linux/NetlinkWifi.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using Table = std::vector<const nlattr*>;

// Table sizes, one above the highest type kept. Code below indexes tables directly by constant, so
// a size must stay above the largest constant used with it.
constexpr size_t kFamilyAttrs = 11, kGroupAttrs = 3, kWifiAttrs = 306, kBssAttrs = 21, kStaAttrs = 44,
                 kRateAttrs = 18;

const genlmsghdr* genl(const nlmsghdr* msg) {
  // A message too short for the generic header gives null, which callers have to test before
  // reading cmd.
  if (mnl_nlmsg_get_payload_len(msg) < sizeof(genlmsghdr)) return nullptr;
  return static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(msg));
}

// The attributes of a message by type; null when it has no generic header.
bool collectWifiAttributes(const nlmsghdr* msg, Table& table, size_t size) {
  table.assign(size, nullptr);
  if (!genl(msg)) return false;
  mnl_attr_parse(msg, sizeof(genlmsghdr), cb_attr_table, &table);
  return true;
}

// A null nest gives a table full of nulls, so callers can index the result without checking first.
Table nested(const nlattr* nest, size_t size) {
  Table table(size, nullptr);
  if (nest) mnl_attr_parse_nested(nest, cb_attr_table, &table);
  return table;
}

// Radios and drivers can send short attributes: a value is read only from
// an attribute that holds it whole.
const nlattr* sized(const Table& t, size_t type, size_t bytes) {
  const nlattr* a = type < t.size() ? t[type] : nullptr;
  return a && mnl_attr_get_payload_len(a) >= bytes ? a : nullptr;
}

// Leaves out untouched on failure, so an uninitialized variable may be read only after a true
// result. The copy avoids any alignment demand on the payload.
template <class T>
bool get(const Table& t, size_t type, T& out) {
  const nlattr* a = sized(t, type, sizeof(T));
  if (a) std::memcpy(&out, mnl_attr_get_payload(a), sizeof(T));
  return a != nullptr;
}

bool getString(const Table& t, size_t type, std::string& out) {
  const nlattr* a = type < t.size() ? t[type] : nullptr;
  if (!a) return false;
  auto p = static_cast<const char*>(mnl_attr_get_payload(a));
  // The payload need not end in a zero byte; strnlen stops at its length.
  out.assign(p, strnlen(p, mnl_attr_get_payload_len(a)));
  return true;
}

bool getMac(const Table& t, size_t type, std::string& out) {
  const nlattr* a = sized(t, type, 6);
  if (a) out = MACAddress(static_cast<const unsigned char*>(mnl_attr_get_payload(a))).toString();
  return a != nullptr;
}

// A value the table does not know, such as one from a newer kernel, adds no key at all.
void addName(JsonHash& obj, const char* key, uint32_t value, const std::vector<const char*>& names) {
  if (value < names.size()) obj.add(key, names[value]);
}

// Position is the nl80211_iftype value, so 2 gives "Managed"; new names go in at their number. The
// two tables below work the same way for their enums.
const std::vector<const char*>& ifTypes() {
  static const std::vector<const char*> names{"Unspecified", "IBSS",   "Managed",    "AP",
                                              "AP/VLAN",     "WDS",    "Monitor",    "Mesh Point",
                                              "P2P-Client",  "P2P-GO", "P2P-Device", "Outside of a BSS"};
  return names;
}
const std::vector<const char*>& channelTypes() {
  static const std::vector<const char*> names{"NO HT", "HT20", "HT40-", "HT40+"};
  return names;
}
const std::vector<const char*>& channelWidths() {
  static const std::vector<const char*> names{"20 MHz (no HT)", "20 MHz",      "40 MHz",
                                              "80 MHz",         "80 + 80 MHz", "160 MHz"};
  return names;
}

std::string bitrate(const nlattr* nest) {
  Table r = nested(nest, kRateAttrs);
  uint32_t rate = 0;
  uint16_t rate16 = 0;
  // Rates come in units of 100 kbit/s: 1733 prints as "173.3 Mbit/s". The 32-bit attribute is
  // preferred because the 16-bit one ends at 65535, or 6553.5 Mbit/s.
  if (!get(r, NL80211_RATE_INFO_BITRATE32, rate) && get(r, NL80211_RATE_INFO_BITRATE, rate16)) rate = rate16;
  std::ostringstream out;
  if (rate) out << rate / 10 << "." << rate % 10 << " Mbit/s";
  uint8_t v;
  if (get(r, NL80211_RATE_INFO_MCS, v)) out << " MCS " << unsigned(v);
  if (get(r, NL80211_RATE_INFO_VHT_MCS, v)) out << " VHT_MCS " << unsigned(v);
  // The width and guard interval attributes are flags without a value; being present is the whole
  // message.
  if (r[NL80211_RATE_INFO_40_MHZ_WIDTH]) out << " 40MHz";
  if (r[NL80211_RATE_INFO_80_MHZ_WIDTH]) out << " 80MHz";
  if (r[NL80211_RATE_INFO_80P80_MHZ_WIDTH]) out << " 80P80MHz";
  if (r[NL80211_RATE_INFO_160_MHZ_WIDTH]) out << " 160MHz";
  if (r[NL80211_RATE_INFO_SHORT_GI]) out << " short GI";
  if (get(r, NL80211_RATE_INFO_VHT_NSS, v)) out << " VHT-NSS " << unsigned(v);
  return out.str();
}

}  // namespace

std::string safe_ssid(const char* bytes, size_t length) {
  std::string out(bytes, length);
  bool replaced = false;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, the second one catches them.
    if (c < 0x20 || c > 0x7E) {
      c = '?';
      replaced = true;
    }
  }
  // Logged after the replacement, so raw radio bytes do not reach the log.
  if (replaced)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "Netlink ssid contains unprintable chracters")
        .add("ssid", out);
  return out;
}

namespace nl80211 {

// Leaves id and groups as they were when the message lacks them, so the caller sets id to 0
// beforehand.
void parseFamily(const nlmsghdr* msg, uint16_t& id, std::map<std::string, uint32_t>& groups) {
  Table t;
  if (!collectWifiAttributes(msg, t, kFamilyAttrs)) return;
  get(t, CTRL_ATTR_FAMILY_ID, id);
  if (!t[CTRL_ATTR_MCAST_GROUPS]) return;
  // The nest is a list whose entries each wrap one group's name and id. It is walked by hand
  // because every entry is wanted, not a lookup by type.
  const nlattr* nest = t[CTRL_ATTR_MCAST_GROUPS];
  const char* end = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
  for (auto entry = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
       mnl_attr_ok(entry, static_cast<int>(end - reinterpret_cast<const char*>(entry)));
       entry = mnl_attr_next(entry)) {
    Table g = nested(entry, kGroupAttrs);
    std::string name;
    uint32_t gid;
    if (getString(g, CTRL_ATTR_MCAST_GRP_NAME, name) && get(g, CTRL_ATTR_MCAST_GRP_ID, gid))
      groups.emplace(name, gid);
  }
}

std::unique_ptr<JsonHash> parseInterface(const nlmsghdr* msg) {
  Table t;
  // Order matters: genl(msg) is known to be non-null only once the attributes were collected.
  if (!collectWifiAttributes(msg, t, kWifiAttrs) || genl(msg)->cmd != NL80211_CMD_NEW_INTERFACE)
    return nullptr;
  std::string name;
  uint32_t index;
  if (!getString(t, NL80211_ATTR_IFNAME, name) || !get(t, NL80211_ATTR_IFINDEX, index)) return nullptr;
  auto obj = std::make_unique<JsonHash>();
  obj->add("ifname", name);
  obj->add("ifindex", index);
  std::string text;
  if (getString(t, NL80211_ATTR_WIPHY_NAME, text)) obj->add("phyname", text);
  uint32_t v;
  if (get(t, NL80211_ATTR_IFTYPE, v)) addName(*obj, "iftype", v, ifTypes());
  if (getMac(t, NL80211_ATTR_MAC, text)) obj->add("macaddr", text);
  if (get(t, NL80211_ATTR_WIPHY_FREQ, v)) obj->add("chan_freq", v);
  if (get(t, NL80211_ATTR_WIPHY_CHANNEL_TYPE, v)) addName(*obj, "chan_type", v, channelTypes());
  if (get(t, NL80211_ATTR_CHANNEL_WIDTH, v)) addName(*obj, "chan_width", v, channelWidths());
  if (const nlattr* ssid = t[NL80211_ATTR_SSID])
    obj->add("ssid",
             safe_ssid(static_cast<const char*>(mnl_attr_get_payload(ssid)), mnl_attr_get_payload_len(ssid)));
  if (getMac(t, NL80211_ATTR_BSSID, text)) obj->add("bssid", text);
  return obj;
}

// 2412 gives (2412 - 2407) / 5 = 1, 5180 gives 36, 4920 gives 184 and 60480 gives 4320 / 2160 = 2.
// 2484 is tested first, as the formula would make it 15 and not 14. Frequencies outside the
// handled bands give 0.
unsigned channelFromFrequency(unsigned f) {
  if (f == 2484) return 14;
  if (f < 2484) return f >= 2407 ? (f - 2407) / 5 : 0;
  if (f >= 4910 && f <= 4980) return (f - 4000) / 5;
  if (f <= 45000) return f >= 5000 ? (f - 5000) / 5 : 0;
  if (f >= 58320 && f <= 64800) return (f - 56160) / 2160;
  return 0;
}

std::unique_ptr<JsonHash> parseBss(const nlmsghdr* msg, long nowUsec) {
  Table t;
  if (!collectWifiAttributes(msg, t, kWifiAttrs) || genl(msg)->cmd != NL80211_CMD_NEW_SCAN_RESULTS)
    return nullptr;
  auto obj = std::make_unique<JsonHash>();
  uint32_t index;
  if (get(t, NL80211_ATTR_IFINDEX, index)) obj->add("ifindex", index);
  // Without a BSS nest the object goes back with at most its ifindex.
  if (!t[NL80211_ATTR_BSS]) return obj;
  Table b = nested(t[NL80211_ATTR_BSS], kBssAttrs);
  uint32_t freq;
  if (get(b, NL80211_BSS_FREQUENCY, freq)) {
    obj->add("frequency", std::to_string(freq) + " MHz");
    obj->add("channel", channelFromFrequency(freq));
  }
  std::string mac;
  if (getMac(b, NL80211_BSS_BSSID, mac)) obj->add("bssid", mac);
  uint32_t status;
  if (get(b, NL80211_BSS_STATUS, status)) obj->add("status", status);

  int32_t mbm;
  uint8_t unspec;
  std::string signal, quality;
  if (get(b, NL80211_BSS_SIGNAL_MBM, mbm)) {
    // mBm are hundredths of a dBm: -6550 becomes -65, cut toward zero. Quality uses the value
    // clamped to -90..-20, here 100 - 45 = 55%; the ends give 30% and 100%.
    const int s = mbm / 100;
    signal = std::to_string(s) + " dBm";
    const int c = s < -90 ? -90 : s > -20 ? -20 : s;
    const float q = 100.0f - 70.0f * static_cast<float>(-20 - c) / 70.0f;
    std::ostringstream out;
    out << q << "%";
    quality = out.str();
  } else if (get(b, NL80211_BSS_SIGNAL_UNSPEC, unspec)) {
    // Drivers without dBm report a unitless strength; quality then stays an empty string. The
    // signal, quality and age keys are present in any case.
    signal = std::to_string(unsigned(unspec)) + "%";
  }
  obj->add("signal", signal);
  obj->add("quality", quality);

  uint32_t seen;
  uint64_t boot;
  std::string age;
  if (get(b, NL80211_BSS_SEEN_MS_AGO, seen))
    age = std::to_string(seen) + " ms";
  else if (get(b, NL80211_BSS_LAST_SEEN_BOOTTIME, boot))
    age = std::to_string((static_cast<uint64_t>(nowUsec) - boot / 1000) / 1000) + " ms";
  obj->add("age", age);

  if (const nlattr* ie = b[NL80211_BSS_INFORMATION_ELEMENTS]) {
    auto p = static_cast<const uint8_t*>(mnl_attr_get_payload(ie));
    const size_t len = mnl_attr_get_payload_len(ie);
    // An element is an id byte, a length byte and its data, with id 0 for the SSID; only the first
    // element is examined. The length must fit: in 10 bytes, 8 passes (9 < 10) and 9 does not.
    if (len > 2 && p[0] == 0 && p[1] + 1u < len)
      obj->add("ssid", safe_ssid(reinterpret_cast<const char*>(p + 2), p[1]));
  }
  return obj;
}

// True means that station info was present, even if none of the wanted values were in it; a
// missing one just adds no key.
bool parseStation(const nlmsghdr* msg, JsonHash& station) {
  Table t;
  if (!collectWifiAttributes(msg, t, kWifiAttrs) || genl(msg)->cmd != NL80211_CMD_NEW_STATION ||
      !t[NL80211_ATTR_STA_INFO])
    return false;
  Table s = nested(t[NL80211_ATTR_STA_INFO], kStaAttrs);
  uint32_t v;
  int8_t signal;
  if (get(s, NL80211_STA_INFO_INACTIVE_TIME, v)) station.add("inactive_time", std::to_string(v) + " ms");
  if (get(s, NL80211_STA_INFO_SIGNAL, signal)) station.add("signal", std::to_string(int(signal)) + " dBm");
  if (s[NL80211_STA_INFO_TX_BITRATE]) station.add("tx_bitrate", bitrate(s[NL80211_STA_INFO_TX_BITRATE]));
  if (get(s, NL80211_STA_INFO_CONNECTED_TIME, v))
    station.add("connected_time", std::to_string(v) + " seconds");
  return true;
}

// Messages without a generic header count as Other, so a waiting caller carries on past them.
ScanEvent scanEvent(const nlmsghdr* msg) {
  const genlmsghdr* g = genl(msg);
  if (!g) return ScanEvent::Other;
  if (g->cmd == NL80211_CMD_NEW_SCAN_RESULTS) return ScanEvent::Done;
  if (g->cmd == NL80211_CMD_SCAN_ABORTED) return ScanEvent::Aborted;
  return ScanEvent::Other;
}

}  // namespace nl80211
