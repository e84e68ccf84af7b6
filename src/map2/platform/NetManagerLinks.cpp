/*
 * Translates the platform's link configuration into what port groups work with, and writes the
 * shared links out as key=value text. Links are first filtered, then each is mapped to a group
 * type and its interfaces, addresses and routes are copied into a PortGroup. Nothing is kept
 * between calls. feedPortGroup only fills the group; configuring it is left to the caller.
 */
#include "map2/platform/NetManagerLinks.h"

#include <ostream>
#include <stdexcept>

#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

// Drops disabled links and adds an empty device link if the configuration has none. That
// LinkConfig points at `placeholder` instead of owning its JSON, so the caller must keep
// `placeholder` alive and unchanged for as long as the returned list is used.
std::vector<LinkConfig> getLinkConfigs(const PlatformConfig& config, JsonHash& placeholder) {
  std::vector<LinkConfig> all;
  config.getLinks(all);
  std::vector<LinkConfig> links;
  for (const LinkConfig& link : all) {
    if (!link.isDisabled()) links.push_back(link);
  }
  if (config.findLinkBy("role", "device") == nullptr) {
    placeholder = *LinkConfig::buildDummyDeviceLink();
    const int id = config.getNextPortGroupID();
    placeholder.add("id", id);
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
            "No overlay port groups enabled, inserting empty overlay port group")
        .add("link_id", id);
    links.push_back(LinkConfig(&placeholder));
  }
  return links;
}

namespace netmgr {

bool flag(const LinkConfig& link, const char* key) {
  return link.json->getBoolValue(key);
}

// Text that does not parse yields a default-constructed prefix instead of an exception, so one bad
// address can't abort the setup of a whole group.
IPCidr parsePrefix(const std::string& text) {
  try {
    return IPCidr(text);
  } catch (const std::exception&) {
    return IPCidr();
  }
}

namespace {

// A raw line break would start a line of its own and a quote would end the
// quoted name early.
bool unsafeInLine(const std::string& value) {
  return value.find_first_of("\r\n\"") != std::string::npos;
}

}  // namespace

// Returns -1 for a link that gets no port group: an unknown role, or a shared link without
// "bypass". For a device link "agent_tunnel" is tested first and wins over "l3_only".
int portGroupTypeFor(const LinkConfig& link) {
  const std::string& role = link.getRole();
  if (role == "device") {
    if (flag(link, "agent_tunnel")) return PortGroup::APP_TAP;
    return flag(link, "l3_only") ? PortGroup::L3 : PortGroup::HYBRID;
  }
  if (role == "shared") {
    if (!flag(link, "bypass")) return -1;
    return flag(link, "l3_only") ? PortGroup::L3_BYPASS : PortGroup::HYBRID_BYPASS;
  }
  if (role == "span") return PortGroup::L3;
  return -1;
}

// Array elements that are not strings are skipped, and a link without the array has no interfaces.
std::vector<std::string> linkInterfaces(const LinkConfig& link) {
  std::vector<std::string> names;
  const JsonArray* array = link.getIfNames();
  if (array == nullptr) return names;
  for (const JsonNode* node : *array) {
    if (const JsonString* s = node->asStringValue()) names.push_back(s->getStr());
  }
  return names;
}

OverlaySettings overlaySettings(const LinkConfig& link) {
  OverlaySettings out;
  std::vector<IPConfig> configs;
  link.getIPConfigs(configs);
  for (const IPConfig& ip : configs) {
    const bool v4 = ip.getAddrFam() == "ipv4";
    if (ip.getProto() == "dhcp") {
      // A DHCP entry adds neither address nor route. Only IPv4 DHCP is passed on to the caller; an
      // IPv6 one leaves no trace in the result.
      out.dhcp4 = out.dhcp4 || v4;
      continue;
    }
    // Stored before the gateway is looked at, so an entry whose gateway is rejected below still
    // keeps its address and loses only the default route.
    out.addrs.push_back(parsePrefix(ip.getIPAddr()));
    const std::string& gateway = ip.getGateway();
    if (gateway.empty()) continue;
    const IPAddress hop(gateway);
    if (hop.addressFamily() != (v4 ? AF_INET : AF_INET6)) {
      // Without its next hop the default route would send everything out of
      // the group's interface; one of the other family would make the group
      // refuse every overlay route.
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "LinuxNetManager::setupPortGroup gateway is no address of its family")
          .add("link_id", link.getID())
          .add("gateway", gateway);
      continue;
    }
    out.routes.emplace_back(v4 ? IPCidr::zero4 : IPCidr::zero6, hop, IPAddress::INVALID_ADDRESS,
                            std::string());
  }
  return out;
}

std::vector<Route> lsiNeighborRoutes() {
  const IPAddress neighbor = IPAddress(std::string("127.1.1.1")).v6mapped();
  return {Route(IPCidr(neighbor), IPAddress::INVALID_ADDRESS, IPAddress::INVALID_ADDRESS, std::string()),
          Route(IPCidr::hit_net, neighbor, IPAddress::INVALID_ADDRESS, std::string())};
}

// Returns true when the link wants IPv4 DHCP, which can only happen for the "device" role. Other
// roles get the LSI prefixes but no overlay addresses or routes.
bool feedPortGroup(const LinkConfig& link, PortGroup& group, const std::vector<IPCidr>& lsiPrefixes,
                   bool isBypassGateway) {
  for (const std::string& name : linkInterfaces(link)) group.addInterface(name);
  group.setIpSet(lsiPrefixes, "_lsi");
  bool dhcp4 = false;
  if (link.getRole() == "device") {
    OverlaySettings overlay = overlaySettings(link);
    dhcp4 = overlay.dhcp4;
    group.setIpSet(overlay.addrs, "overlay");
    group.setRouteSet(overlay.routes, "overlay");
    group.setRouteSet(lsiNeighborRoutes(), "_lsi");
  }
  group.setSNAT(link.getSNAT());
  group.setStp(link.getSTP());
  group.setIsBypassGateway(isBypassGateway);
  group.setDockerContainer(link.json->getStringValue("docker_container"));
  return dhcp4;
}

// Joins as many items as fit in `size` characters, trying fewer each round. With size 30 and eth0
// to eth5 it starts at n = 6 (34 characters) and ends at n = 3 with "eth0, eth1, eth2, ... (3
// more)", exactly 30. It gives up below two items, so a size under 10 always returns an empty
// string.
std::string fittedList(const std::vector<std::string>& items, size_t size) {
  for (size_t n = size / 5; n >= 2; --n) {
    std::string text;
    const size_t shown = std::min(n, items.size());
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) text += ", ";
      text += items[i];
    }
    if (items.size() > n) text += ", ... (" + std::to_string(items.size() - n) + " more)";
    if (text.size() <= size) return text;
  }
  return std::string();
}

void writeUlInfo(const PlatformConfig& config, const std::vector<LinkConfig>& links, std::ostream& out) {
  for (const LinkConfig& link : links) {
    if (link.isDisabled() || link.getRole() != "shared") continue;
    const std::string id = std::to_string(link.getID());
    auto line = [&](const std::string& key, const std::string& value) {
      if (unsafeInLine(value)) {
        QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
                "LinuxNetManager::externalize value left out of ul_info")
            .add("link_id", link.getID())
            .add("key", key);
        return;
      }
      out << key << '=' << value << '\n';
    };
    line(id + ".type", link.getType(config));
    // The name does not go through `line`, which would drop one containing a quote; it is written
    // in encoded form instead.
    out << id << ".name=";
    JsonUtil::encodeString(link.getName(), out, true);
    out << '\n';
    std::string ifnames;
    for (const std::string& name : linkInterfaces(link)) {
      if (!ifnames.empty()) ifnames += ',';
      ifnames += name;
    }
    line(id + ".ifnames", ifnames);
    line(id + ".bypass", flag(link, "bypass") ? "1" : "0");
    std::vector<IPConfig> configs;
    link.getIPConfigs(configs);
    int n = 0;
    for (const IPConfig& ip : configs) {
      // Numbering starts at 1 for each link and counts every entry, DHCP included: if link 7 has
      // DHCP first and a static address second, the address is written as 7.ip.2.ipaddr.
      const std::string prefix = id + ".ip." + std::to_string(++n);
      line(prefix + ".addr_fam", ip.getAddrFam());
      line(prefix + ".proto", ip.getProto());
      if (ip.getProto() != "static") continue;
      line(prefix + ".ipaddr", ip.getIPAddr());
      if (!ip.getGateway().empty()) line(prefix + ".gateway", ip.getGateway());
      if (ip.getDNS() != nullptr) line(prefix + ".dns", ip.getDNSStr());
    }
  }
}

}  // namespace netmgr
