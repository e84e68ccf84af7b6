// The rule texts without a kernel: the choices that decide which lines a
// group's tables get.
#include "map2/platform/PortGroupRules.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <sstream>

namespace {

bool containsPortGroupRules(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

PortForwardSource source(const char* ip, const char* proto, uint16_t port) {
  return PortForwardSource(IPAddress(std::string(ip)), proto, port);
}

SockAddr dest(const char* ip, int port) {
  return SockAddr(IPAddress(std::string(ip)), port);
}

// Each call renders into a fresh stream, so the result is exactly what this context yields for one
// family and can be compared as a whole text.
std::string nat(const pgrules::RuleContext& c, int family) {
  std::ostringstream out;
  pgrules::commonNatRules(out, c, family);
  return out.str();
}

std::string filter(const pgrules::RuleContext& c, int family) {
  std::ostringstream out;
  pgrules::commonFilterRules(out, c, family);
  return out.str();
}

TEST(PortGroupRules, PortForwardsAreWrittenInTheirOwnFamilyWithIPv6InBrackets) {
  struct Case {
    PortForwardSource src;
    SockAddr dst;
    int family;
    std::string line;  // empty: no port_forwards line in that family's file
  };
  const Case cases[] = {
      {source("0.0.0.0", "tcp", 8080), dest("10.9.0.2", 80), AF_INET,
       "-A port_forwards -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.9.0.2:80\n"},
      {source("10.9.0.1", "udp", 53), dest("10.9.0.3", 5353), AF_INET,
       "-A port_forwards -d 10.9.0.1 -p udp -m udp --dport 53 -j DNAT --to-destination 10.9.0.3:5353\n"},
      {source("fd00::1", "tcp", 8443), dest("fd00::5", 80), AF_INET6,
       "-A port_forwards -d fd00::1 -p tcp -m tcp --dport 8443 -j DNAT --to-destination [fd00::5]:80\n"},
      {source("::", "tcp", 22), dest("fd00::5", 2222), AF_INET6,
       "-A port_forwards -p tcp -m tcp --dport 22 -j DNAT --to-destination [fd00::5]:2222\n"},
      {source("10.9.0.1", "tcp", 80), dest("fd00::5", 80), AF_INET, ""},
      {source("10.9.0.1", "tcp", 80), dest("fd00::5", 80), AF_INET6, ""},
  };
  for (const Case& c : cases) {
    pgrules::RuleContext ctx;
    ctx.forwards.emplace(c.src, c.dst);
    const std::string text = nat(ctx, c.family);
    if (c.line.empty()) {
      EXPECT_FALSE(containsPortGroupRules(text, "port_forwards")) << text;
    } else {
      // Equality, not a search: with nothing but one forward in the context, commonNatRules may
      // write this single line and no other.
      EXPECT_EQ(text, c.line);
    }
  }
}

TEST(PortGroupRules, OnlyInboundChainRulesOfTheOverlayFirewallAreUsed) {
  const std::vector<std::string> lines = {
      "# comment",
      "ip6tables -A overlay_inbound -j ACCEPT",
      "iptables -A overlay_inbound -s 10.1.0.0/16 -j ACCEPT",
      "iptables -I overlay_inbound -p tcp --dport 22 -j ACCEPT",
      "iptables COMMIT",
      "iptables *nat",
      "iptables :INPUT ACCEPT [0:0]",
      "iptables -A INPUT -j ACCEPT",
      "iptables -A overlay_inbound",
      "iptables -A overlay_inbound -j ACCEPT\r",
  };
  // Six lines start with "iptables " and are still refused: COMMIT, *nat, the :INPUT policy, the
  // rule for INPUT, the overlay_inbound rule with nothing after the chain name, and the one ending
  // in a carriage return.
  std::vector<std::string> skipped;
  auto used = pgrules::overlayFirewallRules(lines, [&](const std::string& l) { skipped.push_back(l); });
  // The accepted rules lose the "iptables " prefix and keep both their order and their -A or -I.
  EXPECT_EQ(used, (std::vector<std::string>{"-A overlay_inbound -s 10.1.0.0/16 -j ACCEPT",
                                            "-I overlay_inbound -p tcp --dport 22 -j ACCEPT"}));
  EXPECT_EQ(skipped.size(), 6u) << "lines not starting \"iptables \" are ignored without a warning";
}

TEST(PortGroupRules, InboundChainEndsWithDropOnlyForIPv4WithAReadableFile) {
  struct Case {
    int family;
    bool read;
    const char* end;
  };
  for (const Case& c : {Case{AF_INET, true, "-A overlay_inbound -j DROP\n"},
                        Case{AF_INET, false, "-A overlay_inbound -j ACCEPT\n"},
                        Case{AF_INET6, true, "-A overlay_inbound -j ACCEPT\n"}}) {
    pgrules::RuleContext ctx;
    ctx.overlayFwRead = c.read;
    // The lines are filled in even when overlayFwRead is false, which shows that the flag decides
    // and not the list. The -s match also keeps this rule from being mistaken for the closing "-A
    // overlay_inbound -j ACCEPT".
    ctx.overlayFwLines = {"-A overlay_inbound -s 10.1.0.0/16 -j ACCEPT"};
    const std::string text = filter(ctx, c.family);
    EXPECT_TRUE(containsPortGroupRules(text, c.end)) << c.family << c.read;
    EXPECT_EQ(containsPortGroupRules(text, "10.1.0.0/16"), c.family == AF_INET && c.read);
  }
}

TEST(PortGroupRules, ManagersOfTheOtherFamilyStayOutOfTheIPv6File) {
  pgrules::RuleContext ctx;
  // One manager of each family on the same port, so only the address can tell which of them was
  // written.
  ctx.managers = {SockAddr(IPAddress(std::string("192.0.2.1")), 443),
                  SockAddr(IPAddress(std::string("fd00::7")), 443)};
  const std::string text = filter(ctx, AF_INET6);
  EXPECT_TRUE(containsPortGroupRules(text, "-A OUTPUT -p tcp -d fd00::7 --dport 443 -j ACCEPT\n"));
  EXPECT_FALSE(containsPortGroupRules(text, "192.0.2.1"));
}

TEST(PortGroupRules, StoredTextsThatWouldBreakALineAreLeftOut) {
  pgrules::RuleContext ctx;
  // The length of 10 takes in the nine visible characters and the NUL after them; without it the
  // string would end at the NUL and be an ordinary "-j ACCEPT".
  ctx.rules4["t"] = {"-p tcp --dport 1 -j ACCEPT", "-j ACCEPT\nCOMMIT", std::string("-j ACCEPT\0x", 10)};
  ctx.snatExclude4["t"] = {"-d 10.0.0.0/8", "-d 1.0.0.0/8\r\n*filter"};
  EXPECT_TRUE(
      containsPortGroupRules(filter(ctx, AF_INET), "-A overlay_services -p tcp --dport 1 -j ACCEPT\n"));
  // In iptables-restore input a line reading COMMIT closes the table, so a newline inside a stored
  // rule could cut the table short.
  EXPECT_FALSE(containsPortGroupRules(filter(ctx, AF_INET), "COMMIT"));
  // Only the first exclusion is left; the second would have begun a new table with its "*filter"
  // line.
  EXPECT_EQ(nat(ctx, AF_INET), "-A source_nat -d 10.0.0.0/8 -j RETURN\n");
}

}  // namespace
