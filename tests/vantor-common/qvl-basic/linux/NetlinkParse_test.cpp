/*
 * Feeds hand-built netlink messages to RTParse and checks which handler is called, with what
 * values, and which messages are refused. Msg writes a message into its own buffer with libmnl,
 * the parser turns indexes into names through the shared InterfaceCache and RTCache, and the
 * result is MNL_CB_OK or MNL_CB_ERROR. A message that is filtered out or has no handler still
 * gives MNL_CB_OK; a malformed one gives MNL_CB_ERROR. The last two tests try the caches
 * themselves, one on the kernel's loopback interface and one on a routing table file written in
 * private mounts.
 */
#include "vantor-common/qvl-basic/linux/NetlinkParse.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/linux/LinuxTestSupport.h"
#include "vantor-common/qvl-basic/linux/NetlinkRequests.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// One message under construction, with room to spare.
template <class Hdr>
struct Msg {
  // hdr points into buf, so a Msg may be moved, which keeps the vector's storage, but a copy's hdr
  // would still point into the source. The 4096 bytes are the limit for what the put calls add, as
  // mnl_attr_put does not check.
  explicit Msg(uint16_t type) : buf(4096, 0) {
    nlmsghdr* n = mnl_nlmsg_put_header(buf.data());
    n->nlmsg_type = type;
    hdr = static_cast<Hdr*>(mnl_nlmsg_put_extra_header(n, sizeof(Hdr)));
  }
  nlmsghdr* nlh() { return reinterpret_cast<nlmsghdr*>(buf.data()); }
  Msg& put(uint16_t type, size_t len, const void* data) {
    mnl_attr_put(nlh(), type, len, data);
    return *this;
  }
  Msg& u32(uint16_t type, uint32_t v) { return put(type, 4, &v); }
  // The terminating zero is part of the payload; a name without it is refused, as the malformed
  // cases show.
  Msg& str(uint16_t type, const char* s) { return put(type, std::strlen(s) + 1, s); }
  // The payload length follows the text, not the message's family: 4 bytes for IPv4, 16 for IPv6.
  // Tests use this to put an address of the wrong size into a message.
  Msg& ip(uint16_t type, const char* text) {
    IPAddress a(text);
    return put(type, a.addrLength(), a.bytes());
  }
  std::vector<char> buf;
  Hdr* hdr;
};

class RTParseTest : public ::testing::Test {
 protected:
  RTParseTest() {
    // Interfaces 7 and 8 are put into the cache by hand, so the tests get their names without such
    // interfaces existing on the machine.
    cache.addIfname(1, "lo");
    cache.addIfname(7, "br0");
    cache.addIfname(8, "port1");
  }
  InterfaceCache cache;
  RTCache rtcache;
};

TEST_F(RTParseTest, Link) {
  Msg<ifinfomsg> m(RTM_NEWLINK);
  m.hdr->ifi_index = 12;
  m.hdr->ifi_flags = IFF_UP | IFF_RUNNING;
  rtnl_link_stats64 stats{};
  stats.rx_bytes = 1000;
  stats.tx_packets = 7;
  stats.tx_dropped = 3;
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 9};
  m.str(IFLA_IFNAME, "veth12").u32(IFLA_MTU, 1400).put(IFLA_ADDRESS, 6, mac).u32(IFLA_MASTER, 7);
  m.put(IFLA_STATS64, sizeof stats, &stats);
  std::vector<std::pair<Netlink::LinkInfo, bool>> got;
  RTParse parse(cache, rtcache);
  parse.linkHandler([&](const Netlink::LinkInfo& l, bool add) { got.emplace_back(l, add); });
  ASSERT_EQ(parse(m.nlh()), MNL_CB_OK);
  ASSERT_EQ(got.size(), 1u);
  const auto& l = got[0].first;
  EXPECT_TRUE(got[0].second);
  EXPECT_EQ(l.ifindex, 12u);
  EXPECT_EQ(l.ifname, "veth12");
  EXPECT_EQ(l.mac.toString(), "02:00:00:00:00:09");
  EXPECT_EQ(l.mtu, 1400u);
  EXPECT_TRUE(l.up);
  EXPECT_TRUE(l.running);
  EXPECT_EQ(l.master_ifindex, 7u);
  EXPECT_EQ(l.master_ifname, "br0");
  EXPECT_EQ(l.rx_bytes, 1000u);
  EXPECT_EQ(l.tx_packets, 7u);
  EXPECT_EQ(l.tx_dropped, 3u);
  EXPECT_EQ(cache.getIfindex("veth12", "test"), 12u) << "every link seen refreshes the cache";

  // The short form hears deletions too.
  m.nlh()->nlmsg_type = RTM_DELLINK;
  int calls = 0;
  RTParse shortForm(cache, rtcache);
  shortForm.linkHandler(
      std::function<void(const Netlink::LinkInfo&)>([&](const Netlink::LinkInfo&) { ++calls; }));
  EXPECT_EQ(shortForm(m.nlh()), MNL_CB_OK);
  EXPECT_EQ(calls, 1);
}

// The first eight counters, 64 bytes, are all the parser needs: exactly those
// are read, one byte less is refused.
TEST_F(RTParseTest, Stats64OfExactlyEightCounters) {
  for (size_t len : {size_t{64}, size_t{63}}) {
    // The values follow the order of the leading fields of rtnl_link_stats64, so tx_bytes is the
    // fourth, 14, and tx_dropped the eighth, 18. The array holds 64 bytes in both rounds; only the
    // length given to the attribute shrinks.
    uint64_t counters[8] = {11, 12, 13, 14, 15, 16, 17, 18};  // rx/tx packets, bytes, errors, dropped
    Msg<ifinfomsg> m(RTM_NEWLINK);
    m.str(IFLA_IFNAME, "st").put(IFLA_STATS64, len, counters);
    std::vector<Netlink::LinkInfo> got;
    RTParse parse(cache, rtcache);
    parse.linkHandler([&](const Netlink::LinkInfo& l, bool) { got.push_back(l); });
    EXPECT_EQ(parse(m.nlh()), len == 64 ? MNL_CB_OK : MNL_CB_ERROR) << len;
    if (len != 64) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rx_packets, 11u);
    EXPECT_EQ(got[0].tx_bytes, 14u);
    EXPECT_EQ(got[0].tx_dropped, 18u);
  }
}

TEST_F(RTParseTest, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Msg<ifinfomsg>&)> build;
  };
  const unsigned char shortStats[16] = {};
  // Apart from the unterminated name, the cases carry a valid name, so that the refusal comes from
  // the one bad attribute.
  const Case cases[] = {
      {"mtu of two bytes", [](Msg<ifinfomsg>& m) { m.str(IFLA_IFNAME, "x").put(IFLA_MTU, 2, "\1\1"); }},
      {"name without its zero", [](Msg<ifinfomsg>& m) { m.put(IFLA_IFNAME, 3, "abc"); }},
      {"master of one byte", [](Msg<ifinfomsg>& m) { m.str(IFLA_IFNAME, "x").put(IFLA_MASTER, 1, "\1"); }},
      {"short statistics",
       [&](Msg<ifinfomsg>& m) { m.str(IFLA_IFNAME, "x").put(IFLA_STATS64, sizeof shortStats, shortStats); }},
  };
  for (const auto& c : cases) {
    Msg<ifinfomsg> m(RTM_NEWLINK);
    c.build(m);
    bool called = false;
    RTParse parse(cache, rtcache);
    parse.linkHandler([&](const Netlink::LinkInfo&, bool) { called = true; });
    EXPECT_EQ(parse(m.nlh()), MNL_CB_ERROR) << c.what;
    EXPECT_FALSE(called) << c.what;
  }

  // Payloads shorter than their family header, for each kind.
  for (uint16_t type : {RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWNEIGH}) {
    std::vector<char> buf(64, 0);
    nlmsghdr* n = mnl_nlmsg_put_header(buf.data());
    n->nlmsg_type = type;
    // Four bytes are fewer than the smallest of these headers, the 8 bytes of ifaddrmsg.
    mnl_nlmsg_put_extra_header(n, 4);
    RTParse parse(cache, rtcache);
    // All four handlers are set because a message without a handler is passed over with MNL_CB_OK,
    // its short header unnoticed.
    parse.linkHandler([](const Netlink::LinkInfo&, bool) {})
        .addressHandler([](const Netlink::LinkInfo&, const IPCidr&, bool) {})
        .routeHandler([](const Netlink::Route&, bool) {})
        .neighborHandler([](const Neighbor&, bool) {});
    EXPECT_EQ(parse(n), MNL_CB_ERROR) << type;
  }
  RTParse parse(cache, rtcache);
  EXPECT_EQ(parse(nullptr), MNL_CB_ERROR);

  // Without a handler a message is not looked at.
  Msg<ifinfomsg> bad(RTM_NEWLINK);
  bad.put(IFLA_IFNAME, 3, "abc");
  EXPECT_EQ(RTParse(cache, rtcache)(bad.nlh()), MNL_CB_OK);
}

TEST_F(RTParseTest, Addresses) {
  std::vector<std::pair<std::string, std::string>> got;
  RTParse parse(cache, rtcache);
  parse.filterIfindex(7).addressHandler(
      [&](const Netlink::LinkInfo& l, const IPCidr& a, bool) { got.emplace_back(l.ifname, a.toString()); });

  Msg<ifaddrmsg> peer(RTM_NEWADDR);
  peer.hdr->ifa_family = AF_INET;
  peer.hdr->ifa_prefixlen = 24;
  peer.hdr->ifa_index = 7;
  peer.ip(IFA_ADDRESS, "10.0.0.2").ip(IFA_LOCAL, "10.0.0.1");
  EXPECT_EQ(parse(peer.nlh()), MNL_CB_OK);

  Msg<ifaddrmsg> other(RTM_NEWADDR);
  other.hdr->ifa_family = AF_INET6;
  other.hdr->ifa_prefixlen = 64;
  // Index 8 fails the filter for 7, so the message is accepted but not handed on.
  other.hdr->ifa_index = 8;
  other.ip(IFA_ADDRESS, "fd00::1");
  EXPECT_EQ(parse(other.nlh()), MNL_CB_OK);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"br0", "10.0.0.1/24"}}));

  // An IPv4 address attribute holding 16 bytes is refused.
  Msg<ifaddrmsg> wrong(RTM_NEWADDR);
  wrong.hdr->ifa_family = AF_INET;
  // The index matches the filter, so the filter is no reason to pass the message over and the
  // address length decides.
  wrong.hdr->ifa_index = 7;
  wrong.ip(IFA_LOCAL, "fd00::1");
  EXPECT_EQ(parse(wrong.nlh()), MNL_CB_ERROR);
  // Without any address it is skipped.
  Msg<ifaddrmsg> none(RTM_NEWADDR);
  none.hdr->ifa_family = AF_INET;
  none.hdr->ifa_index = 7;
  EXPECT_EQ(parse(none.nlh()), MNL_CB_OK);
  EXPECT_EQ(got.size(), 1u);
}

Msg<rtmsg> routeMsg(uint8_t family, uint8_t table, uint8_t proto) {
  Msg<rtmsg> m(RTM_NEWROUTE);
  m.hdr->rtm_family = family;
  m.hdr->rtm_table = table;
  m.hdr->rtm_protocol = proto;
  m.hdr->rtm_type = RTN_UNICAST;
  return m;
}

TEST_F(RTParseTest, Routes) {
  std::vector<Netlink::Route> got;
  auto collect = [&](const Netlink::Route& r) { got.push_back(r); };

  auto def = routeMsg(AF_INET, RT_TABLE_MAIN, 139);
  def.ip(RTA_GATEWAY, "10.0.0.1").u32(RTA_OIF, 7).u32(RTA_TABLE, RT_TABLE_MAIN);
  RTParse parse(cache, rtcache);
  parse.routeHandler(std::function<void(const Netlink::Route&)>(collect));
  ASSERT_EQ(parse(def.nlh()), MNL_CB_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getTargetStr(), "0.0.0.0/0");
  EXPECT_EQ(got[0].getNextHop().toString(), "10.0.0.1");
  EXPECT_FALSE(got[0].getSrcIP().isValid());
  EXPECT_EQ(got[0].getInterface(), "br0");
  EXPECT_EQ(got[0].getIfindex(), 7u);
  EXPECT_EQ(got[0].getTable(), "main");
  EXPECT_EQ(got[0].getProto(), 139);

  // A table number above 255 comes from the 32-bit attribute.
  got.clear();
  auto big = routeMsg(AF_INET6, RT_TABLE_UNSPEC, 4);
  big.ip(RTA_DST, "fd00:1::").u32(RTA_TABLE, 1000);
  big.hdr->rtm_dst_len = 48;
  RTParse bigTable(cache, rtcache);
  bigTable.filterRTTable(1000).routeHandler(std::function<void(const Netlink::Route&)>(collect));
  ASSERT_EQ(bigTable(big.nlh()), MNL_CB_OK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].getTableID(), 1000);
  EXPECT_EQ(got[0].getTargetStr(), "fd00:1::/48");

  // Filters: table 1000 is not table 232 (1000 cut to 8 bits); protocol; interface.
  got.clear();
  RTParse table232(cache, rtcache);
  // 1000 is 3 * 256 + 232, so a parser that compared low bytes would wrongly let the route through
  // here.
  table232.filterRTTable(1000 & 0xff).routeHandler(std::function<void(const Netlink::Route&)>(collect));
  EXPECT_EQ(table232(big.nlh()), MNL_CB_OK);
  RTParse proto(cache, rtcache);
  proto.filterRTProto(139).routeHandler(std::function<void(const Netlink::Route&)>(collect));
  EXPECT_EQ(proto(big.nlh()), MNL_CB_OK);
  RTParse byIf(cache, rtcache);
  byIf.filterIfindex(7).routeHandler(std::function<void(const Netlink::Route&)>(collect));
  EXPECT_EQ(byIf(big.nlh()), MNL_CB_OK) << "a route without RTA_OIF is dropped by the interface filter";
  EXPECT_TRUE(got.empty());
  // The same parser passes a route whose RTA_OIF is 7, which shows that the empty result above
  // came from the filter.
  EXPECT_EQ(byIf(def.nlh()), MNL_CB_OK);
  EXPECT_EQ(got.size(), 1u);

  // Wrong-sized attributes are refused.
  auto shortOif = routeMsg(AF_INET, RT_TABLE_MAIN, 4);
  shortOif.put(RTA_OIF, 2, "\7\0");
  EXPECT_EQ(parse(shortOif.nlh()), MNL_CB_ERROR);
  auto longDst = routeMsg(AF_INET, RT_TABLE_MAIN, 4);
  // The family says IPv4 but the attribute holds 16 bytes.
  longDst.ip(RTA_DST, "fd00::");
  EXPECT_EQ(parse(longDst.nlh()), MNL_CB_ERROR);
  auto shortTable = routeMsg(AF_INET, RT_TABLE_MAIN, 4);
  shortTable.put(RTA_TABLE, 1, "\1");
  EXPECT_EQ(parse(shortTable.nlh()), MNL_CB_ERROR);
}

TEST_F(RTParseTest, Neighbours) {
  std::vector<std::pair<Neighbor, bool>> got;
  RTParse parse(cache, rtcache);
  parse.neighborHandler([&](const Neighbor& n, bool add) { got.emplace_back(n, add); });
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 5};

  Msg<ndmsg> fdb(RTM_NEWNEIGH);
  fdb.hdr->ndm_family = AF_BRIDGE;
  fdb.hdr->ndm_ifindex = 8;
  fdb.hdr->ndm_state = NUD_NOARP;
  fdb.put(NDA_LLADDR, 6, mac);
  EXPECT_EQ(parse(fdb.nlh()), MNL_CB_OK);
  EXPECT_TRUE(got.empty()) << "a forwarding entry without its master is dropped";
  // Appended to the same message, so the missing master is the one thing that kept the entry back.
  fdb.u32(NDA_MASTER, 7);
  EXPECT_EQ(parse(fdb.nlh()), MNL_CB_OK);
  ASSERT_EQ(got.size(), 1u);
  // For a forwarding entry the master is the interface, br0, and the port in ndm_ifindex, index 8,
  // gives the bridge interface name.
  EXPECT_EQ(got[0].first.getIfname(), "br0");
  EXPECT_EQ(got[0].first.getBridgeIfname(), "port1");
  EXPECT_FALSE(got[0].first.getDestinationIP().isValid());
  EXPECT_EQ(got[0].first.getLLaddr(), "02:00:00:00:00:05");

  Msg<ndmsg> arp(RTM_DELNEIGH);
  arp.hdr->ndm_family = AF_INET;
  arp.hdr->ndm_ifindex = 7;
  arp.hdr->ndm_state = NUD_REACHABLE;
  arp.ip(NDA_DST, "10.0.0.9").put(NDA_LLADDR, 6, mac);
  EXPECT_EQ(parse(arp.nlh()), MNL_CB_OK);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].second);
  EXPECT_EQ(got[1].first.getDestinationIP().toString(), "10.0.0.9");
  EXPECT_EQ(got[1].first.getState(), Neighbor::STATE_REACHABLE);

  Msg<ndmsg> badDst(RTM_NEWNEIGH);
  badDst.hdr->ndm_family = AF_INET6;
  // An IPv4 address gives 4 bytes where the family asks for 16.
  badDst.ip(NDA_DST, "10.0.0.9");
  EXPECT_EQ(parse(badDst.nlh()), MNL_CB_ERROR);
}

TEST(InterfaceCache, LooksUpTheKernel) {
  GlobalCapture capture;
  capture.lines.clear();  // lines kept from before the capture began
  InterfaceCache cache;
  EXPECT_EQ(cache.getIfindex("", "test"), 0u);
  EXPECT_TRUE(capture.lines.empty());
  EXPECT_EQ(cache.getIfindex("lo", "test"), 1u);
  EXPECT_EQ(cache.getIfname(1, "test"), "lo");
  EXPECT_EQ(cache.getIfname(0, "test"), "");
  EXPECT_TRUE(capture.lines.empty());
  // The first name fits but does not exist; the other two are longer than the 15 characters Linux
  // allows, the last by just one.
  for (const char* name : {"nosuchif0", "lo-and-much-longer-than-allowed", "lo0123456789abcd"}) {
    capture.lines.clear();
    EXPECT_EQ(cache.getIfindex(name, "test"), 0u) << name;
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::InterfaceCache unknown interface")) << name;
  }
  capture.lines.clear();
  EXPECT_EQ(cache.getIfname(0x7ffffff0, "test"), "");
  EXPECT_TRUE(hasLine(capture.lines, "Netlink::InterfaceCache unknown ifindex"));

  InterfaceCache moved;
  int fd = cache.getFD();
  // The descriptor has one owner: the move takes it and leaves -1 behind.
  moved = std::move(cache);
  EXPECT_EQ(moved.getFD(), fd);
  EXPECT_EQ(cache.getFD(), -1);
  EXPECT_EQ(moved.getIfname(1, "test"), "lo");
}

struct TableCase {
  const char* name;
  uint32_t id;
  bool warns;
};

TEST(RTCache, NamesFromTheTableFile) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([] {
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // cache reads it.
    std::ofstream("/etc/iproute2/rt_tables") << "# test tables\n100\tblue\n 101\t\"green\" # quoted\n"
                                             << "1000\tbig\n102 spaced\n255\tlocal\n0\tunspec\n";
    GlobalCapture capture;
    capture.lines.clear();
    RTCache cache;
    // A leading space, quotes and a trailing comment are accepted, as green shows. A line with a
    // space instead of a tab is not, so spaced falls back to 254, RT_TABLE_MAIN. Decimal text is
    // taken as the number, 1e2 is not. The file has no entry for main, so its 254 comes with a
    // warning, while the empty name gives 254 quietly.
    const TableCase cases[] = {
        {"", 254, false},      {"100", 100, false},   {"1000", 1000, false}, {"blue", 100, false},
        {"green", 101, false}, {"big", 1000, false},  {"spaced", 254, true}, {"1e2", 254, true},
        {"main", 254, true},   {"nosuch", 254, true},
    };
    for (const auto& c : cases) {
      capture.lines.clear();
      EXPECT_EQ(cache.getTableId(c.name, "test"), c.id) << c.name;
      EXPECT_EQ(hasLine(capture.lines, "Netlink::RTCache unknown routing table, returning RT_TABLE_MAIN"),
                c.warns)
          << c.name;
    }
    capture.lines.clear();
    EXPECT_EQ(cache.getTableName(1000, "test"), "big");
    EXPECT_TRUE(capture.lines.empty());
    // An unknown number makes the cache read the file again before it gives up with an empty name.
    EXPECT_EQ(cache.getTableName(200, "test"), "");
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::RTCache unknown routing table, reloading"));
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::RTCache unknown routing table"));

    // An unreadable file keeps what was known.
    ASSERT_EQ(std::remove("/etc/iproute2/rt_tables"), 0);
    capture.lines.clear();
    // blue was read earlier and stays known without the file, while other sends the cache to the
    // file it cannot open and ends at 254.
    EXPECT_EQ(cache.getTableId("blue", "test"), 100u);
    EXPECT_EQ(cache.getTableId("other", "test"), 254u);
    EXPECT_TRUE(hasLine(capture.lines, "Netlink::RTCache::getTableId failed to open rt_tables"));
  });
}

}  // namespace
