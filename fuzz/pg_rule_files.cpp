// Feeds the port groups' rule-file writers arbitrary member names, rule
// texts, firewall lines, device mappings and port forwards, and checks that
// every line written is one line of its table: a header, a chain, a rule of
// that table or "COMMIT", with the tables the group means and no others.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/platform/InterfaceName.h"
#include "map2/platform/PortGroupRules.h"

namespace {

// Pieces of the input: a byte of length, then that many bytes.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  std::string text() {
    size_t n = byte() % 48;
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
  IPCidr cidr() {
    uint8_t raw[16];
    const bool v6 = byte() & 1;
    for (uint8_t& b : raw) b = byte();
    return IPCidr(IPAddress(v6 ? AF_INET6 : AF_INET, raw), byte() % (v6 ? 129 : 33));
  }
};

[[noreturn]] void fail() {
  std::abort();
}

// The headers found, in order; aborts on a line outside a table or not of
// the restore format.
std::vector<std::string> checkIptables(const std::string& text) {
  std::vector<std::string> tables;
  bool open = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos || line.empty()) fail();
    if (line[0] == '*') {
      if (open) fail();
      open = true;
      tables.push_back(line);
    } else if (line == "COMMIT") {
      if (!open) fail();
      open = false;
    } else if (line[0] == ':' || line.rfind("-A ", 0) == 0 || line.rfind("-I ", 0) == 0) {
      if (!open) fail();
    } else {
      fail();
    }
  }
  if (open || (!text.empty() && text.back() != '\n')) fail();
  return tables;
}

std::vector<std::string> checkEbtables(const std::string& text) {
  std::vector<std::string> tables;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.find_first_of(std::string("\r\0", 2)) != std::string::npos) fail();
    if (line[0] == '*') {
      tables.push_back(line);
    } else if (tables.empty() || !(line[0] == ':' || line.rfind("-A ", 0) == 0)) {
      fail();
    }
  }
  return tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  Reader r{data, size};
  pgrules::RuleContext c;
  c.nsName = "ovl3";
  c.tapName = "hip3";
  const uint8_t flags = r.byte();
  c.standby = flags & 1;
  c.ipv4Transparent = flags & 2;
  c.ipv6Transparent = flags & 4;
  c.ipv6Nat = flags & 8;
  c.trace = flags & 16;
  c.firewallTest = flags & 32;
  c.overlayFwExists = c.overlayFwRead = flags & 64;
  c.docker = flags & 128;
  // Members pass the interface-name check before they reach a rule line.
  std::string member = r.text();
  if (!isValidInterfaceName(member)) member = "eth0";

  std::vector<std::string> fw;
  for (int n = r.byte() % 4; n > 0; --n) fw.push_back(r.text());
  c.overlayFwLines = pgrules::overlayFirewallRules(fw, [](const std::string&) {});
  for (int n = r.byte() % 4; n > 0; --n) {
    c.rules4["a"].push_back(r.text());
    c.rules6["b"].push_back(r.text());
    c.snatExclude4["c"].push_back(r.text());
    c.snatExclude6["d"].push_back(r.text());
  }
  for (int n = r.byte() % 4; n > 0; --n) c.ipSets[r.text()].push_back(r.cidr());
  for (int n = r.byte() % 4; n > 0; --n) {
    DeviceMappingInfo m(static_cast<int64_t>(r.byte()) - 100, r.cidr(), r.cidr(), r.text(), r.byte() & 1);
    m.mac_lockdown = r.byte() & 1;
    uint8_t mac[6];
    for (uint8_t& b : mac) b = r.byte();
    m.mac = MACAddress::fromByteString(std::string(reinterpret_cast<char*>(mac), 6));
    c.mappings[r.text()].push_back(m);
  }
  for (int n = r.byte() % 4; n > 0; --n) {
    IPCidr src = r.cidr(), dst = r.cidr();
    c.forwards.emplace(PortForwardSource(src.address(), r.text(), r.byte()),
                       SockAddr(dst.address(), r.byte()));
  }
  for (int n = r.byte() % 3; n > 0; --n) c.managers.emplace_back(r.cidr().address(), r.byte());
  c.snatSources4.push_back(r.cidr());
  c.snatSources6.push_back(r.cidr());

  for (int family : {AF_INET, AF_INET6}) {
    const bool natTable = family == AF_INET || c.ipv6Nat;
    const bool mangle = family == AF_INET ? c.ipv4Transparent : c.ipv6Transparent;
    std::vector<std::string> hybrid = {"*filter"}, l3;
    if (natTable) hybrid.push_back("*nat");
    if (mangle) hybrid.push_back("*mangle"), l3.push_back("*mangle");
    if (natTable) l3.push_back("*nat");
    l3.push_back("*filter");
    if (checkIptables(pgrules::hybridIptables(c, "hipbr3", family)) != hybrid) fail();
    if (checkIptables(pgrules::l3Iptables(c, member, flags & 1, family)) != l3) fail();
  }
  if (checkEbtables(pgrules::hybridEbtables(c)) != std::vector<std::string>{"*filter", "*nat"}) fail();
  if (checkEbtables(pgrules::l3Ebtables(c)) != std::vector<std::string>{"*filter"}) fail();
  return 0;
}
