// How links of "platform.json" are read: port group types, the placeholder
// device link, the overlay sets of "ip_configs", fitted lists and the lines
// of "ul_info". No kernel work.
#include "map2/platform/NetManagerLinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// A failed load is recorded with its text but does not stop the test, since ASSERT macros need a
// function that returns void; the caller goes on with whatever cfg holds.
PlatformConfig loadedNetManagerLinks(const std::string& text) {
  PlatformConfig cfg;
  EXPECT_TRUE(cfg.load(text)) << text;
  return cfg;
}

// LinkConfig keeps a pointer to the hash it is made from, so callers store the result in a named
// variable that outlives it.
JsonHash linkObject(const std::string& text) {
  JsonHash h;
  EXPECT_TRUE(JsonUtil::parse(text, h)) << text;
  return h;
}

// Counts lines that begin with the text: rfind from position 0 can match only at the start, so
// fields logged after the message do not matter.
int countLinesNetManagerLinks(const GlobalCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& l : capture.lines) n += l.content.rfind(text, 0) == 0;
  return n;
}

std::string ulInfo(const std::string& config) {
  PlatformConfig cfg = loadedNetManagerLinks(config);
  // The link list may point into this hash, so it has to live until writeUlInfo has returned.
  JsonHash placeholder;
  std::ostringstream out;
  netmgr::writeUlInfo(cfg, getLinkConfigs(cfg, placeholder), out);
  return out.str();
}

TEST(NetManagerLinks, PortGroupTypeByRoleAndFlags) {
  // On a device link agent_tunnel wins over l3_only, so both flags give APP_TAP. A shared link
  // gets a type only with bypass, the span link is L3 despite its flags, and -1 means no port
  // group type.
  const struct {
    const char* link;
    int type;
  } cases[] = {
      {R"({"role":"device"})", PortGroup::HYBRID},
      {R"({"role":"device","l3_only":true})", PortGroup::L3},
      {R"({"role":"device","agent_tunnel":true})", PortGroup::APP_TAP},
      {R"({"role":"device","agent_tunnel":true,"l3_only":true})", PortGroup::APP_TAP},
      {R"({"role":"device","l3_only":"yes"})", PortGroup::HYBRID},  // only a boolean counts
      {R"({"role":"shared","bypass":true})", PortGroup::HYBRID_BYPASS},
      {R"({"role":"shared","bypass":true,"l3_only":true})", PortGroup::L3_BYPASS},
      {R"({"role":"shared","l3_only":true})", -1},
      {R"({"role":"span","bypass":true,"agent_tunnel":true})", PortGroup::L3},
      {R"({"role":"disabled"})", -1},
      {R"({"role":"mirror"})", -1},
      {R"({})", -1},
  };
  for (const auto& c : cases) {
    JsonHash h = linkObject(c.link);
    EXPECT_EQ(netmgr::portGroupTypeFor(LinkConfig(&h)), c.type) << c.link;
  }
}

// The placeholder's id is one above the highest: links 2 and 7 give 8, an empty list gives 1. A
// disabled device link does not count as a device link, and disabled links are not handed back.
TEST(NetManagerLinks, PlaceholderDeviceLinkWhenNoDeviceLinkIsEnabled) {
  const struct {
    const char* links;
    std::vector<int> ids;  // the links handed back, the placeholder last
  } cases[] = {
      {R"([{"id":2,"role":"device","disabled":true},{"id":7,"role":"shared"}])", {7, 8}},
      {R"([{"id":4,"role":"shared"},{"id":3,"role":"disabled"}])", {4, 5}},
      {R"([])", {1}},
      {R"([{"id":3,"role":"device"},{"id":9,"role":"shared","disabled":true}])", {3}},
  };
  for (const auto& c : cases) {
    PlatformConfig cfg = loadedNetManagerLinks(std::string(R"({"links":)") + c.links + "}");
    GlobalCapture capture;
    JsonHash placeholder;
    std::vector<int> ids;
    std::vector<LinkConfig> links = getLinkConfigs(cfg, placeholder);
    for (const LinkConfig& l : links) ids.push_back(l.getID());
    EXPECT_EQ(ids, c.ids) << c.links;
    // Comparing addresses tells the placeholder from a configured link without relying on its name
    // or id.
    const bool added = links.back().json == &placeholder;
    EXPECT_EQ(countLinesNetManagerLinks(capture,
                                        "No overlay port groups enabled, inserting empty overlay port group"),
              added ? 1 : 0);
    if (added) {
      EXPECT_EQ(links.back().getRole(), "device");
      EXPECT_EQ(links.back().getName(), "dummy overlay");
      EXPECT_TRUE(netmgr::linkInterfaces(links.back()).empty());
      EXPECT_EQ(netmgr::portGroupTypeFor(links.back()), PortGroup::HYBRID);
      EXPECT_NE(capture.lines.back().content.find("link_id=" + std::to_string(c.ids.back())),
                std::string::npos)
          << capture.lines.back().content;
    }
  }
}

// A dhcp entry only sets the flag. Static entries add their addresses in file order, and a gateway
// becomes the next hop of its family's default route; the IPv4 entry has none, so two addresses
// yield one route.
TEST(NetManagerLinks, IpConfigsIntoOverlaySets) {
  JsonHash h = linkObject(R"({"role":"device","ip_configs":[
      {"proto":"dhcp","addrfam":"ipv4"},
      {"proto":"static","addrfam":"ipv6","ipaddr":"fd00:5::1/64","gateway":"fd00:5::fe"},
      {"proto":"static","addrfam":"ipv4","ipaddr":"10.5.0.1/24"}]})");
  netmgr::OverlaySettings s = netmgr::overlaySettings(LinkConfig(&h));
  EXPECT_TRUE(s.dhcp4);
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs[0], IPCidr(std::string("fd00:5::1/64")));
  EXPECT_EQ(s.addrs[1], IPCidr(std::string("10.5.0.1/24")));
  ASSERT_EQ(s.routes.size(), 1u);
  EXPECT_EQ(s.routes[0].getTarget(), IPCidr::zero6);
  EXPECT_EQ(s.routes[0].getNextHop(), IPAddress(std::string("fd00:5::fe")));

  // DHCP for IPv6 is no IPv4 DHCP; text that is no prefix or no gateway
  // neither throws nor makes a route without its next hop or across families.
  JsonHash odd = linkObject(R"({"role":"device","ip_configs":[
      {"proto":"dhcp","addrfam":"ipv6"},
      {"proto":"static","addrfam":"ipv4","ipaddr":"10.0.0.0/x","gateway":"router"},
      {"proto":"static","addrfam":"ipv4","ipaddr":"10.1.0.1/24","gateway":"fd00::1"}]})");
  GlobalCapture capture;
  s = netmgr::overlaySettings(LinkConfig(&odd));
  EXPECT_FALSE(s.dhcp4);
  ASSERT_EQ(s.addrs.size(), 2u);
  // The unreadable prefix keeps its place in the list as an invalid IPCidr, so readers of addrs
  // can meet such an entry.
  EXPECT_FALSE(s.addrs[0].isValid());
  EXPECT_TRUE(s.routes.empty());
  // One line is for "router", which is no address, the other for fd00::1, a valid address but IPv6
  // under an IPv4 entry.
  EXPECT_EQ(countLinesNetManagerLinks(capture,
                                      "LinuxNetManager::setupPortGroup gateway is no address of its family"),
            2);
}

TEST(NetManagerLinks, LsiNeighborRoutes) {
  std::vector<Route> routes = netmgr::lsiNeighborRoutes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].getTarget(), IPCidr(std::string("::ffff:127.1.1.1/128")));
  EXPECT_FALSE(routes[0].getNextHop().isValid());
  EXPECT_EQ(routes[1].getTarget(), IPCidr(std::string("2001:10::/28")));
  EXPECT_EQ(routes[1].getNextHop(), IPAddress(std::string("::ffff:127.1.1.1")));
  for (const Route& r : routes) {
    EXPECT_TRUE(r.isValid());
    EXPECT_FALSE(r.getSrcIP().isValid());
  }
}

TEST(NetManagerLinks, FittedLists) {
  auto names = [](size_t count, size_t length) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::string(length - 1, 'a') + char('a' + i % 26));
    return out;
  };
  const auto twenty = names(20, 5);
  // Seven items take 7*5 + 6*2 = 47 characters and the ending ", ... (13 more)" takes 15, in all
  // 62. An eighth item would make it 54 + 15 = 69, over the limit of 64.
  std::string seven;
  for (size_t i = 0; i < 7; ++i) seven += (i ? ", " : "") + twenty[i];
  // A list that is too long is cut between items, and the text is empty when no item is kept. The
  // 40-character items expect that too, though one of them with its ending would need only 54.
  const struct {
    std::vector<std::string> items;
    size_t size;
    std::string text;
  } cases[] = {
      {twenty, 64, seven + ", ... (13 more)"},
      {{std::string(40, 'x'), std::string(40, 'y'), "z"}, 64, ""},
      {{std::string(70, 'x')}, 64, ""},
      {{"eth0", "eth1"}, 64, "eth0, eth1"},
      {{}, 64, ""},
      {{std::string(30, 'p'), std::string(32, 'q')}, 64, std::string(30, 'p') + ", " + std::string(32, 'q')},
  };
  for (const auto& c : cases) {
    const std::string text = netmgr::fittedList(c.items, c.size);
    EXPECT_EQ(text, c.text);
    // The limit is inclusive: the last case takes 30 + 2 + 32 = 64 characters and is kept whole.
    EXPECT_LE(text.size(), c.size);
  }
  // Ids in a 256-byte column start at 51 shown.
  std::vector<std::string> ids;
  // Sixty one-digit ids would need only 60 + 59*2 = 178 characters, so the cut at 51 comes from a
  // bound on the number of items, not from the 256 characters.
  for (int i = 0; i < 60; ++i) ids.push_back(std::to_string(i % 10));
  const std::string text = netmgr::fittedList(ids, 256);
  EXPECT_TRUE(text.ends_with(" 0, ... (9 more)")) << text;
  // Fifty commas separate the 51 ids and one more stands before the dots.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 51);
}

// Link 3 uses eth0, an interface of the wired port p1, and that match gives its type. Link 2 is a
// device link and must leave no line.
const char* kWan = R"({
  "ports":[{"label":"p1","type":"wired","interfaces":[{"ifname":"eth0"}]},
           {"label":"c1","type":"cell","interfaces":[{"ifname":"wwan0"}]}],
  "links":[
    {"id":2,"name":"lan","role":"device","interfaces":["eth1"]},
    {"id":3,"name":"wan","role":"shared","interfaces":["eth0"],
     "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"192.0.2.2/24","gateway":"192.0.2.1"}]}]})";

TEST(NetManagerLinks, UlInfoOfOneSharedLink) {
  EXPECT_EQ(ulInfo(kWan),
            "3.type=wired\n"
            "3.name=\"wan\"\n"
            "3.ifnames=eth0\n"
            "3.bypass=0\n"
            "3.ip.1.addr_fam=ipv4\n"
            "3.ip.1.proto=static\n"
            "3.ip.1.ipaddr=192.0.2.2/24\n"
            "3.ip.1.gateway=192.0.2.1\n");
}

TEST(NetManagerLinks, UlInfoEntriesByProtocolAndLinksLeftOut) {
  // Entries are numbered by position from 1. The dhcp entry prints only family and protocol
  // although it has an address and dns; an empty gateway gives no line; in the dns list the number
  // 7 is dropped, while "x" stays because strings are not checked for being addresses.
  EXPECT_EQ(ulInfo(R"({"links":[
    {"id":5,"name":"lte","role":"shared","bypass":true,"interfaces":["wwan0","eth9"],
     "ip_configs":[{"proto":"dhcp","addrfam":"ipv4","ipaddr":"1.1.1.1/8","dns":["9.9.9.9"]},
                   {"proto":"static","addrfam":"ipv6","ipaddr":"fd00::2/64","gateway":"fd00::1",
                    "dns":["fd00::53","x",7,"fd00::54"]},
                   {"proto":"static","addrfam":"ipv4","ipaddr":"10.1.1.1/8","gateway":""}]},
    {"id":6,"name":"off","role":"shared","disabled":true,"interfaces":["eth2"]},
    {"id":7,"name":"lan","role":"device","interfaces":["eth3"]},
    {"id":8,"name":"mirror","role":"span","interfaces":["eth4"]}]})"),
            "5.type=\n"
            "5.name=\"lte\"\n"
            "5.ifnames=wwan0,eth9\n"
            "5.bypass=1\n"
            "5.ip.1.addr_fam=ipv4\n"
            "5.ip.1.proto=dhcp\n"
            "5.ip.2.addr_fam=ipv6\n"
            "5.ip.2.proto=static\n"
            "5.ip.2.ipaddr=fd00::2/64\n"
            "5.ip.2.gateway=fd00::1\n"
            "5.ip.2.dns=fd00::53,x,fd00::54\n"
            "5.ip.3.addr_fam=ipv4\n"
            "5.ip.3.proto=static\n"
            "5.ip.3.ipaddr=10.1.1.1/8\n");
  EXPECT_EQ(ulInfo(R"({"links":[{"id":1,"role":"device"}]})"), "");
}

TEST(NetManagerLinks, UlInfoTakesNoRawLineBreakOrQuote) {
  GlobalCapture capture;
  // The JSON escapes become real line breaks and quotes once parsed. Written raw, the interface
  // name would add a line "4.bypass=1" to the output.
  const std::string text = ulInfo(R"({"links":[
    {"id":4,"name":"a\"b\\c\nd=e","role":"shared","interfaces":["eth0\n4.bypass=1"],
     "ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"1.2.3.4/8\"","gateway":"1.2.3.1\r"}]}]})");
  EXPECT_EQ(text,
            "4.type=\n"
            "4.name=\"a\\\"b\\\\c\\nd=e\"\n"
            "4.bypass=0\n"
            "4.ip.1.addr_fam=ipv4\n"
            "4.ip.1.proto=static\n");
  // The name is quoted and escaped, but ifnames, ipaddr and gateway are written bare, so each of
  // these three is dropped with its whole line and logged.
  EXPECT_EQ(countLinesNetManagerLinks(capture, "LinuxNetManager::externalize value left out of ul_info"), 3);
}

}  // namespace
