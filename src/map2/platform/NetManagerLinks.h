// How the network manager reads the links of "platform.json": which port
// group a link gets, what its "ip_configs" ask of the group, the lists of
// the statistics rows and the lines of the state file "ul_info". Nothing
// here touches the kernel or the port groups' namespaces.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "map2/platform/PortGroup.h"
#include "vantor-common/platform/PlatformConfig.h"

// The enabled links of the configuration in array order; when none of them
// is an enabled "device" link, a placeholder device link built in
// `placeholder` (which must outlive the result) is appended.
std::vector<LinkConfig> getLinkConfigs(const PlatformConfig& config, JsonHash& placeholder);

namespace netmgr {

// A boolean member of the link; false when absent.
bool flag(const LinkConfig& link, const char* key);

// Outside text: a prefix that does not parse is an invalid one, which the
// group's set check refuses with its own error.
IPCidr parsePrefix(const std::string& text);

// The port group type a link's role and flags ask for; -1 for none.
int portGroupTypeFor(const LinkConfig& link);

// The string entries of the link's "interfaces", in array order.
std::vector<std::string> linkInterfaces(const LinkConfig& link);

// What the "ip_configs" of a device link ask of its group.
struct OverlaySettings {
  std::vector<IPCidr> addrs;
  std::vector<Route> routes;
  bool dhcp4 = false;  // an IPv4 entry asks for DHCP
};
OverlaySettings overlaySettings(const LinkConfig& link);

// The LSI neighbour routes every device group gets under "_lsi".
std::vector<Route> lsiNeighborRoutes();

// Hands a newly built group what its link asks for: members, the "_lsi"
// addresses, the device link's overlay addresses and routes, SNAT, STP,
// the bypass-gateway flag and the container. Configures nothing. Returns
// whether the group uses IPv4 DHCP.
bool feedPortGroup(const LinkConfig& link, PortGroup& group, const std::vector<IPCidr>& lsiPrefixes,
                   bool isBypassGateway);

// The items joined by ", ", cut to what fits `size` bytes with a note of how
// many were left out; "" when even two items with the note do not fit.
std::string fittedList(const std::vector<std::string>& items, size_t size);

// The lines of "ul_info" for the enabled "shared" links among `links`.
void writeUlInfo(const PlatformConfig& config, const std::vector<LinkConfig>& links, std::ostream& out);

}  // namespace netmgr
