/*
 * Feeds hand-built messages to the nl80211 parsers and compares the JSON text, numbers or enum
 * values they return, so these tests need neither root nor a wireless device. The last test
 * differs: as root, in its own network namespace, it calls the Netlink queries themselves and
 * counts the log lines they leave. Malformed and partial messages matter as much as full ones,
 * since they fix which keys are dropped and which inputs give no object at all.
 */
#include "vantor-common/qvl-basic/linux/NetlinkWifi.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <cerrno>

#include "support/Netns.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/LinuxTestSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/linux/NetlinkWifiMsg.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

const std::vector<uint8_t> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

GenlMsg fullInterface() {
  GenlMsg m(NL80211_CMD_NEW_INTERFACE);
  m.str(NL80211_ATTR_IFNAME, "wlan0")
      .u32(NL80211_ATTR_IFINDEX, 7)
      .str(NL80211_ATTR_WIPHY_NAME, "phy0")
      .u32(NL80211_ATTR_IFTYPE, 2)
      .bytes(NL80211_ATTR_MAC, kMac)
      .u32(NL80211_ATTR_WIPHY_FREQ, 5180)
      .u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, 3)
      .u32(NL80211_ATTR_CHANNEL_WIDTH, 5)
      .bytes(NL80211_ATTR_SSID, {'h', 'o', 'm', 'e', 0, 0x7f})
      .bytes(NL80211_ATTR_BSSID, kMac);
  return m;
}

TEST(NetlinkWifi, InterfaceObjects) {
  // msg() points into the temporary's buffer, which lives until the end of this statement; the
  // parsed object must not depend on it afterwards.
  auto obj = nl80211::parseInterface(fullInterface().msg());
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->toString(),
            R"({"bssid":"02:11:22:33:44:55","chan_freq":5180,"chan_type":"HT40+","chan_width":"160 MHz",)"
            R"("ifindex":7,"ifname":"wlan0","iftype":"Managed","macaddr":"02:11:22:33:44:55",)"
            R"("phyname":"phy0","ssid":"home??"})");

  // Name and index are both required: without either, or with an index of two bytes instead of
  // four, there is no object. In the "other command" case the attributes 4 and 3 are the name and
  // index again, so the command is what rules it out. An optional attribute that is bad, such as
  // type 12 or a three-byte MAC, loses only its own key.
  struct Case {
    const char* what;
    GenlMsg msg;
    const char* json;  // null: no object
  } cases[] = {
      {"no name", std::move(GenlMsg(NL80211_CMD_NEW_INTERFACE).u32(NL80211_ATTR_IFINDEX, 7)), nullptr},
      {"no index", std::move(GenlMsg(NL80211_CMD_NEW_INTERFACE).str(NL80211_ATTR_IFNAME, "w")), nullptr},
      {"other command", std::move(GenlMsg(NL80211_CMD_NEW_STATION).str(3 + 1, "w").u32(3, 1)), nullptr},
      {"index too short to hold a u32",
       std::move(
           GenlMsg(NL80211_CMD_NEW_INTERFACE).str(NL80211_ATTR_IFNAME, "w").u16(NL80211_ATTR_IFINDEX, 1)),
       nullptr},
      {"names past their tables",
       std::move(GenlMsg(NL80211_CMD_NEW_INTERFACE)
                     .str(NL80211_ATTR_IFNAME, "w")
                     .u32(NL80211_ATTR_IFINDEX, 1)
                     .u32(NL80211_ATTR_IFTYPE, 12)
                     .u32(NL80211_ATTR_WIPHY_CHANNEL_TYPE, 4)
                     .u32(NL80211_ATTR_CHANNEL_WIDTH, 6)),
       R"({"ifindex":1,"ifname":"w"})"},
      {"short MAC and unterminated name",
       std::move(GenlMsg(NL80211_CMD_NEW_INTERFACE)
                     .raw(NL80211_ATTR_IFNAME, "wl", 2)
                     .u32(NL80211_ATTR_IFINDEX, 1)
                     .bytes(NL80211_ATTR_MAC, {1, 2, 3})),
       R"({"ifindex":1,"ifname":"wl"})"},
  };
  for (const auto& c : cases) {
    auto o = nl80211::parseInterface(c.msg.msg());
    if (!c.json) {
      EXPECT_FALSE(o) << c.what;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the object.
      ASSERT_TRUE(o) << c.what;
      EXPECT_EQ(o->toString(), c.json) << c.what;
    }
  }
}

TEST(NetlinkWifi, ChannelFromFrequency) {
  // Pairs of MHz and channel. In the 2.4 GHz band 2412 gives (2412 - 2407) / 5 = 1, while 2484 is
  // the odd one out with 14. 4920 counts from 4000, giving 184, and 5180 from 5000, giving 36.
  // 5955 also counts from 5000, giving 191 and not a 6 GHz channel number. 60480 gives (60480 -
  // 56160) / 2160 = 2. Frequencies outside the bands give 0.
  const std::pair<unsigned, unsigned> cases[] = {{2412, 1},
                                                 {2472, 13},
                                                 {2484, 14},
                                                 {4920, 184},
                                                 {5180, 36},
                                                 {5955, 191},
                                                 {60480, 2},
                                                 {70000, 0},
                                                 {45001, 0},
                                                 // below their bands: no channel rather than a wrapped number
                                                 {1000, 0},
                                                 {3000, 0}};
  for (auto [f, ch] : cases) EXPECT_EQ(nl80211::channelFromFrequency(f), ch) << f;
}

// Wraps whatever fill adds in the BSS nest, next to interface index 3. fill runs while that nest
// is open, so it must close any nest it opens itself; otherwise the end() here would close the
// wrong one.
GenlMsg bss(const std::function<void(GenlMsg&)>& fill) {
  GenlMsg m(NL80211_CMD_NEW_SCAN_RESULTS);
  m.u32(NL80211_ATTR_IFINDEX, 3).begin(NL80211_ATTR_BSS);
  fill(m);
  m.end();
  return m;
}

TEST(NetlinkWifi, BssObjects) {
  // Only the boot-time age case depends on this clock value; the others carry a relative age or
  // none.
  const long now = 5000000;  // monotonic microseconds
  struct Case {
    const char* what;
    GenlMsg msg;
    const char* json;
  } cases[] = {
      {"full", bss([](GenlMsg& m) {
         // The signal is in hundredths of a dBm, sent as the unsigned form of a negative number:
         // -9550 is -95.5 dBm and is cut towards zero to -95. The information elements are id,
         // length, data: id 0 with length 4 holds "cafe", and the element with id 1 behind it adds
         // nothing to the object.
         m.u32(NL80211_BSS_FREQUENCY, 2412)
             .bytes(NL80211_BSS_BSSID, kMac)
             .u32(NL80211_BSS_STATUS, 1)
             .u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-9550))
             .u32(NL80211_BSS_SEEN_MS_AGO, 120)
             .bytes(NL80211_BSS_INFORMATION_ELEMENTS, {0, 4, 'c', 'a', 'f', 'e', 1, 1, 0x82});
       }),
       R"({"age":"120 ms","bssid":"02:11:22:33:44:55","channel":1,"frequency":"2412 MHz","ifindex":3,)"
       R"("quality":"30%","signal":"-95 dBm","ssid":"cafe","status":1})"},
      {"strong signal, boot-time age", bss([](GenlMsg& m) {
         // The last-seen time is in nanoseconds and now is in microseconds: 5 s less 3 s gives the
         // 2000 ms expected below. The signal -4567 is cut to -45 dBm.
         m.u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-4567))
             .u64(NL80211_BSS_LAST_SEEN_BOOTTIME, 3000000000);
       }),
       R"({"age":"2000 ms","ifindex":3,"quality":"75%","signal":"-45 dBm"})"},
      {"signal in percent", bss([](GenlMsg& m) { m.u8(NL80211_BSS_SIGNAL_UNSPEC, 55); }),
       R"({"age":"","ifindex":3,"quality":"","signal":"55%"})"},
      {"no signal nor age", bss([](GenlMsg&) {}), R"({"age":"","ifindex":3,"quality":"","signal":""})"},
      {"unprintable SSID", bss([](GenlMsg& m) {
         // Each of the three bytes 1, 0 and 0xff turns into one question mark; the zero byte does
         // not end the name.
         m.bytes(NL80211_BSS_INFORMATION_ELEMENTS, {0, 3, 1, 0, 0xff});
       }),
       R"({"age":"","ifindex":3,"quality":"","signal":"","ssid":"???"})"},
      {"SSID element longer than the elements", bss([](GenlMsg& m) {
         // The element claims three bytes but two follow, so the ssid key is left out instead of
         // reading past the attribute.
         m.bytes(NL80211_BSS_INFORMATION_ELEMENTS, {0, 3, 'a', 'b'});
       }),
       R"({"age":"","ifindex":3,"quality":"","signal":""})"},
      {"first element not the SSID", bss([](GenlMsg& m) {
         m.bytes(NL80211_BSS_INFORMATION_ELEMENTS, {1, 1, 'a', 'b'});
       }),
       R"({"age":"","ifindex":3,"quality":"","signal":""})"},
      {"truncated signal", bss([](GenlMsg& m) { m.u16(NL80211_BSS_SIGNAL_MBM, 1); }),
       R"({"age":"","ifindex":3,"quality":"","signal":""})"},
      {"no BSS", std::move(GenlMsg(NL80211_CMD_NEW_SCAN_RESULTS).u32(NL80211_ATTR_IFINDEX, 3)),
       R"({"ifindex":3})"},
  };
  for (const auto& c : cases) {
    // Each scan result yields an object, even one without a BSS nest, which then holds just the
    // index. With a nest, age, quality and signal are present even when empty. Only a message of
    // another command, checked after the loop, yields null.
    auto o = nl80211::parseBss(c.msg.msg(), now);
    ASSERT_TRUE(o) << c.what;
    EXPECT_EQ(o->toString(), c.json) << c.what;
  }
  EXPECT_FALSE(nl80211::parseBss(GenlMsg(NL80211_CMD_NEW_INTERFACE).msg(), now));
}

TEST(NetlinkWifi, StationKeys) {
  // Both bitrate attributes are present and the 32-bit one must win: 8667 units of 100 kbit/s are
  // 866.7 Mbit/s, where the 16-bit value 1 would give 0.1. The signal travels as an unsigned byte,
  // 195, and must be read back as the signed -61.
  GenlMsg m(NL80211_CMD_NEW_STATION);
  m.begin(NL80211_ATTR_STA_INFO)
      .u32(NL80211_STA_INFO_INACTIVE_TIME, 40)
      .u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-61))
      .u32(NL80211_STA_INFO_CONNECTED_TIME, 3600)
      .begin(NL80211_STA_INFO_TX_BITRATE)
      .u32(NL80211_RATE_INFO_BITRATE32, 8667)
      .u16(NL80211_RATE_INFO_BITRATE, 1)
      .u8(NL80211_RATE_INFO_VHT_MCS, 9)
      .flag(NL80211_RATE_INFO_80_MHZ_WIDTH)
      .flag(NL80211_RATE_INFO_SHORT_GI)
      .u8(NL80211_RATE_INFO_VHT_NSS, 2)
      .end()
      .end();
  JsonHash station;
  // parseStation adds to the caller's hash, so a key set beforehand has to survive.
  station.add("bssid", "02:11:22:33:44:55");
  ASSERT_TRUE(nl80211::parseStation(m.msg(), station));
  EXPECT_EQ(station.toString(),
            R"({"bssid":"02:11:22:33:44:55","connected_time":"3600 seconds","inactive_time":"40 ms",)"
            R"("signal":"-61 dBm","tx_bitrate":"866.7 Mbit/s VHT_MCS 9 80MHz short GI VHT-NSS 2"})");

  // Without a bitrate the remaining parts are still joined, each with its own leading space, which
  // is why the expected text starts with one.
  GenlMsg noRate(NL80211_CMD_NEW_STATION);
  noRate.begin(NL80211_ATTR_STA_INFO)
      .begin(NL80211_STA_INFO_TX_BITRATE)
      .u8(NL80211_RATE_INFO_MCS, 7)
      .flag(NL80211_RATE_INFO_40_MHZ_WIDTH)
      .end()
      .end();
  JsonHash s2;
  ASSERT_TRUE(nl80211::parseStation(noRate.msg(), s2));
  EXPECT_EQ(s2.getStringValue("tx_bitrate"), " MCS 7 40MHz");
  JsonHash s3;
  // No station info nest means failure, and the hash stays untouched.
  EXPECT_FALSE(nl80211::parseStation(GenlMsg(NL80211_CMD_NEW_STATION).msg(), s3));
  EXPECT_TRUE(s3.isEmpty());
}

TEST(NetlinkWifi, FamilyAndScanEvents) {
  // A family reply with a nested list of multicast groups, whose nest types 1 to 4 are mere
  // positions. "scan" occurs twice and the first id, 5, is kept over 9; "mlme" has no id and is
  // left out of the map.
  GenlMsg m(CTRL_CMD_NEWFAMILY, GENL_ID_CTRL);
  m.u16(CTRL_ATTR_FAMILY_ID, 0x1c).begin(CTRL_ATTR_MCAST_GROUPS);
  m.begin(1).str(CTRL_ATTR_MCAST_GRP_NAME, "scan").u32(CTRL_ATTR_MCAST_GRP_ID, 5).end();
  m.begin(2).str(CTRL_ATTR_MCAST_GRP_NAME, "scan").u32(CTRL_ATTR_MCAST_GRP_ID, 9).end();
  m.begin(3).str(CTRL_ATTR_MCAST_GRP_NAME, "mlme").end();
  m.begin(4).str(CTRL_ATTR_MCAST_GRP_NAME, "config").u32(CTRL_ATTR_MCAST_GRP_ID, 6).end();
  m.end();
  uint16_t id = 0;
  std::map<std::string, uint32_t> groups;
  nl80211::parseFamily(m.msg(), id, groups);
  EXPECT_EQ(id, 0x1c);
  EXPECT_EQ(groups, (std::map<std::string, uint32_t>{{"config", 6}, {"scan", 5}}));

  EXPECT_EQ(nl80211::scanEvent(GenlMsg(NL80211_CMD_NEW_SCAN_RESULTS).msg()), nl80211::ScanEvent::Done);
  EXPECT_EQ(nl80211::scanEvent(GenlMsg(NL80211_CMD_SCAN_ABORTED).msg()), nl80211::ScanEvent::Aborted);
  EXPECT_EQ(nl80211::scanEvent(GenlMsg(NL80211_CMD_TRIGGER_SCAN).msg()), nl80211::ScanEvent::Other);
}

TEST(NetlinkWifi, SafeSsid) {
  // The length is passed explicitly because the text contains a zero byte. Space and '~' are the
  // two ends of printable ASCII and stay, whereas 0 and 0x7f are replaced.
  const char raw[] = {'a', 0, 'b', '\x7f', '~', ' '};
  EXPECT_EQ(safe_ssid(raw, sizeof raw), "a?b?~ ");
  EXPECT_EQ(safe_ssid(raw, 0), "");
}

// This kernel has no wireless support: every query says so, promptly: the
// kernel refuses the family at once, and no query waits for a reply that
// never comes (such a wait ends in a failed receive).
TEST(NetlinkWifiLive, QueriesAnswerNotAvailable) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TestNetns ns("wifi");
  // Declared after ns and so destroyed before it: the thread leaves the namespace first.
  LXNS::ScopedNamespace in(ns.name(), "test");
  GlobalCapture log;
  std::unique_ptr<JsonHash> info;
  EXPECT_FALSE(Netlink::getWirelessInterfaceInfo("lo", info));
  EXPECT_FALSE(info);
  auto arr = std::make_unique<JsonArray>();
  // A leftover element, to show that the failing call does not hand back old contents.
  arr->push_back("stale");
  EXPECT_FALSE(Netlink::getWirelessInterfaceInfo(arr));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->size(), 0u) << "a used array is replaced by an empty one";
  std::string name = "old";
  EXPECT_FALSE(Netlink::getCurrentWirelessInterfaceName(name));
  EXPECT_EQ(name, "");
  std::unique_ptr<JsonArray> scan;
  EXPECT_FALSE(Netlink::scanWireless("lo", scan));
  // The outputs differ on failure: a scan still supplies an array, while the query for one
  // interface leaves its pointer null.
  ASSERT_TRUE(scan);
  auto station = std::make_unique<JsonHash>();
  EXPECT_FALSE(Netlink::getWirelessStationInfo("lo", "02:11:22:33:44:55", station));
  // Five queries have run so far: two for interface info and one each for the current name, the
  // scan and the station. Each must have logged exactly one notice. The space after the errno
  // value keeps a longer number with the same first digits from matching.
  size_t notices = 0;
  for (const auto& l : log.lines) {
    if (l.content.rfind("Netlink nl80211 not available", 0) != 0) continue;
    ++notices;
    EXPECT_NE(l.content.find("errno=" + std::to_string(ENOENT) + " "), std::string::npos) << l.content;
  }
  EXPECT_EQ(notices, 5u);
  for (const auto& l : log.lines) EXPECT_NE(l.content.rfind("Failed to receive netlink message", 0), 0u);

  std::unique_ptr<JsonHash> none;
  EXPECT_FALSE(Netlink::getWirelessStationInfo("lo", "02:11:22:33:44:55", none));
  notices = 0;
  // Counts over the same capture again, so a total still at five proves that the call with the
  // null pointer logged no notice.
  for (const auto& l : log.lines) notices += l.content.rfind("Netlink nl80211 not available", 0) == 0;
  EXPECT_EQ(notices, 5u) << "an empty output pointer sends nothing";
}

}  // namespace
