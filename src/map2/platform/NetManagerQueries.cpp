// The network manager's statistics rows, the state file "ul_info" and the
// questions other components ask about the port groups.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "map2/platform/LinuxNetManager.h"
#include "map2/platform/PortGroupLog.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// At most `size` bytes of the text, zero-filled behind; a text that fills
// the field has no terminator.
template <size_t N>
void putText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

std::string prefixText(const IPCidr& prefix) {
  return prefix.isValid() ? prefix.toString() : std::string();
}

}  // namespace

LinuxNetManager::ovl_stat::ovl_stat(const std::shared_ptr<PortGroup>& group, const LinkConfig& link) {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  id = static_cast<uint32_t>(group->getPortGroupID());
  index = static_cast<uint32_t>(group->getPortGroupIndex());
  putText(ns, group->getNamespace());
  putText(role, link.getRole());
  putText(interfaces, netmgr::fittedList(netmgr::linkInterfaces(link), sizeof(interfaces)));
}

const tmcol* LinuxNetManager::ovl_stat::cols() {
  static const tmcol columns[] = {
      {"id", 4, offsetof(ovl_stat, id), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"index", 4, offsetof(ovl_stat, index), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"ns", 48, offsetof(ovl_stat, ns), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"role", 12, offsetof(ovl_stat, role), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"interfaces", 64, offsetof(ovl_stat, interfaces), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}

LinuxNetManager::device_map_stat::device_map_stat(const DeviceMappingInfo& info) {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  id = info.id;
  putText(public_ip, prefixText(info.public_ip));
  putText(private_ip, prefixText(info.private_ip));
  putText(ident, info.ident);
  std::vector<std::string> groups;
  for (int g : info.port_groups) groups.push_back(std::to_string(g));
  putText(port_groups, netmgr::fittedList(groups, sizeof(port_groups)));
  nat_bcast = info.nat_bcast ? 1 : 0;
  bypass = info.bypass ? 1 : 0;
  mac_lockdown = info.mac_lockdown ? 1 : 0;
  std::memcpy(mac, info.mac.bytes(), sizeof(mac));
  std::vector<std::string> forwards;
  for (const auto& [source, port] : info.port_forwards) {
    std::ostringstream text;
    text << source << "->" << port;
    forwards.push_back(text.str());
  }
  putText(port_forwards, netmgr::fittedList(forwards, sizeof(port_forwards)));
}

const tmcol* LinuxNetManager::device_map_stat::cols() {
  static const tmcol columns[] = {
      {"id", 8, offsetof(device_map_stat, id), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
      {"public_ip", 50, offsetof(device_map_stat, public_ip), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"private_ip", 50, offsetof(device_map_stat, private_ip), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"ident", 256, offsetof(device_map_stat, ident), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"port_groups", 64, offsetof(device_map_stat, port_groups), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {"nat_bcast", 1, offsetof(device_map_stat, nat_bcast), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"bypass", 1, offsetof(device_map_stat, bypass), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"mac_lockdown", 1, offsetof(device_map_stat, mac_lockdown), TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
      {"mac", 6, offsetof(device_map_stat, mac), TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
      {"port_forwards", 256, offsetof(device_map_stat, port_forwards), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
      {nullptr, 0, 0, 0, TMCOL_RULE_END}};
  return columns;
}

void LinuxNetManager::publishDeviceMap() {
  if (deviceMapTable == nullptr) return;
  deviceMapRows.clear();
  for (const auto& [prefix, info] : deviceMap) {
    try {
      const device_map_stat row(info);
      deviceMapRows.emplace_back(*deviceMapTable, &row);
    } catch (const std::exception& e) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "LinuxNetManager::publishDeviceMap cannot add row")
          .add("prefix", prefix)
          .add("error", e.what());
    }
  }
}

void LinuxNetManager::externalize(const PlatformConfig& config) {
  publishDeviceMap();
  const std::string target = DeviceUtils::getStatePath("ul_info");
  std::string temp;
  FILE* made = FileUtils::makeUniqueFile(target, temp, 0644);
  if (made == nullptr) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "error creating temporary file")
        .add("path", target);
    return;
  }
  safe_fclose(made);
  // A failed write never replaces what "ul_info" held, nor leaves its
  // temporary file behind.
  std::ofstream out(temp, std::ios::out | std::ios::trunc);
  if (out.good()) {
    JsonHash placeholder;
    netmgr::writeUlInfo(config, getLinkConfigs(config, placeholder), out);
    out.close();
  }
  if (!out) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Problem writing state file").add("path", target);
    FileUtils::removeFile(temp);
    return;
  }
  if (!FileUtils::moveFile(temp, target, true).is_success()) {
    QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Problem writing state file").add("path", target);
    FileUtils::removeFile(temp);
  }
}

std::string LinuxNetManager::getNamespace(const std::string& ifname) {
  qvl::ScopedLock lock(mutex);
  for (const auto& [id, group] : portGroups) {
    if (group->hasInterface(ifname)) return group->getNamespace();
  }
  return "default";
}

std::vector<int> LinuxNetManager::getAllOverlayPortGroups(bool includeBypass) {
  qvl::ScopedLock lock(mutex);
  std::vector<int> ids;
  for (const auto& [id, group] : portGroups) {
    if (includeBypass || !group->isBypass()) ids.push_back(id);
  }
  return ids;
}

std::vector<int> LinuxNetManager::getPortGroupsForDevice(const IPCidr& prefix) {
  qvl::ScopedLock lock(mutex);
  std::vector<int> ids;
  if (!prefix.isValid()) return ids;
  for (const auto& [id, index] : deviceAddrIndex) {
    if (index.find_exact(prefix) != index.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<int> LinuxNetManager::getPortGroupsForCIDR(const IPCidr& prefix) {
  qvl::ScopedLock lock(mutex);
  std::vector<int> ids;
  for (const auto& [id, entry] : portGroups) {
    const std::shared_ptr<PortGroup>& group = entry;
    bool match = false;
    try {
      group->inNamespace([&] {
        std::map<std::string, Route> routes;
        OSUtils::getRoutes(group->getPrimaryInterface().ifname, routes, 0, std::string(), 0);
        for (const auto& [target, route] : routes) match = match || route.match(prefix);
      });
    } catch (const std::exception& e) {
      QVL_LOG(portgroup_detail::logsrc(), QVL_LOGLEVEL_WARN,
              "LinuxNetManager::getPortGroupsForCIDR cannot read routes")
          .add("pgid", id)
          .add("error", e.what());
    }
    if (match) ids.push_back(id);
  }
  return ids;
}

int LinuxNetManager::getPortGroupByInterface(const std::string& ifname, std::string& role) {
  std::vector<PortGroupInterfaceInfo> rows;
  getPortGroupInterfaces(nullptr, rows);
  for (const PortGroupInterfaceInfo& row : rows) {
    if (row.ifname == ifname) {
      role = row.role;
      return row.portGroupId;
    }
  }
  return 0;
}

std::shared_ptr<PortGroup> LinuxNetManager::getPortGroupByNetNS(const std::string& ns) {
  qvl::ScopedLock lock(mutex);
  for (const auto& [id, group] : portGroups) {
    if (group->getNamespace() == ns) return group;
  }
  return nullptr;
}

bool LinuxNetManager::getLanProcNetNS(std::string& ns) {
  qvl::ScopedLock lock(mutex);
  ns.clear();
  for (const auto& [id, group] : portGroups) {
    if (!group->getDockerContainer().empty()) {
      ns = group->getNamespace();
      return true;
    }
  }
  return false;
}

bool LinuxNetManager::getPortGroupRole(int id, std::string& role) {
  std::vector<PortGroupInterfaceInfo> rows;
  getPortGroupInterfaces(nullptr, rows);
  for (const PortGroupInterfaceInfo& row : rows) {
    if (row.portGroupId == id) {
      role = row.role;
      return true;
    }
  }
  return false;
}

bool LinuxNetManager::getPortGroups(std::vector<std::shared_ptr<PortGroup>>& groups) {
  qvl::ScopedLock lock(mutex);
  for (const auto& [id, group] : portGroups) groups.push_back(group);
  return true;
}

bool LinuxNetManager::getPortGroup(int id, std::shared_ptr<PortGroup>& group) {
  qvl::ScopedLock lock(mutex);
  auto it = portGroups.find(id);
  if (it == portGroups.end()) return false;
  group = it->second;
  return true;
}

bool LinuxNetManager::getDHCPBinding(int id, DHCPClient::Binding& binding) {
  if (dhcpClient == nullptr) return false;
  DHCPClient::Binding lease;
  dhcpClient->getBinding(id, lease);
  binding = std::move(lease);
  return binding.address.isValid();
}
