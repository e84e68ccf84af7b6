// "status network", "status macs" and "status routes": the configured ports
// with their live kernel data, the MAC address of every interface of the host
// and of the overlay namespaces, and the routing tables with the rules.
#include <dirent.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/platform/PlatformConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellStatusCommands.h"

using lineedit::Color;

namespace {

constexpr char kNamespaceFolder[] = "/var/state/ns";
constexpr char kRtTables[] = "/etc/iproute2/rt_tables";
constexpr char kIp[] = "/sbin/ip";

// The column widths must match the format in printPortRow: 6, 5, 14, 21, 5, 17, 18 and 10
// characters with a bar between them.
constexpr char kPortHeader[] =
    "Port  |Index|Interface     |Role                 |MTU  |MAC Address      |IP Address        |Namespace "
    "\n"
    "------|-----|--------------|---------------------|-----|-----------------|------------------|----------"
    "\n";

// A field left at its default still takes up its column: the agent tunnel row has no label, and a
// port without a valid address has a blank IP column.
struct PortRow {
  std::string label;
  int index = 0;
  std::string name;
  std::string role;
  int mtu = 0;
  std::string mac;
  std::string ip;
  std::string ns;
};

void printPortRow(VelShell& shell, const PortRow& row) {
  char buffer[256];
  // The widths are minimums, so a longer value shifts the columns after it. A normal row is 103
  // characters and a line end, well within the buffer; snprintf returns the length the full row
  // would need, which is how a cut is noticed.
  const int n = std::snprintf(buffer, sizeof buffer, "%-6s|%-5d|%-14s|%-21s|%-5d|%-17s|%-18s|%-10s\n",
                              row.label.c_str(), row.index, row.name.c_str(), row.role.c_str(), row.mtu,
                              row.mac.c_str(), row.ip.c_str(), row.ns.c_str());
  if (n < 0) return;
  // A longer row is cut to the buffer and still ends its line.
  if (static_cast<size_t>(n) >= sizeof buffer) buffer[sizeof buffer - 2] = '\n';
  // The row goes through %s because names and labels could hold a percent sign that must not be
  // read as a format.
  shell.print("%s", buffer);
}

std::string namespaceName(const NetInterface& iface) {
  return iface.getNS().empty() ? "default" : iface.getNS();
}

// The entries of a folder in the order it lists them, without "." and "..".
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  // The deleter closes the folder on every way out; unique_ptr does not call it for a null handle.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Prints the hip1 row from two sources: index, MTU and MAC come from netlink, role and address
// from the configured link whose role is "device". If either source lacks its part, no row and no
// message appear.
void printAgentTunnelRow(VelShell& shell, const PlatformConfig& config,
                         const std::vector<NetInterface>& interfaces) {
  bool present = false;
  for (const auto& iface : interfaces) present = present || iface.getName() == "hip1";
  if (!present) return;
  Netlink::LinkInfo info;
  // A netlink failure costs only this row; the table printed before it stands and the command goes
  // on.
  try {
    Netlink netlink;
    if (!netlink.getLinkInfo("hip1", info)) return;
  } catch (const std::system_error&) {
    return;
  }
  const LinkConfig link = LinkConfig::wrap(config.findLinkBy("role", "device"));
  if (!link.isValid()) return;
  PortRow row;
  row.index = static_cast<int>(info.ifindex);
  row.name = info.ifname;
  row.mtu = static_cast<int>(info.mtu);
  row.mac = info.mac.toString();
  row.role = link.json->getBoolValue("agent_tunnel") ? "device (agent tunnel)" : "device";
  std::vector<IPConfig> ipConfigs;
  link.getIPConfigs(ipConfigs);
  if (!ipConfigs.empty()) row.ip = ipConfigs.front().getIPAddr();
  row.ns = "default";
  printPortRow(shell, row);
}

}  // namespace

bool findIfSysifs(const std::vector<NetInterface>& interfaces, const std::string& name, Port& port) {
  for (const auto& iface : interfaces) {
    if (iface.getName() == name && !name.empty() && name != "lo") {
      // Assigning through the base reference copies just the NetInterface part and leaves the rest
      // of the port as it was.
      static_cast<NetInterface&>(port) = iface;
      return true;
    }
  }
  return false;
}

// Joins the configuration with the live interfaces by name: a row needs an enabled link, a valid
// port entry, an interface entry and a live interface of that name. Returns false with nothing
// printed, not even the header, when the configuration is invalid or has no links.
bool getPlatformInterfaces(VelShell& shell) {
  std::vector<NetInterface> interfaces;
  DeviceUtils::getInterfaces(interfaces, false);
  PlatformConfig config;
  config.load();
  const JsonArray* links = config.getLinks();
  if (!config.isValid() || links == nullptr || links->size() == 0) return false;

  shell.print("%s", kPortHeader);
  std::vector<LinkConfig> views;
  config.getLinks(views);
  for (const auto& link : views) {
    if (link.isDisabled()) continue;
    std::vector<std::string> names;
    link.getIfNames(names);
    for (const auto& name : names) {
      const PortConfig portConfig = PortConfig::wrap(config.findPortByIfName(name));
      if (!portConfig.isValid() || config.findInterfaceByName(name) == nullptr) continue;
      Port port;
      if (!findIfSysifs(interfaces, name, port)) continue;
      PortRow row;
      row.label = portConfig.getLabel();
      row.index = port.getIndex();
      row.name = port.getName();
      row.role = link.getRole();
      row.mtu = port.getMtu();
      row.mac = port.getMacAddress().toString();
      // isValid() also refuses a prefix longer than the address.
      if (port.getAddress().isValid()) row.ip = port.getAddress().toString();
      row.ns = namespaceName(port);
      printPortRow(shell, row);
    }
  }
  printAgentTunnelRow(shell, config, interfaces);
  return true;
}

bool status_network(VelShell& shell) {
  std::string folder, path;
  FileUtils::tempdir_path(folder);
  // The file is a probe: it is closed and removed at once, and if it cannot be created the command
  // ends before any table is printed.
  FILE* probe = FileUtils::makeUniqueFile(folder + "velsh-ifdump", path, 0644);
  if (probe == nullptr) return shell.printErr("", "error creating temporary file\n");
  std::fclose(probe);
  std::remove(path.c_str());
  getPlatformInterfaces(shell);
  return true;
}

// An empty prefix reads the host's own /sys/class/net; "/var/state/ns/blue" reads
// /var/state/ns/blue/sys/class/net instead.
void print_macs_from_sysfs(VelShell& shell, std::string prefix) {
  const std::string folder = prefix + "/sys/class/net";
  for (const auto& entry : folderEntries(folder)) {
    if (entry == "lo") continue;
    std::string address;
    // An interface whose address cannot be read is still listed, with nothing after its name.
    if (!FileUtils::readOneLine(address, folder + "/" + entry + "/address").is_success()) address.clear();
    shell.print("%s %s\n", entry.c_str(), address.c_str());
  }
}

bool status_macs(VelShell& shell) {
  print_macs_from_sysfs(shell, "");
  for (const auto& ns : folderEntries(kNamespaceFolder)) {
    print_macs_from_sysfs(shell, std::string(kNamespaceFolder) + "/" + ns);
  }
  return true;
}

bool status_routes(VelShell& shell) {
  std::vector<std::string> lines;
  if (FileUtils::fileExists(kRtTables)) FileUtils::readTextFile(lines, kRtTables);
  for (const auto& line : lines) {
    if (!line.empty() && line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string field;
    while (words >> field) fields.push_back(field);
    // A table line is a number and a name: "100 uplink" gives two fields and is kept, a blank line
    // gives none and is skipped.
    if (fields.size() != 2) continue;
    const std::string& name = fields[1];
    if (name == "local" || name == "unspec" || name == "default") continue;
    shell.printColor(("\nTable " + name + ": ").c_str(), Color::BRIGHTBLUE, false);
    // The name comes from a file: one quoted word, never shell syntax. A
    // table named there but not made yet (no route in it so far) is empty,
    // not an error.
    shell.showCmdOutput(
        std::string(kIp) + " route show table " + DeviceUtils::shellQuote(name) + " 2>/dev/null",
        Color::DEFAULT);
  }
  // The rules are shown even when the table file is missing, as the loop above then has no lines.
  shell.printColor("\nRouting rules:", Color::BRIGHTBLUE, false);
  shell.showCmdOutput(std::string(kIp) + " rule show", Color::DEFAULT);
  return true;
}
